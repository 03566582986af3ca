// The capture service on real sources: generated video files, GStreamer test pipelines, and files
// put behind camera indices to follow the opening order and the frame tests.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <ostream>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "camera/camera_platform.h"
#include "camera/camera_probe.h"
#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "core/config_store.h"
#include "core/startup_logic.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace orvel {
void PrintTo(const CameraInfo& c, std::ostream* os) {
  *os << "{" << c.index << ", \"" << c.name.toStdString() << "\", " << c.width << "x" << c.height << "}";
}
}  // namespace orvel

namespace {

// The program's start with a pipeline override, before OpenCV reads its environment: the
// process environment of the start-up, then the camera's exception for pipelines.
const bool program_environment = [] {
  set_process_environment();
  qputenv("ORVEL_CAMERA_SOURCE", "videotestsrc ! appsink");
  allow_gstreamer_for_pipeline_override();
  qunsetenv("ORVEL_CAMERA_SOURCE");
  return true;
}();

// A pipeline that delivers `buffers` frames and then ends, like a camera that is unplugged.
QString test_pipeline(int buffers, const char* format = "BGR", int w = 320, int h = 240) {
  return QStringLiteral("videotestsrc num-buffers=%1 ! video/x-raw,format=%2,width=%3,height=%4 ! appsink")
      .arg(buffers)
      .arg(QString::fromLatin1(format))
      .arg(w)
      .arg(h);
}

// Scan lists arrive through the event loop of the thread that asked.
QCoreApplication* core_app() {
  static int argc = 1;
  static char name[] = "camera_service_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                            : new QCoreApplication(argc, argv);
  return a;
}

// A scan asked for from this thread, and the list it delivers here.
std::optional<std::vector<CameraInfo>> scan_and_wait(CameraService& service) {
  core_app();
  QObject context;
  std::optional<std::vector<CameraInfo>> got;
  service.scan_available_cameras(&context, [&](const std::vector<CameraInfo>& list) { got = list; });
  wait_until([&] { return got.has_value(); }, 20s);
  return got;
}

// Holds the first caller of pass() until open(), or 20 s at most so that a failing test still ends.
class Gate {
 public:
  void pass() {
    std::unique_lock<std::mutex> l(m_);
    if (entered_) return;
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(l, 20s, [this] { return open_; });
    left_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, 20s, [this] { return entered_; });
  }
  bool left() {
    std::lock_guard<std::mutex> l(m_);
    return left_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false, left_ = false;
};

cv::Mat decode_picture(const QString& b64) {
  const QByteArray jpeg = QByteArray::fromBase64(b64.toLatin1());
  return cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
}

class CameraServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(clips_.isValid());
    noise_ = clips_.filePath("noise.avi");
    small_noise_ = clips_.filePath("noise_small.avi");
    low_ = clips_.filePath("low.avi");
    black_ = clips_.filePath("black.avi");
    ASSERT_TRUE(write_clip(noise_, {800, 600}, 30, ClipLook::Noise));
    ASSERT_TRUE(write_clip(small_noise_, {320, 240}, 12, ClipLook::Noise));
    ASSERT_TRUE(write_clip(low_, {160, 120}, 12, ClipLook::LowTexture));
    ASSERT_TRUE(write_clip(black_, {160, 120}, 12, ClipLook::Black));
  }

  void configure(const std::function<void(Json&)>& change) { update_config(change); }

  ScopedAppData appdata_;
  ScopedEnv no_env_override_{"ORVEL_CAMERA_SOURCE", QByteArray()};
  QTemporaryDir clips_;
  QString noise_, small_noise_, low_, black_;
};

// Camera indices backed by files; records every open request.
struct FakeIndices {
  std::map<int, QString> files;  // index -> clip
  std::map<int, int> only_api;   // index -> the one back end that opens it
  std::function<void()> before_open;  // runs first on every open request
  std::mutex lock;
  std::vector<std::pair<int, int>> calls;  // (index, api)

