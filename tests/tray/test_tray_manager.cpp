// The tray manager on a real notification area (trayer on the test display): hiding to the tray,
// coming back with a reconnect and one welcome-back, the menu, sleep, the wake-word entry and the
// window's return when the notification area goes away.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "core/config_store.h"
#include "core/localization.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "tray/tray_area.h"
#include "tray/tray_links_fixture.h"
#include "tray/tray_manager.h"
#include "tray/wake_word.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Runs the tray manager inside the test process against a real notification area. The record
// supplies the window and the links the manager calls, and it counts or stores those calls, so a
// test triggers a manager method and then reads the record. Delayed effects need the event loop,
// which wait_until keeps running.
class TrayManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (qgetenv("DISPLAY").isEmpty()) GTEST_SKIP() << "needs the X display of scripts/test.sh";
    test::gui_app();
    area = std::make_unique<test::TrayArea>();
    if (!area->ok()) GTEST_SKIP() << "trayer did not give Qt a notification area";
    set_app_language(QStringLiteral("de"));
    // Tray mode and camera are on unless a test overwrites the file before make().
    write_config(R"({"tray_enabled": true, "camera_enabled": true})");
    rec = std::make_unique<test::TrayWindowRecord>();
    rec->window.resize(400, 300);
    // The window starts visible, so that hiding it is a change the tests can see.
    rec->window.show();
  }
  void TearDown() override {
    // The manager works through links into the record, so it must be gone before the record is.
    mgr.reset();
    rec.reset();
    area.reset();
  }
  void write_config(const char* json) { data.write_file(QStringLiteral("config.json"), json); }
  // Not called from SetUp, so that a test can change the config or the helper's environment
  // variable before the manager is built.
  ORVELTrayManager& make() {
    mgr = std::make_unique<ORVELTrayManager>(rec->links());
    return *mgr;
  }
  // Separators have no text of their own and are written as "---", which lets one comparison cover
  // texts, order and grouping.
  QStringList menu_texts() const {
    QStringList out;
    for (QAction* a : mgr->menu()->actions()) out << (a->isSeparator() ? QStringLiteral("---") : a->text());
    return out;
  }

  test::ScopedAppData data;
  std::unique_ptr<test::TrayWindowRecord> rec;  // made once the application exists
  std::unique_ptr<test::TrayArea> area;
  std::unique_ptr<ORVELTrayManager> mgr;
};

TEST_F(TrayManagerTest, IconMenuAndLook) {
  ORVELTrayManager& m = make();
  ASSERT_NE(m.tray(), nullptr);
  EXPECT_TRUE(m.tray()->isVisible());
  EXPECT_EQ(m.tray()->toolTip(), QStringLiteral("ORVEL – Lebendige Sprech-Begleitung"));
  EXPECT_EQ(menu_texts(), (QStringList{QStringLiteral("🟢  ORVEL öffnen"), QStringLiteral("⚙  Einstellungen"),
                                       QStringLiteral("---"), QStringLiteral("🎙  Wake-Word: AUS"), QStringLiteral("---"),
                                       QStringLiteral("😴  Schlafen"), QStringLiteral("---"),
                                       QStringLiteral("✖  Beenden")}));
  EXPECT_TRUE(m.menu()->styleSheet().contains(QLatin1String("border-radius:12px")));
  EXPECT_FALSE(m.tray()->icon().isNull());
}

TEST_F(TrayManagerTest, CloseHidesStopsAndShowsThePopupLater) {
  ORVELTrayManager& m = make();
  // A session and continuous listening are set as running, so that the hide has something to stop.
  rec->session = true;
  rec->continuous = true;
  QElapsedTimer clock;
  clock.start();
  // The checks that follow run without the event loop in between, so they show what the hide does
  // at once; the pop-up's timer cannot have fired yet.
  ASSERT_TRUE(m.minimize_to_tray());
  EXPECT_FALSE(rec->window.isVisible());
  EXPECT_EQ(rec->stops, 1);
  EXPECT_EQ(rec->answer_stops, 1);
  EXPECT_EQ(rec->listening_offs, 1);
  EXPECT_FALSE(rec->camera);
  EXPECT_EQ(_current_tray_popup(), nullptr) << "the pop-up waits 300 ms";
  ASSERT_TRUE(test::wait_until([] { return _current_tray_popup() != nullptr; }, 3s));
  // Timers may fire a little early, hence the 5 ms of slack here and in the other time checks.
  EXPECT_GE(clock.elapsed(), TRAY_POPUP_DELAY_MS - 5);
  QWidget* popup = _current_tray_popup();
  auto* text = popup->findChild<QLabel*>(QStringLiteral("orvel_tray_popup_text"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), TR(QStringLiteral("tray_bg_msg")));
  EXPECT_EQ(popup->width(), 320);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // right() is the last pixel inside the area: with a width of 1280 from 0 it is 1279, so the
  // pop-up starts at 1279 - 320 - 16 = 943.
  EXPECT_EQ(popup->x(), area.right() - popup->width() - 16);
  EXPECT_EQ(popup->y(), area.bottom() - popup->height() - 16);
  ASSERT_TRUE(test::wait_until([] { return _current_tray_popup() == nullptr; }, 8s));
  // The clock has run since the hide, so the least time is the delay plus the time on show.
  EXPECT_GE(clock.elapsed(), TRAY_POPUP_DELAY_MS + TRAY_POPUP_MS - 5);
}

