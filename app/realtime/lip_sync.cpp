/*
 * Rates 16-bit audio by loudness, turns played slots into talk-frame ticks, and hands out timed
 * events on a separate thread. The feed has no lock, so calls on one object must not overlap. The
 * clock's queue, stop flag and in-flight count are shared with its thread and are touched only
 * under mutex_.
 */
#include "realtime/lip_sync.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvel {

double slot_level(const int16_t* samples, size_t n) {
  if (n == 0) return 0.0;
  // Integer sum of squares: exact, and the loop vectorises.
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int64_t(samples[i]) * samples[i];
  return std::sqrt(double(sum) / double(n)) / 32767.0;
}

std::vector<bool> block_loudness_profile(const char* bytes, size_t size) {
  std::vector<bool> flags;
  const size_t samples = size / 2;
  if (samples == 0) return flags;
  flags.reserve(samples / RT_SLOT_SAMPLES + 1);
  int16_t run[RT_SLOT_SAMPLES];
  for (size_t start = 0; start < samples; start += RT_SLOT_SAMPLES) {
    const size_t n = std::min<size_t>(RT_SLOT_SAMPLES, samples - start);
    if (n < 2) break;
    // Copied out: the block's bytes need not be aligned for int16_t.
    std::memcpy(run, bytes + start * 2, n * 2);
    flags.push_back(slot_level(run, n) > RT_LOUD_RMS);
  }
  return flags;
}

bool LipSyncFeed::on_slot(bool loud, int samples) {
  if (samples <= 0) return false;
  if (loud) {
    run_on_samples_ = RT_RUN_ON_SLOTS * RT_SLOT_SAMPLES;
  } else if (run_on_samples_ > 0) {
    // The slot that uses up the run-on still counts in full below; only the next quiet one returns
    // early.
    run_on_samples_ = std::max(0, run_on_samples_ - samples);
  } else {
    return false;
  }
  // A full slot adds 480 x 27 = 12960 units against 24000 per frame: the first slot gives none,
  // the second reaches 25920, fires and leaves 1920 for the next.
  acc_ += (long long)samples * RT_FRAMES_PER_SECOND;
  if (acc_ >= FRAME_UNITS) {
    acc_ -= FRAME_UNITS;
    return true;
  }
  return false;
}

LipClock::LipClock(Handler handler) : handler_(std::move(handler)) {
  thread_ = std::thread([this] { run(); });
}

LipClock::~LipClock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  // Waits for a handler still running, so the clock must not be destroyed from inside its own
  // handler.
  thread_.join();
}

void LipClock::put(Kind kind, time_point due) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({kind, due});
  }
  cv_.notify_all();
}

size_t LipClock::drop_frames() {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = events_.size();
  events_.erase(std::remove_if(events_.begin(), events_.end(), [](const Event& e) { return e.kind == Kind::Frame; }),
                events_.end());
  return before - events_.size();
}

size_t LipClock::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size() + size_t(in_flight_);
}

void LipClock::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !events_.empty(); });
    if (stopping_) return;
    const time_point due = events_.front().due;
    // Woken early by a put or a drop: look again (the front may have gone).
    if (cv_.wait_until(lock, due, [this, due] { return stopping_ || events_.empty() || events_.front().due != due; })) {
      continue;
    }
    const Kind kind = events_.front().kind;
    events_.pop_front();
    ++in_flight_;
    // Released so the handler may call put() or drop_frames() without deadlock; in_flight_ keeps
    // the popped event visible to waiting().
    lock.unlock();
    if (handler_) handler_(kind);
    lock.lock();
    --in_flight_;
  }
}

}  // namespace orvel
