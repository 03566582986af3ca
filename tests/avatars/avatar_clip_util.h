/*
 * Encodes seeded random frames to an mp4 in a temporary folder and returns its bytes, so different
 * seeds give clips a test can tell apart. A second helper supplies the Qt application object when
 * none exists.
 */
#pragma once
// Real video clips for download tests: noise frames, so the file is large (>= 50000 bytes) and its
// first frame decodes.
#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace orvel::test {

inline QByteArray noise_clip_bytes(int frames = 30, int w = 160, int h = 120, int seed = 1) {
  QTemporaryDir tmp;
  const QString path = tmp.filePath(QStringLiteral("noise.mp4"));
  {
    cv::VideoWriter out(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG,
                        cv::VideoWriter::fourcc('m', 'p', '4', 'v'), 25.0, cv::Size(w, h));
    if (!out.isOpened()) return {};
    cv::RNG rng(seed);
    cv::Mat frame(h, w, CV_8UC3);
    for (int i = 0; i < frames; ++i) {
      rng.fill(frame, cv::RNG::UNIFORM, 0, 255);
      out.write(frame);
    }
    // The mp4 index is written on closing, so release must come before the file is read back.
    out.release();
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

struct CoreAppGuard {
  CoreAppGuard() {
    // QCoreApplication keeps references to argc and argv, so they must outlive this constructor.
    static int argc = 1;
    static char arg0[] = "avatar_test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

}  // namespace orvel::test
