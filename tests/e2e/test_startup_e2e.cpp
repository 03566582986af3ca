// The real ORVEL program started as a process (offscreen, or on the test display where a dialog must be answered):
// of a process killed by SIGSEGV, its rotation at the next start, the resets every start makes, and
// the end on SIGTERM.
// Each test has its own configuration folder and its own runtime folder for the instance lock.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <string>
#include <vector>

#include "core/child_process_util.h"
#include "core/config_store.h"
#include "core/startup_logic.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

QString orvel_executable() { return QDir(test::build_dir()).filePath(QStringLiteral("ORVEL")); }

QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

int thread_count(pid_t pid) {
  return int(QDir(QStringLiteral("/proc/%1/task").arg(pid)).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// One configuration folder (APPDATA) and one runtime folder shared by the processes of a test.
class Sandbox {
 public:
  Sandbox() { QDir().mkpath(orvel_dir()); }
  QString orvel_dir() const { return QDir(appdata_.path()).filePath(QStringLiteral("ORVEL")); }
  QString file(const QString& name) const { return QDir(orvel_dir()).filePath(name); }
  void write_config(const Json& cfg) const {
    QFile f(file(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(QByteArray::fromStdString(cfg.dump()));
  }
  Json config() const {
    try {
      return Json::parse(read_bytes(file(QStringLiteral("config.json"))).toStdString());
    } catch (...) {
      return Json::object();
    }
  }
  // on_display: on the test's X display instead of offscreen, so that a test can answer a dialog.
  pid_t start(bool on_display = false) const {
    std::vector<std::string> env = {"APPDATA=" + appdata_.path().toStdString(),
                                    "XDG_RUNTIME_DIR=" + runtime_.path().toStdString()};
    if (on_display) {
      env.push_back("QT_QPA_PLATFORM=xcb");
      env.push_back("DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString());
    } else {
      env.push_back("QT_QPA_PLATFORM=offscreen");
    }
    return test::spawn_process(orvel_executable().toStdString(), {}, env,
                               QDir(appdata_.path()).filePath(QStringLiteral("output.txt")).toStdString());
  }
  QString output() const { return QString::fromUtf8(read_bytes(QDir(appdata_.path()).filePath(QStringLiteral("output.txt")))); }

 private:
  QTemporaryDir appdata_;
  QTemporaryDir runtime_;
};

// Settings that keep dialogs of later start-up steps from waiting for a user.
Json unattended(Json cfg = Json::object()) {
  cfg["tray_first_start_done"] = true;
  cfg["camera_dialog_shown"] = true;
  cfg["camera_enabled"] = false;
  return cfg;
}

// A start is past its configuration resets once gpt_mode reads "qwen_realtime".
bool wait_past_resets(const Sandbox& box, test::ChildGuard& child) {
  return test::wait_until([&] { return !child.running() || box.config().value("gpt_mode", "") == "qwen_realtime"; },
                          20s) &&
         child.running();
}

}  // namespace

TEST(StartupProcess, SecondInstanceEndsWithZeroWhileTheFirstRuns) {
  ASSERT_TRUE(QFileInfo::exists(orvel_executable())) << orvel_executable().toStdString();
  Sandbox box;
  box.write_config(unattended(Json{{"gpt_mode", "qwen_realtime_plus"}}));
  test::ChildGuard first(box.start());
  ASSERT_GT(first.pid(), 0);
  ASSERT_TRUE(wait_past_resets(box, first)) << box.output().toStdString();

  test::ChildGuard second(box.start());
  ASSERT_GT(second.pid(), 0);
  const auto status = test::wait_for_exit(second.pid(), 30s);
  ASSERT_TRUE(status.has_value()) << "second instance still running";
  second.release();
  EXPECT_TRUE(WIFEXITED(*status)) << test::describe_status(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(first.running());
  // The second start left the first one's fault log alone.
  EXPECT_FALSE(QFileInfo::exists(box.file(QStringLiteral("crash_log_prev.txt"))));
}

TEST(StartupProcess, StartResetsEngineAndGestures) {
  Sandbox box;
  box.write_config(unattended(
      Json{{"gpt_mode", "qwen_realtime_plus"}, {"feature_gesture", true}, {"gesture_initialized", false}}));
  test::ChildGuard orvel(box.start());
  ASSERT_TRUE(wait_past_resets(box, orvel)) << box.output().toStdString();
  ASSERT_TRUE(test::wait_until([&] { return box.config().value("gesture_initialized", false); }, 20s));
  const Json cfg = box.config();
  EXPECT_EQ(cfg.value("gpt_mode", ""), "qwen_realtime");
  EXPECT_EQ(cfg.value("feature_gesture", true), false);
  EXPECT_EQ(cfg.value("tray_first_start_done", false), true);  // other keys are kept
}

TEST(StartupProcess, SigtermEndsTheRunningProgram) {
  // A desktop program must end on SIGTERM (logout, kill); nothing in it may swallow the signal.
  Sandbox box;
  box.write_config(unattended(Json{{"gpt_mode", "qwen_realtime_plus"}}));
  test::ChildGuard orvel(box.start());
  ASSERT_GT(orvel.pid(), 0);
  ASSERT_TRUE(wait_past_resets(box, orvel)) << box.output().toStdString();  // the audio mixer is open by now

  ASSERT_EQ(kill(orvel.pid(), SIGTERM), 0);
  const auto status = test::wait_for_exit(orvel.pid(), 20s);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  orvel.release();
  EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) || WIFEXITED(*status))
      << test::describe_status(*status);
}

TEST(StartupProcess, SegfaultLeavesEveryThreadsStackAndTheNextStartRotatesIt) {
  Sandbox box;
  box.write_config(unattended(Json{{"gpt_mode", "qwen_realtime_plus"}}));
  const QString log = box.file(QStringLiteral("crash_log.txt"));
  const QString prev = box.file(QStringLiteral("crash_log_prev.txt"));

  QString report;
  {
    test::ChildGuard orvel(box.start());
    ASSERT_TRUE(wait_past_resets(box, orvel)) << box.output().toStdString();
    // The window is up once the program has started its helper threads.
    ASSERT_TRUE(test::wait_until([&] { return thread_count(orvel.pid()) > 1; }, 20s));
    const int threads = thread_count(orvel.pid());
    EXPECT_EQ(QFileInfo(log).size(), 0);  // a running program without a fault has an empty log

    ASSERT_EQ(kill(orvel.pid(), SIGSEGV), 0);
    const auto status = test::wait_for_exit(orvel.pid(), 30s);
    ASSERT_TRUE(status.has_value());
    orvel.release();
    EXPECT_TRUE(WIFSIGNALED(*status)) << test::describe_status(*status);
    EXPECT_EQ(WTERMSIG(*status), SIGSEGV);

    report = QString::fromUtf8(read_bytes(log));
    EXPECT_TRUE(report.startsWith(QStringLiteral("ORVEL fatal fault: SIGSEGV"))) << report.left(300).toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("sent by process %1").arg(getpid())));
    static const QRegularExpression header(QStringLiteral("^Thread \\d+ \"[^\"]*\"[^\\n]*:$"),
                                           QRegularExpression::MultilineOption);
    int sections = 0;
    for (auto it = header.globalMatch(report); it.hasNext(); it.next()) ++sections;
    EXPECT_GT(sections, 1) << report.toStdString();
    // Under a loaded machine the handler's time limit may cut the list short; every thread is still named.
    EXPECT_GE(sections + report.count(QStringLiteral(": no answer")) + report.count(QStringLiteral(": not written")),
              threads)
        << report.toStdString();
    EXPECT_GT(report.count(QRegularExpression(QStringLiteral("\\[0x[0-9a-f]+\\]\\n"))), sections)
        << report.toStdString();
    EXPECT_TRUE(report.contains(QStringLiteral("ORVEL(main+"))) << report.toStdString();
  }

  // The next start moves the report aside and begins a fresh log. Its report box would wait for a
  // user, so the program is stopped there and the offer itself is checked on the real file below.
  {
    test::ChildGuard orvel(box.start());
    ASSERT_TRUE(test::wait_until([&] { return read_bytes(prev) == report.toUtf8() && QFileInfo(log).size() == 0; },
                                 20s))
        << box.output().toStdString();
    EXPECT_TRUE(orvel.running());
  }

  QStringList asked;
  const CrashReportOutcome first = offer_previous_crash_report(
      prev, QStringLiteral("support@orvel.app"), [&](const QString& r) { return asked << r, false; }, {});
  EXPECT_TRUE(first.shown);
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked[0], report.trimmed());
  EXPECT_FALSE(QFileInfo::exists(prev));

  // The start after that has nothing to offer: the killed second run left an empty log.
  rotate_crash_log(log, prev);
  EXPECT_FALSE(offer_previous_crash_report(prev, QStringLiteral("support@orvel.app"),
                                           [&](const QString& r) { return asked << r, false; }, {})
                   .shown);
  EXPECT_EQ(asked.size(), 1);
}

