#pragma once
// The voice-gender hint: from the pitch of a recorded utterance, a guess whether a man, a woman or a
// child speaks. The classic speech recognition records the utterance and stores the guess here; the
// chat relay's prompt reads it.
#include <QByteArray>
#include <QString>

#include <optional>

namespace orvel {

inline constexpr int VOICE_SAMPLE_RATE = 16000;
inline constexpr int VOICE_MIN_SAMPLES = 1600;    // 0.1 s
inline constexpr int VOICE_MAX_SAMPLES = 32000;   // 2 s analysed at most
inline constexpr double VOICE_BAND_LOW_HZ = 80.0;
inline constexpr double VOICE_BAND_HIGH_HZ = 400.0;
inline constexpr double VOICE_MAN_BELOW_HZ = 165.0;
inline constexpr double VOICE_WOMAN_BELOW_HZ = 255.0;

// The strongest frequency between 80 and 400 Hz (Hann window over the first 2 s of signed 16-bit
// little-endian mono samples at 16 kHz); none for fewer than 0.1 s of samples or a signal without
// energy. A trailing odd byte is ignored.
std::optional<double> dominant_voice_pitch(const QByteArray& pcm16);
// "mann" below 165 Hz, "frau" below 255 Hz, else "kind"; none where the pitch is none.
std::optional<QString> _analyze_voice_gender(const QByteArray& pcm16);

// The result of the last analysis (any thread).
std::optional<QString> _speaker_gender();
void _set_speaker_gender(std::optional<QString> gender);
// For the speech recognition: analyses the utterance and stores the result while the voice-gender
// switch is on; returns what is stored afterwards.
std::optional<QString> _update_speaker_gender(const QByteArray& pcm16);

}  // namespace orvel
