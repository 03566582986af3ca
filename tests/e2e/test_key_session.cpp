// A service key set in the settings without a keyring (the opt-in file) is the one the next session
// sends to the fake realtime service, and no other file of the configuration holds it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDirIterator>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/credentials.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/test_support.h"
#include "ui/api_key_dialog.h"
#include "ui/message_dialogs.h"
#include "ui/settings_dialog.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// The environment, the config file and the fake microphone are in place before ORVELApp is built,
// and the key goes in through the real settings dialog. The test then follows the same string
// through three places: the credentials file, the Authorization header of the first handshake, and
// the rest of the data directory.
TEST(KeySession, AKeyStoredInTheSettingsFileIsTheOneTheServiceGets) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  test::gui_app();
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  test::ScopedAppData data;
  data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
  // A key inherited from the caller's shell must not be around, or the handshake would no longer
  // show where the key came from.
  qunsetenv(DASHSCOPE_KEY_ENV);
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test-bus");  // no keyring
  qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
  auto mic = test::FakeMicrophone::create();
  mic->start_paced(64ms, [](int) { return test::mic_block(); });

  auto app = std::make_unique<ORVELApp>();
  // The lambda holds mic by reference and may run whenever a client is set up, so mic has to
  // outlive app. Declaring app after mic keeps that order even when a failed ASSERT leaves the
  // test early.
  app->_realtime_client_options = [&](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };

  // Every message box is answered; the settings dialog gets the key on its key page.
  QTimer poll;
  poll.setInterval(5);
  bool typed = false;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (auto* box = qobject_cast<MessageDialog*>(w)) box->accept();
      auto* dlg = qobject_cast<SettingsDialog*>(w);
      if (dlg && !typed) {
        // Set before the wait and the save, so a later tick that still finds the dialog visible
        // does not fill it in a second time.
        typed = true;
        dlg->_switch_page(dlg->page_position(SettingsPage::ServiceKey));
        test::wait_until([&] { return dlg->key_state_known() && !dlg->key_busy(); });
        dlg->_key_file_optin->setChecked(true);
        dlg->_key_edit->setText(QStringLiteral("sk-new-key-42"));
        dlg->_save();
      }
    }
  });
  // The timer has to run before the settings open: its ticks, delivered while _open_settings
  // processes events, are what fill in and save the dialog.
  poll.start();
  app->_open_settings();
  poll.stop();
  ASSERT_EQ(read_credentials_file().key, QStringLiteral("sk-new-key-42"));

  // The window is not shown in this test, so the session is started by hand; the tests below call
  // show() and let it start by itself.
  app->_start_faster_talk();
  ASSERT_TRUE(test::wait_until([&] { return !server.handshakes().empty(); }, 10s));
  EXPECT_EQ(server.handshakes().front().authorization, QByteArray("Bearer sk-new-key-42"));
  // The program is closed before the directory is searched, so anything it writes while shutting
  // down is searched too.
  app.reset();
  mic->stop_paced();

  // Only the key file holds it.
  QDirIterator it(data.orvel_dir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    // The slash makes this an exact file name: "credentials" is skipped in whichever directory it
    // lies, while names like "credentials.new" or "old-credentials" are still searched.
    if (path.endsWith(QStringLiteral("/credentials"))) continue;
    EXPECT_FALSE(test::read_all(path).contains("sk-new-key-42")) << path.toStdString();
  }
}

