#pragma once
// Small helpers for the avatar tests: files in temporary folders and config.json set-up.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "core/config_store.h"

namespace orvel::test {

// Writes bytes to path (creating folders) and returns the clean path.
inline QString touch(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
  f.close();
  return QDir::cleanPath(path);
}

inline QByteArray slurp(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

inline void set_mtime(const QString& path, const QDateTime& when) {
  QFile f(path);
  if (f.open(QIODevice::ReadWrite)) f.setFileTime(when, QFileDevice::FileModificationTime);
}

inline void set_config(const char* key, const Json& value) {
  update_config([&](Json& c) { c[key] = value; });
}

inline QString join(const QString& dir, const QString& name) { return QDir::cleanPath(dir + QLatin1Char('/') + name); }

}  // namespace orvel::test
