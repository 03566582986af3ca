#pragma once
// The voices of the Qwen-Omni realtime service, in the order the picker lists them, with their
// German descriptions. The first word of a description ("Weiblich"/"Männlich") is the voice's gender.
#include <QString>
#include <QUrl>

#include <array>

namespace orvel {

struct QwenVoice {
  const char* name;         // the service's voice identifier, sent unchanged
  const char* description;  // UTF-8, "Weiblich – ..." or "Männlich – ..."
};

inline constexpr int QWEN_VOICE_COUNT = 47;
extern const std::array<QwenVoice, QWEN_VOICE_COUNT> QWEN_VOICES;

enum class VoiceGender { none, female, male };

// "Weiblich" / "Männlich", the word a tab filters on.
QString gender_word(VoiceGender g);
// The gender of a catalogue voice; none for a name not in the catalogue.
VoiceGender qwen_voice_gender(const QString& name);
bool is_qwen_voice(const QString& name);
// The description's text after its first en dash, trimmed ("sanft, warm, gelassen").
QString qwen_voice_characterisation(const QwenVoice& v);

// Address of a voice's WAV sample: qwen_voice_samples_url / ORVEL_QWEN_VOICE_SAMPLES_URL + "/" +
// the percent-encoded name + ".wav". Empty when no base address is set or it is refused
// (plain http off loopback); error then says why (empty when simply unset).
QUrl qwen_wav_url(const QString& name, QString* error = nullptr);

// The speech service voice that speaks for a realtime voice name: Katja for female, Conrad for male
// catalogue voices; the name itself otherwise.
QString speech_voice_for(const QString& name);

}  // namespace orvel
