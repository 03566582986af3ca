/*
 * Derives every path afresh from two roots, the user's configuration folder and the program's
 * folder. Only ensure_config_dir() creates anything, so config_path() may name a file whose folder
 * is still missing.
 */
#include "core/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "core/platform.h"

namespace orvel {

QString config_dir() { return QDir(platform::roaming_config_base()).filePath(QStringLiteral("ORVEL")); }

QString config_path(const QString& relative) { return QDir(config_dir()).filePath(relative); }

bool ensure_config_dir() { return QDir().mkpath(config_dir()); }

QString program_dir() {
  // applicationDirPath() needs the application object; main() asks for this folder earlier, hence
  // the fallback below.
  if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
  return QFileInfo(platform::executable_path()).absolutePath();
}

QString resource_dir() {
  const QString beside = QDir(program_dir()).filePath(QStringLiteral("assets"));
  if (QFileInfo(beside).isDir()) return beside;
  const QString shared = QDir(program_dir()).filePath(QStringLiteral("../share/orvel/assets"));
  if (QFileInfo(shared).isDir()) return QDir::cleanPath(shared);
  return program_dir();
}

QString resource_path(const QString& name) {
  const QString in_resources = QDir(resource_dir()).filePath(name);
  if (QFileInfo::exists(in_resources)) return in_resources;
  // Returned without an existence check, so callers must handle a missing file.
  return QDir(program_dir()).filePath(name);
}

}  // namespace orvel
