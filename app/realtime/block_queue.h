#pragma once
// A thread-safe FIFO of byte blocks: the microphone callback pushes, the session thread and the
// transcription side channel take. Unbounded; callers that need a cap check size() first.
#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace orvel {

class BlockQueue {
 public:
  void push(QByteArray block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocks_.push_back(std::move(block));
    }
    cv_.notify_one();
  }

  // The oldest block, or nothing when the queue is empty.
  std::optional<QByteArray> try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return take_locked();
  }

  // Waits at most `timeout` for a block.
  std::optional<QByteArray> pop(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [this] { return !blocks_.empty(); });
    return take_locked();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.clear();
  }

 private:
  std::optional<QByteArray> take_locked() {
    if (blocks_.empty()) return std::nullopt;
    QByteArray b = std::move(blocks_.front());
    blocks_.pop_front();
    return b;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QByteArray> blocks_;
};

}  // namespace orvel
