#include "realtime/echo_canceller.h"

#include <speex/speex_resampler.h>
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <numeric>

namespace orvel {

namespace {

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

struct EchoCanceller::Impl {
  std::unique_ptr<webrtc::AudioProcessing> apm;
  int render_rate = 0;
  int capture_rate = 0;
  size_t frame = 0;  // samples per 10 ms at the capture rate

  // Player thread.
  SpeexResamplerState* resampler = nullptr;
  std::vector<int16_t> render_fifo;
  std::vector<int16_t> resampled;
  uint64_t render_epoch = 0;
  std::atomic<bool> have_reference{false};

  // Microphone thread.
  std::vector<int16_t> capture_in;
  std::deque<int16_t> capture_out;
  uint64_t capture_epoch = 0;
  bool running = false;  // processing (not passing through)

  ~Impl() {
    if (resampler) speex_resampler_destroy(resampler);
  }
};

EchoCanceller::EchoCanceller(int render_rate, int capture_rate) : d_(std::make_unique<Impl>()) {
  d_->render_rate = render_rate;
  d_->capture_rate = capture_rate;
  d_->frame = size_t(capture_rate / 100);
  if (capture_rate != 8000 && capture_rate != 16000 && capture_rate != 32000) {
    error_ = QStringLiteral("echo cancellation needs 8, 16 or 32 kHz input, not %1 Hz").arg(capture_rate);
    return;
  }
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  d_->apm.reset(webrtc::AudioProcessing::Create(config));
  if (!d_->apm) {
    error_ = QStringLiteral("the echo canceller could not be made");
    return;
  }
  using Layout = webrtc::AudioProcessing::ChannelLayout;
  int rc = d_->apm->Initialize(capture_rate, capture_rate, capture_rate, Layout::kMono, Layout::kMono, Layout::kMono);
  if (rc == webrtc::AudioProcessing::kNoError) rc = d_->apm->echo_cancellation()->Enable(true);
  // No high-pass filter: apart from the echo the user's signal goes on as it came (a steady level too).
  if (rc != webrtc::AudioProcessing::kNoError) {
    error_ = QStringLiteral("the echo canceller refused its set-up (%1)").arg(rc);
    return;
  }
  if (render_rate != capture_rate) {
    int err = 0;
    d_->resampler = speex_resampler_init(1, spx_uint32_t(render_rate), spx_uint32_t(capture_rate), 4, &err);
    if (!d_->resampler) {
      error_ = QStringLiteral("the echo canceller's resampler refused %1 Hz (%2)").arg(render_rate).arg(err);
      return;
    }
    speex_resampler_skip_zeros(d_->resampler);
  }
  ok_ = true;
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::set_delay_ms(int delay_ms) { delay_ms_.store(std::clamp(delay_ms, 0, kMaxDelayMs)); }

void EchoCanceller::set_output_latency(double seconds) {
  output_latency_.store(seconds);
  set_delay_ms(delay_for_latencies(seconds, input_latency_.load()));
}

void EchoCanceller::set_input_latency(double seconds) {
  input_latency_.store(seconds);
  set_delay_ms(delay_for_latencies(output_latency_.load(), seconds));
}

void EchoCanceller::reset() { reset_epoch_.fetch_add(1); }

void EchoCanceller::render(const int16_t* samples, size_t frames) {
  if (!ok_ || frames == 0) return;
  Impl& d = *d_;
  const uint64_t epoch = reset_epoch_.load();
  if (epoch != d.render_epoch) {
    d.render_epoch = epoch;
    d.render_fifo.clear();
    if (d.resampler) speex_resampler_reset_mem(d.resampler);
  }
  if (d.resampler) {
    d.resampled.resize(frames * size_t(d.capture_rate) / size_t(d.render_rate) + 16);
    spx_uint32_t in_len = spx_uint32_t(frames);
    spx_uint32_t out_len = spx_uint32_t(d.resampled.size());
    speex_resampler_process_int(d.resampler, 0, samples, &in_len, d.resampled.data(), &out_len);
    d.render_fifo.insert(d.render_fifo.end(), d.resampled.begin(), d.resampled.begin() + out_len);
  } else {
    d.render_fifo.insert(d.render_fifo.end(), samples, samples + frames);
  }
  const uint64_t t0 = now_ns();
  size_t used = 0;
  webrtc::AudioFrame f;
  while (d.render_fifo.size() - used >= d.frame) {
    f.UpdateFrame(0, 0, d.render_fifo.data() + used, d.frame, d.capture_rate, webrtc::AudioFrame::kNormalSpeech,
                  webrtc::AudioFrame::kVadUnknown, 1);
    d.apm->ProcessReverseStream(&f);
    used += d.frame;
    render_frames_.fetch_add(1);
  }
  d.render_fifo.erase(d.render_fifo.begin(), d.render_fifo.begin() + used);
  busy_ns_.fetch_add(now_ns() - t0);
  if (used) d.have_reference.store(true);
}

void EchoCanceller::capture(int16_t* samples, size_t frames) {
  if (!ok_ || frames == 0) return;
  Impl& d = *d_;
  const uint64_t epoch = reset_epoch_.load();
  if (epoch != d.capture_epoch) {
    d.capture_epoch = epoch;
    d.running = false;
    d.apm->Initialize();
  }
  if (!d.running) {
    // Nothing to cancel before the first reference: the block goes on as it came.
    if (!d.have_reference.load()) return;
    d.running = true;
    d.capture_in.clear();
    // Just enough lead that every block of this length can be given back whole: what a block
    // leaves short of a whole frame is at most frame - gcd(block, frame) samples.
    d.capture_out.assign(d.frame - std::gcd(frames, d.frame), 0);
  }
  d.capture_in.insert(d.capture_in.end(), samples, samples + frames);
  const uint64_t t0 = now_ns();
  size_t used = 0;
  webrtc::AudioFrame f;
  // A sample waits in the device's block before it gets here: the block's length adds to the path.
  const int delay = std::min(kMaxDelayMs, delay_ms_.load() + int(frames * 1000 / size_t(d.capture_rate)));
  while (d.capture_in.size() - used >= d.frame) {
    f.UpdateFrame(0, 0, d.capture_in.data() + used, d.frame, d.capture_rate, webrtc::AudioFrame::kNormalSpeech,
                  webrtc::AudioFrame::kVadUnknown, 1);
    d.apm->set_stream_delay_ms(delay);
    const int rc = d.apm->ProcessStream(&f);
    // A frame the module refused goes on uncleaned rather than as a hole.
    const int16_t* out = rc == webrtc::AudioProcessing::kNoError ? f.data_ : d.capture_in.data() + used;
    d.capture_out.insert(d.capture_out.end(), out, out + d.frame);
    used += d.frame;
    capture_frames_.fetch_add(1);
  }
  busy_ns_.fetch_add(now_ns() - t0);
  d.capture_in.erase(d.capture_in.begin(), d.capture_in.begin() + used);
  const size_t n = std::min(frames, d.capture_out.size());
  std::copy(d.capture_out.begin(), d.capture_out.begin() + n, samples + (frames - n));
  std::fill(samples, samples + (frames - n), int16_t(0));
  d.capture_out.erase(d.capture_out.begin(), d.capture_out.begin() + n);
}

// ---- Microphone adapter ---------------------------------------------------------------------------

namespace {

class EchoCancellingInput : public AudioInputSource {
 public:
  EchoCancellingInput(std::unique_ptr<AudioInputSource> inner, std::shared_ptr<EchoCanceller> canceller)
      : inner_(std::move(inner)), canceller_(std::move(canceller)) {}
  ~EchoCancellingInput() override { close(); }

  QString open(int sample_rate, int channels, unsigned long frames_per_block, BlockHandler on_block) override {
    if (!inner_) return QStringLiteral("keine Audioquelle");
    std::shared_ptr<EchoCanceller> aec = canceller_;
    // The canceller works on mono only; anything else goes on as it came.
    if (channels != 1) return inner_->open(sample_rate, channels, frames_per_block, std::move(on_block));
    auto buffer = std::make_shared<std::vector<int16_t>>();
    const QString error = inner_->open(
        sample_rate, channels, frames_per_block,
        [aec, buffer, on_block = std::move(on_block)](const int16_t* samples, unsigned long frames) {
          buffer->assign(samples, samples + frames);
          aec->capture(buffer->data(), buffer->size());
          on_block(buffer->data(), frames);
        });
    if (error.isEmpty()) {
      const double latency = inner_->latency();
      if (latency > 0) aec->set_input_latency(latency);
    }
    return error;
  }
  void close() override {
    if (inner_) inner_->close();
  }
  double latency() override { return inner_ ? inner_->latency() : 0.0; }

 private:
  std::unique_ptr<AudioInputSource> inner_;
  std::shared_ptr<EchoCanceller> canceller_;
};

}  // namespace

AudioSourceFactory echo_cancelling_input_factory(AudioSourceFactory inner, std::shared_ptr<EchoCanceller> canceller) {
  return [inner = std::move(inner), canceller]() -> std::unique_ptr<AudioInputSource> {
    std::unique_ptr<AudioInputSource> source = inner ? inner() : std::make_unique<PortAudioInput>();
    if (!source) return nullptr;
    return std::make_unique<EchoCancellingInput>(std::move(source), canceller);
  };
}

}  // namespace orvel
