// Loudness profile of answer blocks and the lip-sync frame feed (run-on and frame accumulator).
#include <gtest/gtest.h>

#include <QByteArray>

#include <cstring>
#include <vector>

#include "realtime/lip_sync.h"

namespace orvel {
namespace {

// A block of `samples` samples of constant value; `extra_byte` appends one odd byte.
QByteArray block(int samples, int16_t value, bool extra_byte = false) {
  // The 0x7f fill survives only in the extra byte, since the loop below overwrites every whole
  // sample. A profile that read the odd byte would therefore see a non-zero value.
  QByteArray b(samples * 2 + (extra_byte ? 1 : 0), '\x7f');
  for (int i = 0; i < samples; ++i) std::memcpy(b.data() + 2 * i, &value, 2);
  return b;
}

// The profile takes its length in bytes, not samples, so an odd count can reach it.
std::vector<bool> profile(const QByteArray& b) { return block_loudness_profile(b.constData(), size_t(b.size())); }

// A slot is 480 samples. A shorter tail still gets its own flag once it holds two samples: 482
// samples give two flags, 481 only one. A stray odd byte adds nothing.
TEST(LipSync, ProfileSlotsAndThreshold) {
  struct Case {
    const char* what;
    QByteArray data;
    std::vector<bool> flags;
  };
  // 480 + 480 + 300 samples make three slots, the last one short.
  QByteArray mixed = block(480, 4000) + block(480, 0) + block(300, -4000);
  const Case cases[] = {
      {"empty", QByteArray(), {}},
      {"one odd byte", QByteArray(1, '\x7f'), {}},
      {"one sample", block(1, 9000), {}},
      {"two samples", block(2, 9000), {true}},
      {"one slot", block(480, 9000), {true}},
      {"one slot and an odd byte", block(480, 9000, true), {true}},
      {"one slot and one sample", block(481, 9000), {true}},
      {"one slot and two samples", block(482, 9000), {true, true}},
      {"just under the threshold", block(480, 491), {false}},  // 491 / 32767 = 0.01498
      {"just over the threshold", block(480, 492), {true}},   // 0.01501
      {"negative samples count", block(480, -492), {true}},
      {"silence", block(960, 0), {false, false}},
      {"loud, quiet, short loud tail", mixed, {true, false, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(profile(c.data), c.flags) << c.what;
}

TEST(LipSync, ProfileReadsLittleEndianSamplesFromAnyOffset) {
  // A loud slot that starts at an odd address inside a larger buffer.
  QByteArray raw = QByteArray(1, '\0') + block(480, 20000);
  // 960 bytes are exactly one slot of 480 samples. The start is one byte past the buffer's
  // beginning, so the samples cannot be assumed to be aligned for int16_t.
  const std::vector<bool> p = block_loudness_profile(raw.constData() + 1, 960);
  EXPECT_EQ(p, std::vector<bool>({true}));
  // The temporary block lives until the end of the full expression, so the pointer into it stays
  // valid during the call. Full scale is 32767, which gives level 1.0.
  EXPECT_NEAR(slot_level(reinterpret_cast<const int16_t*>(block(4, 32767).constData()), 4), 1.0, 1e-9);
}

// The feed keeps its accumulator and run-on between calls, so consecutive calls continue the same
// speech. Each slot yields at most one frame here.
int frames_for(LipSyncFeed& feed, const std::vector<bool>& slots, int samples = RT_SLOT_SAMPLES) {
  int n = 0;
  for (bool loud : slots) n += feed.on_slot(loud, samples) ? 1 : 0;
  return n;
}

TEST(LipSync, FramesFollowSpeechTime) {
  struct Case {
    const char* what;
    int warm_loud_slots;  // carried into the accumulator first (full slots)
    int loud_slots;
    int slot_samples;
    int frames;
  };
  // A frame takes about 37.04 ms, 27 to the second. Five slots are 100 ms, which hold 2 frames;
  // with 20 ms carried in, 120 ms hold 3.
  const Case cases[] = {
      {"five loud slots from a fresh accumulator", 0, 5, 480, 2},
      {"five loud slots with a carried 20 ms", 1, 5, 480, 3},
      {"one second of speech", 0, 50, 480, 27},
      {"ten seconds of speech", 0, 500, 480, 270},
      {"one slot is not a frame", 0, 1, 480, 0},
      {"two slots make one", 0, 2, 480, 1},
      {"one second in 10 ms pieces", 0, 100, 240, 27},
      {"one second in 1 ms pieces", 0, 1000, 24, 27},
  };
  for (const Case& c : cases) {
    LipSyncFeed feed;
    // Only the state left in the feed matters here, so the frame count is dropped.
    frames_for(feed, std::vector<bool>(size_t(c.warm_loud_slots), true));
    EXPECT_EQ(frames_for(feed, std::vector<bool>(size_t(c.loud_slots), true), c.slot_samples), c.frames) << c.what;
  }
}

TEST(LipSync, RunOnLastsThreeHundredFortyMillisecondsWhateverThePieces) {
  for (int samples : {480, 240, 96}) {
    LipSyncFeed feed;
    int frames = feed.on_slot(true, samples) ? 1 : 0;
    // The run-on is a span of time, so smaller pieces need more calls: 17 at 480 samples, 34 at
    // 240 and 85 at 96.
    const int quiet_pieces = RT_RUN_ON_SLOTS * RT_SLOT_SAMPLES / samples;
    for (int i = 0; i < quiet_pieces; ++i) frames += feed.on_slot(false, samples) ? 1 : 0;
    EXPECT_EQ(feed.run_on(), 0) << samples;
    EXPECT_EQ(frames_for(feed, std::vector<bool>(100, false), samples), 0) << samples;
    // One loud piece plus 340 ms of run-on.
    EXPECT_EQ(frames, int((samples / 24.0 + 340.0) / RT_FRAME_MS)) << samples;
  }
}

TEST(LipSync, RunOnKeepsTheMouthMovingForSeventeenSlots) {
  LipSyncFeed feed;
  int frames = feed.on_slot(true) ? 1 : 0;
  for (int i = 0; i < RT_RUN_ON_SLOTS; ++i) {
    frames += feed.on_slot(false) ? 1 : 0;
    EXPECT_EQ(feed.run_on(), RT_RUN_ON_SLOTS - 1 - i);
  }
  // 18 slots of 20 ms are 360 ms: 9 frames of 37.04 ms.
  EXPECT_EQ(frames, 9);
  // 360 ms less nine frames leaves about 26.7 ms, which silence must neither use up nor clear.
  const double carried = feed.accumulator_ms();
  EXPECT_EQ(frames_for(feed, std::vector<bool>(200, false)), 0) << "silence after the run-on";
  EXPECT_DOUBLE_EQ(feed.accumulator_ms(), carried) << "the accumulator waits for the next speech";
  // A loud slot inside the run-on starts it again.
  LipSyncFeed again;
  again.on_slot(true);
  for (int i = 0; i < 10; ++i) again.on_slot(false);
  again.on_slot(true);
  // Ten quiet slots had brought the counter down to 7. The loud slot sets it back to the full 17
  // instead of adding to what was left.
  EXPECT_EQ(again.run_on(), RT_RUN_ON_SLOTS);
}

TEST(LipSync, AccumulatorCarriesAcrossBlocksWithoutDrift) {
  // The same second of speech cut into blocks of any size gives the same frames.
  for (int cut : {1, 3, 7, 50}) {
    LipSyncFeed feed;
    int frames = 0;
    for (int done = 0; done < 50 * 60; done += cut) {
      // The last block is trimmed so that each cut feeds exactly 3000 slots: with blocks of 7, the
      // final one holds 4.
      const int n = std::min(cut, 50 * 60 - done);
      frames += frames_for(feed, std::vector<bool>(size_t(n), true));
    }
    EXPECT_EQ(frames, 27 * 60) << "blocks of " << cut << " slots";
  }
}

}  // namespace
}  // namespace orvel
