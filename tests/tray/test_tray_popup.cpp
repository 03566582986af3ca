// Without a notification area (offscreen): no icon, closing quits; the pop-up on its own.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPointer>

#include "core/localization.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "tray/tray_links_fixture.h"
#include "tray/tray_manager.h"

namespace orvel {
namespace {

// Creates a tray manager where there is no notification area, then uses the pop-up functions
// directly, without a manager. Lacking an icon, the manager declines to minimise, leaves the
// window visible and the stop count at 0, but still toggles its sleep state. The pop-up functions
// share one current pop-up, which a newer one replaces.
TEST(TrayWithoutArea, NoIconAndCloseQuits) {
  test::gui_app();
  test::ScopedAppData data;
  data.write_file(QStringLiteral("config.json"), R"({"tray_enabled": true})");
  test::TrayWindowRecord rec;
  rec.window.show();
  ORVELTrayManager m(rec.links());
  EXPECT_EQ(m.tray(), nullptr);
  EXPECT_FALSE(m.minimize_to_tray());
  EXPECT_TRUE(rec.window.isVisible());
  EXPECT_EQ(rec.stops, 0);
  m._toggle_sleep();  // labels only; nothing to crash on without an icon
  EXPECT_TRUE(m.sleeping());
}

TEST(TrayPopup, SecondPopupClosesTheFirst) {
  test::gui_app();
  _show_tray_popup(QStringLiteral("eins"), 60000);
  // QPointer turns null once the closed widget is deleted, so the wait below never touches a
  // dangling pointer. Hidden or deleted both count as closed.
  QPointer<QWidget> first = _current_tray_popup();
  ASSERT_TRUE(first);
  _show_tray_popup(QStringLiteral("zwei"), 60000);
  ASSERT_TRUE(test::wait_until([&] { return first.isNull() || !first->isVisible(); }));
  QWidget* second = _current_tray_popup();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->findChild<QLabel*>(QStringLiteral("orvel_tray_popup_text"))->text(), QStringLiteral("zwei"));
  EXPECT_TRUE(second->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(second->testAttribute(Qt::WA_DeleteOnClose));
  second->close();
  ASSERT_TRUE(test::wait_until([] { return _current_tray_popup() == nullptr; }));
}

}  // namespace
}  // namespace orvel