// Here the key is asked for by the running program: show() starts a session, the missing key
// brings up the dialog, and accepting it must lead to a handshake without any further call from
// the test.
TEST(KeySession, WithoutAKeyringTheKeyDialogOffersTheFileAndConnects) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  test::gui_app();
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  test::ScopedAppData data;
  data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
  qunsetenv(DASHSCOPE_KEY_ENV);
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test-bus");
  qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
  auto mic = test::FakeMicrophone::create();
  mic->start_paced(64ms, [](int) { return test::mic_block(); });
  auto app = std::make_unique<ORVELApp>();
  app->_realtime_client_options = [&](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
  app->resize(700, 714);
  app->show();  // the session starts by itself and finds no key

  ApiKeyDialog* dlg = nullptr;
  ASSERT_TRUE(test::wait_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<ApiKeyDialog*>(w); d && d->isVisible()) dlg = d;
    }
    return dlg != nullptr;
  }));
  ASSERT_FALSE(dlg->keyring_available());
  ASSERT_NE(dlg->file_optin, nullptr);
  // The key field stays disabled until the opt-in is ticked, hence the tick before the text below.
  EXPECT_FALSE(dlg->file_key_edit->isEnabled());
  dlg->file_optin->setChecked(true);
  dlg->file_key_edit->setText(QStringLiteral("sk-dialog-7"));
  dlg->ok_btn->click();

  ASSERT_TRUE(test::wait_until([&] { return !server.handshakes().empty(); }, 10s));
  EXPECT_EQ(server.handshakes().front().authorization, QByteArray("Bearer sk-dialog-7"));
  EXPECT_EQ(read_credentials_file().key, QStringLiteral("sk-dialog-7"));
  // The mask keeps only the read bits of group and others: mode 0600 gives 0 and passes, 0640
  // leaves ReadGroup and fails.
  EXPECT_EQ(QFileInfo(credentials_file_path()).permissions() & (QFile::ReadGroup | QFile::ReadOther), 0);
  app.reset();
  mic->stop_paced();
}

// With a keyring the key typed into the missing-key dialog goes there, the old plain key file goes,
// and the session connects with it. Runs itself again inside a private gnome-keyring session.
TEST(KeySession, WithAKeyringTheDialogsKeyReplacesTheKeyFile) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  test::gui_app();
  // This branch is the inner run. The bus address is left alone here, unlike in the tests above,
  // because the private session's keyring is reached through it.
  if (test::in_keyring_session()) {
    test::FakeRealtimeServerOptions options;
    options.api_key = QStringLiteral("sk-ring-3");
    test::FakeRealtimeServer server(options);
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    test::ScopedAppData data;
    data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
    qunsetenv(DASHSCOPE_KEY_ENV);
    qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
    ASSERT_TRUE(keyring_service_available());
    QString error;
    auto mic = test::FakeMicrophone::create();
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
    auto app = std::make_unique<ORVELApp>();
    app->_realtime_client_options = [&](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    app->resize(700, 714);
    app->show();
    ApiKeyDialog* dlg = nullptr;
    ASSERT_TRUE(test::wait_until([&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<ApiKeyDialog*>(w); d && d->isVisible()) dlg = d;
      }
      return dlg != nullptr;
    }, 20s));
    ASSERT_TRUE(dlg->keyring_available());
    // A plain key file written meanwhile (say, by an earlier opt-in) must not outlive the keyring store.
    ASSERT_TRUE(write_credentials_file(QStringLiteral("sk-old-file"), &error)) << error.toStdString();
    // The typed key differs from the one just put in the file, so the handshake tells which of the
    // two was used.
    dlg->key_edit->setText(QStringLiteral("sk-ring-3"));
    QTest::mouseClick(dlg->save_btn, Qt::LeftButton);
    ASSERT_TRUE(test::wait_until([&] { return !server.handshakes().empty(); }, 10s));
    EXPECT_EQ(server.handshakes().front().authorization, QByteArray("Bearer sk-ring-3"));
    // The file goes only after the keyring took the key.
    EXPECT_FALSE(QFileInfo::exists(credentials_file_path())) << "a keyring store removes the key file";
    app.reset();
    mic->stop_paced();
    // Without this return the inner run would go on to start yet another session of itself.
    return;
  }
  // The filter picks this test alone; the inner process takes the branch above, and its result and
  // output come back in run.
  const test::KeyringSessionRun run = test::run_in_keyring_session(QStringLiteral("KeySession.WithAKeyring*"));
  if (!run.missing.isEmpty()) GTEST_SKIP() << "needs " << run.missing.toStdString() << " (scripts/install-deps.sh)";
  ASSERT_TRUE(run.passed_one_test()) << run.output.toStdString();
}

}  // namespace
}  // namespace orvel
