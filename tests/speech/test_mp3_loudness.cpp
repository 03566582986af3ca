/*
 * Checks how audio is reduced to one loud-or-silent flag per 20 ms slice, first on raw samples and
 * then on MP3 data decoded through SDL_mixer. The sample tests need no audio device. The decoding
 * tests open the mixer at 44100 Hz on SDL's dummy driver, since measuring a file fails while the
 * mixer is closed.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <SDL.h>
#include <SDL_mixer.h>

#include <chrono>
#include <cmath>

#include "speech/mp3_loudness.h"
#include "speech/speech_test_util.h"

namespace orvel {
namespace {

// A constant-level signal at `dbfs` (square wave: RMS equals its amplitude).
std::vector<int16_t> level(size_t frames, int channels, double dbfs) {
  // Full scale is 32768, so -6 dBFS gives about 16423 and -200 dBFS rounds to 0. Keep dbfs below
  // 0, because +32768 does not fit into int16_t.
  const double a = std::pow(10.0, dbfs / 20.0) * 32768.0;
  std::vector<int16_t> s(frames * size_t(channels));
  // Dividing by the channel count gives the frame index, so the channels of one frame share a sign
  // and the sign flips from frame to frame.
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(((i / size_t(channels)) % 2 ? 1 : -1) * std::lround(a));
  return s;
}

TEST(Mp3Loudness, ThresholdTable) {
  // The two middle rows enclose the threshold, which lies between -45.5 and -44.5 dBFS; their
  // amplitudes are about 174 and 195.
  const struct {
    double dbfs;
    bool loud;
  } cases[] = {{-6.0, true}, {-44.5, true}, {-45.5, false}, {-60.0, false}, {-200.0, false}};
  for (const auto& c : cases) {
    // 882 frames are 20 ms at 44100 Hz, so three times that must give exactly three slices.
    // Lengths are in frames, not samples.
    const auto s = level(882 * 3, 2, c.dbfs);
    const auto p = loudness_profile_s16(s.data(), 882 * 3, 2);
    ASSERT_EQ(p.size(), 3u);
    for (bool b : p) EXPECT_EQ(b, c.loud) << c.dbfs;
  }
}

TEST(Mp3Loudness, SlicesAndPartialTail) {
  // 2.5 slices: loud, silent, loud half slice.
  std::vector<int16_t> s(size_t(882 * 2 + 441) * 2, 0);
  const auto loud = level(882, 2, -10.0);
  std::copy(loud.begin(), loud.end(), s.begin());
  // Two full stereo slices take 882 * 2 * 2 = 3528 samples, so the half slice starts there.
  std::copy(loud.begin(), loud.begin() + 441 * 2, s.begin() + 882 * 2 * 2);
  const auto p = loudness_profile_s16(s.data(), 882 * 2 + 441, 2);
  EXPECT_EQ(p, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(loudness_profile_s16(nullptr, 0, 2).empty());
  // A loud left channel alone still counts (RMS over both channels: -10 dB - 3 dB).
  std::vector<int16_t> left(882 * 2, 0);
  for (size_t i = 0; i < 882; ++i) left[i * 2] = loud[i * 2];
  EXPECT_EQ(loudness_profile_s16(left.data(), 882, 2), std::vector<bool>{true});
  // A constant 0.5 has an RMS of 0.5, about -6 dBFS, well above the threshold.
  std::vector<float> f(882, 0.5f);
  EXPECT_EQ(loudness_profile_f32(f.data(), 882, 1), std::vector<bool>{true});
}

class Mp3Decode : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before SDL_Init, which picks the driver; the dummy one lets the tests run
    // without a sound card.
    qputenv("SDL_AUDIODRIVER", "dummy");
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    ASSERT_EQ(Mix_OpenAudio(44100, AUDIO_S16SYS, 2, 512), 0) << Mix_GetError();
    ASSERT_TRUE(dir_.isValid());
  }
  void TearDown() override {
    // The mixer is closed before SDL shuts down the audio system beneath it. This also leaves it
    // closed for the test that expects that.
    Mix_CloseAudio();
    SDL_Quit();
  }
  QTemporaryDir dir_;
};

TEST_F(Mp3Decode, ToneThenSilence) {
  const QString path = dir_.filePath(QStringLiteral("tone.mp3"));
  ASSERT_TRUE(test::make_tone_mp3(path, 0.5, 0.5));
  const SpeechLoudness r = measure_speech_file(path);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  // MP3 frames pad the ends a little.
  EXPECT_NEAR(double(r.duration_ms), 1000.0, 80.0);
  // One flag per 20 ms: 1000 ms give about 50 entries.
  EXPECT_NEAR(double(r.profile.size()), r.duration_ms / 20.0, 1.0);
  const size_t n = r.profile.size();
  int loud_first = 0, loud_second = 0;
  // Counts loud slices separately for each half. With 50 slices, at least 21 of the first 25 must
  // be loud and at most 4 of the rest, which leaves room for encoder padding around the edge.
  for (size_t i = 0; i < n; ++i) (i < n / 2 ? loud_first : loud_second) += r.profile[i] ? 1 : 0;
  EXPECT_GE(loud_first, int(n / 2) - 4);
  EXPECT_LE(loud_second, 4);
}

TEST_F(Mp3Decode, SpeechFixture) {
  QString path;
  ASSERT_TRUE(test::make_speech_mp3(dir_.path(), QStringLiteral("s"), QStringLiteral("Hallo, ich bin Orfel."), &path));
  const SpeechLoudness r = measure_speech_file(path);
  ASSERT_TRUE(r.ok) << r.error.toStdString();
  EXPECT_GT(r.duration_ms, 500);
  const auto loud = std::count(r.profile.begin(), r.profile.end(), true);
  EXPECT_GT(loud, 0);
  // Speech has pauses, so a profile that is loud throughout would mean that the threshold has no
  // effect.
  EXPECT_LT(size_t(loud), r.profile.size());
}

TEST_F(Mp3Decode, BadInputFails) {
  EXPECT_FALSE(measure_speech_bytes(QByteArray()).ok);
  EXPECT_FALSE(measure_speech_bytes(QByteArray(5000, 'x')).ok);
  EXPECT_FALSE(measure_speech_bytes(QByteArray("<html><body>not audio</body></html>")).ok);
  EXPECT_FALSE(measure_speech_file(dir_.filePath(QStringLiteral("missing.mp3"))).ok);
}

// Uses TEST instead of the fixture, so nothing opens the mixer. The file itself is a valid tone,
// which leaves the closed mixer as the reason for the failure.
TEST(Mp3DecodeClosed, ClosedMixerFails) {
  qputenv("SDL_AUDIODRIVER", "dummy");
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("tone.mp3"));
  ASSERT_TRUE(test::make_tone_mp3(path, 0.2, 0.0));
  const SpeechLoudness r = measure_speech_file(path);
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.isEmpty());
}

}  // namespace
}  // namespace orvel
