#include "realtime/audio_input.h"

#include <portaudio.h>

namespace orvel {

namespace {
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
  if (!ok_) return;
  std::lock_guard<std::mutex> lock(pa_init_mutex());
  Pa_Terminate();
}

PortAudioInput::PortAudioInput() = default;

PortAudioInput::~PortAudioInput() { close(); }

QString PortAudioInput::open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!library_.ok()) return QStringLiteral("PortAudio: ") + library_.error();
  if (stream_) return {};
  handler_ = std::move(on_block);
  channels_ = channels;
  PaStream* stream = nullptr;
  PaError err = Pa_OpenDefaultStream(&stream, channels, 0, paInt16, double(sample_rate), frames_per_block,
                                     &PortAudioInputAccess::callback, this);
  if (err != paNoError) return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
  err = Pa_StartStream(stream);
  if (err != paNoError) {
    Pa_CloseStream(stream);
    return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
  }
  stream_ = stream;
  return {};
}

void PortAudioInput::close() {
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
      std::lock_guard<std::mutex> g(gate_->mutex);  // waits for a delivery in progress
      gate_->handler = nullptr;
    }
    gate_.reset();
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
  if (input && self->handler_) {
    try {
      self->handler_(static_cast<const int16_t*>(input), frames);
    } catch (...) {
      // A failing consumer must not stop the device.
    }
  }
  return paContinue;
}

}  // namespace orvel