// With tray mode off no icon is made. The false result tells the caller to quit, and the window is
// left as it was.
TEST_F(TrayManagerTest, TrayModeOffMeansQuit) {
  write_config(R"({"tray_enabled": false})");
  ORVELTrayManager& m = make();
  EXPECT_EQ(m.tray(), nullptr);
  EXPECT_FALSE(m.minimize_to_tray());
  EXPECT_TRUE(rec->window.isVisible());
}

// A double-click brings the window back: the camera flag from the setting, a session 300 ms later,
// the welcome-back 4 s after showing. A single click does nothing.
TEST_F(TrayManagerTest, DoubleClickReconnectsAndGreetsOnce) {
  ORVELTrayManager& m = make();
  ASSERT_TRUE(m.minimize_to_tray());
  m._on_tray_activated(QSystemTrayIcon::Trigger);
  EXPECT_FALSE(rec->window.isVisible());
  QElapsedTimer clock;
  clock.start();
  m._on_tray_activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(rec->window.isVisible());
  EXPECT_TRUE(rec->camera);
  // The window is back at once but the session is not; the start waits for its timer.
  EXPECT_EQ(rec->starts, 0);
  ASSERT_TRUE(test::wait_until([&] { return rec->starts == 1; }, 3s));
  EXPECT_GE(clock.elapsed(), TRAY_START_DELAY_MS - 5);
  m.show_window();  // a second show meanwhile: still one welcome-back
  ASSERT_TRUE(test::wait_until([&] { return !rec->spoken.isEmpty(); }, 8s));
  // Measured from the first show: the second one must not add another welcome-back.
  EXPECT_GE(clock.elapsed(), TRAY_GREET_DELAY_MS - 5);
  EXPECT_EQ(rec->spoken, QStringList{TR(QStringLiteral("wakeup"))});
  // The condition never holds, so this only keeps the event loop going for half a second, long
  // enough for a wrongly doubled greeting or start to show up.
  test::wait_until([] { return false; }, 500ms);
  EXPECT_EQ(rec->spoken.size(), 1);
  EXPECT_EQ(rec->starts, 1);
}

TEST_F(TrayManagerTest, HideCancelsThePendingWelcomeBack) {
  ORVELTrayManager& m = make();
  ASSERT_TRUE(m.minimize_to_tray());
  m.show_window();
  // The session is awaited first, so that a missing session cannot be the reason for the silence;
  // only the second hide can.
  ASSERT_TRUE(test::wait_until([&] { return rec->starts == 1; }, 3s));
  ASSERT_TRUE(m.minimize_to_tray());  // hidden again before the welcome-back was due
  // Waits past the moment the greeting was due: with its 4 s delay, 4.5 s.
  test::wait_until([] { return false; }, std::chrono::milliseconds(TRAY_GREET_DELAY_MS + 500));
  EXPECT_TRUE(rec->spoken.isEmpty());
}

// The welcome-back depends on a running session: without a reconnect the greeting time passes in
// silence, although the window was shown.
TEST_F(TrayManagerTest, NoRunningSessionNothingIsSaid) {
  ORVELTrayManager& m = make();
  rec->realtime = false;  // no reconnect in this mode
  ASSERT_TRUE(m.minimize_to_tray());
  m.show_window();
  test::wait_until([] { return false; }, std::chrono::milliseconds(TRAY_GREET_DELAY_MS + 300));
  EXPECT_EQ(rec->starts, 0);
  EXPECT_TRUE(rec->spoken.isEmpty());
}

TEST_F(TrayManagerTest, SleepChangesOnlyLabels) {
  ORVELTrayManager& m = make();
  QList<QStringList> balloons;
  // Connected before the first toggle, since the balloon is reported during the call and is
  // counted right after it.
  QObject::connect(&m, &ORVELTrayManager::balloon_shown, [&](const QString& t, const QString& x, int ms) {
    balloons << QStringList{t, x, QString::number(ms)};
  });
  m._toggle_sleep();
  EXPECT_TRUE(m.sleeping());
  EXPECT_EQ(m.sleep_action()->text(), QStringLiteral("🟢  Aufwachen"));
  EXPECT_EQ(m.tray()->toolTip(), QStringLiteral("ORVEL – schläft 😴"));
  ASSERT_EQ(balloons.size(), 1);
  EXPECT_EQ(balloons[0][0], QStringLiteral("ORVEL schläft"));
  EXPECT_EQ(balloons[0][2], QStringLiteral("3000"));
  // Hiding and showing must not reset the sleep state, which only the menu entry changes.
  ASSERT_TRUE(m.minimize_to_tray());
  m.show_window();  // opens although the entry still says "Aufwachen"
  EXPECT_TRUE(rec->window.isVisible());
  EXPECT_EQ(m.sleep_action()->text(), QStringLiteral("🟢  Aufwachen"));
  m._toggle_sleep();
  EXPECT_EQ(m.sleep_action()->text(), QStringLiteral("😴  Schlafen"));
  EXPECT_EQ(m.tray()->toolTip(), QStringLiteral("ORVEL – Lebendige Sprech-Begleitung"));
  ASSERT_EQ(balloons.size(), 2);
  EXPECT_EQ(balloons[1], (QStringList{QStringLiteral("ORVEL ist wach"), QStringLiteral("Bereit!"), QStringLiteral("2000")}));
}

