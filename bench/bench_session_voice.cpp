// The spoken conversation measured on the whole application object (offscreen) against the fake
// realtime service, with answers played on the default output device and heard where they leave
// it: run it with the virtual sound devices of scripts/test.sh, whose JACK device is tapped from
// beside system:playback_1. Prints figures and their goals as ratios; asserts nothing.
//
// The device figures come twice in one run, side by side: "before" opens the device as the program
// did (PortAudio's default latency, a 960-frame buffer, no throwing away, lip frames at hand-over,
// answer audio after speech_started played), "after" as it does now.
//
//   held           what the device holds: first loud sample handed over -> heard, measured
//   first audio    first response.audio.delta sent -> its first sample heard, / 40 ms (goal <= 1.5)
//   barge-in       speech_started sent -> last loud sample heard, / 40 ms (goal <= 1.5), with the
//                  cut answer's audio still arriving after speech_started
//   lips           last talk frame -> last loud sample heard, / 37 ms (goal within +-1)
//   lip frames     frames per second of loud answer audio / 27 (goal 1.00 +- 0.04)
//   steady         answer audio 3x faster than real time in 10 ms pieces, and one 30 s piece: longest
//                  pause between writes, playing time / audio time, peak queue and memory growth
//   microphone     block captured -> its append on the wire (the program's own part; goal <= 5 ms median)
#include <QApplication>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/audio_input.h"
#include "realtime/lip_sync.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/test_support.h"
#include "support/app_peer.h"
#include "support/jack_tap.h"

#include <portaudio.h>

using namespace orvel;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

struct Write {
  steady::time_point t;
  size_t frames;
  bool loud;
};

struct Recorder {
  std::mutex mutex;
  std::vector<Write> writes;
  std::vector<steady::time_point> lip_frames;  // GUI thread
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    writes.clear();
    lip_frames.clear();
  }
  std::vector<Write> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
  }
  size_t frames() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const Write& w : writes) n += w.frames;
    return n;
  }
};

double ms(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

long rss_kb() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> parts = f.readAll().split(' ');
  return parts.size() > 1 ? parts[1].toLong() * 4 : 0;
}

bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::wait_until(pred, timeout);
}
void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }

test::FakeJson delta(const QByteArray& pcm) {
  return {{"type", "response.audio.delta"}, {"delta", pcm.toBase64().toStdString()}};
}
const test::FakeJson kDone = {{"type", "response.done"}, {"response", {{"status", "completed"}}}};

test::FakeJson delta_of(const QByteArray& pcm, const std::string& id) {
  test::FakeJson j = delta(pcm);
  j["response_id"] = id;
  return j;
}
test::FakeJson created(const std::string& id) {
  return {{"type", "response.created"}, {"response", {{"id", id}, {"status", "in_progress"}}}};
}
test::FakeJson done(const std::string& id) {
  return {{"type", "response.done"}, {"response", {{"id", id}, {"status", "completed"}}}};
}

