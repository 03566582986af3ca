// The browser transcript channel on the whole application object (offscreen), with sessions against
// the fake realtime service: the real helper program with the page in its hidden view, its recogniser
// scripted by a user script (or the engine's own, which is missing): the "DU ›" line it builds after a
// stop, its guards, the line's closing, one helper and one local server across session starts, and the
// not-supported report that ends the helper.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QRegularExpression>
#include <QTest>
#include <QFileInfo>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QTextEdit>

#include <csignal>
#include <memory>
#include <mutex>

#include "avatars/avatar_files.h"
#include "core/logging.h"
#include "core/platform.h"
#include "core/startup.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/realtime_session.h"
#include "speech/web_speech_test_util.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "speech/web_speech_helper.h"
#include "ui/speak_button.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

QApplication* qapp() {
  static int argc = 1;
  static char arg0[] = "web_speech_app_tests";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) {
    // As the program starts it: the engine then runs without OpenGL on Linux.
    prepare_qt_application();
    new QApplication(argc, argv);
    platform::graphics_started();
  }
  return qobject_cast<QApplication*>(QCoreApplication::instance());
}

const QString USER_HEADER = QStringLiteral("DU ›");

class WebSpeechApp : public ::testing::Test {
 public:
  void SetUp() override {
    if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
    qapp();
    helper = QDir(test::build_dir()).filePath(QStringLiteral("orvel_webspeech"));
    if (!QFileInfo::exists(helper)) GTEST_SKIP() << "the helper program is not built";
    qputenv("ORVEL_WEB_SPEECH_HELPER", helper.toUtf8());
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    data = std::make_unique<test::ScopedAppData>();
    data->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
    qputenv("DASHSCOPE_API_KEY", "test-key");
    qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
    set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));
    mic = test::FakeMicrophone::create();
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
    sink = add_log_sink([this](const QString& line) {
      std::lock_guard<std::mutex> lock(mutex);
      console_lines << line;
    });
  }
  void TearDown() override {
    app.reset();
    if (sink >= 0) remove_log_sink(sink);
    set_program_assets_dir(QString());
    qunsetenv("ORVEL_WEB_SPEECH_HELPER");
    if (mic) mic->stop_paced();
  }

  // The window, shown; its session starts by itself. recogniser: the scripted one's mode, or empty
  // for the engine's own.
  ORVELApp& show_app(const QString& recogniser = QStringLiteral("normal")) {
    app = std::make_unique<ORVELApp>();
    app->_realtime_client_options = [this](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    app->_realtime_debug_log = [this](const QString& html) { debug_lines << html; };
    if (!recogniser.isEmpty()) {
      const QString script = scripts.filePath(QStringLiteral("recogniser.js"));
      QFile f(script);
      EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(test::scripted_recogniser_js(recogniser).toUtf8()) > 0);
      app->_web_speech_helper_arguments = QStringList{QStringLiteral("--user-script"), script, QStringLiteral("--allow-eval")};
    }
    app->resize(700, 714);
    app->show();
    return *app;
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until(pred, timeout);
  }
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }
  bool wait_connected(int connection = 1) {
    return wait([&] {
      RealtimeQwen* c = peer(*app)._realtime_session.load();
      return server.connections() >= connection && server.count("input_audio_buffer.append") > 0 && c && c->_audio_sent;
    });
  }
  void click() { QTest::mouseClick(app->speak_btn, Qt::LeftButton); }
  bool wait_stopped() {
    return wait([&] { return app->mic_label->text() == QStringLiteral("Sprechen starten") && !peer(*app)._realtime_session.load(); });
  }
  QString chat() const { return app->chat->toPlainText(); }
  // A script's value in the helper's page.
  QVariant js(const QString& code) {
    WebSpeechHelper* h = app->_web_speech_helper();
    if (!h || !h->running()) return {};
    QJsonValue out;
    bool done = false;
    const QMetaObject::Connection c = QObject::connect(h, &WebSpeechHelper::evaluated, [&](const QJsonValue& v) {
      out = v;
      done = true;
    });
    h->eval(code);
    wait([&] { return done; }, 10s);
    QObject::disconnect(c);
    return out.toVariant();
  }
  qint64 helper_pid() const { return app->_web_speech_helper() ? app->_web_speech_helper()->pid() : 0; }
  static bool process_gone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }
  int recogniser_starts() {
    if (!app->_web_speech_helper()) return -1;
    return js(QStringLiteral("window.__speech ? window.__speech.starts.length : -1")).toInt();
  }
  // The page's recogniser says this (pieces as in the scripted recogniser's say()).
  void say(const QString& pieces) { js(QStringLiteral("__speech.say(%1)").arg(pieces)); }
  QList<quint16> started_ports() {
    std::lock_guard<std::mutex> lock(mutex);
    QList<quint16> out;
    static const QRegularExpression re(QStringLiteral("^🌐 Web Speech API gestartet \\(localhost:(\\d+)\\)$"));
    for (const QString& l : console_lines) {
      const QRegularExpressionMatch m = re.match(l);
      if (m.hasMatch()) out << quint16(m.captured(1).toUInt());
    }
    return out;
  }
  int debug_count(const QString& text) const {
    int n = 0;
    for (const QString& l : debug_lines) n += l.contains(text) ? 1 : 0;
    return n;
  }
  int user_lines() const { return chat().count(USER_HEADER); }

  QApplication* gui = qapp();
  QString helper;
  QTemporaryDir scripts;
  test::FakeRealtimeServer server;
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  std::unique_ptr<ORVELApp> app;
  std::mutex mutex;
  QStringList console_lines;  // mutex
  QStringList debug_lines;    // GUI thread
  int sink = -1;
};

