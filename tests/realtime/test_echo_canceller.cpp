// The echo canceller offline: speech played through a simulated room into the capture side.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <random>
#include <vector>

#include "realtime/echo_canceller.h"

namespace orvel {
namespace {

constexpr int kRender = 24000;
constexpr int kCapture = 16000;
constexpr size_t kSlot = 480;    // 20 ms at the render rate
constexpr size_t kBlock = 1024;  // 64 ms at the capture rate

// espeak-ng speech at `rate`, mono 16-bit; empty when the tools are missing.
std::vector<int16_t> speech(const QString& text, int rate, const QString& voice) {
  QTemporaryDir dir;
  const QString wav = dir.filePath("s.wav"), raw = dir.filePath("s.raw");
  const QString cmd = QStringLiteral("espeak-ng -v %1 -s 150 -w '%2' '%3' && sox '%2' -r %4 -c 1 -b 16 -e signed '%5'")
                          .arg(voice, wav, text)
                          .arg(rate)
                          .arg(raw);
  if (std::system(cmd.toLocal8Bit().constData()) != 0) return {};
  QFile f(raw);
  if (!f.open(QIODevice::ReadOnly)) return {};
  const QByteArray b = f.readAll();
  std::vector<int16_t> s(size_t(b.size()) / 2);
  std::memcpy(s.data(), b.constData(), s.size() * 2);
  return s;
}

const QString kAnswer = QStringLiteral(
    "Hello, I am your desktop companion. The weather today is mild with a light breeze from the west. "
    "Tomorrow brings some rain in the morning, and the afternoon should clear up nicely.");
const QString kUser = QStringLiteral(
    "Could you tell me what time the train leaves tomorrow, and whether I need to book a seat in advance?");

double energy(const std::vector<double>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < x.size(); ++i) e += x[i] * x[i];
  return e;
}

double db(double num, double den) { return 10.0 * std::log10(num / den); }

struct Room {
  int delay_ms = 60;
  double gain = 0.5;
  std::vector<double> ir;  // at the capture rate, direct path first

  explicit Room(int delay) : delay_ms(delay) {
    std::mt19937 rng(7);
    std::normal_distribution<double> n(0.0, 1.0);
    const size_t len = size_t(kCapture * 30 / 1000);  // 30 ms of reflections
    ir.resize(len);
    ir[0] = 1.0;
    for (size_t i = 1; i < len; ++i) ir[i] = 0.25 * n(rng) * std::exp(-double(i) / (len / 5.0));
  }

  // The echo of `ref16` (the reference at the capture rate) as it reaches the microphone.
  std::vector<double> echo(const std::vector<int16_t>& ref16, size_t length) const {
    std::vector<double> out(length, 0.0);
    const size_t d = size_t(kCapture * delay_ms / 1000);
    for (size_t n = d; n < length; ++n) {
      double acc = 0;
      for (size_t j = 0; j < ir.size() && j + d <= n; ++j) {
        const size_t k = n - d - j;
        if (k < ref16.size()) acc += ir[j] * ref16[k];
      }
      out[n] = gain * acc;
    }
    return out;
  }
};

// Runs the canceller the way the two threads meet it: each 20 ms slot rendered, then every microphone
// block whose last sample has been "heard" by then. Returns the cleaned capture.
std::vector<double> run(EchoCanceller& aec, const std::vector<int16_t>& render24, const std::vector<double>& mic) {
  std::vector<double> out;
  std::vector<int16_t> slot(kSlot), block(kBlock);
  size_t mic_pos = 0;
  const size_t n_slots = mic.size() / 320 + 1;
  for (size_t k = 0; k < n_slots; ++k) {
    for (size_t i = 0; i < kSlot; ++i) {
      const size_t at = k * kSlot + i;
      slot[i] = at < render24.size() ? render24[at] : 0;
    }
    aec.render(slot.data(), kSlot);
    const size_t heard = (k + 1) * 320;
    while (mic_pos + kBlock <= heard && mic_pos + kBlock <= mic.size()) {
      for (size_t i = 0; i < kBlock; ++i) block[i] = int16_t(std::clamp(std::lround(mic[mic_pos + i]), -32768L, 32767L));
      aec.capture(block.data(), kBlock);
      out.insert(out.end(), block.begin(), block.end());
      mic_pos += kBlock;
    }
  }
  return out;
}

std::vector<double> noise(size_t n) {
  std::mt19937 rng(3);
  std::normal_distribution<double> d(0.0, 32768.0 * std::pow(10.0, -70.0 / 20.0));
  std::vector<double> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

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

INSTANTIATE_TEST_SUITE_P(Delays, EchoCancellerRoom, ::testing::Values(20, 60, 120, 200),
                         [](const ::testing::TestParamInfo<int>& i) { return std::to_string(i.param) + "ms"; });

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