  CameraService::Hooks hooks(QStringList names = {}, std::vector<int>* sleeps = nullptr) {
    CameraService::Hooks h;
    h.open_index = [this](cv::VideoCapture& cap, int index, int api) {
      if (before_open) before_open();
      {
        std::lock_guard<std::mutex> l(lock);
        calls.emplace_back(index, api);
      }
      auto it = files.find(index);
      if (it == files.end()) return false;
      auto only = only_api.find(index);
      if (only != only_api.end() && only->second != api) return false;
      return cap.open(it->second.toStdString(), cv::CAP_FFMPEG);
    };
    h.camera_names = [names] { return names; };
    h.sleep = [sleeps](std::chrono::milliseconds ms) {
      if (sleeps) sleeps->push_back(int(ms.count()));
    };
    return h;
  }
  std::vector<std::pair<int, int>> recorded() {
    std::lock_guard<std::mutex> l(lock);
    return calls;
  }
};

}  // namespace

TEST_F(CameraServiceTest, SourcesDeliverSmallJpegPictures) {
  struct Case {
    const char* what;
    QString source;
    cv::Size raw;
    cv::Size picture;
  };
  const Case cases[] = {
      {"video file", noise_, {800, 600}, {512, 384}},
      {"colour pipeline", test_pipeline(400), {320, 240}, {320, 240}},
      {"grey pipeline", test_pipeline(400, "GRAY8", 640, 480), {640, 480}, {512, 384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure([&](Json& j) { j["camera_source"] = jstr(c.source); });
    CameraService service;
    EXPECT_FALSE(service.grab_camera_b64().has_value());  // nothing before the first frame
    service.start_camera_async();
    ASSERT_TRUE(wait_until([&] { return service.grab_camera_b64().has_value(); }, 10s));
    const cv::Mat picture = decode_picture(*service.grab_camera_b64());
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.size(), c.picture);
    const cv::Mat raw = service.latest_raw_frame();
    EXPECT_EQ(raw.size(), c.raw);
    EXPECT_EQ(raw.type(), CV_8UC3);
    EXPECT_TRUE(service.loops_running());

    // Disabled: the getter hides the picture that is still stored.
    service.set_camera_enabled(false);
    EXPECT_FALSE(service.grab_camera_b64().has_value());
    EXPECT_TRUE(service.stored_camera_b64().has_value());
  }
}

TEST_F(CameraServiceTest, EnvironmentSourceWinsOverConfiguration) {
  configure([&](Json& j) { j["camera_source"] = jstr(black_); });
  ScopedEnv env("ORVEL_CAMERA_SOURCE", noise_.toLocal8Bit());
  CameraService service;
  ASSERT_TRUE(service.init_camera());
  const auto dev = service.camera_device();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->kind(), CameraDevice::Kind::File);
  EXPECT_EQ(dev->source(), noise_);
}

TEST_F(CameraServiceTest, UnusableSourcesOpenNothingAndTheLoopsCarryOn) {
  const QString missing = clips_.filePath("missing.avi");
  const QString cases[] = {black_, missing, QStringLiteral("videotestsrc ! no_such_element_here ! appsink"),
                           QStringLiteral("videotestsrc ! ! ! appsink"), test_pipeline(3)};  // ends before the test frame
  for (const auto& source : cases) {
    SCOPED_TRACE(source.toStdString());
    configure([&](Json& j) { j["camera_source"] = jstr(source); });
    CameraService service;
    service.start_camera_async();
    ASSERT_TRUE(wait_until([&] { return service.init_runs() == 1 && service.loops_running(); }, 10s));
    EXPECT_FALSE(service.camera_device());
    EXPECT_TRUE(service.camera_enabled());  // enabled without a device
    EXPECT_FALSE(service.grab_camera_b64().has_value());
    EXPECT_FALSE(service.has_raw_frame());
  }
}

