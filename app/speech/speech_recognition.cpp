/*
 * Cuts single phrases out of a stream of 16-bit samples, and opens the microphone that can supply
 * them. feed() regroups blocks of any size into buffers of chunk_ samples, and buffer() takes each
 * one through the states Calibrating, Waiting and Phrase; restart_wait() leads back to Waiting.
 * Pause, minimum speech and kept quiet are counted in whole buffers, worked out once in the
 * constructor. Endpointer takes no lock, so one instance must be fed from one thread at a time,
 * while the microphone calls its handler on PortAudio's audio thread.
 */
#include "speech/speech_recognition.h"

#include <portaudio.h>

#include <cmath>
#include <cstring>
#include <mutex>

namespace orvel {

RecognizerSettings one_shot_recognizer_settings() {
  RecognizerSettings s;
  // Only the starting value: calibration shifts it even with dynamic_energy off, which merely
  // stops it from following the room afterwards.
  s.energy_threshold = 300.0;
  s.dynamic_energy = false;
  s.pause_threshold = 1.0;
  s.non_speaking_duration = 0.3;
  s.calibration = 0.2;
  s.timeout = 5.0;
  s.phrase_limit = 0.0;
  return s;
}

RecognizerSettings continuous_recognizer_settings() {
  RecognizerSettings s;
  s.dynamic_energy = true;
  s.pause_threshold = 1.0;
  s.calibration = 0.2;
  s.timeout = 1.0;
  s.phrase_limit = 15.0;
  return s;
}

double block_rms(const int16_t* samples, size_t n) {
  if (!samples || n == 0) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += double(samples[i]) * double(samples[i]);
  return std::sqrt(sum / double(n));
}

// ---- Endpointer ---------------------------------------------------------------------------------

Endpointer::Endpointer(RecognizerSettings settings, int sample_rate, int chunk)
    : s_(settings), chunk_(chunk > 0 ? chunk : RECOGNITION_CHUNK) {
  spb_ = double(chunk_) / double(sample_rate > 0 ? sample_rate : RECOGNITION_SAMPLE_RATE);
  // Rounded up, so that no duration is cut short. At 16000 Hz a buffer of 1024 samples lasts 0.064
  // s: a pause of 1.0 s is 15.6, so 16 buffers, and 0.3 s is 4.7, so 5.
  pause_buffers_ = int(std::ceil(s_.pause_threshold / spb_));
  phrase_buffers_ = int(std::ceil(s_.phrase_threshold / spb_));
  quiet_buffers_ = int(std::ceil(s_.non_speaking_duration / spb_));
  threshold_ = s_.energy_threshold;
  if (s_.calibration <= 0.0) state_ = State::Waiting;
}

std::vector<EndpointEvent> Endpointer::feed(const QByteArray& pcm16) {
  return feed(reinterpret_cast<const int16_t*>(pcm16.constData()), size_t(pcm16.size() / 2));
}

std::vector<EndpointEvent> Endpointer::feed(const int16_t* samples, size_t n) {
  std::vector<EndpointEvent> out;
  size_t i = 0;
  if (!partial_.empty()) {
    const size_t take = std::min(n, size_t(chunk_) - partial_.size());
    partial_.insert(partial_.end(), samples, samples + take);
    i = take;
    if (partial_.size() == size_t(chunk_)) {
      buffer(partial_.data(), out);
      partial_.clear();
    }
  }
  for (; i + size_t(chunk_) <= n; i += size_t(chunk_)) buffer(samples + i, out);
  if (i < n) partial_.insert(partial_.end(), samples + i, samples + n);
  return out;
}

// threshold_ and partial_ stay as they are: the learnt room level carries over and no sample is
// lost between two waits.
void Endpointer::restart_wait() {
  state_ = State::Waiting;
  elapsed_ = 0.0;
  pause_count_ = phrase_count_ = 0;
  frames_.clear();
}

void Endpointer::buffer(const int16_t* s, std::vector<EndpointEvent>& out) {
  const double energy = block_rms(s, size_t(chunk_));
  const auto follow_room = [&] {
    const double damping = std::pow(s_.dynamic_damping, spb_);
    // Moves exponentially toward dynamic_ratio times the energy, weighted by buffer length. With a
    // damping of 0.15 per second, a 64 ms buffer keeps about 0.886 of the old threshold: from 300,
    // three buffers at energy 100 give about 254, on the way to 150.
    threshold_ = threshold_ * damping + energy * s_.dynamic_ratio * (1.0 - damping);
  };

  if (state_ == State::Calibrating) {
    follow_room();
    elapsed_ += spb_;
    // Ends when one more buffer would overrun the calibration: 0.2 s takes three buffers (0.192
    // s). The 1e-9 absorbs rounding in the summed times.
    if (elapsed_ + spb_ > s_.calibration + 1e-9) restart_wait();
    return;
  }

  if (state_ == State::Waiting) {
    elapsed_ += spb_;
    if (s_.timeout > 0.0 && elapsed_ > s_.timeout + 1e-9) {
      out.push_back({EndpointEvent::WaitTimeout, {}});
      restart_wait();
      return;  // this buffer belongs to no wait: the device keeps streaming meanwhile
    }
    frames_.emplace_back(reinterpret_cast<const char*>(s), chunk_ * 2);
    // A sliding lead-in of at most quiet_buffers_, counting the buffer that turns out loud, so
    // that a word's soft start is kept.
    if (int(frames_.size()) > quiet_buffers_) frames_.erase(frames_.begin());
    // Compared before follow_room(), so a loud buffer cannot raise the threshold it is measured
    // against; during a phrase the threshold stands still.
    if (energy > threshold_) {
      state_ = State::Phrase;
      phrase_start_ = elapsed_;
      pause_count_ = phrase_count_ = 0;
      return;
    }
    if (s_.dynamic_energy) follow_room();
    return;
  }

  // In a phrase.
  elapsed_ += spb_;
  bool ended = false;
  if (s_.phrase_limit > 0.0 && elapsed_ - phrase_start_ > s_.phrase_limit + 1e-9) {
    ended = true;  // the limit: this buffer is not part of the phrase
  } else {
    frames_.emplace_back(reinterpret_cast<const char*>(s), chunk_ * 2);
    ++phrase_count_;
    if (energy > threshold_) {
      pause_count_ = 0;
    } else {
      ++pause_count_;
    }
    ended = pause_count_ > pause_buffers_;
  }
  if (!ended) return;

  // The buffer that opened the phrase is not in phrase_count_. With a minimum of 5, a single knock
  // followed by 17 quiet buffers gives 17 - 17 = 0 and is dropped; five more buffers before the
  // final quiet would pass.
  if (phrase_count_ - pause_count_ < phrase_buffers_) {
    // Too short for speech (a click, a knock): wait on, the wait's clock runs on.
    state_ = State::Waiting;
    frames_.clear();
    pause_count_ = phrase_count_ = 0;
    return;
  }
  // Trailing quiet beyond the kept margin goes.
  for (int k = pause_count_ - quiet_buffers_; k > 0 && !frames_.empty(); --k) frames_.pop_back();
  QByteArray pcm;
  pcm.reserve(int(frames_.size()) * chunk_ * 2);
  for (const QByteArray& f : frames_) pcm += f;
  out.push_back({EndpointEvent::Phrase, pcm});
  restart_wait();
}

// ---- Microphone ---------------------------------------------------------------------------------

int pick_input_device(const QStringList& names, const std::vector<bool>& has_input, const QString& part) {
  for (int i = 0; i < names.size(); ++i) {
    if (size_t(i) < has_input.size() && has_input[size_t(i)] && names[i].contains(part)) return i;
  }
  return -1;
}

namespace {

// A PortAudio input on the device named by its index, or the default input for -1.
class PreferredInput : public AudioInputSource {
 public:
  ~PreferredInput() override { close(); }