TEST(StartupProcess, ADamagedConfigurationIsFoundNextToTheNewOneWithItsBytesIntact) {
  Sandbox box;
  // A settings file cut off by another tool, with a non-ASCII byte as a second fault.
  const QByteArray damaged = "{\"tray_first_start_done\": true, \"camera_dialog_shown\": true, \"app_lang\": \"d\xe9";
  {
    QFile f(box.file(QStringLiteral("config.json")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(damaged);
  }
  if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) {
    GTEST_SKIP() << "needs the test display and xdotool (scripts/test.sh provides both)";
  }
  test::ChildGuard orvel(box.start(true));
  ASSERT_GT(orvel.pid(), 0);
  // With the settings unreadable the first-start question comes again; the user answers it with Esc.
  const auto xdotool = [](const QStringList& args) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
  };
  QString setup;
  ASSERT_TRUE(test::wait_until([&] {
    setup = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                     QString::number(orvel.pid()), QStringLiteral("--name"), QStringLiteral("^ORVEL Einrichtung$")})
                .section(QLatin1Char('\n'), 0, 0);
    return !setup.isEmpty() || !orvel.running();
  }, 30s) && !setup.isEmpty()) << box.output().toStdString();
  xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), setup});
  xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
  ASSERT_TRUE(wait_past_resets(box, orvel)) << box.output().toStdString();

  const QStringList kept =
      QDir(box.orvel_dir()).entryList({QStringLiteral("config.json.damaged-*")}, QDir::Files);
  ASSERT_EQ(kept.size(), 1) << QDir(box.orvel_dir()).entryList().join(' ').toStdString();
  EXPECT_EQ(read_bytes(box.file(kept[0])), damaged);
  EXPECT_EQ(box.config().value("gpt_mode", ""), "qwen_realtime");
  // One console line names the kept copy.
  ASSERT_TRUE(test::wait_until([&] { return box.output().contains(kept[0]); }, 20s)) << box.output().toStdString();
  EXPECT_EQ(box.output().count(QStringLiteral(".damaged-")), 1) << box.output().toStdString();
}
