// The echo canceller offline: speech played through a simulated room into the capture side.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "realtime/echo_canceller.h"
#include "realtime/echo_room.h"

namespace orvel {
namespace {

using namespace echo_room;

class EchoCancellerRoom : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    answer24_ = speech(kAnswer, kRender, "en-us");
    answer16_ = speech(kAnswer, kCapture, "en-us");
    user16_ = speech(kUser, kCapture, "en-gb");
  }
  static std::vector<int16_t> answer24_, answer16_, user16_;
};
std::vector<int16_t> EchoCancellerRoom::answer24_, EchoCancellerRoom::answer16_, EchoCancellerRoom::user16_;

TEST_P(EchoCancellerRoom, EchoIsThirtyDecibelsDownAfterTwoSeconds) {
  ASSERT_GT(answer16_.size(), size_t(kCapture * 6)) << "espeak-ng and sox make the speech";
  const Room room(GetParam());
  const std::vector<double> echo = room.echo(answer16_, answer16_.size());
  std::vector<double> mic = noise(echo.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] += echo[i];

  EchoCanceller aec(kRender, kCapture);
  ASSERT_TRUE(aec.ok()) << aec.error().toStdString();
  // What the session reports: the path's latency and the usual margin on top.
  aec.set_delay_ms(room.delay_ms + EchoCanceller::kDelayMarginMs);
  const std::vector<double> out = run(aec, answer24_, mic);
  const size_t from = size_t(kCapture * 2), to = out.size();
  const double down = db(energy(mic, from, to), energy(out, from, to));
  RecordProperty("echo_down_db", std::to_string(down));
  EXPECT_GE(down, 30.0) << "delay " << room.delay_ms << " ms";
}

TEST_P(EchoCancellerRoom, NearEndAloneComesThroughWithinOneDecibel) {
  ASSERT_GT(user16_.size(), size_t(kCapture * 3)) << "espeak-ng and sox make the speech";
  std::vector<double> mic = noise(user16_.size());
  for (size_t i = 0; i < mic.size(); ++i) mic[i] += user16_[i];
  EchoCanceller aec(kRender, kCapture);
  ASSERT_TRUE(aec.ok());
  aec.set_delay_ms(GetParam() + 80);
  const std::vector<int16_t> quiet(answer24_.size(), 0);  // the player writes silence while idle
  const std::vector<double> out = run(aec, quiet, mic);
  const double level = db(energy(out, 0, out.size()), energy(mic, 0, out.size()));
  EXPECT_NEAR(level, 0.0, 1.0);
}