TEST_F(WebSpeechApp, AfterAStopSpokenWordsBuildAUserLineWordByWordAndGoNowhere) {
  show_app();
  ASSERT_TRUE(wait_connected());
  // 500 ms after the set-up the page runs on its server.
  ASSERT_TRUE(wait([&] { return app->_web_speech_port() != 0 && recogniser_starts() == 1; }));
  EXPECT_EQ(started_ports().size(), 1);

  click();
  ASSERT_TRUE(wait_stopped());
  ASSERT_TRUE(wait([&] { return !server.client_connected(); }));
  const size_t sent_before = server.messages().size();
  const QString before = chat();

  say(QStringLiteral("[['Hallo', false]]"));
  ASSERT_TRUE(wait([&] { return chat().endsWith(USER_HEADER + QStringLiteral(" Hallo")); }));
  say(QStringLiteral("[['Hallo wie', false]]"));
  ASSERT_TRUE(wait([&] { return chat().endsWith(USER_HEADER + QStringLiteral(" Hallo wie")); }));
  say(QStringLiteral("[['Hallo wie geht', false]]"));
  ASSERT_TRUE(wait([&] { return chat().endsWith(USER_HEADER + QStringLiteral(" Hallo wie geht")); }));
  say(QStringLiteral("[['Hallo wie geht es <b>dir</b> ', true]]"));
  ASSERT_TRUE(wait([&] { return debug_count(QStringLiteral("🎙 WebSpeech: ")) == 1; }));

  // One line, ended, the markup as plain text; the debug log has it escaped.
  const QString added = chat().mid(before.size());
  EXPECT_EQ(added.count(USER_HEADER), 1) << added.toStdString();
  EXPECT_TRUE(chat().endsWith(USER_HEADER + QStringLiteral(" Hallo wie geht es <b>dir</b>\n"))) << chat().toStdString();
  EXPECT_EQ(debug_count(QStringLiteral("🎙 WebSpeech: Hallo wie geht es &lt;b&gt;dir&lt;/b&gt;")), 1);
  // Nothing went to the service: no new connection, not one message more.
  pump(300ms);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.messages().size(), sent_before);

  // The next utterance begins a line of its own.
  say(QStringLiteral("[['noch', false]]"));
  ASSERT_TRUE(wait([&] { return chat().endsWith(USER_HEADER + QStringLiteral(" noch")); }));
  EXPECT_EQ(user_lines(), before.count(USER_HEADER) + 2);
}

