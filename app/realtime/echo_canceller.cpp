#include "realtime/echo_canceller.h"

#include <speex/speex_resampler.h>
#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <numeric>

namespace orvel {

namespace {

uint64_t now_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

double now_seconds() { return double(now_ns()) / 1e9; }

double frame_energy(const int16_t* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  return e;
}

constexpr double kPowerDecay = 0.98;
// Speech at about -40 dBFS over the decayed window: below it there is too little echo to judge.
constexpr double kWorkingPower = 300.0 * 300.0 * 160 * 10;

// The loudness of the reference and of the raw microphone on one 10 ms grid from the first loud
// reference slot on, in consecutive spans of 0.4 s; once the microphone has covered a span plus the
// furthest delay, the lag where the two envelopes correlate best is a candidate, and two spans that
// find the same lag give the delay heard. One short span may match unrelated speech by chance; two
// independent ones at the same lag hardly do.
class DelayProbe {
 public:
  static constexpr double kCell = 0.01;
  static constexpr int kMaxLag = EchoCanceller::kMaxDelayMs / 10;
  static constexpr int kSpanCells = 40;
  static constexpr int kSpans = 4;
  static constexpr int kCells = kSpanCells * kSpans;
  // Below this a span's match is not trusted (the user talked over the answer, or too much noise).
  static constexpr double kMinCorrelation = 0.7;

  void restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    clear();
    mic_samples_ = 0;
    mic_recent_.clear();
    ref_samples_ = 0;
    ref_recent_.clear();
  }

  // Player thread. `written`: the time the slot was handed over.
  void add_reference(const int16_t* samples, size_t frames, int rate, double written) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return;
    // Writes go out in bursts as the device frees whole periods, never after the sample is due: the
    // latest write against the count of samples over the last half second is the sample clock.
    const double first_sample = double(ref_samples_) / rate;
    ref_samples_ += frames;
    const double start = recent_extreme(ref_recent_, written - first_sample, rate, frames, true) + first_sample;
    if (t0_ < 0) {
      double e = 0;
      for (size_t i = 0; i < frames; ++i) e += double(samples[i]) * samples[i];
      if (e / double(frames) < kLoudPower) return;
      t0_ = start;
      ref_rate_ = rate;
      span_ = 0;
      ref_.assign(kCells, 0.0);
      mic_.assign(kCells + kMaxLag, 0.0);
    }
    for (size_t i = 0; i < frames; ++i) {
      const long cell = long(std::floor((start + double(i) / rate - t0_) / kCell));
      if (cell >= 0 && cell < kCells) ref_[size_t(cell)] += double(samples[i]) * samples[i];
    }
  }

