#pragma once
// The pieces of one session of the OpenAI realtime mode that the application object keeps together.
// The queue, the output slot, the player, the context object and its link are those of a Qwen session
// (RealtimeSessionRun, realtime_session.h) and are shut down the same way; the client differs.
#include <QString>

#include <atomic>
#include <chrono>

#include "realtime/realtime_session.h"

namespace orvel {

class RealtimeORVEL;

inline constexpr const char* OPENAI_MODEL_KEY = "openai_realtime_model";
inline constexpr const char* OPENAI_VOICE_KEY = "realtime_voice";
// Speech the service hears in the first seconds of a session does not interrupt anything.
inline constexpr double OPENAI_SPEECH_GRACE_S = 3.0;
inline constexpr int OPENAI_SILENCE_POLL_MS = 100;

struct OpenAISessionRun {
  ~OpenAISessionRun();

  RealtimeSessionRun parts;          // thread, context, link, queue, output, player, current
  RealtimeORVEL* client = nullptr;   // lives on parts.thread; deleted once that has ended
  double started_at = 0.0;           // steady_seconds() at the set-up
  std::atomic<long long> idle_gen{0};         // every end of answer and every barge-in
  std::atomic<double> last_audio_time{0.0};   // steady_seconds() of the last answer block

  // As RealtimeSessionRun::shut_down, with this client stopped first.
  bool shut_down(std::chrono::milliseconds budget);
};

}  // namespace orvel
