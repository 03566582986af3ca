// The sound devices of two sessions on the whole application object (offscreen): a stop and the
// next start in quick succession never open or close their devices at once, and the next session's
// streams open only once the previous ones are closed, however slow the device is to close. The
// devices are the test's own: they record the order of opens and closes across threads, which real
// devices cannot show.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avatars/avatar_files.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/sound_device_lock.h"
#include "support/test_support.h"
#include "support/app_peer.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Every device call, in order, with how many ran at once and how many streams were open.
struct Devices {
  std::mutex mutex;
  std::vector<std::string> log;
  int inside = 0, max_inside = 0;
  int streams[2] = {0, 0}, max_streams[2] = {0, 0};

  void call(const std::string& what, int dir, int delta, std::chrono::milliseconds takes) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      max_inside = std::max(max_inside, ++inside);
      log.push_back(what);
      streams[dir] += delta;
      max_streams[dir] = std::max(max_streams[dir], streams[dir]);
    }
    std::this_thread::sleep_for(takes);  // the device's own time for the call
    std::lock_guard<std::mutex> lock(mutex);
    --inside;
  }
  int open_now(int dir) {
    std::lock_guard<std::mutex> lock(mutex);
    return streams[dir];
  }
};

// Each close takes 2 s: the stop closes microphone and output one after the other, so the next
// session's output would open (after a fixed wait of 3 s, say) while the old one still closes.
constexpr auto kSlowClose = 2000ms;

class SlowOutput : public AudioOutputStream {
 public:
  explicit SlowOutput(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  WriteResult write(const int16_t*, size_t frames, QString*) override {
    std::this_thread::sleep_for(std::chrono::microseconds(frames * 1000000 / 24000));
    return WriteResult::Ok;
  }
  void close() override {
    if (std::exchange(closed_, true)) return;
    d_->call("close out", 0, -1, kSlowClose);
  }

 private:
  std::shared_ptr<Devices> d_;
  bool closed_ = false;
};

class SlowMicrophone : public AudioInputSource {
 public:
  explicit SlowMicrophone(std::shared_ptr<Devices> d) : d_(std::move(d)) {}
  ~SlowMicrophone() override { close(); }
  QString open(int, int, unsigned long, BlockHandler on_block) override {
    d_->call("open in", 1, +1, 10ms);
    handler_ = std::move(on_block);
    open_ = true;
    pacer_ = std::thread([this] {
      const QByteArray block = test::mic_block();
      while (open_) {
        std::this_thread::sleep_for(64ms);
        if (open_) handler_(reinterpret_cast<const int16_t*>(block.constData()), (unsigned long)(block.size() / 2));
      }
    });
    return {};
  }
  void close() override {
    if (!open_) return;
    open_ = false;
    pacer_.join();
    d_->call("close in", 1, -1, kSlowClose);
  }

 private:
  std::shared_ptr<Devices> d_;
  BlockHandler handler_;
  std::atomic<bool> open_{false};
  std::thread pacer_;
};

TEST(SessionDevices, AStopAndTheNextStartNeverUseTheDevicesAtOnce) {
  test::gui_app();
  test::FakeRealtimeServer server;
  test::FakeHttpServer http;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  test::ScopedAppData data;
  data.write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
  qputenv("DASHSCOPE_API_KEY", "test-key");
  qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
  qputenv("ORVEL_DASHSCOPE_HTTP_URL", (http.base_url() + QStringLiteral("/compatible-mode/v1")).toUtf8());
  set_program_assets_dir(QDir(test::build_dir()).filePath(QStringLiteral("assets")));

  auto d = std::make_shared<Devices>();
  auto app = std::make_unique<ORVELApp>();
  app->_realtime_output_factory = [d](int, int, int, QString*) -> std::unique_ptr<AudioOutputStream> {
    d->call("open out", 0, +1, 10ms);
    return std::make_unique<SlowOutput>(d);
  };
  app->_realtime_client_options = [d](RealtimeQwenOptions& o) {
    o.audio_source = [d] { return std::make_unique<SlowMicrophone>(d); };
  };
  app->resize(700, 714);
  app->show();
  const auto connected = [&](int n) {
    return test::wait_until(
        [&] {
          RealtimeQwen* c = peer(*app)._realtime_session.load();
          return server.connections() >= n && c && c->_audio_sent;
        },
        20s);
  };
  ASSERT_TRUE(connected(1));

  // Stop, and start again in the same moment: the first session's devices take seconds to close.
  app->_stop_faster_talk();
  app->_start_faster_talk();
  ASSERT_TRUE(connected(2));
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    EXPECT_EQ(d->log, (std::vector<std::string>{"open out", "open in", "close in", "close out", "open out", "open in"}));
    EXPECT_EQ(d->max_inside, 1) << "two device calls ran at once";
    EXPECT_EQ(d->max_streams[0], 1) << "two output streams were open at once";
    EXPECT_EQ(d->max_streams[1], 1) << "two microphone streams were open at once";
  }

  app->_stop_faster_talk();
  EXPECT_TRUE(test::wait_until([&] { return d->open_now(0) == 0 && d->open_now(1) == 0; }, 20s));
  EXPECT_TRUE(test::wait_until([] { return !sound_device_lock().busy(); }, 20s));
  app.reset();
  set_program_assets_dir(QString());
}

}  // namespace
}  // namespace orvel
