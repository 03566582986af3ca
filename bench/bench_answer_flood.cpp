// Memory while a hostile service floods the whole application object (offscreen) with answer audio:
// 1 GB of PCM in response.audio.delta events of 4 MB each, sent as fast as the client takes them.
// The answer plays on an output of the bench's own that takes audio at the pace of a real device
// (24 kHz mono, 48 KB/s), so nearly all of it has to wait or be dropped. Prints figures and the goal
// (peak memory growth under the queue limit + 120 MB); asserts nothing. BENCH_IN_FLIGHT=n lets the
// fake service run up to n events ahead of the client (default 1); BENCH_VERBOSE=1 prints progress.
#include <QApplication>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/logging.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/realtime_audio_player.h"
#include "support/test_support.h"
#include "support/app_peer.h"

using namespace orvel;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

long status_kb(const char* field) {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith(field)) return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLong();
  }
  return 0;
}
long rss_kb() { return status_kb("VmRSS:"); }
long peak_rss_kb() { return status_kb("VmHWM:"); }
// Starts the peak count anew (Linux: "5" resets VmHWM to the current RSS).
bool reset_peak() {
  QFile f(QStringLiteral("/proc/self/clear_refs"));
  return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

// Takes audio at the pace of a real device: a write returns when its frames would have played.
class PacedOutput : public AudioOutputStream {
 public:
  explicit PacedOutput(std::atomic<uint64_t>* frames) : frames_(frames), next_(steady::now()) {}
  WriteResult write(const int16_t*, size_t frames, QString*) override {
    if (closed_) return WriteResult::Closed;
    next_ = std::max(next_, steady::now() - 40ms) + std::chrono::microseconds(frames * 1000000 / RT_SAMPLE_RATE);
    std::this_thread::sleep_until(next_);
    *frames_ += frames;
    return WriteResult::Ok;
  }
  void close() override { closed_ = true; }

 private:
  std::atomic<uint64_t>* frames_;
  steady::time_point next_;
  std::atomic<bool> closed_{false};
};

bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  return test::wait_until(pred, timeout);
}

}  // namespace

