// The real ORVEL program, started as a process against the fake realtime service and the fake
// chat-completions endpoint in this test, on the virtual sound devices: from start-up to the greeting,
// a spoken user turn with its answer, memory, and a dropped connection. Observed on the wire, in the
// program's console lines and in its files.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process_util.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_realtime_server.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

QCoreApplication* core_app() {
  static int argc = 1;
  static char arg0[] = "session_e2e";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                            : new QCoreApplication(argc, argv);
  return a;
}

class OrvelProcess {
 public:
  OrvelProcess() { QDir().mkpath(orvel_dir()); }
  QString orvel_dir() const { return QDir(appdata_.path()).filePath(QStringLiteral("ORVEL")); }
  QString file(const QString& name) const { return QDir(orvel_dir()).filePath(name); }
  void write_config(const std::string& json) const {
    QFile f(file(QStringLiteral("config.json")));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(QByteArray::fromStdString(json));
  }
  // extra_env entries replace the defaults of the same name.
  pid_t start(const std::vector<std::string>& extra_env) {
    std::vector<std::string> env;
    for (const std::string& entry : {"APPDATA=" + appdata_.path().toStdString(),
                                     "XDG_RUNTIME_DIR=" + runtime_.path().toStdString(),
                                     std::string("QT_QPA_PLATFORM=offscreen")}) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (std::none_of(extra_env.begin(), extra_env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; })) {
        env.push_back(entry);
      }
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    started_ = std::chrono::steady_clock::now();
    return test::spawn_process(QDir(test::build_dir()).filePath(QStringLiteral("ORVEL")).toStdString(), {}, env,
                               output_path().toStdString());
  }
  QString output() const { return QString::fromUtf8(test::read_all(output_path())); }
  bool wait_output(const QString& part, std::chrono::milliseconds timeout = 10s) const {
    return test::wait_until([&] { return output().contains(part); }, timeout);
  }
  double seconds_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  }

 private:
  QString output_path() const { return QDir(appdata_.path()).filePath(QStringLiteral("output.txt")); }
  QTemporaryDir appdata_;
  QTemporaryDir runtime_;
  std::chrono::steady_clock::time_point started_;
};

// "🔊 Realtime-Antwort abgespielt: 1.50 s, 40 Lippenbilder" lines: (seconds, frames).
std::vector<std::pair<double, int>> played_answers(const QString& output) {
  std::vector<std::pair<double, int>> out;
  static const QRegularExpression re(QStringLiteral("Realtime-Antwort abgespielt: ([0-9.]+) s, ([0-9]+) Lippenbilder"));
  auto it = re.globalMatch(output);
  while (it.hasNext()) {
    const auto m = it.next();
    out.emplace_back(m.captured(1).toDouble(), m.captured(2).toInt());
  }
  return out;
}

