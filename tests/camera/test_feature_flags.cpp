// The perception switches read at start-up.
#include <gtest/gtest.h>

#include "camera/feature_flags.h"
#include "core/config_store.h"
#include "support/test_support.h"

using namespace orvel;

TEST(FeatureFlags, StartUpReadsFaceAndVoiceAndSwitchesGesturesOff) {
  struct Case {
    const char* config;
    // Keys that are absent from the file leave both switches on, as the empty object shows.
    bool face, voice;
  };
  const Case cases[] = {
      {"{}", true, true},
      {R"({"feature_gesture": true, "feature_face_recognition": false})", false, true},
      {R"({"feature_gesture": true, "gesture_initialized": true, "feature_voice_gender": false})", true, false},
  };
  for (const auto& c : cases) {
    // A new folder for each row, so no row reads the configuration of the one before.
    test::ScopedAppData appdata;
    appdata.write_file("config.json", c.config);
    // Starts out true so that the false below proves the loader cleared it, even when the
    // configuration asks for gestures.
    _feature_gesture = true;
    _load_feature_flags();
    EXPECT_FALSE(_feature_gesture) << c.config;
    EXPECT_EQ(_feature_face_recognition.load(), c.face) << c.config;
    EXPECT_EQ(_feature_voice_gender.load(), c.voice) << c.config;
  }
}
