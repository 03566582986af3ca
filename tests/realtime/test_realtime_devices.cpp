// Answer playback and the microphone on the real default devices (PortAudio on the JACK test device
// of scripts/test.sh), heard from beside the device: what a barge-in or a stop throws away is never
// heard, the device holds little, lip events wait for their audio, short microphone periods.
#include <gtest/gtest.h>

#include <QByteArray>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "realtime/audio_input.h"
#include "realtime/realtime_audio_player.h"
#include "core/logging.h"
#include "support/private_sound_server.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

bool devices_promised() { return qEnvironmentVariableIsSet("ORVEL_TEST_TMP"); }

// A tone whose loudness falls steadily from 0.9 to 0.1 of full scale over `samples`: the loudness
// heard last tells how far into it the device got, whatever rate the device resamples to.
constexpr double kToneHz = 2000.0;
double ramp_level(double position) { return 0.9 - 0.8 * position; }
QByteArray ramp_answer(int samples) {
  QByteArray b(samples * 2, '\0');
  for (int i = 0; i < samples; ++i) {
    const double v = ramp_level(double(i) / samples) * 32767.0 * std::sin(2 * M_PI * kToneHz * i / RT_SAMPLE_RATE);
    const auto s = int16_t(std::lround(v));
    std::memcpy(b.data() + 2 * i, &s, 2);
  }
  return b;
}

// Beside the device: how far into the ramp answer the device got before a marker (a near full-scale
// tone, louder than any ramp sample) was heard; the loudest ramp sample read back through the ramp.
class RampEar {
 public:
  explicit RampEar(int samples) : samples_(samples) {
    jack_status_t status;
    client_ = jack_client_open("orvel_ramp_ear", JackNoStartServer, &status);
    if (!client_) return;
    in_ = jack_port_register(client_, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client_, &RampEar::process, this);
    ok_ = in_ && jack_activate(client_) == 0;
  }
  ~RampEar() {
    if (client_) {
      jack_deactivate(client_);
      jack_client_close(client_);
    }
  }
  bool ok() const { return ok_; }
  // Keeps the ear beside system:playback_1 (the program's stream reconnects at each start).
  bool follow() {
    jack_port_t* sys = jack_port_by_name(client_, "system:playback_1");
    if (!sys) return false;
    const char** peers = jack_port_get_all_connections(client_, sys);
    for (int i = 0; peers && peers[i]; ++i) {
      jack_port_t* p = jack_port_by_name(client_, peers[i]);
      if (p && !jack_port_connected_to(p, jack_port_name(in_))) jack_connect(client_, peers[i], jack_port_name(in_));
    }
    if (peers) jack_free(peers);
    return jack_port_connected(in_) > 0;
  }
  void reset() {
    marker_done_.store(false);
    marker_.store(false);
    lowest_.store(2.0f);
    held_peak_ = -1.0f;
  }
  bool marker_heard() const { return marker_.load(); }
  // The marker has been heard and then a whole quiet cycle.
  bool marker_over() const { return marker_done_.load(); }
  // The last ramp sample heard before the marker (0 when none was).
  int heard_up_to() const {
    const double p = lowest_.load();
    if (p > 1.0) return 0;
    return int((0.9 - p) / 0.8 * samples_);
  }

 private:
  // Pieces of 24 samples (one tone period at 48 kHz): the peak of a piece that is loud all through
  // is the ramp's loudness there. A piece counts only once the next one is known not to be the
  // marker, whose rising edge would pass for quiet ramp audio.
  static constexpr jack_nframes_t kPiece = 24;
  static int process(jack_nframes_t n, void* arg) {
    auto* self = static_cast<RampEar*>(arg);
    const float* in = static_cast<const float*>(jack_port_get_buffer(self->in_, n));
    if (self->marker_.load()) {
      if (std::all_of(in, in + n, [](float v) { return std::fabs(v) < 0.02f; })) self->marker_done_.store(true);
      return 0;
    }
    for (jack_nframes_t start = 0; start + kPiece <= n && !self->marker_.load(); start += kPiece) {
      float peak = 0.0f;
      int loud = 0;
      for (jack_nframes_t i = start; i < start + kPiece; ++i) {
        const float v = std::fabs(in[i]);
        peak = std::max(peak, v);
        loud += v > 0.02f ? 1 : 0;
      }
      if (peak >= 0.95f) {
        self->marker_.store(true);
        break;
      }
      if (self->held_peak_ > 0 && self->held_peak_ < self->lowest_.load()) self->lowest_.store(self->held_peak_);
      self->held_peak_ = (peak >= 0.08f && loud >= int(kPiece) * 2 / 3) ? peak : -1.0f;
    }
    return 0;
  }
  int samples_;
  jack_client_t* client_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::atomic<bool> marker_{false};
  std::atomic<bool> marker_done_{false};
  std::atomic<float> lowest_{2.0f};
  float held_peak_ = -1.0f;  // JACK thread
  bool ok_ = false;
};

