/*
 * Replaces the running program with a new process: the target is checked while the guard is still
 * held, then the guard is released and the start tried.
 */
#include "core/restart.h"

#include <QFileInfo>
#include <QProcess>

#include "core/platform.h"
#include "core/startup_logic.h"

namespace orvel {

bool start_replacement(const QString& exe, QString* error) {
  if (exe.isEmpty() || !QFileInfo(exe).isExecutable()) {
    if (error) *error = QStringLiteral("Programmdatei nicht gefunden");
    return false;
  }
  platform::release_single_instance();
  if (QProcess::startDetached(exe, {}, QFileInfo(exe).absolutePath())) return true;
  const bool guard_back = platform::acquire_single_instance(QString::fromLatin1(SINGLE_INSTANCE_NAME));
  if (error) {
    *error = QStringLiteral("%1 konnte nicht gestartet werden").arg(QFileInfo(exe).fileName());
    // Another process may have taken the name between the release and this attempt.
    if (!guard_back) *error += QStringLiteral(" (die Instanzsperre ist nicht mehr frei)");
  }
  return false;
}

}  // namespace orvel
