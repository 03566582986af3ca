#pragma once
// The rules of the camera that need no device: which indices are tried in which order, whether a
// frame is a usable picture, how a frame becomes the small JPEG the service hands out, how cameras
// get their names, and what a capture source override means.
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <opencv2/core.hpp>

namespace orvel {

// A frame whose pixel values spread less than this is a uniform picture (covered lens, an inactive
// virtual camera). Opening a camera uses the lower limit, the camera list for the settings the higher.
inline constexpr double CAMERA_OPEN_UNIFORM_LIMIT = 10.0;
inline constexpr double CAMERA_SCAN_UNIFORM_LIMIT = 25.0;
// Frames read and thrown away after opening before the test frame (the sensor settles).
inline constexpr int CAMERA_OPEN_DISCARD_FRAMES = 5;
inline constexpr int CAMERA_SCAN_DISCARD_FRAMES = 3;
// Indices tried when opening (0 .. 9) and listed for the settings (0 .. 5).
inline constexpr int CAMERA_OPEN_MAX_INDEX = 9;
inline constexpr int CAMERA_SCAN_MAX_INDEX = 5;
// What the camera is asked for when it opens.
inline constexpr double CAMERA_REQUEST_FPS = 25.0;
inline constexpr int CAMERA_REQUEST_WIDTH = 640;
inline constexpr int CAMERA_REQUEST_HEIGHT = 480;
// Period of the grabber and the update loop.
inline constexpr int CAMERA_LOOP_PERIOD_MS = 40;
// The picture handed out: longer side at most this, JPEG quality.
inline constexpr int CAMERA_PICTURE_MAX_SIDE = 512;
inline constexpr int CAMERA_PICTURE_JPEG_QUALITY = 65;

// Candidate indices for opening: 0 .. 9 for automatic choice (any negative index), otherwise the
// saved index first and then 0 .. 9 without it.
std::vector<int> camera_candidates(int saved_index);

// A frame as the service keeps it: 8-bit blue-green-red. Grey and blue-green-red-alpha frames are
// converted; empty frames and other pixel formats give an empty result.
cv::Mat normalize_camera_frame(const cv::Mat& frame);

// Standard deviation of all pixel values of the frame (every channel together); 0 for an empty one.
double frame_pixel_stddev(const cv::Mat& frame);

// The frame test: non-empty and spread of at least `limit`.
bool frame_is_usable(const cv::Mat& frame, double limit);

// The size a frame is scaled to so that neither side exceeds max_side, keeping the aspect ratio:
// factor = min(max_side / width, max_side / height, 1); new sides are the whole parts (at least 1).
cv::Size camera_picture_size(const cv::Size& frame, int max_side = CAMERA_PICTURE_MAX_SIDE);

// Scales the frame down as above, encodes it as JPEG and returns it in base64; nothing when the
// frame is empty or encoding fails.
std::optional<QString> encode_camera_picture(const cv::Mat& frame, int max_side = CAMERA_PICTURE_MAX_SIDE,
                                             int quality = CAMERA_PICTURE_JPEG_QUALITY);

// Names for the usable devices of a scan. The i-th usable device (from 0) gets the name at position
// i - (usable - names.size()) when that position exists, otherwise "Kamera " and its index.
QStringList assign_camera_names(const std::vector<int>& usable_indices, const QStringList& names);

// A capture source given instead of a camera index: a GStreamer pipeline (the text holds "!") or a
// video file that is played in a loop.
struct CaptureSource {
  enum class Kind { None, File, Pipeline };
  Kind kind = Kind::None;
  QString text;
};
// Reads the override: the environment variable ORVEL_CAMERA_SOURCE wins over the configuration
// value; blank values mean no override.
CaptureSource capture_source_from(const QString& env_value, const QString& config_value);
// The same with the real environment and the given configuration value.
CaptureSource capture_source_override(const QString& config_value);

// Start-up keeps the GStreamer back end out of the video library (its priority 0 removes it
// altogether, so even a pipeline asked for by name would not open). When the capture source override
// is a pipeline, the back end is brought back with the lowest priority (1): it still never wins an
// automatic choice. Call after the process environment is set and before the video library is used.
void allow_gstreamer_for_pipeline_override();

}  // namespace orvel
