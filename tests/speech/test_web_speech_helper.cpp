// ORVEL's end of the browser transcript channel's helper program: its output lines, read as nothing
// but what they say, and a helper program that is missing or dies.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonObject>
#include <QJsonValue>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include "speech/web_speech_helper.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Makes the application on first use and leaves it alive for the later tests. argc and argv are
// static because Qt refers to them for as long as the application exists.
QCoreApplication* ensure_app() {
  static int argc = 1;
  static char arg0[] = "test_web_speech_helper";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// A line is accepted whole or becomes Other with empty text and port 0, so no half-read value gets
// through. Two known keys in one object are refused, and neither of them wins.
TEST(WebSpeechHelperLines, EachKindAndNothingMalformed) {
  struct Case {
    const char* line;
    WebSpeechLine::Kind kind;
    const char* text;
    int port;
  };
  const std::vector<Case> cases = {
      {R"({"started":40123})", WebSpeechLine::Started, "", 40123},
      {R"({"interim":"Hallo\nwie"})", WebSpeechLine::Interim, "Hallo\nwie", 0},
      {R"({"final":"geht's?"})", WebSpeechLine::Final, "geht's?", 0},
      {R"({"error":"network"})", WebSpeechLine::Error, "network", 0},
      {R"({"failed":"Adresse belegt"})", WebSpeechLine::Failed, "Adresse belegt", 0},
      {R"({"unavailable":"no-opengl"})", WebSpeechLine::Unavailable, "no-opengl", 0},
      // Ports outside 1..65535 or not whole, texts that are no strings, more than one key, no JSON.
      {R"({"started":0})", WebSpeechLine::Other, "", 0},
      {R"({"started":70000})", WebSpeechLine::Other, "", 0},
      {R"({"started":80.5})", WebSpeechLine::Other, "", 0},
      {R"({"started":"80"})", WebSpeechLine::Other, "", 0},
      {R"({"final":42})", WebSpeechLine::Other, "", 0},
      {R"({"final":"a","error":"b"})", WebSpeechLine::Other, "", 0},
      {R"({"something":"else"})", WebSpeechLine::Other, "", 0},
      {R"(["final","x"])", WebSpeechLine::Other, "", 0},
      {"final x", WebSpeechLine::Other, "", 0},
      {"", WebSpeechLine::Other, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const WebSpeechLine l = parse_web_speech_line(QString::fromUtf8(c.line));
    EXPECT_EQ(int(l.kind), int(c.kind));
    EXPECT_EQ(l.text, QString::fromUtf8(c.text));
    EXPECT_EQ(int(l.port), c.port);
  }
  // Texts are held to the page's limits here too.
  const QString big(5000, QLatin1Char('x'));
  // Overlong text is cut and not rejected: of 5000 characters, 2000 remain for a transcript and 80
  // for an error name.
  EXPECT_EQ(parse_web_speech_line(QStringLiteral("{\"final\":\"%1\"}").arg(big)).text.size(), 2000);
  EXPECT_EQ(parse_web_speech_line(QStringLiteral("{\"error\":\"%1\"}").arg(big)).text.size(), 80);
  // An eval answer keeps its JSON value as it is, so an object survives with its members instead
  // of being turned into text.
  const WebSpeechLine eval = parse_web_speech_line(QStringLiteral(R"({"eval":{"n":3}})"));
  EXPECT_EQ(int(eval.kind), int(WebSpeechLine::Eval));
  EXPECT_EQ(eval.value.toObject().value(QStringLiteral("n")).toInt(), 3);
}

// A stand-in helper: a shell script that answers a start with the given lines, then waits for the end
// of its stdin (or exits at once with `exit_after`).
QString stand_in(const QTemporaryDir& dir, const QString& lines, bool exit_after) {
  // The name is fixed, so a second call with the same directory would overwrite the first script.
  const QString path = dir.filePath(QStringLiteral("stand_in_webspeech"));
  QFile f(path);
  EXPECT_TRUE(f.open(QIODevice::WriteOnly));
  // The script first blocks on read, so it prints nothing until it has been sent a line. The given
  // lines become a single-quoted printf format: a backslash followed by n turns into a line break
  // there, and the text must hold no single quote or percent sign.
  f.write(QStringLiteral("#!/bin/sh\nread cmd\nprintf '%1'\n%2\n")
              .arg(lines, exit_after ? QStringLiteral("exit 0") : QStringLiteral("cat >/dev/null"))
              .toUtf8());
  // Closing writes out the buffered text, and Linux refuses to run a file that is still open for
  // writing.
  f.close();
  // Without the execute right the script could not be started as a program.
  f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return path;
}

// Puts the signals of different kinds into one list as plain text, so a single comparison covers
// their contents, their number and their order.
struct Seen {
  QStringList lines;
  void watch(WebSpeechHelper& h) {
    QObject::connect(&h, &WebSpeechHelper::started, [this](quint16 p) { lines << QStringLiteral("started %1").arg(p); });
    QObject::connect(&h, &WebSpeechHelper::interim, [this](const QString& t) { lines << QStringLiteral("interim ") + t; });
    QObject::connect(&h, &WebSpeechHelper::final_text, [this](const QString& t) { lines << QStringLiteral("final ") + t; });
    QObject::connect(&h, &WebSpeechHelper::error, [this](const QString& t) { lines << QStringLiteral("error ") + t; });
    QObject::connect(&h, &WebSpeechHelper::unavailable, [this](const QString& t) { lines << QStringLiteral("unavailable ") + t; });
  }
};

TEST(WebSpeechHelperProcess, LinesArriveInOrderAndAHelperThatEndsTakesItsServerAlong) {
  ensure_app();
  QTemporaryDir dir;
  // The third line is not JSON. It must raise no signal and must not stop the reading, so three
  // entries are expected from four lines.
  const QString path = stand_in(dir, QStringLiteral(R"({"started":40123}\n{"interim":"Hal"}\nnot json\n{"final":"Hallo"}\n)"), true);
  qputenv("ORVEL_WEB_SPEECH_HELPER", path.toUtf8());
  WebSpeechHelper h;
  Seen seen;
  seen.watch(h);
  h.start();
  // The script exits by itself after printing. The list is compared right after this wait, so the
  // output must have been delivered by the time running() turns false.
  EXPECT_TRUE(test::wait_until([&] { return !h.running(); }, 10s));
  EXPECT_EQ(seen.lines, (QStringList{QStringLiteral("started 40123"), QStringLiteral("interim Hal"), QStringLiteral("final Hallo")}));
  EXPECT_EQ(h.port(), 0);  // the server was the helper's
  // The next start makes a new helper.
  h.start();
  EXPECT_TRUE(h.running());
  // The same object and the same list are used again: three lines from the first run and three
  // from the second make six.
  EXPECT_TRUE(test::wait_until([&] { return seen.lines.size() == 6; }, 10s));
  qunsetenv("ORVEL_WEB_SPEECH_HELPER");
}

TEST(WebSpeechHelperProcess, StopEndsAHelperThatWaitsOnItsInputAndAMissingOneIsUnavailable) {
  ensure_app();
  QTemporaryDir dir;
  // This script stays in cat until its input closes, so it can't end before stop() is called.
  qputenv("ORVEL_WEB_SPEECH_HELPER", stand_in(dir, QStringLiteral(R"({"started":5000}\n)"), false).toUtf8());
  {
    WebSpeechHelper h;
    Seen seen;
    seen.watch(h);
    h.start();
    // Port 5000 shows that the started line was read, so the process is up and has a valid pid.
    ASSERT_TRUE(test::wait_until([&] { return h.port() == 5000; }, 10s));
    // Taken before stop(), because the check below needs the number after the helper object has
    // let go of the process.
    const qint64 pid = h.pid();
    // running() and port() must be reset when stop() returns, without waiting for the process to
    // be gone.
    h.stop();
    EXPECT_FALSE(h.running());
    EXPECT_EQ(h.port(), 0);
    // Its stdin closed: it ends by itself, well before it would be killed.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid_t(pid), 0) != 0; }, 1500ms));
  }
  // The path lies in a directory that exists, so the program file itself is what is missing.
  qputenv("ORVEL_WEB_SPEECH_HELPER", dir.filePath(QStringLiteral("no_such_helper")).toUtf8());
  WebSpeechHelper h;
  Seen seen;
  seen.watch(h);
  h.start();
  EXPECT_TRUE(test::wait_until([&] { return !seen.lines.isEmpty(); }, 10s));
  // One entry in the whole list: a helper that can't start is reported once, as unavailable, and
  // not also as an error.
  EXPECT_EQ(seen.lines, QStringList{QStringLiteral("unavailable no-helper")});
  EXPECT_FALSE(h.running());
  qunsetenv("ORVEL_WEB_SPEECH_HELPER");
}

}  // namespace
