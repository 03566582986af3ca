// The restart after a language change, on the real program: a stand-in holds the instance guard,
// starts ORVEL and ends; the new ORVEL must find the guard free and hold it (its id in the guard
// file) within 10 s, instead of taking itself for a second instance and quitting silently.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/startup_logic.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Whether someone holds the guard file's lock now.
bool guard_held(const QString& path) {
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  return held;
}

qint64 guard_pid(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readAll().trimmed().toLongLong();
}

}  // namespace

TEST(RestartE2E, TheNewProgramHoldsTheGuardAfterTheOldOneEnds) {
  if (qgetenv("DISPLAY").isEmpty()) GTEST_SKIP() << "needs the virtual display of scripts/test.sh";
  QTemporaryDir appdata, runtime;
  QDir(appdata.path()).mkpath(QStringLiteral("ORVEL"));
  {
    QFile cfg(appdata.path() + QStringLiteral("/ORVEL/config.json"));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    cfg.write(R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false, "app_lang": "en"})");
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("APPDATA"), appdata.path());
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.remove(QStringLiteral("DASHSCOPE_API_KEY"));
  const QString guard = runtime.path() + QLatin1Char('/') + QString::fromLatin1(orvel::SINGLE_INSTANCE_NAME) +
                        QStringLiteral(".lock");

  QProcess probe;
  probe.setProcessEnvironment(env);
  probe.setProcessChannelMode(QProcess::MergedChannels);
  probe.start(QStringLiteral(RESTART_PROBE), {QStringLiteral(ORVEL_EXE)});
  ASSERT_TRUE(probe.waitForStarted(10000));
  const qint64 probe_pid = probe.processId();
  ASSERT_TRUE(probe.waitForFinished(20000));
  ASSERT_EQ(probe.exitCode(), 0) << probe.readAll().toStdString();

  qint64 orvel_pid = 0;
  const bool held = orvel::test::wait_until(
      [&] {
        orvel_pid = guard_pid(guard);
        return orvel_pid > 0 && orvel_pid != probe_pid && guard_held(guard) && ::kill(pid_t(orvel_pid), 0) == 0;
      },
      10s);
  if (orvel_pid > 0 && orvel_pid != probe_pid) {
    ::kill(pid_t(orvel_pid), SIGTERM);
    if (!orvel::test::wait_until([&] { return ::kill(pid_t(orvel_pid), 0) != 0; }, 5s)) ::kill(pid_t(orvel_pid), SIGKILL);
  }
  EXPECT_TRUE(held) << "guard pid " << orvel_pid;
}
