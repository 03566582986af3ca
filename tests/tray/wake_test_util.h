#pragma once
// Pieces of the wake-word tests: a Qt core application, stand-in helper scripts, WAV files, and
// whether a process still exists.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <vector>

namespace orvel::test {

inline QCoreApplication* core_app() {
  static int argc = 1;
  static char arg0[] = "wake_tests";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  return QCoreApplication::instance();
}

// An executable shell script in `dir`; returns its path.
inline QString write_script(const QTemporaryDir& dir, const QString& name, const QByteArray& body) {
  const QString path = dir.filePath(name);
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write("#!/bin/sh\n" + body);
  f.close();
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  return path;
}

// A 16 kHz mono 16-bit WAV of silence.
inline QString write_silent_wav(const QTemporaryDir& dir, double seconds, int rate = 16000, int channels = 1) {
  const QString path = dir.filePath(QStringLiteral("input.wav"));
  const quint32 samples = quint32(seconds * rate) * channels;
  QByteArray b;
  const auto u32 = [&](quint32 v) { for (int i = 0; i < 4; ++i) b.append(char((v >> (8 * i)) & 0xff)); };
  const auto u16 = [&](quint16 v) { b.append(char(v & 0xff)); b.append(char(v >> 8)); };
  b += "RIFF";
  u32(36 + samples * 2);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(quint16(channels));
  u32(quint32(rate));
  u32(quint32(rate * channels * 2));
  u16(quint16(channels * 2));
  u16(16);
  b += "data";
  u32(samples * 2);
  b.append(QByteArray(int(samples * 2), '\0'));
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(b);
  return path;
}

inline bool process_exists(qint64 pid) {
  if (pid <= 0) return false;
  // A zombie still has /proc/<pid>; it counts as gone.
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return false;
  const QByteArray s = stat.readAll();
  const int close = s.lastIndexOf(')');
  return close > 0 && s.size() > close + 2 && s[close + 2] != 'Z';
}

}  // namespace orvel::test