  // Microphone thread. `end`: the time the block's last sample was captured. Returns the measured
  // delay in ms once there is one, else -1.
  int add_microphone(const int16_t* samples, size_t frames, int rate, double end) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_) return -1;
    // Blocks arrive late or in bursts, never early: the earliest arrival against the count of
    // samples over the last half second is the sample clock (it follows a device that runs slow or
    // drops samples).
    mic_samples_ += frames;
    const double offset = recent_extreme(mic_recent_, end - double(mic_samples_) / rate, rate, frames, false);
    if (t0_ < 0) return -1;
    const uint64_t first = mic_samples_ - frames;
    for (size_t i = 0; i < frames; ++i) {
      const double t = offset + double(first + i + 1) / rate;
      const long cell = long(std::floor((t - t0_) / kCell));
      if (cell >= 0 && cell < long(mic_.size())) mic_[size_t(cell)] += double(samples[i]) * samples[i];
    }
    const double covered = (offset + double(mic_samples_) / rate - t0_) / kCell;
    if (covered < (span_ + 1) * kSpanCells + kMaxLag + 1) return -1;
    const int lag = best_lag(span_ * kSpanCells);
    for (int i = 0; lag >= 0 && i < span_; ++i) {
      if (lags_[i] >= 0 && std::abs(lags_[i] - lag) <= 2) {
        done_ = true;
        return lag * int(kCell * 1000);
      }
    }
    lags_[span_] = lag;
    if (++span_ == kSpans) clear();  // try again with the next loud reference
    return -1;
  }

 private:
  static constexpr double kLoudPower = 300.0 * 300.0;

  // Keeps the last half second of `value`s and gives their largest (or smallest).
  static double recent_extreme(std::deque<double>& recent, double value, int rate, size_t frames, bool largest) {
    recent.push_back(value);
    while (recent.size() > size_t(0.5 * rate / double(frames)) + 1) recent.pop_front();
    return largest ? *std::max_element(recent.begin(), recent.end()) : *std::min_element(recent.begin(), recent.end());
  }

  void clear() {
    t0_ = -1;
    span_ = 0;
    ref_.clear();
    mic_.clear();
    done_ = false;
  }

  // The lag at which the span of reference from `begin` on matches the microphone best, -1 when
  // no lag matches well enough or the span holds too little answer.
  int best_lag(int begin) const {
    const int n = kSpanCells;
    std::vector<double> r(static_cast<size_t>(n));
    int loud = 0;
    for (int i = 0; i < n; ++i) {
      const double e = ref_[size_t(begin + i)];
      r[size_t(i)] = std::sqrt(e);
      // a cell at a quarter of the loudness that started the probe still counts as answer
      loud += e > kLoudPower / 4 * kCell * ref_rate_ ? 1 : 0;
    }
    if (loud < n / 4) return -1;
    const double r_mean = std::accumulate(r.begin(), r.end(), 0.0) / n;
    double r_var = 0;
    for (double x : r) r_var += (x - r_mean) * (x - r_mean);
    int best = -1;
    double best_c = kMinCorrelation;
    for (int lag = 0; lag <= kMaxLag; ++lag) {
      double m_mean = 0;
      for (int i = 0; i < n; ++i) m_mean += std::sqrt(mic_[size_t(begin + lag + i)]);
      m_mean /= n;
      double cov = 0, m_var = 0;
      for (int i = 0; i < n; ++i) {
        const double dm = std::sqrt(mic_[size_t(begin + lag + i)]) - m_mean;
        cov += (r[size_t(i)] - r_mean) * dm;
        m_var += dm * dm;
      }
      if (r_var <= 0 || m_var <= 0) continue;
      const double c = cov / std::sqrt(r_var * m_var);
      if (c > best_c) best_c = c, best = lag;
    }
    return best;
  }

  std::mutex mutex_;
  double t0_ = -1;
  int ref_rate_ = 0;
  int span_ = 0;          // the span to try next
  int lags_[kSpans] = {};  // what the spans before it found (-1: nothing)
  std::vector<double> ref_, mic_;
  uint64_t mic_samples_ = 0;
  std::deque<double> mic_recent_;  // arrival against sample count, newest last
  uint64_t ref_samples_ = 0;
  std::deque<double> ref_recent_;  // write against sample count, newest last
  bool done_ = false;
};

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
  size_t held = 0;  // samples of reference held back
  std::atomic<bool> have_reference{false};

  // Microphone thread.
  std::vector<int16_t> capture_in;
  std::deque<int16_t> capture_out;
  uint64_t capture_epoch = 0;
  bool running = false;  // processing (not passing through)

  DelayProbe probe;
  // Microphone and cleaned energy of the last half second or so (10 ms frames, decaying).
  double in_power = 0, out_power = 0;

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
  // The lowest suppression: with it the user talking over the answer loses about 1.5 dB less (the
  // service must still hear a barge-in), and the echo stays well past 30 dB down once converged.
  if (rc == webrtc::AudioProcessing::kNoError) {
    rc = d_->apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
  }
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

// A delay measured from the signals is better than one from the latencies: these only count until
// the first measurement (or again after a reset).
void EchoCanceller::set_output_latency(double seconds) {
  output_latency_.store(seconds);
  if (measured_delay_ms_.load() < 0) set_delay_ms(delay_for_latencies(seconds, input_latency_.load()));
}

