#pragma once
// A notification area for tray tests: trayer on the X display that scripts/test.sh started, ended by
// its pid. Only one tray may run per display, so the tests that use it share a ctest resource lock.
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <csignal>

#include "support/test_support.h"

namespace orvel::test {

class TrayArea {
 public:
  // Starts trayer and waits until Qt sees the notification area; ok() tells whether it did.
  TrayArea() {
    if (qgetenv("DISPLAY").isEmpty() || QStandardPaths::findExecutable(QStringLiteral("trayer")).isEmpty()) return;
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                           QStringLiteral("right"), QStringLiteral("--widthtype"),
                                           QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
                                           QStringLiteral("--height"), QStringLiteral("32"),
                                           QStringLiteral("--SetDockType"), QStringLiteral("false")});
    if (!proc_.waitForStarted(5000)) return;
    ok_ = wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(10));
  }
  ~TrayArea() { stop(); }
  bool ok() const { return ok_; }
  qint64 pid() const { return proc_.processId(); }
  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    ::kill(pid_t(proc_.processId()), SIGTERM);
    if (!proc_.waitForFinished(3000)) {
      proc_.kill();
      proc_.waitForFinished(3000);
    }
  }

 private:
  QProcess proc_;
  bool ok_ = false;
};

}  // namespace orvel::test
