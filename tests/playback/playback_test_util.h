#pragma once
// Helpers for the playback tests: real video clips written into a folder. No widgets here: the logic
// tests that include this link none (widget tests take their QApplication from support/widget_support.h).
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <ostream>

// Readable QString values in test messages.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

namespace orvel::test {

// The BGR colour a clip writes into frame i (each frame one flat colour, so lossy coding keeps it).
inline cv::Scalar clip_colour(int i) { return cv::Scalar(40 + (i * 37) % 180, 200 - (i * 23) % 150, 60 + (i * 11) % 160); }

// Writes an 'mp4v' clip of n frames of w x h (even sizes: the writer drops an odd last row/column).
// bgr, when given, is the flat colour of every frame. Returns the path, empty when the writer failed.
inline QString write_clip(const QString& path, int w, int h, int n, const cv::Scalar* bgr = nullptr,
                          double fps = 25.0) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                         cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, cv::Size(w, h));
  if (!writer.isOpened()) return {};
  for (int i = 0; i < n; ++i) {
    cv::Mat frame(h, w, CV_8UC3, bgr ? *bgr : clip_colour(i));
    writer.write(frame);
  }
  writer.release();
  return path;
}

// A 1 x 1 clip of n frames through the ffmpeg program (the OpenCV writer refuses sizes below 2 x 2).
// Empty when ffmpeg is not installed or fails.
inline QString write_tiny_clip_with_ffmpeg(const QString& path, int n) {
  const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
  if (ffmpeg.isEmpty()) return {};
  QProcess p;
  p.start(ffmpeg, {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "1x1", "-r", "25", "-i", "-",
                   "-c:v", "mpeg4", path});
  if (!p.waitForStarted(10000)) return {};
  QByteArray pixels;
  for (int i = 0; i < n; ++i) pixels.append("\xff\x20\x10", 3);
  p.write(pixels);
  p.closeWriteChannel();
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return {};
  return path;
}

}  // namespace orvel::test
