#include "support/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace orvel::test {

ScopedAppData::ScopedAppData() {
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

}  // namespace orvel::test