TEST_F(WebSpeechApp, MutedASessionOrFreshAnswerAudioKeepTheChatUnchanged) {
  show_app();
  ASSERT_TRUE(wait_connected());
  ORVELAppTestPeer p = peer(*app);
  struct Case {
    const char* name;
    bool session;            // the session still runs
    bool muted;
    double since_audio;      // seconds since the last answer audio; < 0: none
    bool shown;
  };
  const std::vector<Case> cases = {
      {"session runs", true, false, -1, false},
      {"muted", false, true, -1, false},
      {"1.4 s after answer audio", false, false, 1.4, false},
      {"1.6 s after answer audio", false, false, 1.6, true},
      {"nothing in the way", false, false, -1, true},
  };
  bool stopped = false;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.session && !stopped) {
      click();
      ASSERT_TRUE(wait_stopped());
      stopped = true;
    }
    ASSERT_EQ(p._realtime_session.load() != nullptr, c.session);
    p._mic_muted = c.muted;
    const QString before = chat();
    const QString words = QStringLiteral("Satz %1").arg(++n);
    p._realtime_last_audio_time = c.since_audio < 0 ? 0.0 : steady_seconds() - c.since_audio;
    app->_on_web_speech_interim(words.left(4));
    p._realtime_last_audio_time = c.since_audio < 0 ? 0.0 : steady_seconds() - c.since_audio;
    app->_on_web_speech_final(words);
    if (c.shown) {
      QString added = chat().mid(before.size());
      if (added.startsWith(QLatin1Char('\n'))) added.remove(0, 1);
      EXPECT_EQ(added, USER_HEADER + QStringLiteral(" ") + words + QStringLiteral("\n")) << chat().toStdString();
      EXPECT_EQ(debug_count(QStringLiteral("🎙 WebSpeech: ") + words), 1);
    } else {
      EXPECT_EQ(chat(), before);
      EXPECT_EQ(debug_count(QStringLiteral("🎙 WebSpeech: ") + words), 0);
    }
    p._mic_muted = false;
  }
}

TEST_F(WebSpeechApp, WritingAfterTheInterimLineOrClearingTheChatClosesIt) {
  show_app();
  ASSERT_TRUE(wait_connected());
  click();
  ASSERT_TRUE(wait_stopped());
  const int lines = user_lines();

  app->_on_web_speech_interim(QStringLiteral("Hallo"));
  app->_on_web_speech_interim(QStringLiteral("Hallo du"));
  EXPECT_TRUE(chat().endsWith(USER_HEADER + QStringLiteral(" Hallo du")));
  EXPECT_EQ(user_lines(), lines + 1);

  // A note below the line: the line keeps its words, the next result starts anew under the note.
  app->_ui_append_html(QStringLiteral("<i>Hinweis</i>"));
  app->_on_web_speech_interim(QStringLiteral("Hallo du da"));
  EXPECT_EQ(user_lines(), lines + 2);
  EXPECT_TRUE(chat().endsWith(USER_HEADER + QStringLiteral(" Hallo du\nHinweis\n") + USER_HEADER +
                              QStringLiteral(" Hallo du da")))
      << chat().toStdString();

  // A cleared chat: a new line, nothing of the old one is touched or brought back.
  app->chat->clear();
  app->_on_web_speech_interim(QStringLiteral("neu"));
  EXPECT_EQ(chat(), USER_HEADER + QStringLiteral(" neu"));
  app->_on_web_speech_final(QStringLiteral("neu hier"));
  EXPECT_EQ(chat(), USER_HEADER + QStringLiteral(" neu hier\n"));

  // Empty interim text opens no line.
  app->_on_web_speech_interim(QString());
  EXPECT_EQ(chat(), USER_HEADER + QStringLiteral(" neu hier\n"));
}