// Double talk: the user talks over the second half of the answer; what the service gets of the voice
// is at most 6 dB down (the suppressor must not take the user for echo).
TEST_P(EchoCancellerRoom, DoubleTalkTheUserComesThroughAtMostSixDecibelsDown) {
  ASSERT_GT(answer16_.size(), size_t(kCapture * 6)) << "espeak-ng and sox make the speech";
  const Room room(GetParam());
  const size_t n = answer16_.size();
  const std::vector<double> echo = room.echo(answer16_, n);
  const size_t start = n / 2, end = std::min(n, start + user16_.size());
  std::vector<double> mic = noise(n), user(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    if (i >= start && i < end) user[i] = user16_[i - start];
    mic[i] += echo[i] + user[i];
  }
  EchoCanceller aec(kRender, kCapture);
  ASSERT_TRUE(aec.ok());
  aec.set_delay_ms(room.delay_ms + EchoCanceller::kDelayMarginMs);
  const std::vector<double> out = run(aec, answer24_, mic);
  const size_t to = std::min(end, out.size());  // the capture comes out in whole blocks
  ASSERT_GT(to, start + size_t(kCapture * 2));
  const double level = db(energy(out, start, to), energy(user, start, to));
  RecordProperty("near_end_db", std::to_string(level));
  EXPECT_GE(level, -6.0) << "delay " << room.delay_ms << " ms";
  // What comes out is the voice, not the echo passed through with it.
  EXPECT_LE(level, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoCancellerRoom, ::testing::Values(20, 60, 120, 200),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

// The sound server's own buffering hides from the streams' latencies: the delay heard is measured from
// the first answer and replaces the estimate, whichever way that was wrong.
TEST(EchoCanceller, MeasuresTheDelayTheLatenciesMisjudgeAndThenCancels) {
  const std::vector<int16_t> answer24 = speech(kAnswer + " " + kAnswer, kRender, "en-us");
  const std::vector<int16_t> answer16 = speech(kAnswer + " " + kAnswer, kCapture, "en-us");
  ASSERT_GT(answer16.size(), size_t(kCapture * 12)) << "espeak-ng and sox make the speech";
  struct Case {
    int room_ms;
    double out_latency, in_latency;  // what the streams report
  };
  for (const Case& c : {Case{300, 0.02, 0.02}, Case{400, 0.05, 0.05}, Case{120, 0.2, 0.2}}) {
    SCOPED_TRACE("room " + std::to_string(c.room_ms) + " ms");
    const Room room(c.room_ms);
    const std::vector<double> echo = room.echo(answer16, answer16.size());
    std::vector<double> mic = noise(echo.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] += echo[i];
    EchoCanceller aec(kRender, kCapture);
    ASSERT_TRUE(aec.ok());
    aec.set_output_latency(c.out_latency);
    aec.set_input_latency(c.in_latency);
    int reported = -1;
    aec.set_on_delay_measured([&](int ms) { reported = ms; });
    const std::vector<double> out = run(aec, answer24, mic);
    ASSERT_GE(aec.measured_delay_ms(), 0) << "no measurement";
    EXPECT_EQ(reported, aec.measured_delay_ms());
    EXPECT_NEAR(aec.measured_delay_ms(), c.room_ms, 20);
    EXPECT_EQ(aec.delay_ms(), aec.measured_delay_ms() + EchoCanceller::kMeasuredMarginMs);
    // From 2 s on the measurement has come and the filter has caught up far enough; from a second
    // after the measurement (3 s of answer and the furthest delay) on it has converged.
    const size_t early = size_t(kCapture * 2) + size_t(c.room_ms) * kCapture / 1000;
    EXPECT_GE(db(energy(mic, early, out.size()), energy(out, early, out.size())), 25.0);
    const size_t from = size_t(kCapture * 5), to = out.size();
    EXPECT_GE(db(energy(mic, from, to), energy(out, from, to)), 30.0);
    // A later report of the latencies does not undo the measurement.
    aec.set_input_latency(0.01);
    EXPECT_EQ(aec.delay_ms(), aec.measured_delay_ms() + EchoCanceller::kMeasuredMarginMs);
  }
}

TEST(EchoCanceller, AMicrophoneThatDoesNotHearTheAnswerGivesNoMeasurement) {
  const std::vector<int16_t> answer24 = speech(kAnswer, kRender, "en-us");
  const std::vector<int16_t> user16 = speech(kUser + " " + kUser, kCapture, "en-gb");
  ASSERT_GT(user16.size(), size_t(kCapture * 6)) << "espeak-ng and sox make the speech";
  struct Case {
    const char* what;
    double user_gain;
  };
  for (const Case& c : {Case{"the user alone", 1.0}, Case{"silence", 0.0}}) {
    SCOPED_TRACE(c.what);
    std::vector<double> mic = noise(user16.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] += c.user_gain * user16[i];
    EchoCanceller aec(kRender, kCapture);
    ASSERT_TRUE(aec.ok());
    aec.set_delay_ms(200);
    run(aec, answer24, mic);
    EXPECT_EQ(aec.measured_delay_ms(), -1);
    EXPECT_EQ(aec.delay_ms(), 200);
  }
}

TEST(EchoCanceller, WithoutReferencePassesAudioThroughUnchanged) {
  EchoCanceller aec(kRender, kCapture);
  ASSERT_TRUE(aec.ok());
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> d(-20000, 20000);
  for (int b = 0; b < 20; ++b) {
    std::vector<int16_t> block(kBlock);
    for (auto& s : block) s = int16_t(d(rng));
    std::vector<int16_t> copy = block;
    aec.capture(copy.data(), copy.size());
    ASSERT_EQ(copy, block) << "block " << b;
  }
  EXPECT_EQ(aec.capture_frames(), 0u);
}

TEST(EchoCanceller, DelayFromLatencies) {
  struct Case {
    double out, in;
    int ms;
  };
  const Case cases[] = {{0.15, 0.15, 380}, {0.0, 0.0, 80}, {0.3, 0.3, 480}, {-1.0, 0.02, 100}};
  for (const Case& c : cases) EXPECT_EQ(EchoCanceller::delay_for_latencies(c.out, c.in), c.ms) << c.out << " " << c.in;
}

TEST(EchoCanceller, RefusesRatesTheModuleCannotTake) {
  EchoCanceller aec(kRender, 44100);
  EXPECT_FALSE(aec.ok());
  EXPECT_FALSE(aec.error().isEmpty());
  std::vector<int16_t> block(kBlock, 1234), copy = block;
  aec.render(block.data(), kSlot);
  aec.capture(copy.data(), copy.size());
  EXPECT_EQ(copy, block);
}

}  // namespace
}  // namespace orvel
