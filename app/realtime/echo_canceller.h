#pragma once
// Removes the answer's own voice from the microphone signal, so the service's voice detection does
// not take the avatar for the user when it talks through speakers.
//
// Two threads feed it: the player thread hands over every slot it writes to the device (silence
// included, so the reference has no holes), the microphone thread runs its blocks through capture().
// The processing module keeps one lock of its own around both sides; everything else here belongs to
// exactly one of the two threads, and reset() only raises flags each side picks up itself.
//
// Until a reference has arrived (no output device at all) capture() leaves the block untouched. Once
// it runs, the output lags the input by less than one 10 ms frame: blocks come out at their own length.
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "realtime/audio_input.h"

namespace orvel {

class EchoCanceller {
 public:
  // render_rate: the rate of the slots the player writes; capture_rate: the microphone's rate
  // (8, 16 or 32 kHz).
  EchoCanceller(int render_rate, int capture_rate);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // False when the processing module could not be set up; capture() then passes audio through.
  bool ok() const { return ok_; }
  QString error() const { return error_; }

  // Player thread: one written slot, mono signed 16-bit at render_rate, handed to the device at
  // `written_at` (steady clock seconds; negative: now).
  void render(const int16_t* samples, size_t frames, double written_at = -1.0);
  // Microphone thread: one block, mono signed 16-bit at capture_rate, cleaned in place; its last
  // sample was captured at `captured_at` (steady clock seconds; negative: now).
  void capture(int16_t* samples, size_t frames, double captured_at = -1.0);

  // Time from a sample's write to the output device until it is heard back in the microphone, as
  // best known (both streams' latencies); any thread. Kept a little high on purpose: an
  // over-estimate is absorbed at once, an under-estimate only after many seconds. The time a sample
  // waits in its capture block is added inside.
  void set_delay_ms(int delay_ms);
  int delay_ms() const { return delay_ms_.load(); }
  // The same from the streams as they report themselves (seconds); either may come first.
  void set_output_latency(double seconds);
  void set_input_latency(double seconds);
  // After an under-run or a device change: both sides drop what they hold and the filter starts
  // over, and the delay is measured again. Any thread.
  void reset();

  // The streams' latencies leave out whatever the sound server buffers on its side, which can be
  // hundreds of milliseconds. So during the first loud seconds of an answer the loudness of the
  // reference and of the raw microphone are compared over time; where they match best is the delay
  // actually heard, and it replaces the estimate above (plus kMeasuredMarginMs). A measurement the
  // user talked over matches badly and is repeated with the next answer. -1 until measured (and
  // again from a reset on, which keeps the delay but measures anew).
  int measured_delay_ms() const { return measured_delay_ms_.load(); }
  // Called on the microphone thread with each accepted measurement (ms, before the margin).
  void set_on_delay_measured(std::function<void(int)> callback) { on_delay_measured_ = std::move(callback); }

  // Statistics for measurements: 10 ms frames processed on each side, time spent in the module.
  uint64_t render_frames() const { return render_frames_.load(); }
  uint64_t capture_frames() const { return capture_frames_.load(); }
  double busy_seconds() const { return busy_ns_.load() / 1e9; }

  // The delay reported for the output latency `out` and input latency `in` (seconds).
  static constexpr int delay_for_latencies(double out, double in) {
    const double ms = ((out > 0 ? out : 0) + (in > 0 ? in : 0)) * 1000.0 + 0.5 + kDelayMarginMs;
    return ms > kMaxDelayMs ? kMaxDelayMs : int(ms);
  }
  // The module's furthest delay; beyond it the value is clamped anyway.
  static constexpr int kMaxDelayMs = 480;
  // The margin on top of the measured latencies (see set_delay_ms).
  static constexpr int kDelayMarginMs = 80;
  // The margin on top of a delay measured from the signals themselves: it is known better.
  static constexpr int kMeasuredMarginMs = 60;
  // The module cancels far better at short delays (42 dB at 200 ms, 13 dB at 300 ms): a measured
  // delay beyond this is taken up by holding the reference back, so the module sees only this much.
  static constexpr int kModuleDelayMs = 100;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  bool ok_ = false;
  QString error_;
  // Until the streams report: about what the default devices take each way.
  std::atomic<int> delay_ms_{delay_for_latencies(0.05, 0.05)};
  std::atomic<double> output_latency_{0.05};
  std::atomic<double> input_latency_{0.05};
  std::atomic<uint64_t> reset_epoch_{0};
  std::atomic<uint64_t> render_frames_{0};
  std::atomic<uint64_t> capture_frames_{0};
  std::atomic<uint64_t> busy_ns_{0};
  std::atomic<int> measured_delay_ms_{-1};
  std::atomic<int> hold_ms_{0};  // reference held back on the player side (from a measurement)
  std::function<void(int)> on_delay_measured_;
};

// Sources of `inner` whose blocks go through `canceller` before they reach the handler. The input
// latency the stream reports reaches the canceller at each open.
AudioSourceFactory echo_cancelling_input_factory(AudioSourceFactory inner, std::shared_ptr<EchoCanceller> canceller);

}  // namespace orvel