TEST_F(CameraServiceTest, OpeningFollowsCandidateOrderBackEndsAndFrameTests) {
  // The saved index 7 has vanished; 0 shows only black; 1 does not exist; 2 opens only with the
  // default back end and shows a picture.
  configure([](Json& j) { j["camera_index"] = 7; });
  FakeIndices fake;
  fake.files = {{0, black_}, {2, small_noise_}, {3, small_noise_}};
  fake.only_api = {{2, cv::CAP_ANY}};
  CameraService service(fake.hooks());
  ASSERT_TRUE(service.init_camera());
  ASSERT_TRUE(service.camera_device());
  EXPECT_EQ(service.camera_device()->index(), 2);
  const int native = native_capture_api();
  const std::vector<std::pair<int, int>> expected = {
      {7, native}, {7, cv::CAP_ANY}, {0, native}, {1, native}, {1, cv::CAP_ANY}, {2, native}, {2, cv::CAP_ANY}};
  EXPECT_EQ(fake.recorded(), expected);
}

TEST_F(CameraServiceTest, SpreadBetweenTheLimitsOpensButIsNotListed) {
  FakeIndices fake;
  fake.files = {{0, low_}};
  std::vector<int> sleeps;
  CameraService service(fake.hooks({}, &sleeps));
  ASSERT_TRUE(service.init_camera());  // limit 10 when opening
  const auto found = scan_and_wait(service);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());  // limit 25 in the list
}

TEST_F(CameraServiceTest, DisabledConfigurationOpensNothing) {
  configure([](Json& j) { j["camera_enabled"] = false; });
  FakeIndices fake;
  fake.files = {{0, small_noise_}};
  CameraService service(fake.hooks());
  EXPECT_FALSE(service.init_camera());
  EXPECT_FALSE(service.camera_enabled());
  EXPECT_TRUE(fake.recorded().empty());
}

TEST_F(CameraServiceTest, ScanListsNamedCamerasAndReopensTheConfiguredOne) {
  FakeIndices fake;
  fake.files = {{0, noise_}, {1, low_}, {2, black_}, {3, small_noise_}, {7, small_noise_}};
  std::vector<int> sleeps;
  CameraService service(fake.hooks({QStringLiteral("Cam B")}, &sleeps));
  service.start_camera_async();
  ASSERT_TRUE(wait_until([&] { return service.camera_device() != nullptr; }, 10s));
  EXPECT_EQ(service.camera_device()->index(), 0);
  const int runs_before = service.init_runs();

  const auto found = scan_and_wait(service);
  ASSERT_TRUE(found.has_value());
  // Two usable cameras and one name: the name goes to the second; index 7 is beyond the list's 0 .. 5.
  const std::vector<CameraInfo> expected = {{0, QStringLiteral("Kamera 0"), 800, 600},
                                            {3, QStringLiteral("Cam B"), 320, 240}};
  EXPECT_EQ(*found, expected);
  EXPECT_EQ(sleeps, (std::vector<int>{300}));  // the pause after the open device was freed
  for (const auto& call : fake.recorded()) {
    if (call.first > 0 && call.first <= 5) {
      EXPECT_EQ(call.second, native_capture_api()) << call.first;
    }
  }

  // The configured camera opens again afterwards.
  ASSERT_TRUE(wait_until([&] { return service.init_runs() > runs_before && service.camera_device(); }, 10s));
  EXPECT_EQ(service.camera_device()->index(), 0);
}

