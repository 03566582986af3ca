// The echo canceller on a simulated room (speech through a short impulse response at a delay, a
// little noise): how far the echo goes down, what is left of the user's voice while the avatar talks,
// the processor time per second of audio and the delay it adds to the microphone path.
#include <chrono>
#include <cstdio>

#include "realtime/echo_canceller.h"
#include "realtime/echo_room.h"

using namespace orvel;
using namespace orvel::echo_room;

namespace {

double rms_db(const std::vector<double>& x, size_t from, size_t to) {
  return 10.0 * std::log10(energy(x, from, to) / double(std::max<size_t>(1, to - from)) + 1e-12);
}

std::vector<double> as_double(const std::vector<int16_t>& v, size_t n) {
  std::vector<double> out(n, 0.0);
  for (size_t i = 0; i < n && i < v.size(); ++i) out[i] = v[i];
  return out;
}

// The lag (samples) at which `out` matches `in` best, searched up to `max_lag`.
size_t best_lag(const std::vector<double>& in, const std::vector<double>& out, size_t max_lag) {
  size_t best = 0;
  double best_c = -1e300;
  for (size_t lag = 0; lag <= max_lag; ++lag) {
    double c = 0;
    for (size_t i = 0; i + lag < out.size() && i < in.size(); ++i) c += in[i] * out[i + lag];
    if (c > best_c) best_c = c, best = lag;
  }
  return best;
}

}  // namespace

