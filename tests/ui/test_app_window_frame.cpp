// The main window's frame behaviour on the real application object (offscreen platform).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>
#include <ostream>

#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/test_support.h"
#include "ui/look.h"
#include "ui/window_frame.h"
#include "support/app_peer.h"
#include "support/widget_support.h"

using namespace orvel;

namespace {

// Checks the main window's frame on a real, exposed ORVELApp: its mask and resize strips, the card
// shadow, maximising and restoring, the stay-on-top shortcut and the status label. The fixture
// shows a new window for each test and runs pending events, since the mask and strips are set only
// after showing. The application data is declared before the window, so it exists when the window
// is built and outlives it, and the geometry test reads back what the window stored there.
class AppFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gui_app();
    w = std::make_unique<ORVELApp>();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    QApplication::processEvents();  // the 0 ms steps: mask and resize strips
  }
  void TearDown() override { w.reset(); }
  QString stored_geometry() { return cfg_str(_load_config(), "window_geometry"); }

  test::ScopedAppData data;
  std::unique_ptr<ORVELApp> w;
};

}  // namespace

TEST_F(AppFrame, CardStartsWithTheTitleBarAndTheWindowIsMaskedAndGripped) {
  ASSERT_NE(w->title_bar, nullptr);
  ASSERT_NE(w->card, nullptr);
  EXPECT_EQ(w->card->objectName(), QStringLiteral("card"));
  EXPECT_EQ(w->card_layout->itemAt(0)->widget(), w->title_bar);
  EXPECT_EQ(w->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
  EXPECT_TRUE(w->styleSheet().contains(QLatin1String(MAIN_WINDOW_STYLE)));
  EXPECT_EQ(w->_build_window_card(), w->card);  // built once

  // The corner point (3, 3) lies outside the mask while the middle of the top edge at y = 2 lies
  // inside, so the corners are cut off but the transparent margin still belongs to the window and
  // can take the mouse for resizing.
  const QRegion mask = w->mask();
  EXPECT_FALSE(mask.isEmpty());
  EXPECT_FALSE(mask.contains(QPoint(3, 3)));
  EXPECT_TRUE(mask.contains(QPoint(w->width() / 2, 2)));

  // The strips are 8 px thick. The top and bottom ones span the full width and so own the corners;
  // the side ones start at y = 8 and are 16 px shorter than the window, so no two strips overlap.
  const int W = w->width(), H = w->height();
  EXPECT_EQ(peer(*w)._left_grip->geometry(), QRect(0, 8, 8, H - 16));
  EXPECT_EQ(peer(*w)._right_grip->geometry(), QRect(W - 8, 8, 8, H - 16));
  EXPECT_EQ(peer(*w)._top_grip->geometry(), QRect(0, 0, W, 8));
  EXPECT_EQ(peer(*w)._bottom_grip->geometry(), QRect(0, H - 8, W, 8));
  EXPECT_EQ(w->childAt(W / 2, 2), peer(*w)._top_grip);
}

TEST_F(AppFrame, CardShadowIsACachedPictureUnderTheCardNotAnEffect) {
  // An effect on the card would re-render the card, video included, on every frame.
  EXPECT_EQ(w->card->graphicsEffect(), nullptr);
  auto* shadow = w->findChild<CardShadow*>();
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->parentWidget(), w.get());
  EXPECT_EQ(shadow->pos(), w->card->pos() + card_shadow_origin());
  EXPECT_FALSE(shadow->shadow_pixmap().isNull());
  // Qt paints overlapping siblings in the order of the child list, so the shadow has to come
  // before the card or it would be drawn over it.
  const QObjectList& children = w->children();
  EXPECT_LT(children.indexOf(shadow), children.indexOf(w->card)) << "painted before the card";
  // The margin around the card still belongs to the window (and its resize strips), not the shadow.
  EXPECT_NE(w->childAt(w->width() / 2, w->height() - 10), shadow);
}