int main(int argc, char** argv) {
  if (qgetenv("QT_QPA_PLATFORM").isEmpty()) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication qapp(argc, argv);
  test::ScopedAppData data;
  data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));

  test::FakeRealtimeServer server;
  test::FakeHttpServer http;
  http.route("POST", "/compatible-mode/v1/chat/completions", test::FakeHttpResponse::json(test::completion_body("NICHTS")));
  qputenv("DASHSCOPE_API_KEY", "test-key");
  qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
  qputenv("ORVEL_DASHSCOPE_HTTP_URL", (http.base_url() + QStringLiteral("/compatible-mode/v1")).toUtf8());

  auto mic = test::FakeMicrophone::create();
  mic->start_paced(64ms, [](int) { return test::mic_block(200); });

  std::atomic<int> drop_lines{0};
  add_log_sink([&](const QString& line) {
    if (line.contains(QStringLiteral("verworfen"))) ++drop_lines;
  });

  std::atomic<uint64_t> played{0};
  auto app = std::make_unique<ORVELApp>();
  app->_realtime_client_options = [&](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
  app->_realtime_output_factory = [&](int, int, int, QString*) -> std::unique_ptr<AudioOutputStream> {
    return std::make_unique<PacedOutput>(&played);
  };
  app->resize(700, 714);
  app->show();
  if (!wait([&] {
        RealtimeQwen* c = peer(*app)._realtime_session.load();
        return c && c->_audio_sent && server.count("session.update") > 0;
      })) {
    std::printf("the session did not start\n");
    return 1;
  }
  test::wait_until([] { return false; }, 1500ms);  // past the greeting request
  std::shared_ptr<RealtimeAudioQueue> queue = peer(*app)._rt_run ? peer(*app)._rt_run->queue : nullptr;
  if (!queue) {
    std::printf("no answer queue\n");
    return 1;
  }

  // One event just under the client's 4 MB event limit: 3 MB of PCM as base64 text.
  const int pcm_per_event = 3 * (1024 * 1024 - 16);
  const QByteArray pcm = test::answer_pcm(double(pcm_per_event / 2) / RT_SAMPLE_RATE).left(pcm_per_event);
  const test::FakeJson delta = {{"type", "response.audio.delta"}, {"delta", pcm.toBase64().toStdString()}};
  const qint64 total = qint64(1) << 30;
  const int events = int((total + pcm_per_event - 1) / pcm_per_event);
  const int kInFlight = qEnvironmentVariableIntValue("BENCH_IN_FLIGHT") > 0 ? qEnvironmentVariableIntValue("BENCH_IN_FLIGHT") : 1;

  const long rss_before = rss_kb();
  const bool peak_reset = reset_peak();
  long sampled_peak = rss_before;
  const uint64_t offered_before = queue->blocks_offered();
  const auto started = steady::now();
  server.send_event({{"type", "response.created"}, {"response", {{"id", "resp_flood"}}}});
  for (int i = 0; i < events; ++i) {
    if (i % 20 == 0 && qEnvironmentVariableIsSet("BENCH_VERBOSE"))
      std::fprintf(stderr, "event %d, offered %llu, %.1f s\n", i, (unsigned long long)(queue->blocks_offered() - offered_before),
                   std::chrono::duration<double>(steady::now() - started).count());
    server.send_event(delta);
    // At most a few events in flight: the fake service's own buffers are not what is measured.
    if (!wait([&] {
          sampled_peak = std::max(sampled_peak, rss_kb());
          return queue->blocks_offered() - offered_before + kInFlight >= uint64_t(i + 1);
        }, 30s)) {
      std::printf("the client stopped taking events after %d\n", i);
      return 1;
    }
  }
  wait([&] {
    sampled_peak = std::max(sampled_peak, rss_kb());
    return queue->blocks_offered() - offered_before >= uint64_t(events);
  }, 60s);
  const double seconds = std::chrono::duration<double>(steady::now() - started).count();
  const long peak = peak_reset ? std::max(peak_rss_kb(), sampled_peak) : sampled_peak;
  const bool playing_on = peer(*app)._rt_run && peer(*app)._rt_run->queue == queue && queue->queued_bytes() > 0;
  const uint64_t played_at_end = played.load();
  test::wait_until([] { return false; }, 500ms);

  const double cap_mb = double(queue->max_bytes()) / 1e6;
  const double growth_mb = double(peak - rss_before) / 1024.0;
  std::printf("answer flood   %d events of %.1f MB PCM (%.2f GB) in %.1f s, %d event(s) in flight (BENCH_IN_FLIGHT); "
              "the fake service runs in this process and counts too\n",
              events, pcm_per_event / 1e6, double(events) * pcm_per_event / 1e9, seconds, kInFlight);
  std::printf("               queued at the end %.1f MB (limit %.1f MB), dropped %.1f MB, drop log lines %d\n",
              double(queue->queued_bytes()) / 1e6, cap_mb, double(queue->dropped_bytes()) / 1e6, drop_lines.load());
  std::printf("               memory: before %.1f MB, peak %.1f MB (%s), growth %.1f MB; goal < limit + 120 MB "
              "= %.1f MB: %s\n",
              rss_before / 1024.0, peak / 1024.0, peak_reset ? "VmHWM" : "sampled", growth_mb, cap_mb + 120.0,
              growth_mb < cap_mb + 120.0 ? "met" : "NOT met");
  std::printf("               the answer plays on: %s (%.1f s played during the flood, still growing: %s)\n",
              playing_on ? "yes" : "no", double(played_at_end) / RT_SAMPLE_RATE,
              played.load() > played_at_end ? "yes" : "no");

  app.reset();
  mic->stop_paced();
  return 0;
}