  QString open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_.ok()) return QStringLiteral("PortAudio: ") + library_.error();
    if (stream_) return {};
    // Set before the stream starts, because callback() reads handler_ without taking the mutex.
    handler_ = std::move(on_block);
    QStringList names;
    std::vector<bool> inputs;
    const int count = Pa_GetDeviceCount();
    for (int i = 0; i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      // A device without info still gets an entry, so that list positions stay equal to
      // PortAudio's device indexes.
      names << (info && info->name ? QString::fromUtf8(info->name) : QString());
      inputs.push_back(info && info->maxInputChannels >= channels);
    }
    const int device = pick_input_device(names, inputs, QStringLiteral("EPOS"));
    PaStream* stream = nullptr;
    PaError err;
    if (device >= 0) {
      PaStreamParameters in{};
      in.device = device;
      in.channelCount = channels;
      in.sampleFormat = paInt16;
      in.suggestedLatency = Pa_GetDeviceInfo(device)->defaultLowInputLatency;
      err = Pa_OpenStream(&stream, &in, nullptr, double(sample_rate), frames_per_block, paNoFlag, &PreferredInput::callback,
                          this);
    } else {
      err = Pa_OpenDefaultStream(&stream, channels, 0, paInt16, double(sample_rate), frames_per_block,
                                 &PreferredInput::callback, this);
    }
    if (err != paNoError) return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
    err = Pa_StartStream(stream);
    if (err != paNoError) {
      // stream_ is not set yet, so close() would never find this stream.
      Pa_CloseStream(stream);
      return QStringLiteral("PortAudio: ") + QString::fromUtf8(Pa_GetErrorText(err));
    }
    stream_ = stream;
    return {};
  }

  // Holds mutex_ while it waits for the callback, so callback() must not take that mutex and a
  // handler must not call close().
  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stream_) return;
    Pa_StopStream(stream_);  // waits for a running callback
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PreferredInput*>(user);
    if (input && self->handler_) {
      try {
        self->handler_(static_cast<const int16_t*>(input), frames);
      } catch (...) {
        // A failing consumer must not stop the device.
      }
    }
    return paContinue;
  }

  PortAudioLibrary library_;
  std::mutex mutex_;
  PaStream* stream_ = nullptr;
  BlockHandler handler_;
};

}  // namespace

AudioSourceFactory preferred_microphone_factory() {
  return []() -> std::unique_ptr<AudioInputSource> { return std::make_unique<PreferredInput>(); };
}

}  // namespace orvel