TEST_F(AppFrame, DoubleClickMaximisesWithoutOverwritingTheStoredGeometryAndRestoresExactly) {
  const QRect before(40, 30, 660, 690);
  w->setGeometry(before);
  ASSERT_TRUE(test::wait_until([&] { return w->geometry() == before; }));
  // A resize while normal stores the geometry.
  ASSERT_TRUE(test::wait_until([&] { return !stored_geometry().isEmpty(); }));
  const QString stored_before = stored_geometry();
  {
    // The stored text is the Base64 form of QWidget::saveGeometry data, so it is decoded by
    // restoring it into a second window. The probe is frameless like the main window, which keeps
    // a title bar from shifting the rectangle.
    QWidget probe;
    probe.setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
    ASSERT_TRUE(probe.restoreGeometry(QByteArray::fromBase64(stored_before.toLatin1())));
    EXPECT_EQ(probe.geometry(), before);
  }

  QTest::mouseDClick(w->title_bar->logo_lbl, Qt::LeftButton);
  // Both conditions are awaited because the maximised state can be set before the new size
  // arrives.
  ASSERT_TRUE(test::wait_until([&] { return w->isMaximized() && w->geometry() != before; }));
  EXPECT_FALSE(peer(*w)._normal_geometry.isEmpty());
  EXPECT_EQ(w->_geometry_to_store(), peer(*w)._normal_geometry);
  QApplication::processEvents();
  EXPECT_EQ(stored_geometry(), stored_before);  // the maximised size is never stored

  // The first double click hit the logo and this one hits the tagline, so both labels have to pass
  // it on to the title bar's toggle.
  QTest::mouseDClick(w->title_bar->tagline_lbl, Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([&] { return !w->isMaximized(); }));
  EXPECT_TRUE(test::wait_until([&] { return w->geometry() == before; }, std::chrono::seconds(3)));
}

TEST_F(AppFrame, F11TogglesStayOnTopAndWritesOneChatLineEachTime) {
  QShortcut* f11 = nullptr;
  for (QShortcut* s : w->findChildren<QShortcut*>())
    if (s->key() == QKeySequence(Qt::Key_F11)) f11 = s;
  ASSERT_NE(f11, nullptr);
  QSignalSpy lines(w.get(), &ORVELApp::ui_append_html);

  struct Step {
    bool on_top;
    const char* line;
  };
  const Step steps[] = {
      {true, "<span style=\"color:gray;\"><i>Vordergrund aktiv.</i></span>"},
      {false, "<span style=\"color:gray;\"><i>Vordergrund aus.</i></span>"},
  };
  for (const auto& s : steps) {
    // Emitting the signal runs the toggle without a key press, so the test does not depend on the
    // window having keyboard focus.
    emit f11->activated();
    EXPECT_EQ(peer(*w)._always_on_top, s.on_top);
    EXPECT_EQ(bool(w->windowFlags() & Qt::WindowStaysOnTopHint), s.on_top);
    // QWidget::setWindowFlags hides a window, so a toggle made that way has to show it again, and
    // it must keep the frameless flag.
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  }
  ASSERT_EQ(lines.count(), 2);
  EXPECT_EQ(lines.at(0).at(0).toString(), QString::fromUtf8(steps[0].line));
  EXPECT_EQ(lines.at(1).at(0).toString(), QString::fromUtf8(steps[1].line));
}

TEST_F(AppFrame, StatusGoesToTheHiddenLabelAndEndsVisibleAfterBlinking) {
  StatusLabel* s = w->title_bar->status_lbl;
  w->set_status(QStringLiteral("DENKT"), QStringLiteral("#7c3aed"), true);
  ASSERT_TRUE(test::wait_until([&] { return s->blinking(); }));
  EXPECT_EQ(s->text(), QStringLiteral("DENKT"));
  // With only a text given, the status stops blinking and takes the default colour, #00b4d8. The
  // label must not stay hidden in case the blinking ended in its dark phase; its 0 by 0 size is
  // what keeps it out of sight.
  w->set_status(QStringLiteral("BEREIT"));
  ASSERT_TRUE(test::wait_until([&] { return !s->blinking(); }));
  EXPECT_FALSE(s->isHidden());
  EXPECT_EQ(s->text(), QStringLiteral("BEREIT"));
  EXPECT_TRUE(s->styleSheet().startsWith(QLatin1String("color:#00b4d8;")));
  EXPECT_EQ(s->size(), QSize(0, 0));
}