// The device as the program opened it before: PortAudio's default stream with 960-frame buffers
// (its high default latency), nothing thrown away, no word on what it holds.
class LegacyOutput : public AudioOutputStream {
 public:
  static std::unique_ptr<AudioOutputStream> open(int rate, int channels, QString* error) {
    auto out = std::unique_ptr<LegacyOutput>(new LegacyOutput());
    if (!out->library_.ok()) {
      *error = out->library_.error();
      return nullptr;
    }
    PaError err = Pa_OpenDefaultStream(&out->stream_, 0, channels, paInt16, double(rate), 960, nullptr, nullptr);
    if (err == paNoError) err = Pa_StartStream(out->stream_);
    if (err != paNoError) {
      *error = QString::fromUtf8(Pa_GetErrorText(err));
      return nullptr;
    }
    return out;
  }
  ~LegacyOutput() override { close(); }
  WriteResult write(const int16_t* samples, size_t frames, QString* error) override {
    if (!stream_) return WriteResult::Closed;
    size_t done = 0;
    while (done < frames) {
      const long room = Pa_GetStreamWriteAvailable(stream_);
      if (room < 0) {
        *error = QString::fromUtf8(Pa_GetErrorText(PaError(room)));
        return WriteResult::Failed;
      }
      if (room == 0) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const size_t n = std::min<size_t>(size_t(room), frames - done);
      Pa_WriteStream(stream_, samples + done, (unsigned long)n);
      done += n;
    }
    return WriteResult::Ok;
  }
  void close() override {
    if (!stream_) return;
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  LegacyOutput() = default;
  PortAudioLibrary library_;
  PaStream* stream_ = nullptr;
};

// The microphone as the program opened it before: PortAudio's default stream with the block as the
// device's period.
class LegacyInput : public AudioInputSource {
 public:
  ~LegacyInput() override { close(); }
  QString open(int rate, int channels, unsigned long frames, BlockHandler on_block) override {
    if (!library_.ok()) return library_.error();
    handler_ = std::move(on_block);
    PaError err = Pa_OpenDefaultStream(&stream_, channels, 0, paInt16, double(rate), frames, &LegacyInput::callback, this);
    if (err == paNoError) err = Pa_StartStream(stream_);
    return err == paNoError ? QString() : QString::fromUtf8(Pa_GetErrorText(err));
  }
  void close() override {
    if (!stream_) return;
    Pa_StopStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  static int callback(const void* in, void*, unsigned long frames, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                      void* self) {
    auto* me = static_cast<LegacyInput*>(self);
    if (in && me->handler_) me->handler_(static_cast<const int16_t*>(in), frames);
    return paContinue;
  }
  PortAudioLibrary library_;
  PaStream* stream_ = nullptr;
  BlockHandler handler_;
};

struct Figures {
  std::vector<double> held_ms, first_audio, barge_in, lips, player_delay_ms, mic_ms;
  double lip_rate = 0.0;
};

std::string cell(const std::vector<double>& v, int decimals = 2) {
  if (v.empty()) return "      -      ";
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%6.*f (max %.*f)", decimals, median(v), decimals,
                *std::max_element(v.begin(), v.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); }));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) {
    std::printf("note: ALSA_CONFIG_PATH is not set; the default output device of this machine is used\n");
  }
  QApplication qapp(argc, argv);
  test::ScopedAppData data;  // a folder of its own for config.json
  data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));

  test::FakeRealtimeServer server;
  test::FakeHttpServer http;
  http.route("POST", "/compatible-mode/v1/chat/completions", test::FakeHttpResponse::json(test::completion_body("NICHTS")));
  qputenv("DASHSCOPE_API_KEY", "test-key");  // the key the fake service expects
  qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
  qputenv("ORVEL_DASHSCOPE_HTTP_URL", (http.base_url() + QStringLiteral("/compatible-mode/v1")).toUtf8());

  auto mic = test::FakeMicrophone::create();
  mic->start_paced(64ms, [](int) { return test::mic_block(200); });

  Recorder rec;
  test::JackTap tap;
  if (!tap.ok()) std::printf("note: %s: nothing is heard, the device figures stay empty\n", tap.error().toUtf8().constData());
  bool before = true;
  bool device_mic = false;  // the default input device instead of the test's microphone
  auto app = std::make_unique<ORVELApp>();
  app->_realtime_client_options = [&](RealtimeQwenOptions& o) {
    if (!device_mic) {
      o.audio_source = mic->factory();
    } else if (before) {
      o.audio_source = [] { return std::make_unique<LegacyInput>(); };
    }
    o.drop_cut_answer_audio = !before;
  };
  app->_realtime_output_factory = [&](int rate, int channels, int frames, QString* error) {
    return before ? LegacyOutput::open(rate, channels, error) : portaudio_output_factory()(rate, channels, frames, error);
  };
  app->_realtime_slot_observer = [&](size_t frames, bool loud) {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.writes.push_back({steady::now(), frames, loud});
  };
  QObject::connect(app.get(), &ORVELApp::ui_rt_next_frame, app.get(), [&] {
    std::lock_guard<std::mutex> lock(rec.mutex);
    rec.lip_frames.push_back(steady::now());
  });
  app->resize(700, 714);
  app->show();
  const auto connected = [&](int n) {
    return wait([&] {
      RealtimeQwen* c = peer(*app)._realtime_session.load();
      return c && c->_audio_sent && server.connections() >= n && server.count("session.update") >= n;
    });
  };
  if (!connected(1)) {
    std::printf("the session did not start (no output device?)\n");
    return 1;
  }
  pump(1500ms);  // past the greeting request

  Figures fig[2];
  for (int mode = 0; mode < 2; ++mode) {
    Figures& f = fig[mode];
    if (mode == 1) {
      app->_stop_faster_talk();
      pump(500ms);
      before = false;
      app->_start_faster_talk();
      if (!connected(2)) {
        std::printf("the second session did not start\n");
        return 1;
      }
      pump(1500ms);
    }
    const std::string tag = mode == 0 ? "b" : "a";

    // ---- First audio, held latency, lips: answers of one loud second each ----
    for (int round = 0; round < 10; ++round) {
      rec.clear();
      const std::string id = "resp_l" + tag + std::to_string(round);
      const QByteArray pcm = test::answer_pcm(1.0);
      const uint64_t from = tap.cycle_count() > 2 ? tap.cycle_count() - 2 : 0;
      const auto sent = steady::now();
      server.send_event(created(id));
      server.send_event(delta_of(pcm, id));
      server.send_event(done(id));
      wait([&] { return rec.frames() >= size_t(pcm.size() / 2); }, 5s);
      pump(400ms);  // everything handed over has left the device
      if (auto run = peer(*app)._rt_run; run && run->player && mode == 1) {
        f.player_delay_ms.push_back(run->player->last_delay() * 1000.0);
      }
      const std::vector<Write> writes = rec.copy();
      steady::time_point first_heard, last_heard;
      if (tap.ok() && tap.first_loud_since(sent, &first_heard, from) && tap.last_loud_since(sent, &last_heard, from)) {
        f.first_audio.push_back(ms(first_heard - sent) / 40.0);
        for (const Write& w : writes) {
          if (w.loud) {
            // The write returns once the slot is in the device: its first sample went in a slot earlier.
            f.held_ms.push_back(ms(first_heard - w.t) + 1000.0 * double(w.frames) / RT_SAMPLE_RATE);
            break;
          }
        }
        std::vector<steady::time_point> frames;
        {
          std::lock_guard<std::mutex> lock(rec.mutex);
          frames = rec.lip_frames;
        }
        if (!frames.empty()) f.lips.push_back(ms(frames.back() - last_heard) / RT_FRAME_MS);
      }
      if (round == 0) {
        size_t n;
        {
          std::lock_guard<std::mutex> lock(rec.mutex);
          n = rec.lip_frames.size();
        }
        f.lip_rate = double(n) / 1.0 / 27.0;
      }
      pump(1200ms);  // the answer ends, the player waits again
    }

    // ---- Barge-in, with the cut answer's audio still arriving after speech_started ----
    for (int round = 0; round < 10; ++round) {
      rec.clear();
      const std::string id = "resp_b" + tag + std::to_string(round);
      const QByteArray pcm = test::answer_pcm(5.0);
      server.send_event(created(id));
      for (int off = 0; off < 12000 * 5; off += 12000) server.send_event(delta_of(pcm.mid(off, 12000), id));
      wait([&] { return rec.frames() >= 12000; }, 10s);
      pump(std::chrono::milliseconds(17 * round));  // a different phase of the slot each round
      // From the cycle under way: the samples of it that leave after the speech start count.
      const uint64_t from = tap.cycle_count() > 2 ? tap.cycle_count() - 2 : 0;
      const auto said = steady::now();
      server.speech_started();
      // The service goes on for a moment: three 40 ms pieces right behind, three more 50 ms later.
      for (int i = 0; i < 3; ++i) server.send_event(delta_of(pcm.mid(60000 + i * 1920, 1920), id));
      pump(50ms);
      for (int i = 3; i < 6; ++i) server.send_event(delta_of(pcm.mid(60000 + i * 1920, 1920), id));
      pump(700ms);
      steady::time_point last;
      if (tap.ok()) f.barge_in.push_back(tap.last_loud_since(said, &last, from) ? ms(last - said) / 40.0 : 0.0);
      server.send_event(done(id));
      pump(1500ms);
    }
  }

  // What the device holds now, as the player measured it at its last answer slot.
  const auto held_now_ms = [&] {
    const auto run = peer(*app)._rt_run;
    return run && run->player ? run->player->last_delay() * 1000.0 : 0.0;
  };
  const auto steady_run = [&](const char* what, const std::function<void()>& send, double seconds) {
    rec.clear();
    const long rss_before = rss_kb();
    size_t peak_queue = 0;
    long peak_rss = rss_before;
    std::thread sender(send);
    const size_t total = size_t(seconds * RT_SAMPLE_RATE);
    wait(
        [&] {
          if (const auto run = peer(*app)._rt_run) peak_queue = std::max(peak_queue, run->queue->queued_bytes());
          peak_rss = std::max(peak_rss, rss_kb());
          return rec.frames() >= total;
        },
        std::chrono::milliseconds(int(seconds * 1000) + 20000));
    sender.join();
    const std::vector<Write> w = rec.copy();
    double longest = 0.0;
    for (size_t i = 1; i < w.size(); ++i) longest = std::max(longest, ms(w[i].t - w[i - 1].t));
    const double playing = w.size() > 1 ? ms(w.back().t - w.front().t) / 1000.0 : 0.0;
    std::printf("steady         %s: %.2f s of audio played in %.2f s (x %.3f), longest pause between writes %.1f ms "
                "(the device holds %.1f ms), peak queue %.0f kB, memory growth %ld kB\n",
                what, seconds, playing, playing / seconds, longest, held_now_ms(),
                double(peak_queue) / 1024.0, peak_rss - rss_before);
    server.send_event(kDone);
    pump(1500ms);
  };
  {
    const double seconds = 10.0;
    const QByteArray pcm = test::answer_pcm(seconds);
    steady_run("10 ms pieces at 3x real time", [&] {
      auto next = steady::now();
      server.send_event(created("resp_s1"));
      for (int off = 0; off < pcm.size(); off += 480) {
        server.send_event(delta_of(pcm.mid(off, 480), "resp_s1"));
        next += std::chrono::microseconds(3333);
        std::this_thread::sleep_until(next);
      }
    }, seconds);
    const QByteArray big = test::answer_pcm(30.0);
    steady_run("one 30 s piece (1.4 MB)", [&] {
      server.send_event(created("resp_s2"));
      server.send_event(delta_of(big, "resp_s2"));
    }, 30.0);
  }

  // ---- Microphone ----
  {
    mic->stop_paced();
    pump(300ms);
    server.clear_messages();
    std::vector<double> fed_at;  // server clock
    std::thread feeder([&] {
      auto next = steady::now();
      for (int i = 0; i < 100; ++i) {
        next += 64ms;
        std::this_thread::sleep_until(next);
        QByteArray block = test::mic_block(int16_t(1000 + i));  // each block recognisable
        fed_at.push_back(server.now());
        mic->feed(block);
      }
    });
    feeder.join();
    wait([&] { return server.count("input_audio_buffer.append") >= 100; }, 10s);
    // The echo canceller changes the samples, so blocks are matched by their order: the paced
    // microphone is stopped, every append now comes from a block fed here.
    std::vector<double> lat;
    const std::vector<test::ClientMessage> appends = server.messages("input_audio_buffer.append");
    for (size_t i = 0; i < appends.size() && i < fed_at.size(); ++i) lat.push_back((appends[i].t - fed_at[i]) * 1000.0);
    std::printf("microphone     block captured -> append on the wire: median %.2f ms, p95 %.2f ms (%zu blocks; goal "
                "<= 5 ms median)\n",
                median(lat), percentile(lat, 0.95), lat.size());
  }

  // ---- Microphone at the device: a tone played into the capture side of the JACK device ----
  for (int mode = 0; mode < 2 && tap.ok(); ++mode) {
    app->_stop_faster_talk();
    pump(500ms);
    before = mode == 0;
    device_mic = true;
    const int n = server.connections();
    app->_start_faster_talk();
    const bool up = wait([&] {
      RealtimeQwen* c = peer(*app)._realtime_session.load();
      return c && c->_audio_sent && server.connections() >= n + 1;
    });
    if (!up || !wait([&] { return tap.feeding_microphone(); }, 10s)) {
      std::printf("the session on the default input device did not start\n");
      break;
    }
    pump(1500ms);
    // The server's clock against the steady clock.
    const auto offset = steady::now() - std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(server.now()));
    for (int round = 0; round < 10; ++round) {
      server.clear_messages();
      tap.inject(0.3f, 0.3);
      pump(700ms);
      const steady::time_point onset = tap.first_injected() - std::chrono::microseconds(tap.period() * 1000000LL / tap.rate());
      for (const test::ClientMessage& m : server.messages("input_audio_buffer.append")) {
        const QByteArray audio = QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
        const auto* v = reinterpret_cast<const int16_t*>(audio.constData());
        int k = -1;
        for (int i = 0; i < audio.size() / 2; ++i) {
          if (std::abs(int(v[i])) > 300) {
            k = i;
            break;
          }
        }
        if (k < 0) continue;
        const steady::time_point arrived = offset + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(m.t));
        const steady::time_point filled = onset + std::chrono::microseconds((audio.size() / 2 - k) * 1000000LL / 16000);
        fig[mode].mic_ms.push_back(ms(arrived - filled));
        break;
      }
      pump(300ms);
    }
  }

  std::printf("\n%-14s %-24s %-24s %s\n", "at the device", "before", "after", "goal");
  std::printf("%-14s %-24s %-24s %s\n", "held (ms)", cell(fig[0].held_ms, 1).c_str(), cell(fig[1].held_ms, 1).c_str(),
              "measured: first loud sample handed over -> heard");
  std::printf("%-14s %-24s %-24s %s\n", "first audio", cell(fig[0].first_audio).c_str(), cell(fig[1].first_audio).c_str(),
              "delta sent -> first sample heard, / 40 ms, <= 1.5");
  std::printf("%-14s %-24s %-24s %s\n", "barge-in", cell(fig[0].barge_in).c_str(), cell(fig[1].barge_in).c_str(),
              "speech_started -> last loud sample heard, / 40 ms, <= 1.5");
  std::printf("%-14s %-24s %-24s %s\n", "lips", cell(fig[0].lips).c_str(), cell(fig[1].lips).c_str(),
              "last talk frame -> last loud sample heard, / 37 ms, within +-1");
  std::printf("%-14s %-24.3f %-24.3f %s\n", "lip frames", fig[0].lip_rate, fig[1].lip_rate,
              "frames per second of loud audio / 27, 1.00 +- 0.04");
  std::printf("%-14s %-24s %-24s %s\n", "microphone", cell(fig[0].mic_ms, 1).c_str(), cell(fig[1].mic_ms, 1).c_str(),
              "ms, sound into the capture device -> its first non-silent append, less the block's fill time, <= 20");
  std::printf("%-14s %-24s %-24s %s\n", "player delay", "-", cell(fig[1].player_delay_ms, 1).c_str(),
              "ms the player reckons the last slot took to leave the device");
  std::printf("\n");

  // ---- Steady delivery ----
  app.reset();
  return 0;
}
