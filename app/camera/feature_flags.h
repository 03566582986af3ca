#pragma once
// The perception features' switches for this run (face recognition, voice-gender hint, gestures),
// read from the configuration at start-up; the settings dialog changes them for the rest of the run.
#include <atomic>

namespace orvel {

extern std::atomic<bool> _feature_face_recognition;  // default true
extern std::atomic<bool> _feature_voice_gender;      // default true
extern std::atomic<bool> _feature_gesture;           // false after every start

// Start-up: face recognition and voice gender from the configuration; gestures off whatever is stored.
void _load_feature_flags();

}  // namespace orvel