TEST(SessionE2E, FromStartUpToTheGreetingToAnAnswerThatIsRemembered) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  core_app();
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  test::FakeHttpServer http;
  http.route("POST", "/compatible-mode/v1/chat/completions",
             test::FakeHttpResponse::json(test::completion_body("- Name: Tom")));

  OrvelProcess orvel;
  orvel.write_config(test::unattended_config());
  const pid_t pid = orvel.start({"DASHSCOPE_API_KEY=test-key",
                                 "ORVEL_DASHSCOPE_WS_URL=" + server.url().toString().toStdString(),
                                 "ORVEL_DASHSCOPE_HTTP_URL=" + http.base_url().toStdString() + "/compatible-mode/v1"});
  ASSERT_GT(pid, 0);
  test::ChildGuard guard(pid);

  // The session starts 1200 ms after the window is shown: never sooner after the start.
  ASSERT_TRUE(server.wait_for("session.update", 1, 30s)) << orvel.output().toStdString();
  EXPECT_GT(orvel.seconds_since_start(), 1.2);
  const test::FakeJson update = server.messages("session.update").front().json;
  EXPECT_EQ(update["session"]["voice"], "Jennifer");
  EXPECT_EQ(update["session"]["turn_detection"]["type"], "semantic_vad");
  EXPECT_EQ(server.handshakes().front().authorization, QByteArray("Bearer test-key"));

  // The greeting request, about a second after connecting.
  ASSERT_TRUE(server.wait_for("response.create", 1, 10s));
  const auto items = test::item_texts(server);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].rfind("Begrüße den Nutzer einmalig beim Start", 0), 0u);
  EXPECT_GT(server.messages("response.create").front().t - server.messages("session.update").front().t, 0.9);

  // The greeting's answer plays on the output device with moving lips.
  for (const auto& e : test::answer_events(QStringLiteral("Hallo, ich bin ORVEL. Was kann ich für dich tun?"),
                                           test::answer_pcm(1.0), 4)) {
    server.send_event(e);
  }
  ASSERT_TRUE(orvel.wait_output(QStringLiteral("Lippenbilder"), 15s)) << orvel.output().toStdString();
  auto played = played_answers(orvel.output());
  ASSERT_EQ(played.size(), 1u);
  EXPECT_NEAR(played[0].first, 1.0, 0.011) << "the whole answer reached the device";
  EXPECT_GE(played[0].second, 26);
  EXPECT_LE(played[0].second, 28);

  // The microphone streams one block every 64 ms.
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append", 40, 15s));
  const auto appends = server.messages("input_audio_buffer.append");
  std::vector<double> gaps;
  for (size_t i = 1; i < appends.size(); ++i) gaps.push_back(appends[i].t - appends[i - 1].t);
  std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
  EXPECT_NEAR(gaps[gaps.size() / 2], 0.064, 0.03);
  EXPECT_EQ(test::appended_audio(server).back().size(), 2048);

  // A spoken turn: the user starts (the greeting is over: nothing to cancel), is transcribed, stops;
  // the answer plays.
  server.speech_started();
  server.user_transcript(test::FakeJson("Ich heiße Tom."));
  server.speech_stopped();
  for (const auto& e : test::answer_events(QStringLiteral("Schön, dich kennenzulernen, Tom!"), test::answer_pcm(0.8), 3)) {
    server.send_event(e);
  }
  ASSERT_TRUE(test::wait_until([&] { return played_answers(orvel.output()).size() == 2; }, 15s));
  played = played_answers(orvel.output());
  EXPECT_NEAR(played[1].first, 0.8, 0.011);
  EXPECT_EQ(server.count("response.cancel"), 0) << "no cancel without an active answer";

  // The exchange is remembered.
  ASSERT_TRUE(test::wait_until(
      [&] { return test::read_all(orvel.file(QStringLiteral("memory.txt"))).contains("- Name: Tom"); }, 15s));
  const auto requests = http.requests_to("/compatible-mode/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1);
  EXPECT_TRUE(requests.front().body.contains("Ich hei"));
  EXPECT_TRUE(requests.front().body.contains("dich kennenzulernen, Tom!"));

  // A dropped connection ends the session; the program lives on.
  server.drop_connection();
  EXPECT_TRUE(orvel.wait_output(QStringLiteral("⚠️ Realtime-Sitzung beendet")));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(test::wait_for_exit(pid, 10ms).has_value()) << "still running";
  EXPECT_EQ(server.connections(), 1) << "no automatic reconnect";

  const QString out = orvel.output();
  EXPECT_FALSE(out.contains(QStringLiteral("test-key"))) << "the key is never logged";
  EXPECT_FALSE(test::read_all(orvel.file(QStringLiteral("config.json"))).contains("test-key"));
  EXPECT_FALSE(out.contains(QStringLiteral("QWEN REALTIME FEHLER")));
}

// The program against the fake service, with the test key in the environment; waits until the
// session streams the microphone.
struct RunningSession {
  explicit RunningSession(test::FakeRealtimeServer& server, const std::string& config = test::unattended_config(),
                          const std::string& key = "test-key", std::vector<std::string> env = {}) {
    orvel.write_config(config);
    env.push_back("DASHSCOPE_API_KEY=" + key);
    env.push_back("ORVEL_DASHSCOPE_WS_URL=" + server.url().toString().toStdString());
    pid = orvel.start(env);
    guard = std::make_unique<test::ChildGuard>(pid);
  }
  OrvelProcess orvel;
  pid_t pid = -1;
  std::unique_ptr<test::ChildGuard> guard;
};

