// The voice-gender hint from the pitch of an utterance.
#include <gtest/gtest.h>

#include <cmath>

#include "camera/feature_flags.h"
#include "camera/voice_gender.h"

using namespace orvel;

namespace {

// Makes 16-bit samples with the low byte first. The default amplitude of 8000 stays well inside
// the range up to 32767, so no sample wraps round and distorts the tone.
QByteArray sine(double hz, double seconds, double amplitude = 8000.0) {
  const int n = int(seconds * VOICE_SAMPLE_RATE);
  QByteArray out(n * 2, '\0');
  for (int i = 0; i < n; ++i) {
    const auto s = int16_t(std::lround(amplitude * std::sin(2.0 * M_PI * hz * i / VOICE_SAMPLE_RATE)));
    // The cast to unsigned keeps the bit pattern of negative samples: -2 is 0xFFFE and is stored
    // as FE, then FF.
    out[2 * i] = char(uint16_t(s) & 0xFF);
    out[2 * i + 1] = char(uint16_t(s) >> 8);
  }
  return out;
}

}  // namespace

TEST(VoiceGender, PitchDecidesTheGuess) {
  struct Case {
    const char* what;
    QByteArray pcm;
    // No value means no guess, as for silence or too little sound. 165 Hz already counts as "frau"
    // and 255 Hz as "kind". A single byte left over at the end is ignored and does not spoil the
    // samples before it.
    std::optional<QString> gender;
  } cases[] = {
      {"120 Hz", sine(120, 2), QString("mann")},
      {"165 Hz", sine(165, 2), QString("frau")},
      {"200 Hz", sine(200, 2), QString("frau")},
      {"255 Hz", sine(255, 2), QString("kind")},
      {"300 Hz", sine(300, 2), QString("kind")},
      {"3 s at 120 Hz (2 s used)", sine(120, 3), QString("mann")},
      {"0.1 s at 200 Hz", sine(200, 0.1), QString("frau")},
      {"0.1 s and an odd byte", sine(200, 0.1) + QByteArray(1, '\x7f'), QString("frau")},
      {"silence", QByteArray(64000, '\0'), std::nullopt},
      {"empty", QByteArray(), std::nullopt},
      {"1599 samples", sine(200, 2).left(1599 * 2), std::nullopt},
      {"one odd byte", QByteArray(1, '\x01'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_analyze_voice_gender(c.pcm), c.gender) << c.what;
}

TEST(VoiceGender, StoredOnlyWhileTheSwitchIsOn) {
  // The guess and the switch are global and outlive a test, so both are set here before anything
  // is checked.
  _set_speaker_gender(std::nullopt);
  _feature_voice_gender = false;
  // This tone would give "mann", so the empty result comes from the switch alone.
  EXPECT_EQ(_update_speaker_gender(sine(120, 1)), std::nullopt);
  _feature_voice_gender = true;
  EXPECT_EQ(_update_speaker_gender(sine(120, 1)), QString("mann"));
  // Follows a successful guess, so it also shows that the old "mann" is not returned again for
  // silence.
  EXPECT_EQ(_update_speaker_gender(QByteArray(32000, '\0')), std::nullopt);  // silence is no guess
  _feature_voice_gender = true;
}
