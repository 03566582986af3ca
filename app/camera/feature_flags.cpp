/*
 * Holds the switches as atomics, so threads read them without a lock; _load_feature_flags replaces
 * the initial values at start-up.
 */
#include "camera/feature_flags.h"

#include "core/config_store.h"

namespace orvel {

std::atomic<bool> _feature_face_recognition{true};
std::atomic<bool> _feature_voice_gender{true};
std::atomic<bool> _feature_gesture{false};

void _load_feature_flags() {
  const FeaturesConfig f = _load_features_config();
  _feature_gesture = false;
  _feature_face_recognition = f.face_recognition;
  _feature_voice_gender = f.voice_gender;
}

}  // namespace orvel
