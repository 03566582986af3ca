// The navigation bar under the stage.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSignalSpy>
#include <QToolButton>

#include "support/widget_support.h"
#include "ui/nav_bar.h"

using namespace orvel;

namespace {
// Makes the application object on the first call, unless one exists already. In that case the
// result is null, now and on later calls, so use it for its effect and not for its return value.
QApplication* ensure_qapp() {
  // QApplication keeps a reference to argc and uses argv for as long as it lives, so these have to
  // be static and not locals.
  static int argc = 1;
  static char arg0[] = "test_nav_bar";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                 ? nullptr
                                 : new QApplication(argc, argv);
  return app;
}
}  // namespace

TEST(BottomNavBar, TabsInOrderWithTheirStartStates) {
  ensure_qapp();
  // Run for both start values to show that the constructor argument reaches the camera tab and
  // leaves the other three as they are.
  for (bool camera_on : {false, true}) {
    BottomNavBar bar(nullptr, camera_on);
    EXPECT_EQ(bar.height(), 92);
    EXPECT_EQ(bar.objectName(), QStringLiteral("bottomNavBar"));
    EXPECT_FALSE(bar.is_active(QStringLiteral("avatar")));
    EXPECT_EQ(bar.is_active(QStringLiteral("camera")), camera_on);
    EXPECT_TRUE(bar.is_active(QStringLiteral("chat")));
    EXPECT_FALSE(bar.is_active(QStringLiteral("settings")));
    const auto buttons = bar.findChildren<QToolButton*>();
    // Fatal on a wrong count, which also rules out an extra tool button that belongs to no key.
    ASSERT_EQ(buttons.size(), 4);
    for (const QString& key : BottomNavBar::KEYS) {
      QToolButton* b = bar.button(key);
      ASSERT_NE(b, nullptr) << key.toStdString();
      EXPECT_EQ(b->iconSize(), QSize(40, 40));
      EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
      EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
    }
    // What the tabs show: an active one in the accent colour, an inactive one in grey only.
    bar.resize(600, bar.height());
    for (const QString& key : BottomNavBar::KEYS) {
      QToolButton* b = bar.button(key);
      const bool active = bar.is_active(key);
      // Compares "found any such pixel" with the state, so every tab is checked both ways: an
      // active one has accent pixels and no grey, an inactive one has grey and no accent.
      EXPECT_EQ(test::pixels_near(b, QColor(BottomNavBar::ACTIVE)) > 0, active) << key.toStdString();
      EXPECT_EQ(test::pixels_near(b, QColor(BottomNavBar::INACTIVE)) > 0, !active) << key.toStdString();
    }
  }
}

TEST(BottomNavBar, SetActiveRecoloursOnlyOnAChange) {
  ensure_qapp();
  BottomNavBar bar(nullptr, false);
  // Building the bar may already have coloured the tabs, so the test counts from here and not from
  // zero.
  const int before = bar.recolour_count();
  bar.set_active(QStringLiteral("chat"), true);      // already active
  bar.set_active(QStringLiteral("unknown"), true);   // no such tab
  EXPECT_EQ(bar.recolour_count(), before);
  // Camera starts inactive, so this is a real change and adds exactly one recolouring.
  bar.set_active(QStringLiteral("camera"), true);
  EXPECT_EQ(bar.recolour_count(), before + 1);
  EXPECT_TRUE(bar.is_active(QStringLiteral("camera")));
  EXPECT_GT(test::pixels_near(bar.button(QStringLiteral("camera")), QColor(BottomNavBar::ACTIVE)), 0);
}

TEST(BottomNavBar, ClicksAndRightClickOnChat) {
  ensure_qapp();
  BottomNavBar bar(nullptr, false);
  // The spies record only what is emitted after they are connected, so they come before the
  // clicks.
  QSignalSpy clicked(&bar, &BottomNavBar::tab_clicked);
  QSignalSpy right(&bar, &BottomNavBar::tab_right_clicked);
  bar.button(QStringLiteral("settings"))->click();
  // Fatal, because the next line reads the first entry and there would be none.
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.at(0).at(0).toString(), QStringLiteral("settings"));
  // Raises the button's own context-menu signal in place of a mouse event. What is tested is that
  // the bar passes it on with the key of the tab.
  emit bar.button(QStringLiteral("chat"))->customContextMenuRequested(QPoint(1, 1));
  ASSERT_EQ(right.count(), 1);
  EXPECT_EQ(right.at(0).at(0).toString(), QStringLiteral("chat"));
}

TEST(NavIcons, OutlineSvgAroundTheShapes) {
  ensure_qapp();
  // nav_svg wraps the bare shapes in an svg element with the given colour. The checks below cover
  // the frame, the stroke and the chat path, which must come through unchanged.
  const QString svg = nav_svg(BottomNavBar::icon_inner(QStringLiteral("chat")), QStringLiteral("#123456"));
  EXPECT_TRUE(svg.contains(QStringLiteral("viewBox=\"0 0 24 24\"")));
  EXPECT_TRUE(svg.contains(QStringLiteral("stroke=\"#123456\"")));
  EXPECT_TRUE(svg.contains(QStringLiteral("stroke-width=\"1.8\"")));
  EXPECT_TRUE(svg.contains(QStringLiteral("M4 5h16v11H9l-5 4z")));
  for (const QString& key : BottomNavBar::KEYS) {
    const QIcon icon = _nav_svg_icon(BottomNavBar::icon_inner(key), QStringLiteral("#00E5FF"));
    const QImage img = icon.pixmap(40, 40).toImage();
    bool drawn = false;
    // Both loops stop at the first pixel that is not fully transparent. The bounds come from the
    // image, as a pixmap may be larger than 40x40 on a scaled display, and an empty image leaves
    // `drawn` false.
    for (int y = 0; y < img.height() && !drawn; ++y)
      for (int x = 0; x < img.width() && !drawn; ++x) drawn = qAlpha(img.pixel(x, y)) > 0;
    EXPECT_TRUE(drawn) << key.toStdString();
  }
}