const std::vector<int16_t>& marker_tone() {
  static const std::vector<int16_t> m = [] {
    std::vector<int16_t> v(RT_SLOT_SAMPLES * 5);
    for (size_t i = 0; i < v.size(); ++i) v[i] = 32500;
    return v;
  }();
  return m;
}

class DevicePlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    std::unique_ptr<AudioOutputStream> out = portaudio_output_factory()(RT_SAMPLE_RATE, 1, RT_FRAMES_PER_BUFFER, &error);
    if (!out && !devices_promised()) GTEST_SKIP() << "no output device: " << error.toStdString();
    ASSERT_TRUE(out) << error.toStdString();
    port_ = static_cast<PortAudioOutput*>(out.get());
    queue_ = std::make_shared<RealtimeAudioQueue>();
    slot_ = std::make_shared<RealtimeOutputSlot>();
    slot_->set(std::move(out));
  }
  void TearDown() override {
    if (player_) {
      queue_->clear();
      queue_->put_end_marker();
      EXPECT_TRUE(player_->wait(5s));
    }
    if (slot_) {
      if (auto out = slot_->take()) out->close();
    }
  }
  void start_player() {
    RealtimePlayerHooks hooks;
    hooks.next_frame = [this] { ++frames_; };
    hooks.slot_written = [this](size_t frames, bool) { written_ += frames; };
    RealtimePlayerOptions o;
    o.poll = 10ms;
    player_ = std::make_unique<RealtimeAudioPlayer>(queue_, slot_, hooks, o);
    player_->start();
  }

  PortAudioOutput* port_ = nullptr;
  std::shared_ptr<RealtimeAudioQueue> queue_;
  std::shared_ptr<RealtimeOutputSlot> slot_;
  std::unique_ptr<RealtimeAudioPlayer> player_;
  std::atomic<int> frames_{0};
  std::atomic<uint64_t> written_{0};
};

