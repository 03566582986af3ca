#pragma once
// Microphone capture behind a small interface, so that a session can be fed from the real default
// input device (PortAudio) or, in tests, from blocks the test hands over itself.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "realtime/sound_device_lock.h"

typedef void PaStream;

namespace orvel {

class AudioInputSource {
 public:
  // One block of interleaved signed 16-bit samples; called on the device's own thread.
  using BlockHandler = std::function<void(const int16_t* samples, unsigned long frames)>;

  virtual ~AudioInputSource() = default;
  // Opens and starts a capture stream. Returns an empty text on success, else the reason.
  virtual QString open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) = 0;
  // Stops and closes the stream; when it returns no handler call is running any more.
  // Does nothing when no stream is open. Callable from any thread.
  virtual void close() = 0;
  // What the open stream reports as its input latency (seconds); 0 when unknown or closed.
  virtual double latency() { return 0.0; }
};

using AudioSourceFactory = std::function<std::unique_ptr<AudioInputSource>()>;

// Sources of `inner` (empty: the PortAudio default input) that open and close under the process-wide
// sound device lock. The inner source is made at each open, under the lock. Its close hands over when
// the lock stays taken; the block handler is cut off first, so close() still keeps its promise that no
// handler call runs once it has returned.
AudioSourceFactory locked_input_factory(AudioSourceFactory inner = {}, SoundDeviceWaits waits = {});

// Holds PortAudio initialised for the object's lifetime. Pa_Initialize/Pa_Terminate keep a count but
// are not thread-safe, so every part of the program that opens PortAudio goes through this class.
class PortAudioLibrary {
 public:
  PortAudioLibrary();
  ~PortAudioLibrary();
  PortAudioLibrary(const PortAudioLibrary&) = delete;
  PortAudioLibrary& operator=(const PortAudioLibrary&) = delete;
  bool ok() const { return ok_; }
  QString error() const { return error_; }

 private:
  bool ok_ = false;
  QString error_;
};

// Cuts whatever pieces a device delivers into blocks of a fixed size: a block goes to the handler in
// the call that brings its last sample. Pieces of any size work, larger than a block too.
class BlockAssembler {
 public:
  using BlockHandler = AudioInputSource::BlockHandler;
  BlockAssembler(unsigned long frames_per_block, int channels, BlockHandler on_block);
  void push(const int16_t* samples, unsigned long frames);
  // Frames waiting for the rest of their block.
  unsigned long buffered() const { return filled_ / (unsigned long)channels_; }

 private:
  unsigned long block_samples_;
  int channels_;
  BlockHandler on_block_;
  std::vector<int16_t> block_;
  unsigned long filled_ = 0;  // samples
};

// The microphone's latency at least: a few short periods, so that a block is complete soon after its
// last sample is spoken (a device period as long as the block can hold speech back by up to a block),
// with room for a reader held up for a moment.
inline constexpr int INPUT_PERIOD_MS = 20;

// The system's default input device in callback mode, format paInt16. The device runs at its low
// latency (at least INPUT_PERIOD_MS) in periods of its own choosing, and the blocks of the asked
// size are put together here.
//
// A running stream that delivers nothing for `stall_limit` is closed and opened again: a sound server
// can leave one client's capture without periods for good while its other clients go on (seen with
// ALSA's JACK plugin under load), and the user would talk into a microphone that no longer listens.
class PortAudioInput : public AudioInputSource {
 public:
  explicit PortAudioInput(std::chrono::milliseconds stall_limit = std::chrono::milliseconds(1500));
  ~PortAudioInput() override;
  QString open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) override;
  void close() override;
  double latency() override;

 private:
  friend struct PortAudioInputAccess;

  QString start_stream();  // under mutex_
  void watch();
  void stop_watching();

  PortAudioLibrary library_;
  std::mutex mutex_;  // guards stream_ between open and close from different threads
  PaStream* stream_ = nullptr;
  std::unique_ptr<BlockAssembler> blocks_;
  int channels_ = 1;
  double rate_ = 0.0;
  const std::chrono::milliseconds stall_limit_;
  std::atomic<std::int64_t> last_delivery_ns_{0};  // steady clock
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  std::thread watcher_;
};

}  // namespace orvel
