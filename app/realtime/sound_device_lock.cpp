/*
 * Lets one thread at a time do device work by means of the held_ flag, while the mutex guards just
 * the bookkeeping, so the counts stay readable during a slow device call. open() and close() set
 * the flag, unlock, run the callback, lock again, adjust the count and leave through release().
 * release() first runs the closes that were handed over, then clears the flag and wakes the
 * waiters.
 */
#include "realtime/sound_device_lock.h"

#include <exception>

#include "core/logging.h"

namespace orvel {

namespace {
int idx(SoundDirection d) { return d == SoundDirection::Output ? 0 : 1; }

// Device work must not take the lock's bookkeeping down with it.
template <typename F>
void run_device_work(const char* what, F&& fn) {
  try {
    fn();
  } catch (...) {
    console(QStringLiteral("❌ Audiogerät (%1): ").arg(QLatin1String(what)) + exception_text(std::current_exception()));
  }
}
}  // namespace

bool SoundDeviceLock::open(SoundDirection dir, const std::function<bool()>& open, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++waiting_opens_;
  // The other direction's count is not tested: a microphone may open while an output stream is
  // open.
  const bool got = cv_.wait_for(lock, wait, [&] { return !held_ && open_[idx(dir)] == 0; });
  --waiting_opens_;
  if (!got) return false;
  held_ = true;
  lock.unlock();
  bool opened = false;
  run_device_work("open", [&] { opened = open(); });
  lock.lock();
  // A callback that threw leaves opened false, so nothing is counted, yet open() still returns
  // true because the callback did run.
  if (opened) ++open_[idx(dir)];
  release(lock);
  return true;
}

bool SoundDeviceLock::close(SoundDirection dir, std::function<void()> close, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, wait, [&] { return !held_; })) {
    // The failed wait ends with the mutex held and held_ still true, so the holder has yet to pass
    // through release() and will find this entry.
    handed_.push_back({dir, std::move(close)});
    return false;
  }
  held_ = true;
  lock.unlock();
  run_device_work("close", close);
  lock.lock();
  if (open_[idx(dir)] > 0) --open_[idx(dir)];
  release(lock);
  return true;
}

void SoundDeviceLock::release(std::unique_lock<std::mutex>& lock) {
  // Tested again under the mutex in each round, so a close handed over while another one runs is
  // taken too.
  while (!handed_.empty()) {
    Handed h = std::move(handed_.front());
    handed_.pop_front();
    lock.unlock();
    run_device_work("close", h.fn);
    h.fn = nullptr;  // the stream it held goes now, not under the bookkeeping mutex
    lock.lock();
    if (open_[idx(h.dir)] > 0) --open_[idx(h.dir)];
  }
  held_ = false;
  lock.unlock();
  // Wakes all waiters, as they wait for different conditions.
  cv_.notify_all();
}

int SoundDeviceLock::open_streams(SoundDirection dir) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_[idx(dir)];
}

int SoundDeviceLock::waiting_opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_opens_;
}

bool SoundDeviceLock::busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_ || !handed_.empty();
}

SoundDeviceLock& sound_device_lock() {
  static SoundDeviceLock* lock = new SoundDeviceLock();  // outlives detached stop threads
  return *lock;
}

QString sound_device_busy_text(SoundDirection dir) {
  return dir == SoundDirection::Output ? QStringLiteral("Das Ausgabegerät ist noch von einer anderen Sitzung belegt")
                                       : QStringLiteral("Das Mikrofon ist noch von einer anderen Sitzung belegt");
}

}  // namespace orvel
