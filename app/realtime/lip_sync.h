#pragma once
// The lip-sync feed of realtime answers, without audio: which 20 ms slots of an answer block are loud
// enough to count as speech, and when the avatar's mouth moves one talk frame further (27 frames per
// second of speech, with a run-on of 340 ms into each pause).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel {

inline constexpr int RT_SAMPLE_RATE = 24000;        // answer audio: signed 16-bit mono
// Device buffer: left to the host for the latency asked (0). A fixed 960 frames made the devices hold
// 85 ms or more whatever latency was asked.
inline constexpr int RT_FRAMES_PER_BUFFER = 0;
inline constexpr int RT_SLOT_SAMPLES = 480;         // one slot, 20 ms
inline constexpr int RT_SLOT_BYTES = RT_SLOT_SAMPLES * 2;
inline constexpr int RT_SLOT_MS = 20;
inline constexpr double RT_LOUD_RMS = 0.015;        // RMS / 32767 above this: a loud slot
inline constexpr int RT_RUN_ON_SLOTS = 17;          // lip movement after the last loud slot
inline constexpr int RT_FRAMES_PER_SECOND = 27;
inline constexpr double RT_FRAME_MS = 1000.0 / RT_FRAMES_PER_SECOND;  // 37.037... ms

// One flag per slot of a block: the bytes up to an even count are read as signed 16-bit little-endian
// samples and cut into runs of 480 from the start; a run of fewer than 2 samples ends the profile.
std::vector<bool> block_loudness_profile(const char* bytes, size_t size);
// RMS / 32767 of n samples (0 for n == 0).
double slot_level(const int16_t* samples, size_t n);

// The per-player lip state: the run-on and the time accumulator. Both carry over from block to block
// and from answer to answer. A slot counts for the time it plays (a short last piece of a block counts
// for less than 20 ms), and time is counted in 1/648 ms (1/24 of a sample times 27), so that 27 frames
// come out of every second of speech exactly.
class LipSyncFeed {
 public:
  // One slot of `samples` samples handed to the device; true when a talk frame is due.
  bool on_slot(bool loud, int samples = RT_SLOT_SAMPLES);
  // Run-on left, in whole slots (rounded up).
  int run_on() const { return (run_on_samples_ + RT_SLOT_SAMPLES - 1) / RT_SLOT_SAMPLES; }
  double accumulator_ms() const { return double(acc_) / (RT_FRAMES_PER_SECOND * (RT_SAMPLE_RATE / 1000)); }

 private:
  static constexpr long long FRAME_UNITS = 1000LL * (RT_SAMPLE_RATE / 1000);  // 37.037 ms
  int run_on_samples_ = 0;
  long long acc_ = 0;  // samples x 27
};

// The lip events of one player, handed out when the audio they belong to leaves the device: a talk
// frame when its slot does, the end of an answer when its last slot does. Events come on a thread
// of the clock's own, in the order they were put (an event due earlier than the one before it waits
// for that one).
class LipClock {
 public:
  enum class Kind { Frame, Idle };
  using Handler = std::function<void(Kind)>;
  using time_point = std::chrono::steady_clock::time_point;

  explicit LipClock(Handler handler);
  // Ends the thread; what is not due yet is dropped.
  ~LipClock();
  LipClock(const LipClock&) = delete;
  LipClock& operator=(const LipClock&) = delete;

  void put(Kind kind, time_point due);
  // The frames not handed out yet are dropped (their audio was thrown away); returns how many.
  size_t drop_frames();
  // Events not due yet, and the one being handed out.
  size_t waiting() const;

 private:
  void run();
  struct Event {
    Kind kind;
    time_point due;
  };
  Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Event> events_;
  bool stopping_ = false;
  int in_flight_ = 0;
  std::thread thread_;
};

}  // namespace orvel
