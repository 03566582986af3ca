#pragma once
// Spontaneous remarks on the camera picture: the rules that decide at each timer tick whether one is
// due, and the prompt that goes to the chat relay with the picture.
#include <QString>

namespace orvel {

inline constexpr int SPONTAN_TIMER_MS = 60000;
inline constexpr double SPONTAN_INTERVAL_S = 300.0;
// The question sent with the camera picture (source "spontan").
extern const char SPONTAN_PROMPT[];
extern const char SPONTAN_SOURCE[];  // "spontan"

// What one tick looks at. Times are wall-clock seconds.
struct SpontanInputs {
  QString spontan_modus;      // as stored: "immer", "5min", "aus"; anything else reads as "5min"
  bool camera_enabled = false;
  bool answering = false;     // is_answering
  QString avatar_state;       // _mode: "idle", "thinking", "speaking", "listening"
  QString gpt_mode;
  double now = 0.0;
  double last_input_time = 0.0;  // the last typed input or spontaneous remark
};

// The first rule that holds ends the check; Due means a remark goes out when a picture is there.
enum class SpontanDecision { Off, CameraOff, Answering, NotIdle, RealtimeMode, TooSoon, Due };
SpontanDecision spontan_decision(const SpontanInputs& in);

}  // namespace orvel