// Runs a command and returns its standard output ("" when it fails).
QString run_tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(10000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
  return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The program's main window on the X display: the largest visible window of the process.
QRect main_window(pid_t pid) {
  QRect best;
  const QStringList ids =
      run_tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                                            QString::number(pid)})
          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (const QString& id : ids) {
    const QString shell =
        run_tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), id.trimmed()});
    QRect r;
    for (const QString& line : shell.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
      const QString key = line.section(QLatin1Char('='), 0, 0);
      const int value = line.section(QLatin1Char('='), 1).toInt();
      if (key == QLatin1String("X")) r.moveLeft(value);
      if (key == QLatin1String("Y")) r.moveTop(value);
      if (key == QLatin1String("WIDTH")) r.setWidth(value);
      if (key == QLatin1String("HEIGHT")) r.setHeight(value);
    }
    if (r.width() * r.height() > best.width() * best.height()) best = r;
  }
  return best;
}

// A short click at a point of the screen, as a user's hand makes it.
bool click_at(const QPoint& p) {
  return QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                       QString::number(p.x()), QString::number(p.y()),
                                                       QStringLiteral("click"), QStringLiteral("1")}) == 0;
}

TEST(SessionE2E, AServiceThatStallsAfterConnectingIsReportedWithinTwentyFiveSeconds) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  if (qgetenv("DISPLAY").isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "needs the virtual display and xdotool (scripts/test.sh, scripts/install-deps.sh)";
  }
  core_app();
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  // On the X display, so that the next start is a real click.
  RunningSession run(server, test::unattended_config(), "test-key", {"QT_QPA_PLATFORM=xcb"});
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append", 3, 30s)) << run.orvel.output().toStdString();

  // The service keeps the socket open and answers nothing, not even pings.
  server.stall();
  const auto stalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.orvel.wait_output(QStringLiteral("⚠️ Realtime-Sitzung beendet"), 25s)) << run.orvel.output().toStdString();
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - stalled).count();
  EXPECT_LT(after, 25.0);
  EXPECT_GE(after, 14.0) << "not before the silence limit";
  const QString out = run.orvel.output();
  EXPECT_TRUE(out.contains(QStringLiteral("⚠️ Qwen: Dienst antwortet nicht, Verbindung gilt als getrennt: kein Lebenszeichen")))
      << out.toStdString();
  // The client closed the socket; the program lives on and does not reconnect by itself.
  EXPECT_TRUE(server.wait_for_disconnect(5s));
  EXPECT_FALSE(test::wait_for_exit(run.pid, 10ms).has_value()) << "still running";
  EXPECT_EQ(server.connections(), 1);

  // The next click on the speak button connects again. The button sits centred, its middle 201 px
  // above the window's lower edge (the layout of the dock above the navigation bar).
  server.release_events();
  const QRect window = main_window(run.pid);
  ASSERT_GT(window.width(), 300) << "no window found";
  ASSERT_TRUE(click_at(QPoint(window.x() + window.width() / 2, window.y() + window.height() - 201)));
  EXPECT_TRUE(test::wait_until([&] { return server.connections() == 2 && server.count("session.update") == 2; }, 20s))
      << run.orvel.output().toStdString();
  EXPECT_TRUE(server.wait_for("input_audio_buffer.append", server.count("input_audio_buffer.append") + 3, 10s));
}

// Visible windows of the process titled "Qwen Debug".
int debug_windows(pid_t pid) {
  return int(run_tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                                   QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                                   QStringLiteral("^Qwen Debug$")})
                 .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
                 .size());
}

