#pragma once
// The automatic voice choice for an avatar: a gender guessed from the avatar's names, and which of
// the three voice settings follow it.
#include <QString>

#include <optional>

#include "voices/voice_catalogue.h"

namespace orvel {

// "profile_key stem" in lower case (the name text the hints are searched in).
QString avatar_name_text(const QString& path, const QString& profile_key);
// Female hints are tested first, so a name holding "female" is never male.
VoiceGender guess_avatar_gender(const QString& name_text);

struct AutoVoiceChoice {
  QString tts_voice;                      // always set
  std::optional<QString> qwen_voice;      // a new qwen_realtime_voice, when the current one does not fit
  std::optional<QString> realtime_voice;  // a new realtime_voice, when the current one does not fit
};
// current_qwen / current_realtime as configured (defaults already applied). g must not be none.
AutoVoiceChoice choose_voices(VoiceGender g, const QString& current_qwen, const QString& current_realtime);

// "weiblich" / "männlich".
QString gender_text(VoiceGender g);

}  // namespace orvel
