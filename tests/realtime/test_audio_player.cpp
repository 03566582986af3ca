// The realtime answer player against an output stream of the test's own: order and completeness of
// what reaches the device, lip frames per second of speech, barge-in within one slot, the end of an
// answer, device errors and a device that stops taking audio.
#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logging.h"
#include "realtime/echo_canceller.h"
#include "realtime/realtime_audio_player.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Every sample distinct (a counting ramp) so order and gaps show; loud unless `quiet`.
QByteArray ramp(int samples, int start, bool quiet = false) {
  QByteArray b(samples * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    const int16_t v = int16_t(quiet ? 0 : 1000 + ((start + i) % 20000));
    std::memcpy(b.data() + 2 * i, &v, 2);
  }
  return b;
}

// A device stand-in: records what it is handed; may pace like a real device, fail or stall.
class FakeOutput : public AudioOutputStream {
 public:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    std::vector<clock_type::time_point> write_times;
    int writes = 0;
    int fail_write_number = -1;  // this write (0-based) reports a device error
    int stall_after_writes = -1; // from this write on the device takes nothing
    std::chrono::microseconds pace{0};  // real time per frame
    bool closed = false;
    bool held = false;  // writes wait (before taking anything) until it is cleared
    int hold_from_write = -1;  // the same from this write (0-based) on
    int waiting = 0;    // writes waiting for that
    double pending_s = -1.0;  // what pending() reports: the device's delay, or unknown
    int discards = 0;
  };
  explicit FakeOutput(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  WriteResult write(const int16_t* samples, size_t frames, QString* error) override {
    int n;
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      n = s_->writes++;
    }
    if (n == s_->fail_write_number) {
      *error = QStringLiteral("device error");
      return WriteResult::Failed;
    }
    if (s_->stall_after_writes >= 0 && n >= s_->stall_after_writes) {
      std::this_thread::sleep_for(30ms);
      *error = QStringLiteral("stalled");
      return WriteResult::Lost;
    }
    if (s_->pace.count() > 0) std::this_thread::sleep_for(s_->pace * long(frames));
    {
      std::unique_lock<std::mutex> lock(s_->mutex);
      const auto holding = [&] { return s_->held || (s_->hold_from_write >= 0 && n >= s_->hold_from_write); };
      if (holding()) {
        ++s_->waiting;
        s_->cv.notify_all();
        s_->cv.wait(lock, [&] { return !holding(); });
        --s_->waiting;
      }
      s_->samples.insert(s_->samples.end(), samples, samples + frames);
      s_->write_times.push_back(clock_type::now());
    }
    s_->cv.notify_all();
    return WriteResult::Ok;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->closed = true;
  }
  double pending() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    return s_->pending_s;
  }
  bool discard() override {
    {
      std::lock_guard<std::mutex> lock(s_->mutex);
      ++s_->discards;
    }
    s_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class PlayerTest : public ::testing::Test {
 public:
  void SetUp() override { set_up(); }
  void set_up(size_t queue_max = RT_QUEUE_MAX_BYTES) {
    out_ = std::make_shared<FakeOutput::Shared>();
    queue_ = std::make_shared<RealtimeAudioQueue>(queue_max);
    slot_ = std::make_shared<RealtimeOutputSlot>();
    slot_->set(std::make_unique<FakeOutput>(out_));
  }
  void TearDown() override {
    if (out_) release_device();
    if (player_) {
      queue_->clear();
      queue_->put_end_marker();
      EXPECT_TRUE(player_->wait(5s));
    }
  }
  void start(RealtimePlayerOptions options = fast_options()) {
    RealtimePlayerHooks hooks;
    hooks.next_frame = [this] { ++frames_; };
    hooks.answer_idle = [this] { ++idles_; };
    hooks.session_active = [this] { return active_.load(); };
    hooks.output_lost = [this](const QString&) { ++lost_; };
    player_ = std::make_unique<RealtimeAudioPlayer>(queue_, slot_, hooks, options);
    player_->start();
  }
  static RealtimePlayerOptions fast_options() {
    RealtimePlayerOptions o;
    o.poll = 10ms;
    o.idle_polls = 8;
    return o;
  }
  std::vector<int16_t> written() {
    std::lock_guard<std::mutex> lock(out_->mutex);
    return out_->samples;
  }
  bool wait_written(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(out_->mutex);
    return out_->cv.wait_for(lock, timeout, [&] { return out_->samples.size() >= n; });
  }
  // The player has handed everything queued to the device and is between blocks: all its hooks for
  // what was queued have run.
  bool wait_played_out() {
    return wait_for([&] { return queue_->queued_bytes() == 0 && !player_->playing(); });
  }
  // The device holds writes back from now on.
  void hold_device() {
    std::lock_guard<std::mutex> lock(out_->mutex);
    out_->held = true;
  }
  // Returns once a write waits for the device.
  bool wait_device_held() {
    std::unique_lock<std::mutex> lock(out_->mutex);
    return out_->cv.wait_for(lock, 10s, [&] { return out_->waiting > 0; });
  }
  void release_device() {
    {
      std::lock_guard<std::mutex> lock(out_->mutex);
      out_->held = false;
      out_->hold_from_write = -1;
    }
    out_->cv.notify_all();
  }
  template <typename P>
  static bool wait_for(P pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = clock_type::now() + timeout;
    while (clock_type::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return pred();
  }

  std::shared_ptr<FakeOutput::Shared> out_;
  std::shared_ptr<RealtimeAudioQueue> queue_;
  std::shared_ptr<RealtimeOutputSlot> slot_;
  std::unique_ptr<RealtimeAudioPlayer> player_;
  std::atomic<int> frames_{0}, idles_{0}, lost_{0};
  std::atomic<bool> active_{true};
};

TEST_F(PlayerTest, EverySampleReachesTheDeviceInOrderWhateverTheBlockSizes) {
  start();
  // Blocks of odd sizes, one odd byte, empty and one-byte blocks in between.
  const int sizes[] = {1, 479, 480, 481, 0, 7, 960, 12000, 3};
  std::vector<int16_t> expected;
  int at = 0;
  for (int s : sizes) {
    QByteArray b = ramp(s, at);
    const QByteArray copy = b;
    if (s == 7) b.append('\x55');  // odd count: the last byte is lost
    queue_->put(b);
    queue_->put(QByteArray(1, '\x01'));
    queue_->put(QByteArray());
    for (int i = 0; i < s; ++i) {
      int16_t v;
      std::memcpy(&v, copy.constData() + 2 * i, 2);
      expected.push_back(v);
    }
    at += s;
  }
  ASSERT_TRUE(wait_written(expected.size()));
  ASSERT_TRUE(wait_played_out());
  EXPECT_EQ(written(), expected);
  EXPECT_EQ(player_->frames_written(), expected.size());
}

TEST_F(PlayerTest, TwentySevenFramesPerSecondOfLoudAudioAndNoneForSilence) {
  start();
  struct Case {
    const char* what;
    std::vector<int> block_samples;
    bool quiet;
    int frames;
  };
  // Each case starts after 600 ms of silence, which runs any run-on out.
  const Case cases[] = {
      {"one second in one block", {24000}, false, 27},
      {"one second in 10 ms pieces", std::vector<int>(100, 240), false, 27},
      {"two seconds in ragged pieces", {7000, 13, 20987, 9000, 1000, 1000, 48000 - 7000 - 13 - 20987 - 11000}, false, 54},
      {"silence after the run-on has run out", {24000}, true, 0},
  };
  queue_->put(ramp(24000 * 6 / 10, 0, true));  // drain the fresh accumulator state into a known place
  ASSERT_TRUE(wait_written(size_t(24000 * 6 / 10)));
  for (const Case& c : cases) {
    // Lead silence: the run-on ends, the accumulator keeps its carry.
    const size_t before = written().size();
    queue_->put(ramp(14400, 0, true));
    ASSERT_TRUE(wait_written(before + 14400));
    const int f0 = frames_;
    size_t total = 0;
    for (int n : c.block_samples) {
      queue_->put(ramp(n, int(total), c.quiet));
      total += size_t(n);
    }
    // The trailing silence runs the 340 ms run-on out: 9 or 10 more frames, by the carry.
    queue_->put(ramp(12000, 0, true));
    ASSERT_TRUE(wait_written(before + 14400 + total + 12000)) << c.what;
    ASSERT_TRUE(wait_played_out()) << c.what;  // the last slot's frame is counted
    const int with_run_on = frames_ - f0;
    if (c.quiet) {
      EXPECT_EQ(with_run_on, 0) << c.what;
    } else {
      EXPECT_GE(with_run_on, c.frames + 8) << c.what;
      EXPECT_LE(with_run_on, c.frames + 10) << c.what;
    }
  }
}

TEST_F(PlayerTest, EmptyingTheQueueStopsALongBlockWithinOneSlot) {
  out_->hold_from_write = 10;
  start();
  queue_->put(ramp(24000 * 30, 0));  // one 30 s block (1.4 MB)
  // Emptied while the device holds the eleventh slot of that block: that slot is all that follows.
  ASSERT_TRUE(wait_device_held());
  const size_t at_clear = written().size();
  EXPECT_EQ(at_clear, size_t(10 * RT_SLOT_SAMPLES));
  queue_->clear();
  release_device();
  ASSERT_TRUE(wait_for([&] { return !player_->playing(); }));
  EXPECT_EQ(written().size(), at_clear + RT_SLOT_SAMPLES) << "the slot in the device's hands, and nothing after it";
  // The player goes on with the next answer.
  const size_t after = written().size();
  queue_->put(ramp(960, 0));
  ASSERT_TRUE(wait_written(after + 960));
  const std::vector<int16_t> w = written();
  const QByteArray next = ramp(960, 0);
  EXPECT_EQ(0, std::memcmp(w.data() + after, next.constData(), 1920));
}

// A device that holds half a second: each lip frame, and the end of the answer after it, comes when
// its slot leaves the device, not when it was handed over.
TEST_F(PlayerTest, LipFramesAndTheAnswersEndWaitForTheDevicesDelay) {
  out_->pending_s = 0.5;
  std::mutex m;
  std::vector<clock_type::time_point> frame_times;
  clock_type::time_point idle_time{};
  RealtimePlayerHooks hooks;
  hooks.next_frame = [&] {
    std::lock_guard<std::mutex> lock(m);
    frame_times.push_back(clock_type::now());
  };
  hooks.answer_idle = [&] {
    std::lock_guard<std::mutex> lock(m);
    idle_time = clock_type::now();
  };
  player_ = std::make_unique<RealtimeAudioPlayer>(queue_, slot_, hooks, fast_options());
  player_->start();
  const auto put_at = clock_type::now();
  queue_->put(ramp(24000, 0));  // one loud second, handed over at once
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(m);
    return idle_time != clock_type::time_point{};
  }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(frame_times.size(), 27u);
  EXPECT_GE(frame_times.front() - put_at, 500ms);
  EXPECT_LE(frame_times.back(), idle_time);
  EXPECT_GE(idle_time - put_at, 500ms + 8 * 10ms);
  EXPECT_DOUBLE_EQ(player_->last_delay(), 0.5);
}

// Emptied while the device still holds the answer: what it holds is thrown away once, and the lip
// frames of that audio are never shown.
TEST_F(PlayerTest, AnEmptiedQueueThrowsAwayWhatTheDeviceHoldsAndItsLipFrames) {
  out_->pending_s = 0.5;
  start();
  queue_->put(ramp(24000, 0));
  ASSERT_TRUE(wait_played_out());
  queue_->clear();
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(out_->mutex);
    return out_->discards == 1;
  }));
  EXPECT_EQ(player_->discards(), 1u);
  ASSERT_TRUE(wait_for([&] { return player_->lip_events_waiting() == 0; }));
  EXPECT_EQ(uint64_t(frames_.load()) + player_->dropped_lip_frames(), 27u);
  // A second emptying has nothing left to throw away; the next answer plays and is not thrown away.
  queue_->clear();
  const size_t before = written().size();
  queue_->put(ramp(960, 0));
  ASSERT_TRUE(wait_written(before + 960));
  ASSERT_TRUE(wait_played_out());
  std::lock_guard<std::mutex> lock(out_->mutex);
  EXPECT_EQ(out_->discards, 1);
}

