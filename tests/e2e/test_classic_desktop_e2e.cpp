// The classic conversation path of the real ORVEL program on the test display, with a loopback sound
// device (a private PulseAudio daemon) as its microphone and the HTTP stand-in as recognition service,
// chat relay and memory service: a click on the silent microphone sends nothing and is idle again, a
// spoken turn (a WAV played into the sink) and a typed turn are answered by the relay and remembered.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "core/child_process_util.h"
#include "core/config_store.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "speech/recognition_test_util.h"
#include "support/pulse_loopback.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

const char* const RECOGNIZE = "/speech-api/v2/recognize";

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

QString xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  p.waitForFinished(10000);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QRect window_geometry(const QString& w) {
  QRect r;
  for (const QString& line : xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), w}).split('\n')) {
    const QString key = line.section('=', 0, 0), value = line.section('=', 1);
    if (key == QLatin1String("X")) r.moveLeft(value.toInt());
    if (key == QLatin1String("Y")) r.moveTop(value.toInt());
    if (key == QLatin1String("WIDTH")) r.setWidth(value.toInt());
    if (key == QLatin1String("HEIGHT")) r.setHeight(value.toInt());
  }
  return r;
}

void click(int x, int y) {
  xdotool({QStringLiteral("mousemove"), QString::number(x), QString::number(y), QStringLiteral("click"), QStringLiteral("1")});
}

FakeHttpResponse relay_answer(const QByteArray& text) {
  return FakeHttpResponse::sse({R"({"choices":[{"delta":{"content":")" + text + "\"}}]}", "[DONE]"}, 20);
}

QStringList bodies(const FakeHttpServer& http, const char* path) {
  QStringList out;
  for (const auto& r : http.requests_to(path)) out << QString::fromUtf8(r.body);
  return out;
}

}  // namespace

