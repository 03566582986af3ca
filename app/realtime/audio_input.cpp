/*
 * Captures microphone audio through PortAudio and hands it to a consumer as fixed-size blocks of
 * 16-bit samples. PortAudio calls back on its own thread with pieces of varying length; each piece
 * updates a delivery time and goes through the assembler, which calls the consumer. When a stall
 * limit is set, a watcher thread compares that delivery time with the clock and reopens a stream
 * that has gone quiet. One mutex guards the stream, and a second guards only the watcher's stop
 * flag. The wrapper source at the end runs opening and closing through the shared sound device
 * lock and cuts the consumer off before the device is closed.
 */
#include "realtime/audio_input.h"

#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/logging.h"

namespace orvel {

namespace {
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// PortAudio's initialise and terminate calls are not thread-safe, so every library object shares
// this one mutex. As a function-local static it exists by the time of its first use.
std::mutex& pa_init_mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

struct PortAudioInputAccess {
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user);
};

PortAudioLibrary::PortAudioLibrary() {
  std::lock_guard<std::mutex> lock(pa_init_mutex());
  const PaError err = Pa_Initialize();
  ok_ = err == paNoError;
  if (!ok_) error_ = QString::fromUtf8(Pa_GetErrorText(err));
}

PortAudioLibrary::~PortAudioLibrary() {
  // Pa_Terminate may only pair with a Pa_Initialize that succeeded.
  if (!ok_) return;
  std::lock_guard<std::mutex> lock(pa_init_mutex());
  Pa_Terminate();
}

// Sizes below 1 are raised to 1: with a block of zero samples, push would copy nothing and loop
// forever.
BlockAssembler::BlockAssembler(unsigned long frames_per_block, int channels, BlockHandler on_block)
    : block_samples_(std::max(1UL, frames_per_block) * (unsigned long)std::max(1, channels)),
      channels_(std::max(1, channels)),
      on_block_(std::move(on_block)),
      block_(block_samples_) {}

// Example with mono blocks of 320 frames: a piece of 512 delivers one block and keeps 192; the
// next 512 completes a second with 128, delivers a third and keeps 64. The handler's pointer
// refers to the reused buffer, so its contents last only for the call.
void BlockAssembler::push(const int16_t* samples, unsigned long frames) {
  unsigned long left = frames * (unsigned long)channels_;
  while (left > 0) {
    const unsigned long n = std::min(left, block_samples_ - filled_);
    std::memcpy(block_.data() + filled_, samples, n * sizeof(int16_t));
    filled_ += n;
    samples += n;
    left -= n;
    if (filled_ == block_samples_) {
      // Reset before the call, so that a handler that throws leaves an empty block for the next
      // push.
      filled_ = 0;
      if (on_block_) on_block_(block_.data(), block_samples_ / (unsigned long)channels_);
    }
  }
}

PortAudioInput::PortAudioInput(std::chrono::milliseconds stall_limit) : stall_limit_(stall_limit) {}

PortAudioInput::~PortAudioInput() { close(); }

// Returns an empty string on success. If a stream is already open that also counts as success, and
// the new format and handler are ignored.
QString PortAudioInput::open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_.ok()) return QStringLiteral("PortAudio: ") + library_.error();
    if (stream_) return {};
    // Must be in place before the stream starts, because the callback reads it without taking the
    // mutex.
    blocks_ = std::make_unique<BlockAssembler>(frames_per_block, channels, std::move(on_block));
    channels_ = channels;
    rate_ = double(sample_rate);
    const QString why = start_stream();
    if (!why.isEmpty()) return why;
  }
  if (stall_limit_.count() > 0) {
    // A watcher that has returned is still joinable, and assigning over a joinable std::thread
    // ends the program. The join happens outside mutex_, which the watcher itself takes.
    stop_watching();  // one that gave up earlier
    {
      std::lock_guard<std::mutex> w(watch_mutex_);
      watch_stop_ = false;
    }
    watcher_ = std::thread([this] { watch(); });
  }
  return {};
}

// The caller holds mutex_. stream_ is set only once the stream is running, so any failure leaves
// it null.
QString PortAudioInput::start_stream() {
  const PaDeviceIndex device = Pa_GetDefaultInputDevice();
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (!info) return QStringLiteral("Kein Audio-Eingabegerät gefunden");
  PaStreamParameters params{};
  params.device = device;
  params.channelCount = channels_;
  params.sampleFormat = paInt16;
  const double period = INPUT_PERIOD_MS / 1000.0;
  const double low = info->defaultLowInputLatency;
  // The larger of the two wins: with a period of 20 ms, a device value of 8 ms gives 20 and one of
  // 35 ms gives 35. NaN or infinity falls back to the period.
  params.suggestedLatency = std::isfinite(low) && low > period ? low : period;
  // The host's own period for that latency: a fixed period that does not divide the device's own
  // (JACK's 512 frames at 48 kHz are 170.7 at 16 kHz) would make every piece wait for the next one.
  PaStream* stream = nullptr;
  PaError err = Pa_OpenStream(&stream, &params, nullptr, rate_, paFramesPerBufferUnspecified, paNoFlag,
                              &PortAudioInputAccess::callback, this);
  if (err != paNoError) return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
  // Gives the new stream a full stall limit; an old time would look like a stall at once.
  last_delivery_ns_ = steady_ns();
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
  }
  stream_ = stream;
  return {};
}