int main() {
  const std::vector<int16_t> answer24 = speech(kAnswer, kRender, "en-us");
  const std::vector<int16_t> answer16 = speech(kAnswer, kCapture, "en-us");
  const std::vector<int16_t> user16 = speech(kUser, kCapture, "en-gb");
  if (answer16.empty() || user16.empty()) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  const size_t n = answer16.size();
  const double seconds = double(n) / kCapture;
  const size_t from = size_t(kCapture * 2);
  std::printf("speech: %.1f s of answer, %.1f s of user\n", seconds, double(user16.size()) / kCapture);

  for (int delay : {20, 120, 200, 300}) {
    const Room room(delay);
    const std::vector<double> echo = room.echo(answer16, n);
    std::vector<double> mic = noise(n);
    for (size_t i = 0; i < n; ++i) mic[i] += echo[i];
    EchoCanceller aec(kRender, kCapture);
    aec.set_delay_ms(delay + EchoCanceller::kDelayMarginMs);
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> out = run(aec, answer24, mic);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::vector<double> ans = as_double(answer16, n);
    std::printf("delay %3d ms: upstream / answer %.1f dB (goal <= -30), upstream / echo %.1f dB, "
                "cpu %.4f of a core (goal <= 0.02; whole run incl. simulation %.4f)\n",
                delay, rms_db(out, from, out.size()) - rms_db(ans, from, out.size()),
                rms_db(out, from, out.size()) - rms_db(mic, from, out.size()), aec.busy_seconds() / seconds,
                wall / seconds);
  }

  // The first answer when the streams' latencies misjudge the delay (the sound server's buffering
  // hides from them): the canceller measures it from the answer; what is left from 2 s after the
  // echo is first heard, and when the measurement came.
  for (int delay : {50, 300, 400}) {
    const Room room(delay);
    const std::vector<double> echo = room.echo(answer16, n);
    std::vector<double> mic = noise(n);
    for (size_t i = 0; i < n; ++i) mic[i] += echo[i];
    EchoCanceller aec(kRender, kCapture);
    aec.set_output_latency(0.12);
    aec.set_input_latency(0.02);
    double measured_at = -1;
    aec.set_on_delay_measured([&](int) { measured_at = double(aec.capture_frames()) / 100.0; });
    const std::vector<double> out = run(aec, answer24, mic);
    const size_t early = from + size_t(kCapture * delay / 1000);
    std::printf("first answer, delay %3d ms, latencies say %d ms: upstream / echo from 2 s %.1f dB (goal <= -25), "
                "measured %d ms at %.2f s\n",
                delay, EchoCanceller::delay_for_latencies(0.12, 0.02),
                rms_db(out, early, out.size()) - rms_db(mic, early, out.size()), aec.measured_delay_ms(), measured_at);
  }

  // Double talk: the user talks over the second half of the answer.
  {
    const Room room(120);
    const std::vector<double> echo = room.echo(answer16, n);
    std::vector<double> mic = noise(n), mic_echo_only = mic;
    const size_t start = n / 2;
    const size_t user_end = std::min(n, start + user16.size());
    for (size_t i = 0; i < n; ++i) {
      mic[i] += echo[i];
      mic_echo_only[i] += echo[i];
      if (i >= start && i < user_end) mic[i] += user16[i - start];
    }
    EchoCanceller aec(kRender, kCapture);
    aec.set_delay_ms(120 + EchoCanceller::kDelayMarginMs);
    const std::vector<double> out = run(aec, answer24, mic);
    std::vector<double> user(n, 0.0);
    for (size_t i = start; i < user_end; ++i) user[i] = user16[i - start];
    const size_t end = std::min(user_end, out.size());
    std::printf("double talk: the user's voice out / in %.1f dB (goal >= -6)\n",
                rms_db(out, start, end) - rms_db(user, start, end));
  }

  // Added microphone latency: the device's 20 ms periods through the microphone adapter, as the
  // program opens it, into 64 ms blocks. The blocks leave at the same periods as without the
  // canceller (counted), so what it adds is the lag of the voice in them, plus its processing time.
  {
    struct Device : AudioInputSource {
      QString open(int, int, unsigned long frames_per_block, BlockHandler on_block) override {
        blocks = std::make_unique<BlockAssembler>(frames_per_block, 1, std::move(on_block));
        return {};
      }
      void close() override {}
      std::unique_ptr<BlockAssembler> blocks;
    };
    Device* device = nullptr;
    auto aec = std::make_shared<EchoCanceller>(kRender, kCapture);
    const AudioSourceFactory factory = echo_cancelling_input_factory(
        [&device]() -> std::unique_ptr<AudioInputSource> {
          auto d = std::make_unique<Device>();
          device = d.get();
          return d;
        },
        aec);
    std::vector<double> out;
    std::vector<size_t> block_periods, plain_periods;  // the periods at which a block leaves
    size_t period_no = 0;
    const std::unique_ptr<AudioInputSource> mic = factory();
    mic->open(kCapture, 1, kBlock, [&](const int16_t* s, unsigned long n) { out.insert(out.end(), s, s + n); });
    BlockAssembler plain(kBlock, 1, [&](const int16_t*, unsigned long) { plain_periods.push_back(period_no); });
    const size_t m = user16.size();
    std::vector<double> in = noise(m);
    for (size_t i = 0; i < m; ++i) in[i] += user16[i];
    const std::vector<int16_t> quiet(kSlot, 0);
    constexpr size_t kPeriod = 320;
    std::vector<int16_t> period(kPeriod);
    for (size_t at = 0; at + kPeriod <= m; at += kPeriod) {
      aec->render(quiet.data(), kSlot);  // the player writes silence while idle
      for (size_t i = 0; i < kPeriod; ++i) period[i] = int16_t(std::clamp(std::lround(in[at + i]), -32768L, 32767L));
      const size_t before = out.size();
      device->blocks->push(period.data(), kPeriod);
      if (out.size() > before) block_periods.push_back(period_no);
      plain.push(period.data(), kPeriod);
      ++period_no;
    }
    const size_t lag = best_lag(in, out, size_t(kCapture / 10));
    const double per_block_ms = aec->busy_seconds() * 1000.0 / double(std::max<size_t>(1, out.size() / kBlock));
    std::printf("added latency (20 ms device periods, %zu blocks at the same periods as without: %s): %.1f ms lag + "
                "%.2f ms processing per block = %.1f ms (goal <= 12)\n",
                out.size() / kBlock, block_periods == plain_periods ? "yes" : "no",
                lag * 1000.0 / kCapture, per_block_ms, lag * 1000.0 / kCapture + per_block_ms);
  }
  return 0;
}