TEST_F(PlayerTest, AnAnswerEndsAfterEightEmptyPollsNotBeforeTheFirstBlock) {
  start();
  std::this_thread::sleep_for(200ms);  // 20 empty polls with no answer yet
  EXPECT_EQ(idles_, 0);
  EXPECT_FALSE(player_->got_first_chunk());
  for (int answer = 1; answer <= 2; ++answer) {
    queue_->put(ramp(480, 0));
    ASSERT_TRUE(wait_for([&] { return idles_ == answer; }, 5s)) << "answer " << answer;
    EXPECT_FALSE(player_->got_first_chunk());
    EXPECT_EQ(player_->silence_count(), 0);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(idles_, 2) << "one idle per answer";
}

TEST_F(PlayerTest, ThePlayerEndsAtTheMarkerWithoutAStreamOrWithoutASession) {
  struct Case {
    const char* what;
    std::function<void(PlayerTest&)> end;
  };
  const Case cases[] = {
      {"end marker", [](PlayerTest& t) { t.queue_->put_end_marker(); }},
      {"stream taken away", [](PlayerTest& t) {
         t.slot_->take();
         t.queue_->put(ramp(480, 0));
       }},
      {"session over after an answer", [](PlayerTest& t) {
         t.active_ = false;
         t.queue_->put(ramp(480, 0));
       }},
  };
  for (const Case& c : cases) {
    set_up();
    active_ = true;
    start();
    c.end(*this);
    EXPECT_TRUE(player_->wait(5s)) << c.what;
    player_.reset();
  }
}

TEST_F(PlayerTest, WithAnEchoCancellerIdleTimeIsWrittenAsSilenceAndEverySlotIsItsReference) {
  auto echo = std::make_shared<EchoCanceller>(RT_SAMPLE_RATE, 16000);
  ASSERT_TRUE(echo->ok());
  RealtimePlayerOptions options = fast_options();
  options.echo = echo;
  start(options);
  // Silence flows before any answer, at about real time (a device that never blocks is held back).
  const auto t0 = clock_type::now();
  ASSERT_TRUE(wait_written(size_t(RT_SAMPLE_RATE)));  // 1 s of silence
  EXPECT_GE(clock_type::now() - t0, 600ms);
  const QByteArray answer = ramp(4800, 0);
  queue_->put(answer);
  ASSERT_TRUE(wait_for([&] { return idles_.load() == 1; }));
  const std::vector<int16_t> w = written();
  // The answer sits whole in the stream; everything else is silence.
  const auto first = std::find_if(w.begin(), w.end(), [](int16_t v) { return v != 0; });
  ASSERT_NE(first, w.end());
  const size_t at = size_t(first - w.begin());
  EXPECT_EQ(at % RT_SLOT_SAMPLES, 0u);
  ASSERT_LE(at + 4800, w.size());
  EXPECT_TRUE(std::equal(w.begin() + at, w.begin() + at + 4800, reinterpret_cast<const int16_t*>(answer.constData())));
  EXPECT_TRUE(std::all_of(w.begin() + at + 4800, w.end(), [](int16_t v) { return v == 0; }));
  EXPECT_EQ(player_->frames_written(), 4800u);  // silence is not answer audio
  // Every written slot reached the canceller: 10 ms frames at 16 kHz, up to the resampler's lag.
  const double frames = double(w.size()) * 16000 / RT_SAMPLE_RATE / 160;
  EXPECT_NEAR(double(echo->render_frames()), frames, 2.0);
}

TEST_F(PlayerTest, AWriteErrorDropsTheRestOfTheBlockOnly) {
  out_->fail_write_number = 2;
  start();
  queue_->put(ramp(480 * 5, 0));      // slots 0, 1 written, 2 fails, 3 and 4 dropped
  queue_->put(ramp(480, 100000 % 20000));
  ASSERT_TRUE(wait_written(480 * 3));
  ASSERT_TRUE(wait_played_out());
  const std::vector<int16_t> w = written();
  ASSERT_EQ(w.size(), size_t(480 * 3));
  const QByteArray next = ramp(480, 100000 % 20000);
  EXPECT_EQ(0, std::memcmp(w.data() + 960, next.constData(), 960));
  EXPECT_EQ(lost_, 0);
}

TEST_F(PlayerTest, ADeviceThatStopsTakingAudioIsReportedOnceAndEndsThePlayer) {
  out_->stall_after_writes = 3;
  start();
  queue_->put(ramp(24000, 0));
  queue_->put(ramp(24000, 0));
  EXPECT_TRUE(player_->wait(5s));
  EXPECT_EQ(lost_, 1);
  EXPECT_EQ(written().size(), size_t(480 * 3));
}

TEST_F(PlayerTest, AnAnswerPastTheQueueLimitPlaysWhatWasQueuedWithoutHoles) {
  set_up(4800 * 2);  // room for 4800 samples (200 ms)
  std::mutex m;
  int drop_lines = 0;
  const int sink = add_log_sink([&](const QString& line) {
    std::lock_guard<std::mutex> lock(m);
    if (line.contains(QStringLiteral("verworfen"))) ++drop_lines;
  });
  start();
  // The player takes the first block and the device holds it; then the queue fills up.
  hold_device();
  queue_->put(ramp(480, 0));
  ASSERT_TRUE(wait_device_held());
  EXPECT_TRUE(queue_->put(ramp(2400, 480)));
  EXPECT_TRUE(queue_->put(ramp(2400, 2880)));    // exactly full
  EXPECT_FALSE(queue_->put(ramp(480, 5280)));    // over the limit
  EXPECT_FALSE(queue_->put(ramp(2, 5760)));      // would fit, but would leave a hole
  EXPECT_FALSE(queue_->put(ramp(24000, 5762)));  // a huge delta
  EXPECT_EQ(queue_->queued_bytes(), size_t(4800 * 2));
  EXPECT_EQ(queue_->dropped_bytes(), uint64_t((480 + 2 + 24000) * 2));
  release_device();
  ASSERT_TRUE(wait_written(480 + 4800));
  ASSERT_TRUE(wait_played_out());
  const std::vector<int16_t> w = written();
  const QByteArray queued = ramp(480 + 4800, 0);
  ASSERT_EQ(w.size(), size_t(480 + 4800)) << "the answer played on up to the limit";
  EXPECT_EQ(0, std::memcmp(w.data(), queued.constData(), size_t(queued.size())));
  // Played out: the next audio is taken again, and the drop was logged once.
  EXPECT_TRUE(queue_->put(ramp(960, 0)));
  ASSERT_TRUE(wait_written(480 + 4800 + 960));
  // Emptying (barge-in) also ends the dropping; the next flood is logged again.
  hold_device();
  queue_->put(ramp(480, 0));
  ASSERT_TRUE(wait_device_held());
  EXPECT_TRUE(queue_->put(ramp(4800, 0)));
  EXPECT_FALSE(queue_->put(ramp(480, 0)));
  queue_->clear();
  EXPECT_TRUE(queue_->put(ramp(480, 0)));
  release_device();
  remove_log_sink(sink);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(drop_lines, 2);
}

TEST(RealtimeAudioQueue, TenMinutesOfAnswerAudioAtMost) {
  RealtimeAudioQueue q;
  EXPECT_EQ(q.max_bytes(), size_t(10 * 60 * 24000 * 2));
  const QByteArray four_mb(4 * 1024 * 1024, '\0');  // one service event's worth
  int taken = 0;
  for (int i = 0; i < 200; ++i) taken += q.put(four_mb) ? 1 : 0;
  EXPECT_EQ(taken, 6);
  EXPECT_LE(q.queued_bytes(), q.max_bytes());
  EXPECT_EQ(q.blocks_offered(), 200u);
}

TEST(RealtimeAudioQueue, MarkerBlocksAndEpoch) {
  RealtimeAudioQueue q;
  EXPECT_EQ(q.get(1ms).kind, RealtimeAudioQueue::Entry::Timeout);
  q.put(QByteArray("ab"));
  q.put(QByteArray("cdef"));
  EXPECT_EQ(q.queued_bytes(), 6u);
  q.put_end_marker();
  EXPECT_EQ(q.get(1ms).data, QByteArray("ab"));
  const uint64_t e = q.epoch();
  q.clear();
  EXPECT_NE(q.epoch(), e);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.queued_bytes(), 0u);
  EXPECT_EQ(q.get(1ms).kind, RealtimeAudioQueue::Entry::Timeout) << "clear also drops the marker";
  q.put(QByteArray("x1"));
  q.put_end_marker();
  EXPECT_EQ(q.get(1ms).kind, RealtimeAudioQueue::Entry::Block);
  EXPECT_EQ(q.get(1ms).kind, RealtimeAudioQueue::Entry::End);
  EXPECT_EQ(q.get(1ms).kind, RealtimeAudioQueue::Entry::End) << "the marker stays";
}

}  // namespace
}  // namespace orvel