TEST_F(WebSpeechApp, SeveralSessionStartsLeaveOneServerOnOnePort) {
  show_app();
  qint64 pid = 0;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(wait_connected(start));
    ASSERT_TRUE(wait([&] { return started_ports().size() == start; }));
    if (start == 1) pid = helper_pid();
    EXPECT_EQ(helper_pid(), pid);  // one helper for the run
    if (start < 3) {
      click();
      ASSERT_TRUE(wait_stopped());
      click();
    }
  }
  const QList<quint16> ports = started_ports();
  ASSERT_EQ(ports.size(), 3);
  EXPECT_EQ(ports.back(), app->_web_speech_port());
  EXPECT_GT(pid, 0);
  const QByteArray get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    if (ports[i] == ports.back()) continue;  // the system may hand a port out again
    EXPECT_FALSE(test::http_exchange(QStringLiteral("127.0.0.1"), ports[i], get, 2000).connected) << ports[i];
  }
  EXPECT_TRUE(test::http_exchange(QStringLiteral("127.0.0.1"), ports.back(), get).bytes.startsWith("HTTP/1.1 200"));
  // The page came from the last server and runs its recogniser there.
  ASSERT_TRUE(wait([&] {
    return js(QStringLiteral("location.port")).toString() == QString::number(ports.back()) && recogniser_starts() == 1;
  }));
}

TEST_F(WebSpeechApp, AnErrorFloodAndMegabyteCallsLeaveTheSessionUnharmed) {
  show_app(QStringLiteral("flood"));
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return recogniser_starts() == 1; }));
  js(QStringLiteral("new QWebChannel(qt.webChannelTransport, function (ch) { var b = ch.objects.hostbridge; "
                    "var m = 'x'.repeat(1 << 20); for (var i = 0; i < 5; ++i) { b.onInterim(m); b.onFinal(m); "
                    "b.onError(m); } });"));
  ASSERT_TRUE(wait([&] { return js(QStringLiteral("__speech.fired")).toInt() >= 5000; }, 30s));
  ASSERT_TRUE(wait([&] { return debug_count(QStringLiteral("xxxxxxxx")) == 5; }));
  EXPECT_EQ(debug_count(QStringLiteral("⚠ WebSpeech Fehler: network")), 1);
  // The session kept streaming and was not written into.
  const int appends = server.count("input_audio_buffer.append");
  EXPECT_TRUE(wait([&] { return server.count("input_audio_buffer.append") > appends + 5; }));
  EXPECT_TRUE(server.client_connected());
  EXPECT_FALSE(chat().contains(QStringLiteral("xxxxxxxx")));
  for (const std::string& t : test::item_texts(server)) EXPECT_EQ(t.find("xxxx"), std::string::npos);
}

TEST_F(WebSpeechApp, TheEnginesMissingRecogniserCostsOneDebugLine) {
  show_app(QString());
  ASSERT_TRUE(wait_connected());
  ASSERT_TRUE(wait([&] { return helper_pid() > 0; }));
  const qint64 pid = helper_pid();
  ASSERT_TRUE(wait([&] { return debug_count(QStringLiteral("WebSpeech Fehler")) >= 1; }));
  // The helper ends, and the engine's memory goes with it.
  EXPECT_TRUE(wait([&] { return process_gone(pid); }, 5s));
  EXPECT_EQ(debug_lines.filter(QStringLiteral("WebSpeech Fehler")),
            QStringList{QStringLiteral("<span style='color:#f44'>⚠ WebSpeech Fehler: not-supported</span>")});
  // A second session loads no page again and writes nothing more.
  click();
  ASSERT_TRUE(wait_stopped());
  click();
  ASSERT_TRUE(wait_connected(2));
  pump(2000ms);
  EXPECT_EQ(debug_count(QStringLiteral("WebSpeech Fehler")), 1);
  EXPECT_EQ(started_ports().size(), 1);
  EXPECT_EQ(app->_web_speech_port(), 0);
  EXPECT_EQ(helper_pid(), 0);
  EXPECT_TRUE(server.client_connected());
}

}  // namespace
}  // namespace orvel
