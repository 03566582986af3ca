#pragma once
// Video clips and environment helpers for the camera tests.
#include <QByteArray>
#include <QString>

#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace orvel::test {

enum class ClipLook { Noise, LowTexture, Black };

// Writes an MJPEG clip of `frames` frames of the given size. Noise spreads over the whole value
// range (standard deviation about 73), LowTexture around 128 with a spread between the two uniformity
// limits (10 and 25), Black is all zeros.
inline bool write_clip(const QString& path, cv::Size size, int frames, ClipLook look) {
  cv::VideoWriter w(path.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, size);
  if (!w.isOpened()) return false;
  cv::RNG rng(12345);
  for (int i = 0; i < frames; ++i) {
    cv::Mat m(size, CV_8UC3);
    switch (look) {
      case ClipLook::Noise:
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        break;
      case ClipLook::LowTexture:
        rng.fill(m, cv::RNG::NORMAL, 128, 17);
        break;
      case ClipLook::Black:
        m.setTo(cv::Scalar::all(0));
        break;
    }
    w.write(m);
  }
  return true;
}

// Sets an environment variable for the life of the object (restoring the old state).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    had_ = qEnvironmentVariableIsSet(name);
    old_ = qgetenv(name);
    if (value.isNull()) qunsetenv(name);
    else qputenv(name, value);
  }
  ~ScopedEnv() {
    if (had_) qputenv(name_.c_str(), old_);
    else qunsetenv(name_.c_str());
  }

 private:
  std::string name_;
  QByteArray old_;
  bool had_ = false;
};

}  // namespace orvel::test