TEST(ClassicDesktop, SilenceSendsNothingAndASpokenAndATypedTurnAreAnsweredAndRemembered) {
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "needs the test display and xdotool (scripts/test.sh provides both)";
  }
  const QString missing = PulseLoopback::missing_tools();
  if (!missing.isEmpty()) GTEST_SKIP() << "no loopback sound device, missing: " << missing.toStdString();
  int argc = 1;
  char name[] = "classic_desktop";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTemporaryDir sounds;
  const QString hello = sounds.filePath(QStringLiteral("hallo.wav"));
  if (!write_speech_wav(hello, QStringLiteral("Hallo ORVEL"), 16000, QStringLiteral("de"))) {
    GTEST_SKIP() << "espeak-ng and sox make the speech";
  }
  PulseLoopback pulse;
  ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();

  FakeHttpServer http;
  http.route("POST", RECOGNIZE, FakeHttpResponse::text(recognition_body(QStringLiteral("Hallo ORVEL"))));
  http.route("POST", "/relay", [](const FakeHttpRequest& r) {
    return relay_answer(r.body.contains("Hallo ORVEL") ? "Hallo! Schön, dich zu hören." : "Mir geht es gut.");
  });
  http.route("POST", "/mem/*", FakeHttpResponse::json(R"({"choices":[{"message":{"content":"{}"}}]})"));

  QTemporaryDir appdata, runtime;
  const QString orvel_dir = QDir(appdata.path()).filePath(QStringLiteral("ORVEL"));
  QDir().mkpath(orvel_dir);
  {
    QFile f(QDir(orvel_dir).filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(unattended_config(R"("app_lang": "de")")));
  }
  std::vector<std::string> env = pulse.environment();
  for (const std::string& e : {"APPDATA=" + appdata.path().toStdString(), "XDG_RUNTIME_DIR=" + runtime.path().toStdString(),
                               "DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString(), std::string("QT_QPA_PLATFORM=xcb"),
                               std::string("DASHSCOPE_API_KEY=test-key"),
                               std::string("ORVEL_DASHSCOPE_WS_URL=ws://127.0.0.1:1/none"),
                               "ORVEL_DASHSCOPE_HTTP_URL=" + http.url(QStringLiteral("/mem")).toString().toStdString(),
                               "ORVEL_SPEECH_RECOGNITION_URL=" + http.url(QString::fromLatin1(RECOGNIZE)).toString().toStdString(),
                               std::string("ORVEL_SPEECH_RECOGNITION_KEY=test-key"),
                               "ORVEL_CHAT_RELAY_URL=" + http.url(QStringLiteral("/relay")).toString().toStdString(),
                               std::string("ORVEL_EDGE_TTS_WS_URL=ws://127.0.0.1:9/none")}) {
    env.push_back(e);
  }
  const QString output = QDir(appdata.path()).filePath(QStringLiteral("output.txt"));
  ChildGuard orvel(spawn_process(QDir(build_dir()).filePath(QStringLiteral("ORVEL")).toStdString(), {}, env,
                                 output.toStdString()));
  ASSERT_GT(orvel.pid(), 0);
  const auto out = [&] { return QString::fromUtf8(read_bytes(output)); };
  const QString pid = QString::number(orvel.pid());
  QString window;
  ASSERT_TRUE(wait_until([&] {
    window = xdotool({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), pid, QStringLiteral("--name"), QStringLiteral("^ORVEL: ")})
                 .section('\n', 0, 0);
    return !window.isEmpty() || !orvel.running();
  }, 30s) && !window.isEmpty()) << out().toStdString();
  // The start resets the mode to the realtime one; the classic mode is read at every use, so it is
  // set once the start-up is over (and again should a late write of the program undo it).
  const QString config_path = QDir(orvel_dir).filePath(QStringLiteral("config.json"));
  const auto classic_mode_set = [&] {
    Json cfg;
    try {
      cfg = Json::parse(read_bytes(config_path).toStdString());
    } catch (...) {
      return false;
    }
    if (cfg.value("gpt_mode", std::string()) == "mini") return true;
    cfg["gpt_mode"] = "mini";
    QFile f(config_path + QStringLiteral(".new"));
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(QByteArray::fromStdString(cfg.dump()));
    f.close();
    std::rename(QFile::encodeName(f.fileName()).constData(), QFile::encodeName(config_path).constData());
    return false;  // read back on the next round
  };
  QThread::msleep(2000);
  ASSERT_TRUE(wait_until(classic_mode_set, 10s));
  const QRect w = window_geometry(window);
  ASSERT_GT(w.width(), 0);
  const int mic_x = w.left() + w.width() / 2, mic_y = w.top() + w.height() - 200;

  // A click on the silent microphone: nothing goes to the recognition service, and the wait for speech
  // (5 s once the microphone delivers) ends by itself.
  click(mic_x, mic_y);
  QThread::msleep(8000);
  EXPECT_TRUE(http.requests_to(RECOGNIZE).isEmpty());

  // A click, then the user speaks into the microphone (the WAV played into the sink it listens to).
  click(mic_x, mic_y);
  QThread::msleep(1500);  // the recogniser measures the room first
  ASSERT_TRUE(pulse.play(hello)) << pulse.log().toStdString();
  ASSERT_TRUE(wait_until([&] { return !http.requests_to(RECOGNIZE).isEmpty(); }, 20s)) << out().toStdString();
  const auto rec = http.requests_to(RECOGNIZE).front();
  EXPECT_TRUE(rec.query.contains("lang=de-DE")) << rec.query.constData();
  EXPECT_EQ(rec.header("Content-Type"), QByteArray("audio/x-flac; rate=16000"));
  ASSERT_TRUE(wait_until([&] { return !http.requests_to("/relay").isEmpty(); }, 20s)) << out().toStdString();
  const QString spoken = bodies(http, "/relay").front();
  EXPECT_TRUE(spoken.contains(QStringLiteral("Hallo ORVEL"))) << spoken.toStdString();
  EXPECT_TRUE(spoken.contains(QStringLiteral("4.1-mini"))) << spoken.toStdString();
  // Remembered: the answered turn goes to the memory service.
  EXPECT_TRUE(wait_until([&] {
    for (const auto& r : http.requests())
      if (r.path.startsWith("/mem/") && r.body.contains("Hallo ORVEL")) return true;
    return false;
  }, 20s)) << out().toStdString();

  // A typed turn: the "Text" button opens the input line, Return sends it.
  click(w.left() + w.width() * 197 / 1000, mic_y);
  QThread::msleep(500);
  xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("Wie geht es dir?")});
  xdotool({QStringLiteral("key"), QStringLiteral("Return")});
  ASSERT_TRUE(wait_until([&] { return http.requests_to("/relay").size() >= 2; }, 20s)) << out().toStdString();
  const QString typed = bodies(http, "/relay").at(1);
  EXPECT_TRUE(typed.contains(QStringLiteral("Wie geht es dir?"))) << typed.toStdString();
  EXPECT_TRUE(typed.contains(QStringLiteral("Hallo! Schön, dich zu hören."))) << "the first answer is in the history";
  EXPECT_EQ(http.requests_to(RECOGNIZE).size(), 1) << "typing records nothing";
  EXPECT_TRUE(orvel.running());
  kill(orvel.pid(), SIGTERM);
  if (wait_for_exit(orvel.pid(), 20s)) orvel.release();
}