TEST_F(CameraServiceTest, EndedSourceKeepsLastPictureAndToggleOpensAgain) {
  // 6 frames go to the frame test when opening, the grabber gets the other 4, then the source ends.
  ScopedEnv env("ORVEL_CAMERA_SOURCE", test_pipeline(10).toUtf8());
  configure([](Json& j) { j["camera_index"] = 4; });
  CameraService service;
  service.start_camera_async();
  ASSERT_TRUE(wait_until([&] { return service.frames_grabbed() == 4 && service.grab_camera_b64(); }, 10s));
  // Reads fail from now on; the loops go on and the last good picture stays.
  EXPECT_TRUE(service.loops_running());
  EXPECT_TRUE(service.grab_camera_b64().has_value());
  EXPECT_TRUE(service.camera_device());

  // Off: picture cleared, device released, configuration says off and keeps the index.
  EXPECT_FALSE(service.toggle_camera_quick());
  EXPECT_FALSE(service.camera_enabled());
  EXPECT_FALSE(service.stored_camera_b64().has_value());
  EXPECT_FALSE(service.camera_device());
  Json cfg = _load_config();
  EXPECT_FALSE(cfg_bool(cfg, "camera_enabled", true));
  EXPECT_EQ(cfg_int(cfg, "camera_index", -1), 4);

  // On: opened anew, pictures again.
  EXPECT_TRUE(service.toggle_camera_quick());
  EXPECT_TRUE(cfg_bool(_load_config(), "camera_enabled", false));
  ASSERT_TRUE(wait_until([&] { return service.frames_grabbed() == 8 && service.grab_camera_b64(); }, 10s));
  EXPECT_EQ(service.camera_device()->kind(), CameraDevice::Kind::Pipeline);
}

TEST_F(CameraServiceTest, FileSourcePlaysInALoopEvenAfterItIsDeleted) {
  configure([&](Json& j) { j["camera_source"] = jstr(small_noise_); });
  CameraService service;
  service.start_camera_async();
  ASSERT_TRUE(wait_until([&] { return service.camera_device() != nullptr; }, 10s));
  ASSERT_TRUE(QFile::remove(small_noise_));
  // 12 frames in the file, 6 used when opening: more than 20 reads means it started again.
  EXPECT_TRUE(wait_until([&] { return service.frames_grabbed() > 20; }, 20s));
  EXPECT_TRUE(service.grab_camera_b64().has_value());
}

TEST_F(CameraServiceTest, ConsentNoSwitchesOffForTheRun) {
  configure([&](Json& j) { j["camera_source"] = jstr(noise_); });
  CameraService service;
  service.start_camera_async();
  ASSERT_TRUE(wait_until([&] { return service.grab_camera_b64().has_value(); }, 10s));
  service.switch_off_for_run();
  EXPECT_FALSE(service.camera_enabled());
  EXPECT_FALSE(service.stored_camera_b64().has_value());
  EXPECT_FALSE(service.camera_device());
  EXPECT_FALSE(_load_config().contains("camera_enabled"));  // the run only, not the file
}

TEST_F(CameraServiceTest, ScanWhileACameraOpensLeavesTheCallerFreeAndListsTheCameras) {
  core_app();
  FakeIndices fake;
  fake.files = {{0, noise_}, {2, small_noise_}};
  Gate gate;  // the opening of the start stops in its first open request
  fake.before_open = [&] { gate.pass(); };
  std::vector<int> sleeps;
  CameraService service(fake.hooks({QStringLiteral("Cam A"), QStringLiteral("Cam B")}, &sleeps));
  service.start_camera_async();
  ASSERT_TRUE(gate.wait_entered());

  QObject context;
  std::optional<std::vector<CameraInfo>> got;
  QThread* delivered_on = nullptr;
  service.scan_available_cameras(&context, [&](const std::vector<CameraInfo>& list) {
    got = list;
    delivered_on = QThread::currentThread();
  });
  EXPECT_FALSE(gate.left()) << "the call waited for the opening";
  QCoreApplication::processEvents();
  EXPECT_FALSE(got.has_value()) << "a list before the opening ended";

  gate.open();
  ASSERT_TRUE(wait_until([&] { return got.has_value(); }, 20s));
  EXPECT_EQ(delivered_on, QThread::currentThread());
  const std::vector<CameraInfo> expected = {{0, QStringLiteral("Cam A"), 800, 600},
                                            {2, QStringLiteral("Cam B"), 320, 240}};
  EXPECT_EQ(*got, expected);
  // The camera the start opened is opened again after the scan.
  ASSERT_TRUE(wait_until([&] {
    const auto dev = service.camera_device();
    return dev && dev->is_open() && service.init_runs() >= 2;
  }, 10s));
  EXPECT_EQ(service.camera_device()->index(), 0);
}

