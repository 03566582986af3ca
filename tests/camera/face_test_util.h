#pragma once
// Pictures and a stand-in descriptor model for the face tests.
#include <QString>

#include <atomic>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/face_models.h"

namespace orvel::test {

inline const QString kSampleFaces = QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces");

// A sample photo of dlib's documentation (BGR); empty when the documentation is not installed.
inline cv::Mat sample_face_photo(const char* file) {
  return cv::imread((kSampleFaces + "/" + file).toStdString());
}

// Describes a box by its own pixels: 8 x 16 grey values, centred and scaled to length 1. The same
// picture gives the same descriptor; different faces lie far apart.
class PixelFaceEncoder final : public FaceEncoder {
 public:
  std::vector<FaceDescriptor> encode(const cv::Mat& rgb, const std::vector<FaceBox>& boxes) override {
    ++calls;
    std::vector<FaceDescriptor> out;
    for (const auto& b : boxes) {
      cv::Mat grey, small;
      cv::cvtColor(rgb(cv::Rect(b.left, b.top, b.width(), b.height())), grey, cv::COLOR_RGB2GRAY);
      cv::resize(grey, small, cv::Size(8, 16), 0, 0, cv::INTER_AREA);
      FaceDescriptor d{};
      double mean = cv::mean(small)[0], norm = 0;
      for (int k = 0; k < FACE_DESCRIPTOR_SIZE; ++k) norm += std::pow(d[k] = small.at<uchar>(k / 8, k % 8) - mean, 2);
      norm = std::sqrt(norm) + 1e-9;
      for (auto& v : d) v /= norm;
      out.push_back(d);
    }
    return out;
  }
  std::atomic<int> calls{0};
};

}  // namespace orvel::test
