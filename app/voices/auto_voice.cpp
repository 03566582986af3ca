/*
 * Turns an avatar's names into a gender and the gender into voice settings. The profile key and
 * file stem are joined in lower case, searched for hint words, and the resulting gender is
 * compared with the configured voices. Nothing is stored here: the caller gets the choice back and
 * applies it.
 */
#include "voices/auto_voice.h"

#include <QFileInfo>
#include <QStringList>

namespace orvel {

QString avatar_name_text(const QString& path, const QString& profile_key) {
  return (profile_key + QLatin1Char(' ') + QFileInfo(path).completeBaseName()).toLower();
}

VoiceGender guess_avatar_gender(const QString& name_text) {
  // Hints match anywhere in the text, and "woman" also contains "man", so the female list has to
  // be searched first.
  static const QStringList female = {"female", "girl", "woman", "orvel_female", "african_female", "asian_female",
                                     "arabic_female"};
  static const QStringList male = {"male", "men", "man", "asian_male", "arabic_male", QStringLiteral("männlich")};
  for (const QString& h : female) {
    if (name_text.contains(h)) return VoiceGender::female;
  }
  for (const QString& h : male) {
    if (name_text.contains(h)) return VoiceGender::male;
  }
  return VoiceGender::none;
}

AutoVoiceChoice choose_voices(VoiceGender g, const QString& current_qwen, const QString& current_realtime) {
  const bool f = g == VoiceGender::female;
  AutoVoiceChoice c;
  c.tts_voice = f ? QStringLiteral("de-DE-KatjaNeural") : QStringLiteral("de-DE-ConradNeural");
  // A name missing from the catalogue has gender none, so it is replaced too.
  if (qwen_voice_gender(current_qwen) != g) c.qwen_voice = f ? QStringLiteral("Jennifer") : QStringLiteral("Ethan");
  static const QStringList female_rt = {"marin", "coral", "shimmer", "sage"};
  static const QStringList male_rt = {"cedar", "ash", "echo", "verse", "ballad"};
  if (!(f ? female_rt : male_rt).contains(current_realtime.toLower())) {
    c.realtime_voice = f ? QStringLiteral("marin") : QStringLiteral("cedar");
  }
  return c;
}

QString gender_text(VoiceGender g) {
  return g == VoiceGender::female ? QStringLiteral("weiblich") : QStringLiteral("männlich");
}

}  // namespace orvel