TEST_F(CameraServiceTest, ScansAskedTogetherShareOneRunAndAGoneContextGetsNothing) {
  core_app();
  FakeIndices fake;
  fake.files = {{1, small_noise_}};
  Gate gate;
  fake.before_open = [&] { gate.pass(); };
  std::vector<int> sleeps;  // one pause per scan
  CameraService service(fake.hooks({}, &sleeps));
  service.request_init_camera();
  ASSERT_TRUE(gate.wait_entered());  // the opener is busy: the scans below wait together

  QObject kept;
  auto gone = std::make_unique<QObject>();
  int kept_calls = 0, gone_calls = 0;
  std::vector<CameraInfo> a, b;
  service.scan_available_cameras(&kept, [&](const std::vector<CameraInfo>& l) { ++kept_calls, a = l; });
  service.scan_available_cameras(&kept, [&](const std::vector<CameraInfo>& l) { ++kept_calls, b = l; });
  service.scan_available_cameras(gone.get(), [&](const std::vector<CameraInfo>&) { ++gone_calls; });
  gone.reset();
  gate.open();
  ASSERT_TRUE(wait_until([&] { return kept_calls == 2; }, 20s));
  const std::vector<CameraInfo> expected = {{1, QStringLiteral("Kamera 1"), 320, 240}};
  EXPECT_EQ(a, expected);
  EXPECT_EQ(b, expected);
  EXPECT_EQ(sleeps.size(), 1u) << "the waiting scans ran more than once";
  QCoreApplication::processEvents();
  EXPECT_EQ(gone_calls, 0);
}

// A live source of one frame every `seconds`: a read waits for the next frame.
QString slow_live_pipeline(int seconds) {
  return QStringLiteral("videotestsrc is-live=true ! video/x-raw,format=BGR,width=160,height=120,framerate=1/%1 ! "
                        "appsink")
      .arg(seconds);
}

TEST_F(CameraServiceTest, ClosingHandsTheDeviceOverAfterTheReadInProgress) {
  struct Case {
    const char* what;
    int frame_seconds;
    std::chrono::milliseconds wait;
    bool closed_by_the_call;
  };
  const Case cases[] = {{"the read ends within the wait", 2, 20s, true},
                        {"the read outlasts the wait", 4, 20ms, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cap = std::make_unique<cv::VideoCapture>();
    const QString source = slow_live_pipeline(c.frame_seconds);
    ASSERT_TRUE(cap->open(source.toStdString(), cv::CAP_GSTREAMER));
    CameraDevice dev(std::move(cap), CameraDevice::Kind::Pipeline, -1, source);
    cv::Mat first;
    ASSERT_TRUE(dev.read(first));
    std::atomic<bool> read_ok{true};
    std::thread reader([&] {
      cv::Mat m;
      read_ok = dev.read(m);
    });
    ASSERT_TRUE(wait_until([&] { return dev.read_in_progress(); }, 10s));
    const bool closed = dev.close_and_wait(c.wait);
    EXPECT_EQ(closed, c.closed_by_the_call);
    if (closed) {
      EXPECT_FALSE(dev.read_in_progress()) << "closed under the running read";
    }
    reader.join();
    EXPECT_FALSE(read_ok) << "a read that ends after the close was asked for reports no frame";
    EXPECT_FALSE(dev.is_open());
    cv::Mat after;
    EXPECT_FALSE(dev.read(after));
  }
}
