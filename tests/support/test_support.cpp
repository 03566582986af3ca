/*
 * Gives tests a private settings folder, a wait that keeps Qt events moving, the source and build
 * paths, and a way to run the test program again inside its own session bus. The settings folder
 * works by redirecting APPDATA, which belongs to the whole process, so the object has to exist
 * before the code under test looks up its path. The second run is a child process with its own
 * home and environment, and its outcome comes back as a plain result struct.
 */
#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

namespace orvel::test {

ScopedAppData::ScopedAppData() {
  // An unset variable and an empty one both read back as an empty array, so whether it was set is
  // remembered separately for the destructor.
  had_old_ = qEnvironmentVariableIsSet("APPDATA");
  old_ = qgetenv("APPDATA");
  qputenv("APPDATA", dir_.path().toLocal8Bit());
}

ScopedAppData::~ScopedAppData() {
  if (had_old_) qputenv("APPDATA", old_);
  else qunsetenv("APPDATA");
}

QString ScopedAppData::orvel_dir() const {
  const QString d = QDir(dir_.path()).filePath(QStringLiteral("ORVEL"));
  QDir().mkpath(d);
  return d;
}

void ScopedAppData::write_file(const QString& relative, const QByteArray& bytes) const {
  const QString path = QDir(orvel_dir()).filePath(relative);
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
}

QByteArray ScopedAppData::read_file(const QString& relative) const {
  QFile f(QDir(orvel_dir()).filePath(relative));
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    // Asks once more at the deadline, so a condition that turned true since the check above still
    // counts.
    if (t.elapsed() > timeout.count()) return pred();
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

QString source_dir() {
  const QByteArray env = qgetenv("ORVEL_SOURCE_DIR");
  return env.isEmpty() ? QStringLiteral(ORVEL_TEST_SOURCE_DIR) : QString::fromLocal8Bit(env);
}

QString build_dir() {
  const QByteArray env = qgetenv("ORVEL_BUILD_DIR");
  return env.isEmpty() ? QStringLiteral(ORVEL_TEST_BUILD_DIR) : QString::fromLocal8Bit(env);
}

KeyringSessionRun run_in_keyring_session(const QString& gtest_filter) {
  KeyringSessionRun run;
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
      run.missing += (run.missing.isEmpty() ? QString() : QStringLiteral(", ")) + QString::fromLatin1(tool);
    }
  }
  if (!run.missing.isEmpty()) return run;
  QTemporaryDir home;
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("ORVEL_IN_KEYRING_SESSION"), QStringLiteral("1"));
  env.insert(QStringLiteral("HOME"), home.path());
  env.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());
  env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The program path and the filter arrive as $0 and $1, so the shell does not parse them as
  // script text. exec replaces the shell with the test program, whose exit code then becomes the
  // child's.
  child.start(QStringLiteral("dbus-run-session"),
              {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
               QStringLiteral("printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                              "exec \"$0\" --gtest_filter=\"$1\""),
               QCoreApplication::applicationFilePath(), gtest_filter});
  if (!child.waitForStarted(10000)) {
    run.output = child.errorString();
    return run;
  }
  run.finished = child.waitForFinished(90000);
  run.output = QString::fromUtf8(child.readAll());
  if (!run.finished) {
    child.kill();
    child.waitForFinished(5000);
    return run;
  }
  // After a crash exitCode() means nothing, so -1 is reported instead.
  run.exit_code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
  return run;
}

}  // namespace orvel::test
