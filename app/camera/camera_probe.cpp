/*
 * Holds the camera decisions that work on plain values and pixels, so they run without an open
 * device. Frames pass through normalize_camera_frame first, then the spread test decides whether a
 * device is kept, and encode_camera_picture shrinks and encodes the stored frame. The source
 * functions turn environment and configuration text into one choice. Apart from the environment
 * variable set for a pipeline, nothing here keeps state between calls.
 */
#include "camera/camera_probe.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/config_store.h"

namespace orvel {

std::vector<int> camera_candidates(int saved_index) {
  std::vector<int> out;
  if (saved_index >= 0) out.push_back(saved_index);
  for (int i = 0; i <= CAMERA_OPEN_MAX_INDEX; ++i)
    if (i != saved_index) out.push_back(i);
  return out;
}

cv::Mat normalize_camera_frame(const cv::Mat& frame) {
  if (frame.empty() || frame.cols <= 0 || frame.rows <= 0 || frame.depth() != CV_8U) return {};
  cv::Mat out;
  switch (frame.channels()) {
    case 3:
      out = frame.clone();  // the slot owns its pixels; the device may reuse its buffer
      break;
    case 1:
      cv::cvtColor(frame, out, cv::COLOR_GRAY2BGR);
      break;
    case 4:
      cv::cvtColor(frame, out, cv::COLOR_BGRA2BGR);
      break;
    default:
      return {};
  }
  return out;
}

double frame_pixel_stddev(const cv::Mat& frame) {
  if (frame.empty()) return 0.0;
  // reshape(1) lays the channels out as a single one, so stddev[0] covers them all; without it
  // only the first channel would count.
  const cv::Mat flat = (frame.isContinuous() ? frame : frame.clone()).reshape(1);
  cv::Scalar mean, stddev;
  cv::meanStdDev(flat, mean, stddev);
  return stddev[0];
}

bool frame_is_usable(const cv::Mat& frame, double limit) {
  return !frame.empty() && frame_pixel_stddev(frame) >= limit;
}

cv::Size camera_picture_size(const cv::Size& frame, int max_side) {
  if (frame.width <= 0 || frame.height <= 0) return {0, 0};
  // For 1280x720 and a limit of 512 the factors are 0.4 and 0.71, so 0.4 gives 512x288. The cap of
  // 1.0 keeps small frames from being enlarged.
  const double f = std::min({double(max_side) / frame.width, double(max_side) / frame.height, 1.0});
  const int w = std::max(1, int(std::floor(frame.width * f)));
  const int h = std::max(1, int(std::floor(frame.height * f)));
  return {w, h};
}

std::optional<QString> encode_camera_picture(const cv::Mat& frame, int max_side, int quality) {
  if (frame.empty()) return std::nullopt;
  try {
    const cv::Size size = camera_picture_size(frame.size(), max_side);
    cv::Mat small;
    // At equal size small shares the pixels of frame, which are only read from here on.
    if (size == frame.size()) small = frame;
    else cv::resize(frame, small, size, 0, 0, cv::INTER_AREA);
    std::vector<uchar> jpeg;
    if (!cv::imencode(".jpg", small, jpeg, {cv::IMWRITE_JPEG_QUALITY, quality}) || jpeg.empty())
      return std::nullopt;
    const QByteArray bytes(reinterpret_cast<const char*>(jpeg.data()), int(jpeg.size()));
    return QString::fromLatin1(bytes.toBase64());
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
}

QStringList assign_camera_names(const std::vector<int>& usable_indices, const QStringList& names) {
  QStringList out;
  const int usable = int(usable_indices.size());
  // Names are matched from the end of the list: usable indices 0, 2, 3 with two names give offset
  // 1, so 0 becomes "Kamera 0" while 2 and 3 get the two names. With more names than devices the
  // offset is negative and the first names are skipped.
  const int offset = usable - int(names.size());
  for (int i = 0; i < usable; ++i) {
    const int pos = i - offset;
    if (pos >= 0 && pos < names.size()) out << names.at(pos);
    else out << QStringLiteral("Kamera %1").arg(usable_indices[size_t(i)]);
  }
  return out;
}

CaptureSource capture_source_from(const QString& env_value, const QString& config_value) {
  QString text = env_value.trimmed();
  if (text.isEmpty()) text = config_value.trimmed();
  if (text.isEmpty()) return {};
  return {text.contains(QLatin1Char('!')) ? CaptureSource::Kind::Pipeline : CaptureSource::Kind::File, text};
}

CaptureSource capture_source_override(const QString& config_value) {
  return capture_source_from(qEnvironmentVariable("ORVEL_CAMERA_SOURCE"), config_value);
}

void allow_gstreamer_for_pipeline_override() {
  if (capture_source_override(cfg_str(_load_config(), "camera_source")).kind == CaptureSource::Kind::Pipeline)
    qputenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "1");
}

}  // namespace orvel