void EchoCanceller::set_input_latency(double seconds) {
  input_latency_.store(seconds);
  if (measured_delay_ms_.load() < 0) set_delay_ms(delay_for_latencies(output_latency_.load(), seconds));
}

void EchoCanceller::reset() {
  measured_delay_ms_.store(-1);
  reset_epoch_.fetch_add(1);
}

void EchoCanceller::render(const int16_t* samples, size_t frames, double written_at) {
  if (!ok_ || frames == 0) return;
  Impl& d = *d_;
  const uint64_t epoch = reset_epoch_.load();
  if (epoch != d.render_epoch) {
    d.render_epoch = epoch;
    d.render_fifo.clear();
    if (d.resampler) speex_resampler_reset_mem(d.resampler);
  }
  d.probe.add_reference(samples, frames, d.render_rate, written_at < 0 ? now_seconds() : written_at);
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
  // A measured delay beyond what the module handles well is mostly taken up here, by holding the
  // reference back; a hold that shrinks lets the surplus go at once (the module starts over anyway).
  const size_t hold = size_t(hold_ms_.load()) * size_t(d.capture_rate) / 1000;
  if (d.render_fifo.size() > hold + d.frame && hold < d.held) {
    d.render_fifo.erase(d.render_fifo.begin(), d.render_fifo.end() - long(hold));
  }
  d.held = hold;
  while (d.render_fifo.size() - used >= hold + d.frame) {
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

void EchoCanceller::capture(int16_t* samples, size_t frames, double captured_at) {
  if (!ok_ || frames == 0) return;
  Impl& d = *d_;
  const uint64_t epoch = reset_epoch_.load();
  if (epoch != d.capture_epoch) {
    d.capture_epoch = epoch;
    d.running = false;
    d.apm->Initialize();
    d.probe.restart();
    d.in_power = d.out_power = 0;
  }
  const int measured = d.probe.add_microphone(samples, frames, d.capture_rate, captured_at < 0 ? now_seconds() : captured_at);
  if (measured >= 0) {
    measured_delay_ms_.store(measured);
    // An estimate the module copes with stays: a short delay reported a little high, up to what the
    // module absorbs at once. Otherwise the measurement replaces it; what the filter has learnt is
    // kept where the echo is already well down (the module found the delay itself), else it would
    // only hold the filter back.
    const int current = delay_ms_.load() - hold_ms_.load();
    const bool fits = measured <= 2 * kModuleDelayMs && current >= measured - 50 && current <= measured + 150;
    if (!fits) {
      const bool working = d.in_power > kWorkingPower && d.out_power * 100 < d.in_power;
      set_delay_ms(measured + kMeasuredMarginMs);
      hold_ms_.store(std::max(0, measured - kModuleDelayMs));
      if (!working) d.apm->Initialize();
    }
    if (on_delay_measured_) on_delay_measured_(measured);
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
  const int delay = std::clamp(delay_ms_.load() - hold_ms_.load() + int(frames * 1000 / size_t(d.capture_rate)), 0,
                               kMaxDelayMs);
  while (d.capture_in.size() - used >= d.frame) {
    f.UpdateFrame(0, 0, d.capture_in.data() + used, d.frame, d.capture_rate, webrtc::AudioFrame::kNormalSpeech,
                  webrtc::AudioFrame::kVadUnknown, 1);
    d.apm->set_stream_delay_ms(delay);
    const int rc = d.apm->ProcessStream(&f);
    // A frame the module refused goes on uncleaned rather than as a hole.
    const int16_t* out = rc == webrtc::AudioProcessing::kNoError ? f.data_ : d.capture_in.data() + used;
    d.in_power = d.in_power * kPowerDecay + frame_energy(d.capture_in.data() + used, d.frame);
    d.out_power = d.out_power * kPowerDecay + frame_energy(out, d.frame);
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
