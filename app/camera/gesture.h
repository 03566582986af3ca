#pragma once
// The raised index finger: a hand-landmark detector of our own on the small camera frame, the rule
// that reads the gesture from four landmarks, and the loop's counting and cool-down.
#include <QString>

#include <array>
#include <memory>
#include <optional>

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

}  // namespace orvel
