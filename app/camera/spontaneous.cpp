/*
 * Decides from a snapshot of inputs whether a spontaneous camera remark is due; the check reads no
 * clock and no global state, so equal inputs give equal answers.
 */
#include "camera/spontaneous.h"

namespace orvel {

const char SPONTAN_PROMPT[] =
    "Schau auf das Kamerabild. Beschreibe kurz und natürlich NUR was du wirklich siehst – was der Nutzer gerade "
    "macht, seine Umgebung oder seine Stimmung. Erfinde nichts und rate nicht. 1-2 Sätze, locker und freundlich.";
const char SPONTAN_SOURCE[] = "spontan";

SpontanDecision spontan_decision(const SpontanInputs& in) {
  const QString mode = in.spontan_modus == QLatin1String("immer") || in.spontan_modus == QLatin1String("aus")
                           ? in.spontan_modus
                           : QStringLiteral("5min");
  if (mode == QLatin1String("aus")) return SpontanDecision::Off;
  if (!in.camera_enabled) return SpontanDecision::CameraOff;
  if (in.answering) return SpontanDecision::Answering;
  if (in.avatar_state != QLatin1String("idle")) return SpontanDecision::NotIdle;
  if (in.gpt_mode == QLatin1String("qwen_realtime") || in.gpt_mode == QLatin1String("qwen_realtime_plus"))
    return SpontanDecision::RealtimeMode;
  // The interval counts only in "5min" mode; "immer" skips it. With last_input_time 1000, now 1299
  // is too soon and now 1300 is due, since exactly 300 s is enough.
  if (mode == QLatin1String("5min") && in.now - in.last_input_time < SPONTAN_INTERVAL_S) return SpontanDecision::TooSoon;
  return SpontanDecision::Due;
}

}  // namespace orvel