TEST(SessionE2E, DebugModeMapsTheDebugWindowAndAMissingModelCostsOneLine) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  if (qgetenv("DISPLAY").isEmpty() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "needs the virtual display and xdotool (scripts/test.sh, scripts/install-deps.sh)";
  }
  core_app();
  struct Case {
    const char* env;
    bool stored;
    bool mapped;
  };
  for (const Case& c : {Case{"ORVEL_DEBUG=1", false, true}, Case{"ORVEL_DEBUG=off", true, false}}) {
    test::FakeRealtimeServer server;
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    RunningSession run(server, test::unattended_config(c.stored ? R"("debug_mode": true)" : R"("debug_mode": false)"),
                       "test-key", {"QT_QPA_PLATFORM=xcb", c.env});
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append", 3, 30s)) << run.orvel.output().toStdString();
    if (c.mapped) {
      EXPECT_TRUE(test::wait_until([&] { return debug_windows(run.pid) == 1; }, 10s)) << c.env;
      // The libvosk beside the program is there, the model is not: one line, the session streams on.
      EXPECT_TRUE(run.orvel.wait_output(QStringLiteral("⚠ Vosk Modell nicht gefunden: ")))
          << run.orvel.output().toStdString();
      EXPECT_TRUE(run.orvel.output().contains(QStringLiteral("vosk-model-small-de-0.15")));
      const int appends = server.count("input_audio_buffer.append");
      EXPECT_TRUE(server.wait_for("input_audio_buffer.append", appends + 5, 10s));
    } else {
      // The main window is up and streaming; the debug window never appears.
      ASSERT_TRUE(test::wait_until([&] { return main_window(run.pid).width() > 300; }, 10s));
      EXPECT_EQ(debug_windows(run.pid), 0) << c.env;
    }
  }
}

TEST(SessionE2E, AQuietServiceThatAnswersPingsIsNotDropped) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  core_app();
  test::FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  RunningSession run(server);
  ASSERT_GT(run.pid, 0);
  ASSERT_TRUE(server.wait_for("session.update", 1, 30s)) << run.orvel.output().toStdString();
  // From now on no event at all, but the socket answers pings: past the 15 s silence limit and more.
  server.hold_events();
  const int before = server.count("input_audio_buffer.append");
  EXPECT_FALSE(run.orvel.wait_output(QStringLiteral("Realtime-Sitzung beendet"), 22s)) << run.orvel.output().toStdString();
  EXPECT_FALSE(run.orvel.output().contains(QStringLiteral("Dienst antwortet nicht")));
  EXPECT_TRUE(server.client_connected());
  EXPECT_GT(server.count("input_audio_buffer.append"), before + 200) << "the microphone still streams";
  // It still answers.
  server.release_events();
  for (const auto& e : test::answer_events(QStringLiteral("Ich bin noch da."), test::answer_pcm(0.5), 2)) {
    server.send_event(e);
  }
  EXPECT_TRUE(run.orvel.wait_output(QStringLiteral("Lippenbilder"), 15s)) << run.orvel.output().toStdString();
}

TEST(SessionE2E, ARefusedKeyFromTheEnvironmentNamesTheVariable) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  core_app();
  const struct {
    const char* lang;
    const char* advice;
  } cases[] = {
      {"de", "⚠️ Der Dienst hat den API-Schlüssel abgelehnt (HTTP 401). Er stammt aus der Umgebungsvariablen "
             "DASHSCOPE_API_KEY: Dort einen gültigen Schlüssel eintragen und ORVEL neu starten."},
      {"en", "⚠️ The service refused the API key (HTTP 401). It comes from the environment variable "
             "DASHSCOPE_API_KEY: put a valid key there and start ORVEL again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    test::FakeRealtimeServerOptions strict;
    strict.api_key = QStringLiteral("the-right-key");
    test::FakeRealtimeServer server(strict);
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    RunningSession run(server, test::unattended_config(std::string("\"app_lang\": \"") + c.lang + "\""), "wrong-key");
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(run.orvel.wait_output(QString::fromUtf8(c.advice), 30s)) << run.orvel.output().toStdString();
    EXPECT_EQ(server.handshakes().size(), 1u) << "no retry with the same key";
    EXPECT_FALSE(run.orvel.output().contains(QStringLiteral("wrong-key"))) << "the key is never logged";
    EXPECT_FALSE(test::wait_for_exit(run.pid, 10ms).has_value()) << "still running";
  }
}

}  // namespace
}  // namespace orvel