void PortAudioInput::watch() {
  const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(stall_limit_).count();
  // A limit of 3000 ms is checked every 500 ms; a limit of 120 ms would give 20 and is raised to
  // 50.
  const auto tick = std::max(std::chrono::milliseconds(50), stall_limit_ / 6);
  std::unique_lock<std::mutex> w(watch_mutex_);
  while (!watch_wake_.wait_for(w, tick, [this] { return watch_stop_; })) {
    if (steady_ns() - last_delivery_ns_.load() < limit_ns) continue;
    // Released during the device calls, so setting the stop flag never has to wait for them.
    w.unlock();
    bool gone = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stream_) {
        // Abort: a stream without periods has nothing to drain.
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
        const QString why = start_stream();
        if (why.isEmpty()) {
          console(QStringLiteral("🎤 Mikrofon lieferte %1 ms lang nichts: neu geöffnet").arg(stall_limit_.count()));
        } else {
          console(QStringLiteral("⚠️ Mikrofon lieferte nichts und ließ sich nicht neu öffnen: ") + why);
          gone = true;
        }
      } else {
        gone = true;
      }
    }
    w.lock();
    // After a failed reopen the thread ends instead of retrying; a later open can start a new one.
    if (gone) return;
  }
}

void PortAudioInput::stop_watching() {
  {
    std::lock_guard<std::mutex> w(watch_mutex_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void PortAudioInput::close() {
  // Comes before taking mutex_: the watcher may be waiting for that mutex, and joining it while
  // holding it would deadlock.
  stop_watching();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return;
  Pa_StopStream(stream_);  // waits for a running callback to return
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

double PortAudioInput::latency() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return 0.0;
  const PaStreamInfo* info = Pa_GetStreamInfo(stream_);
  return info ? info->inputLatency : 0.0;
}

// ---- Under the sound device lock ----------------------------------------------------------------

namespace {

// Where the inner source's blocks go: to the handler until close cuts it off.
struct HandlerGate {
  std::mutex mutex;
  AudioInputSource::BlockHandler handler;
};

class LockedInput : public AudioInputSource {
 public:
  LockedInput(AudioSourceFactory make, SoundDeviceWaits waits) : make_(std::move(make)), waits_(waits) {}
  ~LockedInput() override { close(); }

  QString open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inner_) return {};
    // The inner source's callback shares ownership of the gate, so it never touches this wrapper
    // and stays valid after close drops gate_.
    auto gate = std::make_shared<HandlerGate>();
    gate->handler = std::move(on_block);
    std::unique_ptr<AudioInputSource> source;
    QString why;
    const bool got = sound_device_lock().open(
        SoundDirection::Input,
        [&] {
          source = make_ ? make_() : std::make_unique<PortAudioInput>();
          if (!source) {
            why = QStringLiteral("keine Audioquelle");
            return false;
          }
          why = source->open(sample_rate, channels, frames_per_block, [gate](const int16_t* samples, unsigned long n) {
            std::lock_guard<std::mutex> g(gate->mutex);
            if (gate->handler) gate->handler(samples, n);
          });
          return why.isEmpty();
        },
        waits_.open);
    if (!got) return sound_device_busy_text(SoundDirection::Input);
    if (!why.isEmpty()) return why;
    inner_ = std::shared_ptr<AudioInputSource>(std::move(source));
    gate_ = std::move(gate);
    return {};
  }

  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!inner_) return;
    {
      // Since a delivery holds this mutex while the handler runs, the handler must not call close
      // itself. Once the handler is cleared, later blocks are dropped, however long the device
      // takes to close.
      std::lock_guard<std::mutex> g(gate_->mutex);  // waits for a delivery in progress
      gate_->handler = nullptr;
    }
    gate_.reset();
    // Emptying inner_ makes a second close, or the destructor's, do nothing, while the closure
    // keeps the source alive.
    std::shared_ptr<AudioInputSource> s = std::move(inner_);
    sound_device_lock().close(SoundDirection::Input, [s] { s->close(); }, waits_.close);
  }

  double latency() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return inner_ ? inner_->latency() : 0.0;
  }

 private:
  AudioSourceFactory make_;
  SoundDeviceWaits waits_;
  std::mutex mutex_;
  std::shared_ptr<AudioInputSource> inner_;
  std::shared_ptr<HandlerGate> gate_;
};

}  // namespace

AudioSourceFactory locked_input_factory(AudioSourceFactory inner, SoundDeviceWaits waits) {
  return [inner = std::move(inner), waits]() -> std::unique_ptr<AudioInputSource> {
    return std::make_unique<LockedInput>(inner, waits);
  };
}

int PortAudioInputAccess::callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                                   PaStreamCallbackFlags, void* user) {
  auto* self = static_cast<PortAudioInput*>(user);
  // Empty calls do not count as a delivery. Relaxed order is enough because the watcher reads only
  // the time itself.
  if (frames > 0) self->last_delivery_ns_.store(steady_ns(), std::memory_order_relaxed);
  if (input && self->blocks_) {
    try {
      self->blocks_->push(static_cast<const int16_t*>(input), frames);
    } catch (...) {
      // A failing consumer must not stop the device.
    }
  }
  return paContinue;
}

}  // namespace orvel
