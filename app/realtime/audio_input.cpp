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