TEST_F(TrayManagerTest, WakeWordEntryFollowsTheSetting) {
  // Set before make(), because the setting is already on and the manager starts the helper by
  // itself.
  qputenv("ORVEL_WAKE_WORD_HELPER", "/bin/cat");  // a quiet stand-in helper
  write_config(R"({"tray_enabled": true, "wake_word_enabled": true})");
  ORVELTrayManager& m = make();
  EXPECT_EQ(m.wake_action()->text(), QStringLiteral("🎤  Wake-Word: AN"));
  // The process id becomes valid only once the helper is running, so it is polled.
  ASSERT_TRUE(test::wait_until([&] { return m.wake_word()->helper_pid() > 0; }));
  m._toggle_wake_word();
  EXPECT_EQ(m.wake_action()->text(), QStringLiteral("🎙  Wake-Word: AUS"));
  EXPECT_FALSE(_load_wake_word_enabled());
  // Checked without waiting: after switching off, the helper must be gone by the time the call
  // returns.
  EXPECT_EQ(m.wake_word()->helper_pid(), 0);
  m._toggle_wake_word();
  EXPECT_EQ(m.wake_action()->text(), QStringLiteral("🎤  Wake-Word: AN"));
  EXPECT_TRUE(_load_wake_word_enabled());
  // The environment belongs to the process, so it is cleared for the tests that follow.
  qunsetenv("ORVEL_WAKE_WORD_HELPER");
}

// Switched on from the menu without a usable model: a balloon says so, and the listener stays off.
TEST_F(TrayManagerTest, WakeWordUnavailableGetsOneBalloonFromTheMenu) {
  QTemporaryDir dir;
  const QString script = dir.filePath(QStringLiteral("helper.sh"));
  {
    // The inner block closes the file before it is run: the text has to be written out, and Linux
    // refuses to execute a file that is still open for writing.
    QFile f(script);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("#!/bin/sh\necho 'ERROR no-model'\n");
  }
  // The shell has to read the script as well as being allowed to start it, so both permissions are
  // needed.
  QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
  qputenv("ORVEL_WAKE_WORD_HELPER", script.toLocal8Bit());
  ORVELTrayManager& m = make();
  QStringList titles;
  QObject::connect(&m, &ORVELTrayManager::balloon_shown, [&](const QString& t, const QString&, int) { titles << t; });
  // The config does not mention the wake word, so this toggle switches it on; the helper's error
  // line then leads to the balloon.
  m._toggle_wake_word();
  ASSERT_TRUE(test::wait_until([&] { return titles.contains(QStringLiteral("Wake-Word nicht verfügbar")); }));
  EXPECT_FALSE(m.wake_word()->active());
  EXPECT_EQ(titles.count(QStringLiteral("Wake-Word nicht verfügbar")), 1);
  qunsetenv("ORVEL_WAKE_WORD_HELPER");
}

TEST_F(TrayManagerTest, SettingsEntryShowsThenOpensSettings) {
  ORVELTrayManager& m = make();
  ASSERT_TRUE(m.minimize_to_tray());
  m._open_settings_from_tray();
  EXPECT_TRUE(rec->window.isVisible());
  // The settings follow later, after the window is already visible, so nothing has been opened yet
  // at this point.
  EXPECT_EQ(rec->settings, 0);
  ASSERT_TRUE(test::wait_until([&] { return rec->settings == 1; }, 3s));
}

TEST_F(TrayManagerTest, QuitEntryRunsTheProgramsQuit) {
  ORVELTrayManager& m = make();
  // Takes the entry by position: quitting must stay last in the menu. The record only counts the
  // call, so the test process goes on.
  QAction* quit = m.menu()->actions().last();
  quit->trigger();
  EXPECT_EQ(rec->quits, 1);
}

// The notification area goes away while the window is hidden: nothing could bring it back, so it
// comes back by itself.
TEST_F(TrayManagerTest, VanishedTrayBringsTheWindowBack) {
  ORVELTrayManager& m = make();
  ASSERT_TRUE(m.minimize_to_tray());
  // Ends the notification area under the running manager. Qt learns of it with some delay, hence
  // the long wait.
  area->stop();
  ASSERT_TRUE(test::wait_until([&] { return rec->window.isVisible(); }, 10s));
  // The hidden state has to be cleared along with the return, not just the window shown.
  EXPECT_FALSE(m.hidden_to_tray());
  EXPECT_FALSE(m.minimize_to_tray()) << "without a notification area a close quits";
}

}  // namespace
}  // namespace orvel
