#pragma once
// What leaves the program on the JACK test device of scripts/test.sh, heard from beside it: a JACK
// client whose input port is connected to every port that feeds system:playback_1 (the program's
// ALSA stream, which reconnects each time it starts again), and whose output port, when asked,
// plays into every port that system:capture_1 feeds (the program's microphone).
//
// Each JACK cycle is recorded with the steady-clock time at which the cycle began; a sample's time
// is that plus its place in the cycle. Header-only; link PkgConfig::JACK.
#include <jack/jack.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace orvel::test {

class JackTap {
 public:
  using clock = std::chrono::steady_clock;

  struct Cycle {
    clock::time_point start;
    int frames = 0;
    int first_loud = -1;  // index of the first and last loud sample in the cycle, -1: none
    int last_loud = -1;
    int loud = 0;         // loud samples
  };

  explicit JackTap(float threshold = 0.05f, const char* name = "orvel_tap") : threshold_(threshold) {
    jack_status_t status;
    client_ = jack_client_open(name, JackNoStartServer, &status);
    if (!client_) {
      error_ = QStringLiteral("kein JACK-Server (JACK_DEFAULT_SERVER=%1)").arg(QString::fromLocal8Bit(qgetenv("JACK_DEFAULT_SERVER")));
      return;
    }
    rate_ = int(jack_get_sample_rate(client_));
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    out_ = jack_port_register(client_, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    cycles_.resize(kCycles);
    jack_set_process_callback(client_, &JackTap::process, this);
    jack_set_port_connect_callback(client_, &JackTap::connected, this);
    if (!in_ || !out_ || jack_activate(client_) != 0) {
      error_ = QStringLiteral("JACK-Client nicht aktiviert");
      return;
    }
    watcher_ = std::thread([this] { watch(); });
    ok_ = true;
  }
  ~JackTap() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    if (client_) {
      jack_deactivate(client_);
      jack_client_close(client_);
    }
  }
  JackTap(const JackTap&) = delete;
  JackTap& operator=(const JackTap&) = delete;

  bool ok() const { return ok_; }
  QString error() const { return error_; }
  int rate() const { return rate_; }
  // Frames per JACK cycle.
  int period() const { return client_ ? int(jack_get_buffer_size(client_)) : 0; }
  // The tap listens to something that reaches system:playback_1.
  bool listening() const { return client_ && jack_port_connected(in_) > 0; }

  // Cycles recorded since `from` (a cycle count), in order.
  uint64_t cycle_count() const { return count_.load(std::memory_order_acquire); }
  std::vector<Cycle> cycles_since(uint64_t from) const {
    const uint64_t n = cycle_count();
    if (n > kCycles && from < n - kCycles) from = n - kCycles;
    std::vector<Cycle> out;
    for (uint64_t i = from; i < n; ++i) out.push_back(cycles_[i % kCycles]);
    return out;
  }
  clock::time_point sample_time(const Cycle& c, int index) const {
    return c.start + std::chrono::nanoseconds(int64_t(index) * 1000000000LL / rate_);
  }
  // The last loud sample heard at or after `since`; nullopt-like: returns false when none.
  bool last_loud_since(clock::time_point since, clock::time_point* when, uint64_t from = 0) const {
    bool found = false;
    for (const Cycle& c : cycles_since(from)) {
      if (c.last_loud < 0) continue;
      const clock::time_point t = sample_time(c, c.last_loud);
      if (t >= since) {
        *when = t;
        found = true;
      }
    }
    return found;
  }
  bool first_loud_since(clock::time_point since, clock::time_point* when, uint64_t from = 0) const {
    for (const Cycle& c : cycles_since(from)) {
      if (c.first_loud < 0) continue;
      for (int i = c.first_loud; i <= c.last_loud; ++i) {
        const clock::time_point t = sample_time(c, i);
        if (t >= since) {
          *when = t;
          return true;
        }
      }
    }
    return false;
  }
  uint64_t loud_samples_since(uint64_t from) const {
    uint64_t n = 0;
    for (const Cycle& c : cycles_since(from)) n += uint64_t(c.loud);
    return n;
  }

