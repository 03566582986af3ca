#pragma once
// The raised index finger: a hand-landmark detector of our own on the small camera frame, the rule
// that reads the gesture from four landmarks, and the loop's counting and cool-down.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <opencv2/core.hpp>

namespace orvel {

// A point in normalised image coordinates (0..1; y grows downwards).
struct LandmarkPoint {
  double x = 0.0;
  double y = 0.0;
};

// The landmarks of one hand the gesture needs, numbered as hand-landmark models usually number them:
// 5 and 8 are the base and tip of the index finger, 9 and 12 those of the middle finger.
struct HandLandmarks {
  LandmarkPoint index_base;   // 5
  LandmarkPoint index_tip;    // 8
  LandmarkPoint middle_base;  // 9
  LandmarkPoint middle_tip;   // 12
};

inline constexpr double GESTURE_INDEX_RAISE = 0.03;  // the tip lies higher than the base by more than this
inline constexpr int GESTURE_FRAMES_NEEDED = 3;
inline constexpr double GESTURE_COOLDOWN_S = 3.0;
inline constexpr int GESTURE_FRAME_WIDTH = 320;
inline constexpr int GESTURE_FRAME_HEIGHT = 240;

// Index finger up (tip above its base by more than 0.03) while the middle finger is folded (its tip
// below its base).
bool gesture_present(const std::optional<HandLandmarks>& hand);

// At most one hand per frame. detect() gets an 8-bit RGB frame of 320 x 240 and may throw.
class HandLandmarkDetector {
 public:
  virtual ~HandLandmarkDetector() = default;
  virtual QString name() const = 0;
  virtual std::optional<HandLandmarks> detect(const cv::Mat& rgb) = 0;
};

// Counts consecutive frames with the gesture and decides when it fires: at the third in a row, when
// the cool-down has passed; firing starts a new cool-down and a new count.
class GestureCounter {
 public:
  // `now` in seconds of any steady clock; returns whether the trigger fires.
  bool update(bool present, double now);
  void reset() { _count = 0; }
  int count() const { return _count; }

 private:
  int _count = 0;
  double _cooldown_until = 0.0;
};

// Our own detector: skin colour in YCrCb, the largest blob with a finger (blobs without one, such as
// faces, do not count), the palm from the distance transform and the fingertips from the hull.
// Fingers it cannot see (folded ones) are placed folded below their base.
class SkinContourHandDetector final : public HandLandmarkDetector {
 public:
  QString name() const override;
  std::optional<HandLandmarks> detect(const cv::Mat& rgb) override;
};
extern const char SKIN_HAND_DETECTOR_NAME[];
// The failure file in the configuration folder.
extern const char GESTURE_ERROR_FILE[];  // "gesture_error.txt"

struct GestureLoopHooks {
  std::function<bool()> camera_enabled;
  std::function<cv::Mat()> latest_raw_frame;     // 8-bit BGR; empty when there is none
  std::function<bool()> feature_on;              // default: _feature_gesture
  std::function<void()> trigger;                 // the gesture fired (the loop's thread)
  std::function<std::unique_ptr<HandLandmarkDetector>()> make_detector;  // default: the skin detector
  QString detector_name = QString::fromLatin1(SKIN_HAND_DETECTOR_NAME);  // for the failure file
  QString error_file;                            // default: <config>/gesture_error.txt
  // Clock in seconds and pause; the defaults are the steady clock and a wait that ends on stop().
  // A pause hook returns at once or after the time; the loop checks stop() after it.
  std::function<double()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The loop: waits for the camera, builds the detector (a failure writes the failure file and ends
// the loop), then detects on the newest frame, 320 x 240, with a pause of 40 ms, while the switch is
// on; three detections in a row fire, then 3 s of cool-down.
class GestureLoop {
 public:
  explicit GestureLoop(GestureLoopHooks hooks);
  ~GestureLoop();  // stop()
  GestureLoop(const GestureLoop&) = delete;
  GestureLoop& operator=(const GestureLoop&) = delete;
  void start();
  void stop();
  bool running() const { return _running.load(); }
  bool detector_ready() const { return _ready.load(); }

 private:
  void _main();
  bool _pause(std::chrono::milliseconds ms);  // false when stopping
  double _now() const;
  void _write_failure(const QString& error);

  GestureLoopHooks _hooks;
  GestureCounter _counter;
  std::mutex _lock;
  std::condition_variable _wake;
  bool _stopping = false;  // _lock
  std::thread _thread;
  std::atomic<bool> _running{false};
  std::atomic<bool> _ready{false};
};

}  // namespace orvel
