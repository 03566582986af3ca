#pragma once
// The shipped default avatar for the tests: its clips decoded frame by frame, and where its mouth is,
// found by colour in the pictures themselves.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QString>

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "support/test_support.h"

namespace orvel::test {

inline QString shipped_asset(const char* name) {
  return QDir(source_dir()).filePath(QStringLiteral("assets/") + QLatin1String(name));
}

// Every frame of a clip (8-bit BGR), through OpenCV's FFmpeg back end.
inline std::vector<cv::Mat> decode_clip(const QString& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture cap(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG);
  cv::Mat f;
  while (cap.read(f)) frames.push_back(f.clone());
  return frames;
}

// Lips and tongue: far redder than her skin, its shading, the blush on her cheeks and her hair, and
// nothing else in the picture is red at all.
inline bool lip_coloured(const cv::Vec3b& bgr) {
  const int b = bgr[0], g = bgr[1], r = bgr[2];
  return r > 110 && r - g > 80 && r - b > 50;
}

// The smallest rectangle holding every lip-coloured pixel of all the frames; empty when there is none.
inline cv::Rect mouth_box(const std::vector<cv::Mat>& frames) {
  cv::Rect box;
  for (const cv::Mat& f : frames) {
    for (int y = 0; y < f.rows; ++y) {
      const cv::Vec3b* row = f.ptr<cv::Vec3b>(y);
      for (int x = 0; x < f.cols; ++x) {
        if (!lip_coloured(row[x])) continue;
        const cv::Rect px(x, y, 1, 1);
        box = box.area() > 0 ? (box | px) : px;
      }
    }
  }
  return box;
}

// A QImage as an 8-bit BGR matrix (a copy).
inline cv::Mat to_bgr(const QImage& image) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  cv::Mat m(rgb.height(), rgb.width(), CV_8UC3);
  for (int y = 0; y < rgb.height(); ++y) {
    const uchar* src = rgb.constScanLine(y);
    cv::Vec3b* dst = m.ptr<cv::Vec3b>(y);
    for (int x = 0; x < rgb.width(); ++x) dst[x] = cv::Vec3b(src[3 * x + 2], src[3 * x + 1], src[3 * x]);
  }
  return m;
}

}  // namespace orvel::test
