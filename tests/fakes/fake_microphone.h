#pragma once
// A microphone for tests: a realtime session opens it through the audio-source factory like the
// real device, and the test decides which blocks it delivers and when.
//
//   auto mic = FakeMicrophone::create();
//   options.audio_source = mic->factory();
//   ... mic->wait_open(); mic->feed(block);            // one block, on the calling thread
//   ... mic->start_paced(64ms, [](int i) { ... });     // a device-like stream from a thread of its own
//
// Header-only so that it needs nothing but the realtime library's interface.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "realtime/audio_input.h"

namespace orvel::test {

class FakeMicrophone : public std::enable_shared_from_this<FakeMicrophone> {
 public:
  static std::shared_ptr<FakeMicrophone> create() { return std::shared_ptr<FakeMicrophone>(new FakeMicrophone); }
  ~FakeMicrophone() { stop_paced(); }

  // Sources made by this factory open and close this microphone.
  AudioSourceFactory factory() {
    std::weak_ptr<FakeMicrophone> weak = shared_from_this();
    return [weak]() -> std::unique_ptr<AudioInputSource> { return std::make_unique<Source>(weak); };
  }

  // The next open fails with this reason.
  void fail_next_open(const QString& reason) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_reason_ = reason;
  }

  bool is_open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bool(handler_);
  }
  int opens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }
  // Format of the last open.
  int sample_rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sample_rate_;
  }
  int channels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
  }
  unsigned long frames_per_block() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  bool wait_open(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return bool(handler_); });
  }

  // Delivers one block of samples (2 bytes each) on the calling thread, as the device thread would.
  // Returns false when the stream is not open.
  bool feed(const QByteArray& block) {
    std::lock_guard<std::mutex> lock(mutex_);  // close() waits for a running delivery, as PortAudio does
    if (!handler_) return false;
    handler_(reinterpret_cast<const int16_t*>(block.constData()), (unsigned long)(block.size() / 2));
    ++delivered_;
    return true;
  }
  int delivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
  }

  // Delivers make(i) every period from a thread of its own while the stream is open, until stop_paced.
  void start_paced(std::chrono::milliseconds period, std::function<QByteArray(int)> make) {
    stop_paced();
    pacing_ = true;
    pacer_ = std::thread([this, period, make = std::move(make)] {
      auto next = std::chrono::steady_clock::now();
      int i = 0;
      while (pacing_) {
        next += period;
        std::this_thread::sleep_until(next);
        if (pacing_ && feed(make(i))) ++i;
      }
    });
  }
  void stop_paced() {
    pacing_ = false;
    if (pacer_.joinable()) pacer_.join();
  }

 private:
  FakeMicrophone() = default;

  class Source : public AudioInputSource {
   public:
    explicit Source(std::weak_ptr<FakeMicrophone> mic) : mic_(std::move(mic)) {}
    ~Source() override { close(); }
    QString open(int rate, int channels, unsigned long frames, BlockHandler on_block) override {
      auto mic = mic_.lock();
      if (!mic) return QStringLiteral("microphone gone");
      std::lock_guard<std::mutex> lock(mic->mutex_);
      if (!mic->fail_reason_.isEmpty()) {
        QString r;
        r.swap(mic->fail_reason_);
        return r;
      }
      mic->handler_ = std::move(on_block);
      mic->sample_rate_ = rate;
      mic->channels_ = channels;
      mic->frames_ = frames;
      ++mic->opens_;
      open_ = true;
      mic->cv_.notify_all();
      return {};
    }
    void close() override {
      if (!open_) return;
      open_ = false;
      if (auto mic = mic_.lock()) {
        std::lock_guard<std::mutex> lock(mic->mutex_);
        mic->handler_ = nullptr;
        ++mic->closes_;
      }
    }

   private:
    std::weak_ptr<FakeMicrophone> mic_;
    bool open_ = false;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  AudioInputSource::BlockHandler handler_;
  QString fail_reason_;
  int opens_ = 0;
  int closes_ = 0;
  int delivered_ = 0;
  int sample_rate_ = 0;
  int channels_ = 0;
  unsigned long frames_ = 0;
  std::atomic<bool> pacing_{false};
  std::thread pacer_;
};

}  // namespace orvel::test