TEST(OutputLatency, AskedLowButNeverUnderOneSlot) {
  const struct {
    double low, asked;
  } cases[] = {{0.0, 0.02}, {-1.0, 0.02}, {NAN, 0.02}, {INFINITY, 0.02}, {0.0107, 0.02}, {0.02, 0.02}, {0.045, 0.045}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(output_latency_for(c.low), c.asked) << c.low;
}

TEST_F(DevicePlayback, TheDeviceHoldsLittleAndSaysHowMuchIsStillToCome) {
  // Asked for 20 ms, the device holds a few tens of milliseconds, not the 85 ms of a fixed buffer.
  const long held = port_->buffer_frames();
  EXPECT_GT(held, 0);
  EXPECT_LE(held, RT_SAMPLE_RATE * 60 / 1000) << "frames the device holds";
  // Filled up, what it still has to play is about what it holds.
  std::vector<int16_t> silence(RT_SLOT_SAMPLES, 0);
  QString error;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(slot_->write(silence.data(), silence.size(), &error), WriteResult::Ok);
  const double pending = slot_->pending();
  EXPECT_GT(pending, double(held - RT_SLOT_SAMPLES) / RT_SAMPLE_RATE - 0.005);
  EXPECT_LE(pending, double(held) / RT_SAMPLE_RATE);
  // Thrown away, the device holds nothing and takes the next audio at once.
  ASSERT_TRUE(slot_->discard());
  EXPECT_LT(slot_->pending(), 0.002);
  EXPECT_EQ(slot_->write(silence.data(), silence.size(), &error), WriteResult::Ok) << error.toStdString();
}

// What the device held when the queue was emptied is never heard; the next answer plays. For a
// barge-in (the queue emptied) and a stop (emptied and ended).
TEST_F(DevicePlayback, WhatTheDeviceHeldAtABargeInOrStopIsNeverHeard) {
  const int ramp = RT_SAMPLE_RATE * 4;
  RampEar ear(ramp);
  if (!ear.ok() && !devices_promised()) GTEST_SKIP() << "no JACK server";
  ASSERT_TRUE(ear.ok());
  // The stream joins the device with its first write; the ear follows it there.
  std::vector<int16_t> silence(RT_SLOT_SAMPLES, 0);
  QString error;
  ASSERT_TRUE(test::wait_until([&] {
    slot_->write(silence.data(), silence.size(), &error);
    return ear.follow();
  }));
  start_player();
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop" : "barge-in");
    ear.reset();
    const uint64_t before = written_.load();
    queue_->put(ramp_answer(ramp));
    // Well into the answer, with the device full.
    ASSERT_TRUE(test::wait_until([&] {
      ear.follow();
      return written_.load() - before > uint64_t(RT_SAMPLE_RATE);
    }));
    const uint64_t discards = player_->discards();
    queue_->clear();
    if (stop) queue_->put_end_marker();
    ASSERT_TRUE(test::wait_until([&] { return player_->discards() > discards; }));
    const uint64_t handed_over = written_.load() - before;
    // Behind it the marker: once it is heard, the device has played all it was ever going to.
    if (stop) {
      ASSERT_TRUE(player_->wait(5s));
      player_.reset();
      ASSERT_TRUE(test::wait_until([&] {
        slot_->write(marker_tone().data(), marker_tone().size(), &error);
        ear.follow();
        return ear.marker_heard();
      }));
    } else {
      // The next answer plays as usual.
      queue_->put(QByteArray(reinterpret_cast<const char*>(marker_tone().data()), int(marker_tone().size() * 2)));
      ASSERT_TRUE(test::wait_until([&] {
        ear.follow();
        return ear.marker_heard();
      }));
    }
    const int up_to = ear.heard_up_to();
    // Slack for the loudest sample's place within a tone period and the resampling.
    EXPECT_LT(up_to + 40, int(handed_over)) << "the device played on what it held";
    EXPECT_GT(up_to, int(handed_over) - RT_SAMPLE_RATE / 5) << "audio handed over earlier went missing";
    ASSERT_TRUE(test::wait_until([&] { return ear.marker_over(); }));
  }
}

// Each lip frame waits until its slot leaves the device: the first one (after 37 ms of loud audio)
// never comes sooner than 37 ms after the audio was queued, however fast the device took it.
TEST_F(DevicePlayback, LipFramesWaitForTheirAudioToLeaveTheDevice) {
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> frames;
  RealtimePlayerHooks hooks;
  hooks.next_frame = [&] {
    std::lock_guard<std::mutex> lock(m);
    frames.push_back(std::chrono::steady_clock::now());
  };
  RealtimePlayerOptions o;
  o.poll = 10ms;
  player_ = std::make_unique<RealtimeAudioPlayer>(queue_, slot_, hooks, o);
  player_->start();
  QByteArray loud(RT_SAMPLE_RATE * 2, '\0');
  for (int i = 0; i < RT_SAMPLE_RATE; ++i) {
    const auto v = int16_t(8000 * std::sin(2 * M_PI * 220.0 * i / RT_SAMPLE_RATE));
    std::memcpy(loud.data() + 2 * i, &v, 2);
  }
  const auto put_at = std::chrono::steady_clock::now();
  queue_->put(loud);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard<std::mutex> lock(m);
    return frames.size() >= 27;
  }));
  EXPECT_GT(player_->last_delay(), 0.0);
  EXPECT_LE(player_->last_delay(), double(port_->buffer_frames()) / RT_SAMPLE_RATE + 0.001);
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(frames.size(), 27u);
  // 37 ms of audio, less what lies beyond the device's own buffer (one JACK period here), which the
  // stream cannot see; at hand-over the frame came after 4 ms.
  EXPECT_GE(frames.front() - put_at, std::chrono::milliseconds(25));
}

// ---- Microphone ---------------------------------------------------------------------------------

