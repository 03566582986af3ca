#pragma once
// Audio fixtures for the speech tests, made with espeak-ng and ffmpeg in a temporary folder.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace orvel::test {

inline bool run_tool(const QString& program, const QStringList& args, QString* output = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  if (output) *output = QString::fromLocal8Bit(p.readAll());
  return ok;
}

// A spoken sentence as the speech service sends it: 24 kHz mono MP3 at 48 kbps.
inline bool make_speech_mp3(const QString& dir, const QString& name, const QString& text, QString* out_path) {
  const QString wav = QDir(dir).filePath(name + QStringLiteral(".wav"));
  const QString mp3 = QDir(dir).filePath(name + QStringLiteral(".mp3"));
  if (!run_tool(QStringLiteral("espeak-ng"), {QStringLiteral("-v"), QStringLiteral("de"), QStringLiteral("-w"), wav, text}))
    return false;
  if (!run_tool(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-i", wav, "-ar", "24000", "-ac", "1", "-b:a",
                                           "48k", mp3}))
    return false;
  *out_path = mp3;
  return QFile::exists(mp3);
}

// A tone then silence (lavfi sources): `tone_s` seconds of a sine at `amplitude` (0..1), then `silence_s`.
inline bool make_tone_mp3(const QString& path, double tone_s, double silence_s, double amplitude = 0.5) {
  const QString filter = QStringLiteral("sine=frequency=440:sample_rate=24000:duration=%1,volume=%2,apad=pad_dur=%3")
                             .arg(tone_s)
                             .arg(amplitude)
                             .arg(silence_s);
  return run_tool(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-f", "lavfi", "-i", filter, "-ac", "1", "-b:a",
                                             "48k", path});
}

}  // namespace orvel::test
