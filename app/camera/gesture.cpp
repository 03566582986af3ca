#include "camera/gesture.h"

namespace orvel {

bool gesture_present(const std::optional<HandLandmarks>& hand) {
  if (!hand) return false;
  return hand->index_tip.y < hand->index_base.y - GESTURE_INDEX_RAISE && hand->middle_tip.y > hand->middle_base.y;
}

bool GestureCounter::update(bool present, double now) {
  if (!present) {
    _count = 0;
    return false;
  }
  ++_count;
  if (_count >= GESTURE_FRAMES_NEEDED && now >= _cooldown_until) {
    _cooldown_until = now + GESTURE_COOLDOWN_S;
    _count = 0;
    return true;
  }
  return false;
}

}  // namespace orvel