TEST(DeviceMicrophone, ShortDevicePeriodsLowLatencyAndBlocksOfTheAskedSize) {
  PortAudioInput input;
  std::mutex m;
  std::vector<unsigned long> sizes;
  const QString error = input.open(16000, 1, 1024, [&](const int16_t*, unsigned long frames) {
    std::lock_guard<std::mutex> lock(m);
    sizes.push_back(frames);
  });
  if (!error.isEmpty() && !devices_promised()) GTEST_SKIP() << "no input device: " << error.toStdString();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  // A device period of a whole block reported 64 ms here.
  EXPECT_GT(input.latency(), 0.0);
  EXPECT_LE(input.latency(), 0.03);
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard<std::mutex> lock(m);
    return sizes.size() >= 4;
  }));
  input.close();
  std::lock_guard<std::mutex> lock(m);
  for (unsigned long frames : sizes) EXPECT_EQ(frames, 1024u);
}

// ---- A sound server that stops serving one stream ------------------------------------------------

// PortAudio reads the sound setup once per process: a test with a server of its own must be the only
// one in its process (ctest runs each test in a process of its own).
bool alone_in_process() { return ::testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

// Console lines that contain `what`, collected from every thread.
class ConsoleLines {
 public:
  explicit ConsoleLines(QString what) : what_(std::move(what)) {
    id_ = add_log_sink([this](const QString& line) {
      std::lock_guard<std::mutex> lock(m_);
      if (line.contains(what_)) ++count_;
    });
  }
  ~ConsoleLines() { remove_log_sink(id_); }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }

 private:
  QString what_;
  std::mutex m_;
  int count_ = 0;
  int id_ = 0;
};

class DeviceStall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!alone_in_process()) GTEST_SKIP() << "run on its own: it brings its own sound server";
    if (!devices_promised()) GTEST_SKIP() << "needs jackd (scripts/test.sh)";
    ASSERT_TRUE(server.emplace().start());
  }
  std::optional<test::PrivateSoundServer> server;  // made only here: it points the process's sound setup at it
};

TEST_F(DeviceStall, AMicrophoneThatDeliversNothingIsOpenedAgainAndGoesOn) {
  ConsoleLines reopened(QStringLiteral("Mikrofon lieferte"));
  PortAudioInput input(std::chrono::milliseconds(400));
  std::atomic<int> blocks{0};
  ASSERT_EQ(input.open(16000, 1, 320, [&](const int16_t*, unsigned long) { ++blocks; }), QString());
  ASSERT_TRUE(test::wait_until([&] { return blocks >= 5; }));
  EXPECT_EQ(reopened.count(), 0) << "a stream that delivers is left alone";

  ASSERT_TRUE(server->pause());
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(server->resume());
  EXPECT_TRUE(test::wait_until([&] { return reopened.count() >= 1; }, std::chrono::seconds(10)));
  const int after = blocks;
  EXPECT_TRUE(test::wait_until([&] { return blocks >= after + 10; }, std::chrono::seconds(10))) << "it delivers again";
  input.close();
}

TEST_F(DeviceStall, AnOutputThatTakesNothingIsOpenedAgainOnceAndADeadServerIsLost) {
  ConsoleLines reopened(QStringLiteral("neu geöffnet"));
  QString error;
  auto out = PortAudioOutput::open(24000, 1, 480, &error, std::chrono::milliseconds(400));
  ASSERT_TRUE(out) << error.toStdString();
  const std::vector<int16_t> slot(480, 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(out->write(slot.data(), slot.size(), &error), WriteResult::Ok);

  // Stopped for longer than the stall limit: the write opens the stream again and goes on.
  std::thread resume([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    server->resume();
  });
  ASSERT_TRUE(server->pause());
  WriteResult r = WriteResult::Ok;
  for (int i = 0; i < 100 && r == WriteResult::Ok; ++i) r = out->write(slot.data(), slot.size(), &error);
  resume.join();
  EXPECT_EQ(r, WriteResult::Ok) << error.toStdString();
  EXPECT_EQ(reopened.count(), 1);

  // A server that is gone: one more try, then the device counts as lost.
  server->kill();
  for (int i = 0; i < 200 && r == WriteResult::Ok; ++i) r = out->write(slot.data(), slot.size(), &error);
  EXPECT_NE(r, WriteResult::Ok);
  out->close();
}

}  // namespace
}  // namespace orvel
