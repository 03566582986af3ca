// The spoken conversation measured on the whole application object (offscreen) against the fake
// realtime service, with answers played on the default output device (run it with the virtual sound
// devices of scripts/test.sh) and a test microphone. Prints figures and their goals; asserts nothing.
//
//   lip frames     frames per second of loud answer audio / 27 (goal 1.00 +- 0.04), and each frame's
//                  lag behind the slot that made it
//   first audio    first response.audio.delta sent -> its first sample handed to the device, / 40 ms
//                  (goal <= 1.5)
//   barge-in       speech_started sent -> last loud sample handed to the device, / 40 ms (goal <= 1.5)
//   steady         answer audio 3x faster than real time in 10 ms pieces, and one 30 s piece: longest
//                  pause between writes, playing time / audio time, peak queue and memory growth
//   microphone     block captured -> its append on the wire (goal <= 5 ms median)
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
#include "realtime/lip_sync.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/test_support.h"
#include "support/app_peer.h"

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
  auto app = std::make_unique<ORVELApp>();
  app->_realtime_client_options = [&](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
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
  if (!wait([&] {
        RealtimeQwen* c = peer(*app)._realtime_session.load();
        return c && c->_audio_sent && server.count("session.update") > 0;
      })) {
    std::printf("the session did not start (no output device?)\n");
    return 1;
  }
  pump(1500ms);  // past the greeting request

  // ---- Lip frames (a fresh player: its accumulator starts at zero) ----
  {
    rec.clear();
    const double seconds = 10.0;
    const QByteArray pcm = test::answer_pcm(seconds);
    for (int off = 0; off < pcm.size(); off += 4800) server.send_event(delta(pcm.mid(off, 4800)));
    server.send_event(kDone);
    wait([&] { return rec.frames() >= size_t(pcm.size() / 2); }, 30s);
    pump(300ms);
    const std::vector<Write> writes = rec.copy();
    std::vector<steady::time_point> gui;
    {
      std::lock_guard<std::mutex> lock(rec.mutex);
      gui = rec.lip_frames;
    }
    // Which writes made a frame: the player's own rule over the same slots.
    LipSyncFeed feed;
    std::vector<steady::time_point> made;
    double loud_seconds = 0.0;
    for (const Write& w : writes) {
      if (w.loud) loud_seconds += double(w.frames) / RT_SAMPLE_RATE;
      if (feed.on_slot(w.loud, int(w.frames))) made.push_back(w.t);
    }
    std::vector<double> lags;
    for (size_t i = 0; i < std::min(made.size(), gui.size()); ++i) lags.push_back(ms(gui[i] - made[i]));
    const double rate = double(gui.size()) / loud_seconds;
    std::printf("lip frames     %.2f frames/s of loud audio = %.3f x 27 (goal 1.00 +- 0.04); lag behind slot: "
                "median %.2f ms, p95 %.2f ms, max %.2f ms (%zu frames)\n",
                rate, rate / 27.0, median(lags), percentile(lags, 0.95),
                lags.empty() ? 0.0 : *std::max_element(lags.begin(), lags.end()), gui.size());
    wait([&] { return !app->_is_speaking(); }, 5s);
    pump(1000ms);
  }

  // ---- First audio ----
  {
    std::vector<double> ratios;
    for (int round = 0; round < 10; ++round) {
      rec.clear();
      const auto sent = steady::now();
      server.send_event(delta(test::answer_pcm(0.3)));
      server.send_event(kDone);
      wait([&] { return rec.frames() > 0; }, 5s);
      const std::vector<Write> w = rec.copy();
      if (!w.empty()) ratios.push_back(ms(w.front().t - sent) / 40.0);
      wait([&] { return rec.frames() >= 7200; }, 5s);
      pump(1200ms);  // the answer ends, the player waits again
    }
    std::printf("first audio    delta sent -> first sample written: median %.3f x 40 ms, max %.3f (goal <= 1.5)\n",
                median(ratios), ratios.empty() ? 0.0 : *std::max_element(ratios.begin(), ratios.end()));
  }

  // ---- Barge-in ----
  {
    std::vector<double> ratios;
    for (int round = 0; round < 10; ++round) {
      rec.clear();
      const QByteArray pcm = test::answer_pcm(5.0);
      for (int off = 0; off < pcm.size(); off += 12000) server.send_event(delta(pcm.mid(off, 12000)));
      wait([&] { return rec.frames() >= 24000; }, 10s);
      pump(std::chrono::milliseconds(17 * round));  // a different phase of the slot each round
      const auto said = steady::now();
      server.speech_started();
      pump(600ms);
      steady::time_point last_loud = said;
      for (const Write& w : rec.copy()) {
        if (w.loud && w.t > last_loud) last_loud = w.t;
      }
      ratios.push_back(ms(last_loud - said) / 40.0);
      server.send_event(kDone);
      pump(1500ms);
    }
    std::printf("barge-in       speech_started -> last loud sample written: median %.3f x 40 ms, max %.3f (goal <= 1.5)\n",
                median(ratios), *std::max_element(ratios.begin(), ratios.end()));
  }

  // ---- Steady delivery ----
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
                "(the device holds %d ms), peak queue %.0f kB, memory growth %ld kB\n",
                what, seconds, playing, playing / seconds, longest, 1000 * RT_FRAMES_PER_BUFFER / RT_SAMPLE_RATE,
                double(peak_queue) / 1024.0, peak_rss - rss_before);
    server.send_event(kDone);
    pump(1500ms);
  };
  {
    const double seconds = 10.0;
    const QByteArray pcm = test::answer_pcm(seconds);
    steady_run("10 ms pieces at 3x real time", [&] {
      auto next = steady::now();
      for (int off = 0; off < pcm.size(); off += 480) {
        server.send_event(delta(pcm.mid(off, 480)));
        next += std::chrono::microseconds(3333);
        std::this_thread::sleep_until(next);
      }
    }, seconds);
    const QByteArray big = test::answer_pcm(30.0);
    steady_run("one 30 s piece (1.4 MB)", [&] { server.send_event(delta(big)); }, 30.0);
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
    std::vector<double> lat;
    for (const test::ClientMessage& m : server.messages("input_audio_buffer.append")) {
      const QByteArray audio = QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
      if (audio.size() < 2) continue;
      int16_t v;
      std::memcpy(&v, audio.constData(), 2);
      const int i = v - 1000;
      if (i >= 0 && i < int(fed_at.size())) lat.push_back((m.t - fed_at[size_t(i)]) * 1000.0);
    }
    std::printf("microphone     block captured -> append on the wire: median %.2f ms, p95 %.2f ms (%zu blocks; goal "
                "<= 5 ms median)\n",
                median(lat), percentile(lat, 0.95), lat.size());
  }

  app.reset();
  return 0;
}