  // Plays a tone of `amplitude` (0..1) into the program's microphone from the next cycle on, for
  // `seconds`; returns at once. first_injected() tells when its first sample was handed over, at
  // the start of its cycle plus its place in it: a capture device hands over a period once it has
  // been recorded, so the sound was made one period() earlier.
  void inject(float amplitude, double seconds) {
    inject_first_ns_.store(0);
    inject_amp_.store(amplitude);
    inject_left_.store(int64_t(seconds * rate_));
  }
  bool injecting() const { return inject_left_.load() > 0; }
  clock::time_point first_injected() const { return clock::time_point(clock::duration(inject_first_ns_.load())); }
  bool feeding_microphone() const { return client_ && jack_port_connected(out_) > 0; }

 private:
  static constexpr uint64_t kCycles = 1 << 16;  // about 11 minutes of 512-frame cycles at 48 kHz

  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<JackTap*>(arg);
    const clock::time_point start = clock::now();
    const float* in = static_cast<const float*>(jack_port_get_buffer(self->in_, n));
    Cycle c;
    c.start = start;
    c.frames = int(n);
    for (jack_nframes_t i = 0; i < n; ++i) {
      if (std::fabs(in[i]) > self->threshold_) {
        if (c.first_loud < 0) c.first_loud = int(i);
        c.last_loud = int(i);
        ++c.loud;
      }
    }
    const uint64_t k = self->count_.load(std::memory_order_relaxed);
    self->cycles_[k % kCycles] = c;
    self->count_.store(k + 1, std::memory_order_release);

    float* out = static_cast<float*>(jack_port_get_buffer(self->out_, n));
    int64_t left = self->inject_left_.load();
    const float amp = self->inject_amp_.load();
    for (jack_nframes_t i = 0; i < n; ++i) {
      if (left > 0) {
        out[i] = amp * float(std::sin(2.0 * M_PI * 440.0 * double(self->phase_++) / self->rate_));
        if (self->inject_first_ns_.load() == 0) {
          self->inject_first_ns_.store((start + std::chrono::nanoseconds(int64_t(i) * 1000000000LL / self->rate_))
                                           .time_since_epoch()
                                           .count());
        }
        --left;
      } else {
        out[i] = 0.0f;
      }
    }
    self->inject_left_.store(std::max<int64_t>(0, left));
    return 0;
  }
  static void connected(jack_port_id_t, jack_port_id_t, int, void* arg) {
    auto* self = static_cast<JackTap*>(arg);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->changed_ = true;
    }
    self->cv_.notify_all();
  }
  // Connections are made off the JACK threads, as JACK wants.
  void watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      lock.unlock();
      follow("system:playback_1", true);
      follow("system:capture_1", false);
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(20), [this] { return stopping_ || changed_; });
      if (stopping_) return;
      changed_ = false;
    }
  }
  void follow(const char* system_port, bool playback) {
    jack_port_t* sys = jack_port_by_name(client_, system_port);
    if (!sys) return;
    const char** peers = jack_port_get_all_connections(client_, sys);
    const char* mine = jack_port_name(playback ? in_ : out_);
    for (int i = 0; peers && peers[i]; ++i) {
      if (std::strcmp(peers[i], mine) == 0) continue;
      jack_port_t* p = jack_port_by_name(client_, peers[i]);
      if (!p || jack_port_connected_to(p, mine)) continue;
      if (playback) {
        jack_connect(client_, peers[i], mine);
      } else {
        jack_connect(client_, mine, peers[i]);
      }
    }
    if (peers) jack_free(peers);
  }

  float threshold_;
  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  jack_port_t* out_ = nullptr;
  int rate_ = 48000;
  bool ok_ = false;
  QString error_;
  std::vector<Cycle> cycles_;
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> inject_left_{0};
  std::atomic<float> inject_amp_{0.0f};
  std::atomic<int64_t> inject_first_ns_{0};
  uint64_t phase_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool changed_ = false;
  bool stopping_ = false;
  std::thread watcher_;
};

}  // namespace orvel::test
