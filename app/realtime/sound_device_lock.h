#pragma once
// The one lock of the process under which every sound stream is opened and closed, and the count of
// streams open per direction. Opens and closes never overlap, and an open waits until the stream
// before it on the same device is closed: two sessions never hold two streams on one device.
//
// A close that cannot get the lock in time (another open or close hangs in the sound library) does
// not wait for ever: it hands its work to whoever holds the lock, who runs it before letting go.
// Until then the stream counts as open, so nothing opens the device meanwhile.
#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvel {

enum class SoundDirection { Output = 0, Input = 1 };

class SoundDeviceLock {
 public:
  // Waits at most `wait` until no open or close runs and no stream of `dir` is open, then runs `open`
  // under the lock; `open` returns whether it opened a stream (which then counts until its close).
  // False when the wait ran out; `open` has not run then.
  bool open(SoundDirection dir, const std::function<bool()>& open, std::chrono::milliseconds wait);
  // Runs `close` (which closes one open stream of `dir`) under the lock, waiting at most `wait` for it.
  // When the lock stays taken, `close` is handed to its holder and false is returned.
  bool close(SoundDirection dir, std::function<void()> close, std::chrono::milliseconds wait);

  int open_streams(SoundDirection dir) const;
  // Opens waiting for the lock or their device right now.
  int waiting_opens() const;
  // True while an open or close runs or a handed-over close waits.
  bool busy() const;

 private:
  struct Handed {
    SoundDirection dir;
    std::function<void()> fn;
  };
  // Runs what was handed over, then lets go (lock held by the caller, released on return).
  void release(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_opens_ = 0;
  int open_[2] = {0, 0};
  std::deque<Handed> handed_;
};

// The process-wide instance.
SoundDeviceLock& sound_device_lock();

// How long device work waits for the lock.
struct SoundDeviceWaits {
  std::chrono::milliseconds open{5000};   // an open gives up after this (the device counts as busy)
  std::chrono::milliseconds close{1000};  // a close hands over after this
};

QString sound_device_busy_text(SoundDirection dir);

}  // namespace orvel
