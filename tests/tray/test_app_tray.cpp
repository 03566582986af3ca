// The tray on the whole application object, against the fake realtime service, on the test display
// with trayer and the virtual sound devices: closing during an answer hides to the tray and closes
// the session normally; a double-click reconnects and greets; "Beenden" and a close without the tray
// run the one quit, which closes the session with 1000 and ends with code 0 inside the limit.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QTest>
#include <QTextEdit>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "avatars/avatar_files.h"
#include "camera/camera_service.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "tray/tray_area.h"
#include "tray/tray_manager.h"
#include "ui/chat_bubble.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;

}  // namespace
}  // namespace orvel

// Receives the links the desktop would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  // QDesktopServices calls this by its name "open", so it must stay a slot that takes one QUrl.
  void open(const QUrl& u) { urls << u; }
};

namespace orvel {
namespace {

// Runs the real application object against a fake service, a fake microphone and a temporary
// settings folder. The process exit and the archive step are replaced by recorders, so the test
// program survives a quit and can look at what it did. SetUp() leaves the app unbuilt: a test may
// still change the config and then calls show_app().
class AppTray : public ::testing::Test {
 public:
  void SetUp() override {
    if (qgetenv("ALSA_CONFIG_PATH").isEmpty() || qgetenv("DISPLAY").isEmpty()) {
      GTEST_SKIP() << "needs the display and the virtual sound devices of scripts/test.sh";
    }
    test::gui_app();
    area = std::make_unique<test::TrayArea>();
    if (!area->ok()) GTEST_SKIP() << "trayer did not give Qt a notification area";
    server = std::make_unique<test::FakeRealtimeServer>();
    ASSERT_TRUE(server->ok());
    data = std::make_unique<test::ScopedAppData>();
    write_config(R"("tray_enabled": true)");
    set_app_language(QStringLiteral("de"));
    qputenv("DASHSCOPE_API_KEY", "test-key");
    qputenv("ORVEL_DASHSCOPE_WS_URL", server->url().toString().toUtf8());
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
    mic = test::FakeMicrophone::create();
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
  }
  void TearDown() override {
    // The app goes first: its hooks point into this fixture, and the microphone, the server and
    // the tray area must outlive it.
    app.reset();
    set_program_assets_dir(QString());
    // TearDown() also runs when SetUp() skipped, and then no microphone was made.
    if (mic) mic->stop_paced();
    area.reset();
  }
  void write_config(const std::string& extra) {
    data->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config(extra)));
  }
  ORVELApp& show_app() {
    app = std::make_unique<ORVELApp>();
    // The hooks are in place before the window shows, so a session takes its sound from the fake
    // microphone and a quit ends in exit_code instead of ending the test process.
    app->_realtime_client_options = [this](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    app->_process_exit = [this](int code) { exit_code = code; };
    app->_quit_archive = [this](const QString& reason) { archived = reason; };
    app->_setup_tray_manager();
    app->resize(700, 714);
    app->show();
    return *app;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(pred, timeout);
  }
  // The server's counts run on through the whole test, so a second session is awaited with n = 2.
  // A connection alone is not enough: its session.update must have arrived and the app's session
  // must have sent audio. The session pointer is tested first because it can be null.
  bool wait_connected(int n = 1) {
    return wait([&] {
      return server->connections() >= n && server->count("session.update") >= n &&
             peer(*app)._realtime_session.load() && peer(*app)._realtime_session.load()->_audio_sent;
    });
  }
  bool wakeup_said() const {
    for (const std::string& t : test::item_texts(*server)) {
      if (QString::fromStdString(t).contains(TR(QStringLiteral("wakeup")))) return true;
    }
    return false;
  }
  QString stored_geometry() const { return cfg_str(_load_config(), "window_geometry"); }

  std::unique_ptr<test::TrayArea> area;
  std::unique_ptr<test::FakeRealtimeServer> server;
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  std::unique_ptr<ORVELApp> app;
  // -1 stands for "no exit yet", which keeps it apart from the 0 of a normal quit.
  std::atomic<int> exit_code{-1};
  QString archived;
};

TEST_F(AppTray, CloseDuringAnAnswerHidesAndDoubleClickComesBackTalking) {
  show_app();
  ASSERT_TRUE(wait_connected());
  ASSERT_NE(app->_tray_manager->tray(), nullptr);
  set_camera_enabled(true);
  for (const FakeJson& e : test::answer_events(QStringLiteral("Eine lange Antwort."), test::answer_pcm(6.0), 6)) {
    server->send_event(e);
  }
  ASSERT_TRUE(wait([&] { return app->_is_speaking(); }));
  // Stores the camera as on while it is running. Closing only switches the running camera off, so
  // the later check can tell that reopening took the value from this file.
  data->write_file(QStringLiteral("config.json"),
                   QByteArray::fromStdString(test::unattended_config(R"("tray_enabled": true, "camera_enabled": true)")));

  app->close();
  EXPECT_FALSE(app->isVisible());
  EXPECT_EQ(exit_code.load(), -1) << "hidden, not quit";
  EXPECT_FALSE(camera_enabled()) << "no frames while hidden";
  EXPECT_FALSE(stored_geometry().isEmpty());
  // The close frame reaches the server after close() has returned, so it is waited for.
  ASSERT_TRUE(wait([&] { return !server->closes().empty(); }));
  EXPECT_EQ(server->closes().front().code, 1000);
  EXPECT_EQ(server->closes().front().reason, QStringLiteral("User stopped"));
  ASSERT_TRUE(wait([] { return _current_tray_popup() != nullptr; }, 3s));

  // Started before the double-click, so both delays below are measured from the click. The 5 ms
  // taken off each bound allow for a timer that fires a little early.
  QElapsedTimer clock;
  clock.start();
  app->_tray_manager->_on_tray_activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(app->isVisible());
  EXPECT_TRUE(camera_enabled()) << "the stored camera setting again";
  ASSERT_TRUE(wait_connected(2));
  EXPECT_GE(clock.elapsed(), TRAY_START_DELAY_MS - 5);
  ASSERT_TRUE(wait([&] { return wakeup_said(); }, 10s));
  EXPECT_GE(clock.elapsed(), TRAY_GREET_DELAY_MS - 5);
  // Counted only after the greeting, which gives a surplus session time to show up.
  EXPECT_EQ(server->connections(), 2) << "the show handler's own start was not a second session";
}

TEST_F(AppTray, BeendenClosesTheSessionAndEndsWithZeroInTime) {
  show_app();
  ASSERT_TRUE(wait_connected());
  app->move(40, 30);
  app->resize(760, 720);
  // Lets the window system apply the move and the resize before the geometry is read for the
  // comparison with the stored one.
  QTest::qWait(50);
  const QByteArray geometry = app->_geometry_to_store().toBase64();

  QElapsedTimer clock;
  clock.start();
  // trigger() returns when the quit has run, so the time taken covers all of it and the exit code
  // can be checked without waiting. The test relies on the quit entry being the last one in the
  // menu.
  app->_tray_manager->menu()->actions().last()->trigger();  // "✖  Beenden"
  const qint64 took = clock.elapsed();
  EXPECT_EQ(exit_code.load(), 0);
  EXPECT_LT(took, 2000);
  EXPECT_FALSE(app->isVisible());
  EXPECT_FALSE(app->_tray_manager->tray()->isVisible());
  ASSERT_TRUE(wait([&] { return !server->closes().empty(); }, 2s));
  EXPECT_EQ(server->closes().front().code, 1000);
  EXPECT_EQ(archived, QStringLiteral("app_close"));
  EXPECT_EQ(stored_geometry().toLatin1(), geometry);

  app->_quit(ORVELApp::QuitKind::Menu);  // a second quit changes nothing
  app->close();
  EXPECT_EQ(exit_code.load(), 0);
}

// The service never answers the close: the quit still ends inside its limit.
TEST_F(AppTray, StalledServiceDoesNotHoldTheQuit) {
  show_app();
  ASSERT_TRUE(wait_connected());
  // Stalls only once the session is up, so the quit has a live connection to close.
  server->stall();
  QElapsedTimer clock;
  clock.start();
  app->_quit(ORVELApp::QuitKind::Menu);
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_EQ(exit_code.load(), 0);
  EXPECT_EQ(archived, QStringLiteral("app_close"));
}

// A step that outlasts the limit is cut: one console line says which, and the exit still comes in time.
TEST_F(AppTray, ArchiveThatHangsIsCutAtTheLimit) {
  show_app();
  ASSERT_TRUE(wait_connected());
  // Replaces the recorder that show_app() installed. Its 4 s are twice the 2000 ms allowed below,
  // so the quit cannot pass by simply waiting for it.
  app->_quit_archive = [](const QString&) { std::this_thread::sleep_for(4s); };
  std::mutex mutex;
  QStringList lines;
  // The sink holds references to locals, so it is removed before they go out of scope. The mutex
  // covers lines logged from another thread.
  const int sink = add_log_sink([&](const QString& l) {
    std::lock_guard<std::mutex> lock(mutex);
    lines << l;
  });
  QElapsedTimer clock;
  clock.start();
  app->_quit(ORVELApp::QuitKind::Menu);
  const qint64 took = clock.elapsed();
  remove_log_sink(sink);
  EXPECT_EQ(exit_code.load(), 0);
  EXPECT_LT(took, 2000);
  // The lower bound shows that the archive was given its time; a quit that skipped it would end
  // far sooner and still pass the upper bound.
  EXPECT_GE(took, 1500) << "it waited for the archive until close to the limit";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(lines.filter(QStringLiteral("nicht rechtzeitig gespeichert")).size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
  // The session step finished in time, so only the archive may be named as late.
  EXPECT_TRUE(lines.filter(QStringLiteral("Realtime-Sitzung nicht rechtzeitig")).isEmpty());
  ASSERT_TRUE(wait([&] { return !server->closes().empty(); }, 2s));
  EXPECT_EQ(server->closes().front().code, 1000);
}

// The config is rewritten before show_app(), because the tray is set up there. With no icon to
// come back from, closing the window has to quit, and unlike the menu quit it must leave the
// archive recorder empty.
TEST_F(AppTray, CloseWithoutTrayModeQuitsWithoutArchive) {
  write_config(R"("tray_enabled": false)");
  show_app();
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ(app->_tray_manager->tray(), nullptr);
  app->close();
  EXPECT_EQ(exit_code.load(), 0);
  EXPECT_FALSE(app->isVisible());
  ASSERT_TRUE(wait([&] { return !server->closes().empty(); }, 2s));
  EXPECT_EQ(server->closes().front().code, 1000);
  EXPECT_TRUE(archived.isEmpty());
}

// The update hint in the chat: the version escaped, and only a click on its link opens the page.
TEST_F(AppTray, UpdateHintLinkOpensOnlyOnClick) {
  show_app();
  UrlCatcher catcher;
  // Links with this scheme now go to the catcher instead of a browser, so an opening without a
  // click would be noticed too.
  QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
  const QUrl page(QStringLiteral("https://orvel.example/download"));
  // The tag in the version tests the escaping: unescaped, the chat would take <b> as markup and it
  // would be missing from the plain text.
  app->_show_update_hint(QStringLiteral("1.3.0<b>"), page);
  EXPECT_TRUE(app->chat->toPlainText().contains(QStringLiteral("Neue ORVEL Version 1.3.0<b> verfügbar!")));
  EXPECT_TRUE(catcher.urls.isEmpty());
  // Click the link itself.
  QTextEdit* chat = app->chat;
  QPoint at;
  // Searches the visible area for the link in steps of 4 by 2 pixels, so the test needs no
  // knowledge of the layout. anchorAt() and the click both use viewport coordinates. A null point
  // means "not found", which also ends the outer loop after a hit.
  for (int y = 0; y < chat->viewport()->height() && at.isNull(); y += 2) {
    for (int x = 0; x < chat->viewport()->width(); x += 4) {
      if (chat->anchorAt(QPoint(x, y)) == page.toString()) {
        at = QPoint(x, y);
        break;
      }
    }
  }
  ASSERT_FALSE(at.isNull()) << "link not on screen";
  QTest::mouseClick(chat->viewport(), Qt::LeftButton, {}, at);
  ASSERT_TRUE(wait([&] { return !catcher.urls.isEmpty(); }, 3s));
  EXPECT_EQ(catcher.urls, QList<QUrl>{page});
  QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

}  // namespace
}  // namespace orvel

#include "test_app_tray.moc"
