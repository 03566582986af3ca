#pragma once
// The text rules of the speech output: what of a sentence is spoken, the rate and pitch texts, the
// voice a configured name speaks with, and the talk step a sentence's loudness gives the avatar.
#include <QString>

#include <optional>
#include <vector>

namespace orvel {

inline constexpr const char* DEFAULT_TTS_VOICE = "de-DE-KatjaNeural";
inline constexpr const char* DEFAULT_TTS_PITCH = "+0Hz";
inline constexpr double DEFAULT_TTS_SPEED = 1.2;

// Keeps letters, digits, underscore, white space and . ? ! , ; : - only, trims, and writes the whole
// word ORVEL (any case) as "Orfel" so that the voices say it right.
QString _clean_for_tts(const QString& text);

// Rate text of a speed factor: p = (s - 1) * 100 truncated toward zero; "+p%" for s >= 1, "p%" below
// ("-20%"). A p of 0 is always "+0%". A factor that is not finite counts as 1.0.
QString tts_rate_text(double speed);

struct TtsVoice {
  QString voice;  // a service voice identifier such as "de-DE-KatjaNeural"
  QString pitch;  // "+0Hz", "-10Hz", ...
};
// A configured voice name, "name" or "name|pitch=P": an empty name gives the default voice; a
// realtime catalogue name speaks with the female or male service voice; a name or pitch that is not
// of the service's form ("ll-CC-Name", "[+-]NHz") is replaced by the default.
TtsVoice tts_voice_from_config(const QString& configured);

// The service's forms: "ll-CC-Name" voices, "[+-]NHz" pitch, "[+-]N%" rate.
bool is_tts_voice_id(const QString& voice);
bool is_tts_pitch(const QString& pitch);
bool is_tts_rate(const QString& rate);

// The avatar's talk step for a sentence's loudness profile: 0.02 - 0.015 * share of loud slices,
// clamped to 0.005..0.02, four decimals. None for an empty profile (the step stays).
std::optional<double> tts_talk_step(const std::vector<bool>& profile);

}  // namespace orvel
