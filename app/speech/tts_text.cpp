/*
 * Turns sentences, speed factors and configured voice names into the texts the speech service is
 * given, and a loudness profile into the avatar's step. The functions keep no state apart from
 * their compiled patterns. Unusable input falls back to a default instead of failing.
 */
#include "speech/tts_text.h"

#include <QRegularExpression>
#include <QVector>

#include <algorithm>
#include <cmath>

#include "voices/voice_catalogue.h"

namespace orvel {

static bool kept(char32_t c) {
  if (c == U'_' || c == U'.' || c == U'?' || c == U'!' || c == U',' || c == U';' || c == U':' || c == U'-') return true;
  if (c > 0x10FFFF) return false;
  const uint u = uint(c);
  if (QChar::isLetterOrNumber(u) || QChar::isSpace(u)) return true;
  return false;
}

QString _clean_for_tts(const QString& text) {
  // Works on code points, not UTF-16 units, so that a character stored as a surrogate pair is
  // judged as a whole.
  const QVector<uint> cps = text.toUcs4();
  QVector<uint> out;
  out.reserve(cps.size());
  for (uint c : cps) {
    if (kept(char32_t(c))) out.push_back(c);
  }
  QString s = QString::fromUcs4(out.constData(), out.size()).trimmed();
  // With Unicode properties an umlaut counts as part of a word, so only the free-standing name is
  // replaced.
  static const QRegularExpression orvel(QStringLiteral("\\bORVEL\\b"),
                                        QRegularExpression::CaseInsensitiveOption |
                                            QRegularExpression::UseUnicodePropertiesOption);
  s.replace(orvel, QStringLiteral("Orfel"));
  return s;
}

QString tts_rate_text(double speed) {
  if (!std::isfinite(speed)) speed = 1.0;
  // Millionths first, so that 1.15 - 1 (0.1499999...) still gives 15.
  const double micro = std::round((speed - 1.0) * 1e6);
  const long long p = (long long)std::trunc(micro / 1e4);
  // A speed of 0.995 truncates to 0 and still needs a sign to match is_tts_rate(). Below that, as
  // with 0.8, the number -20 brings its own minus.
  if (p == 0) return QStringLiteral("+0%");
  return speed >= 1.0 ? QStringLiteral("+%1%").arg(p) : QStringLiteral("%1%").arg(p);
}

TtsVoice tts_voice_from_config(const QString& configured) {
  TtsVoice v{configured.trimmed(), QString::fromLatin1(DEFAULT_TTS_PITCH)};
  const int cut = v.voice.indexOf(QStringLiteral("|pitch="));
  if (cut >= 0) {
    // 7 is the length of "|pitch=". The pitch is read first, because the next line cuts it off
    // v.voice.
    v.pitch = v.voice.mid(cut + 7).trimmed();
    v.voice = v.voice.left(cut).trimmed();
  }
  // Mapped before the form check, which would otherwise replace a catalogue name by the default
  // voice.
  v.voice = speech_voice_for(v.voice);
  if (!is_tts_voice_id(v.voice)) v.voice = QString::fromLatin1(DEFAULT_TTS_VOICE);
  if (!is_tts_pitch(v.pitch)) v.pitch = QString::fromLatin1(DEFAULT_TTS_PITCH);
  return v;
}

bool is_tts_voice_id(const QString& voice) {
  static const QRegularExpression form(QStringLiteral("^[a-z]{2,3}-[A-Za-z]{2,4}(-[A-Za-z0-9]+)+$"));
  return form.match(voice).hasMatch();
}

bool is_tts_pitch(const QString& pitch) {
  static const QRegularExpression form(QStringLiteral("^[+-][0-9]{1,4}Hz$"));
  return form.match(pitch).hasMatch();
}

bool is_tts_rate(const QString& rate) {
  static const QRegularExpression form(QStringLiteral("^[+-][0-9]{1,3}%$"));
  return form.match(rate).hasMatch();
}

std::optional<double> tts_talk_step(const std::vector<bool>& profile) {
  if (profile.empty()) return std::nullopt;
  const double r = double(std::count(profile.begin(), profile.end(), true)) / double(profile.size());
  // With 40 % loud slices: 0.02 - 0.015 * 0.4 = 0.014; louder sentences get smaller steps.
  const double step = std::clamp(0.02 - 0.015 * r, 0.005, 0.02);
  return std::round(step * 1e4) / 1e4;
}

}  // namespace orvel
