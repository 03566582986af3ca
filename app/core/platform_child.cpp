// run_child for every platform; only hide_child_window() differs (platform_<os>.cpp).
#include <QProcess>

#include "core/platform.h"
#include "core/platform_child.h"

namespace orvel::platform {

ChildResult run_child(const QString& program, const QStringList& args, int timeout_ms, const QByteArray& input) {
  ChildResult r;
  QProcess p;
  hide_child_window(p);
  p.start(program, args);
  // This wait is separate from timeout_ms: with the default, a call can block for about 5 + 30 + 1
  // seconds.
  if (!p.waitForStarted(5000)) {
    r.error = p.errorString();
    return r;
  }
  r.started = true;
  if (!input.isEmpty()) p.write(input);
  // Signals end of input; a child reading stdin to its end would otherwise wait until the timeout.
  p.closeWriteChannel();
  if (!p.waitForFinished(timeout_ms)) {
    r.timed_out = true;
    p.kill();
    p.waitForFinished(1000);
  }
  // A crash gives -1, as does a failed start; started tells them apart.
  r.exit_code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  // QString::fromUtf8 replaces invalid sequences with U+FFFD.
  r.output = QString::fromUtf8(p.readAllStandardOutput());
  r.error = QString::fromUtf8(p.readAllStandardError());
  return r;
}

}  // namespace orvel::platform
