/*
 * Ends a helper without blocking the caller, leaving the QProcess to delete itself.
 */
#include "core/helper_process.h"

#include <QProcess>
#include <QTimer>

namespace orvel {

void let_helper_go(QProcess* p, const QObject* owner, int kill_after_ms) {
  QObject::disconnect(p, nullptr, owner, nullptr);
  QObject::connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), p, &QObject::deleteLater);
  if (p->state() == QProcess::NotRunning) {
    p->deleteLater();
    return;
  }
  p->closeWriteChannel();
  p->terminate();
  // With p as context, the timer lapses if p is deleted first.
  QTimer::singleShot(kill_after_ms, p, [p] {
    if (p->state() != QProcess::NotRunning) p->kill();
  });
}

}  // namespace orvel
