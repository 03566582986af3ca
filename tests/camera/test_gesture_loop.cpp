// The gesture loop on drawn clips, on a clock of its own: three detections fire, the cool-down, the
// switch, the failure file.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <mutex>
#include <thread>

#include "camera/face_test_util.h"
#include "camera/gesture.h"
#include "camera/gesture_test_util.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

// Counts the calls into the real detector.
class CountingDetector final : public HandLandmarkDetector {
 public:
  // Keeps references to counters that belong to the run, because the loop owns the detector and
  // the test still reads the numbers after it is gone.
  explicit CountingDetector(std::atomic<int>& calls, std::atomic<double>& first_call_at, std::atomic<double>& clock)
      : calls_(calls), first_(first_call_at), clock_(clock) {}
  QString name() const override { return inner_.name(); }
  std::optional<HandLandmarks> detect(const cv::Mat& rgb) override {
    // The increment returns the old count, so only the very first call stores its time.
    if (calls_++ == 0) first_ = clock_.load();
    // Runs for each frame the loop passes on, which pins the size the loop must shrink to.
    EXPECT_EQ(rgb.cols, 320);
    EXPECT_EQ(rgb.rows, 240);
    return inner_.detect(rgb);
  }

 private:
  SkinContourHandDetector inner_;
  std::atomic<int>& calls_;
  std::atomic<double>& first_;
  std::atomic<double>& clock_;
};

// A loop whose time passes only through its own pauses; `scene(t)` is the camera's picture at t.
struct ClockedRun {
  // The hooks capture this, so the run has to stay at one address and outlive any loop built from
  // them.
  explicit ClockedRun(std::function<cv::Mat(double t)> scene, double until) : scene_(std::move(scene)), until_(until) {
    hooks.camera_enabled = [] { return true; };
    hooks.latest_raw_frame = [this] { return scene_(clock.load()); };
    hooks.feature_on = [this] { return feature.load(); };
    hooks.trigger = [this] {
      // The loop calls this from its own thread while the test may be reading the list.
      std::lock_guard<std::mutex> g(m);
      fired.push_back(clock.load());
    };
    hooks.now = [this] { return clock.load(); };
    // Replaces real waiting: a pause of 40 ms moves the clock from 0.00 to 0.04 at once, so
    // seconds of loop time pass in far less real time and the detection times are repeatable.
    hooks.sleep = [this](std::chrono::milliseconds ms) {
      if (clock.load() >= until_) {
        std::this_thread::sleep_for(1ms);  // time is up: idle until the test stops the loop
        return;
      }
      const double next = clock.load() + ms.count() / 1000.0;
      // Called before the clock moves, so a switch flipped here is already in place when the loop
      // looks again after the pause.
      if (on_pause) on_pause(clock.load(), next);
      clock = next;
    };
    hooks.make_detector = [this] { return std::make_unique<CountingDetector>(calls, first_call, clock); };
    hooks.error_file = dir.filePath("gesture_error.txt");
  }
  // Changes to the hooks must be made before this call, because the loop is built from them here.
  // A failed ASSERT leaves only this method, not the test that called it.
  void go() {
    GestureLoop loop(hooks);
    loop.start();
    // Ends at the chosen loop time or when the loop gives up by itself. The 60 s are real time and
    // only guard against a hang.
    ASSERT_TRUE(wait_until([&] { return clock.load() >= until_ || !loop.running(); }, 60s));
    loop.stop();
  }
  // Returns a copy made under the lock, so callers can go through it freely.
  std::vector<double> triggers() {
    std::lock_guard<std::mutex> g(m);
    return fired;
  }

  GestureLoopHooks hooks;
  std::function<cv::Mat(double)> scene_;
  double until_;
  std::function<void(double from, double to)> on_pause;
  std::atomic<double> clock{0.0};
  std::atomic<bool> feature{true};
  std::atomic<int> calls{0};
  // Stays at -1 until the detector has been called, a time the clock never shows.
  std::atomic<double> first_call{-1.0};
  std::mutex m;
  std::vector<double> fired;
  QTemporaryDir dir;
};

}  // namespace

TEST(GestureLoop, ARaisedIndexFiresOnceAndHeldAgainOnlyAfterTheCoolDown) {
  const cv::Mat pointing = draw_hand_scene(HandPose::Pointing);
  // Five seconds leave room for the second trigger at about 3.1 s but not for a third at about 6.1
  // s.
  ClockedRun run([&](double) { return pointing; }, 5.0);
  run.go();
  const auto fired = run.triggers();
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_NEAR(fired[0], 0.08, 1e-6);  // the third detection, 40 ms apart
  EXPECT_GE(fired[1] - fired[0], 3.0);
  // The cool-down may end just after a detection, so the next one can be up to 40 ms late. The
  // extra 1 ms absorbs rounding.
  EXPECT_LT(fired[1] - fired[0], 3.0 + 0.041);
}

TEST(GestureLoop, NoTriggerWithoutAHeldPointingFinger) {
  const cv::Mat pointing = draw_hand_scene(HandPose::Pointing);
  const cv::Mat nothing = draw_hand_scene(HandPose::None);
  // May be empty when the sample photos are not installed. The face row then falls back to the
  // empty background.
  const cv::Mat face = sample_face_photo("2009_004587.jpg");
  struct Case {
    const char* what;
    // In the flash row, times 0.00 and 0.04 show the finger and 0.08 lies above 0.079 and does
    // not. The added 1e-9 keeps a summed time just below 0.4 from counting as the end of the old
    // period, which would shift the flash.
    std::function<cv::Mat(double)> scene;
  } cases[] = {
      // Two frames of pointing every 0.4 s.
      {"two-frame flash", [&](double t) { return std::fmod(t + 1e-9, 0.4) < 0.079 ? pointing : nothing; }},
      {"fist", [f = draw_hand_scene(HandPose::Fist)](double) { return f; }},
      {"open hand", [f = draw_hand_scene(HandPose::Open)](double) { return f; }},
      {"V sign", [f = draw_hand_scene(HandPose::VSign)](double) { return f; }},
      {"face photo", [&](double) { return face.empty() ? nothing : face; }},
  };
  for (const auto& c : cases) {
    ClockedRun run(c.scene, 2.0);
    run.go();
    EXPECT_TRUE(run.triggers().empty()) << c.what;
    // Two seconds at 40 ms allow about 50 detections. More than 20 calls prove the detector was at
    // work, so the missing triggers are not due to an idle loop.
    EXPECT_GT(run.calls.load(), 20) << c.what;
  }
}

TEST(GestureLoop, SwitchedOffTheDetectorDoesNothingSwitchedOnItWorksWithinHalfASecond) {
  const cv::Mat pointing = draw_hand_scene(HandPose::Pointing);
  ClockedRun run([&](double) { return pointing; }, 6.0);
  run.feature = false;
  const double switch_on = 3.01;
  run.on_pause = [&](double from, double to) {
    // True for exactly one pause, the one that crosses 3.01, whatever pause length the loop uses
    // while switched off.
    if (from < switch_on && to >= switch_on) {
      EXPECT_EQ(run.calls.load(), 0);  // three seconds off: no detection at all
      run.feature = true;
    }
  };
  run.go();
  // Must come first: without any call first_call would still be -1 and the next check would pass
  // with -4.01.
  ASSERT_GT(run.calls.load(), 0);
  EXPECT_LE(run.first_call.load() - switch_on, 0.5);
  // Fewer than three seconds remain after the switch, so the cool-down leaves time for one trigger
  // only.
  EXPECT_EQ(run.triggers().size(), 1u);
}

TEST(GestureLoop, ADetectorThatFailsToStartLeavesTheFailureFileAndNoLoop) {
  ClockedRun run([](double) { return cv::Mat(); }, 1.0);
  run.hooks.make_detector = []() -> std::unique_ptr<HandLandmarkDetector> {
    throw std::runtime_error("Kamera-Modell kaputt");
  };
  // Built here and not through go(), because detector_ready() has to be asked of the loop object
  // afterwards.
  GestureLoop loop(run.hooks);
  loop.start();
  // Nobody calls stop(), so the loop has to end by itself after the exception instead of letting
  // it escape from its thread.
  ASSERT_TRUE(wait_until([&] { return !loop.running(); }));
  EXPECT_FALSE(loop.detector_ready());
  QFile f(run.hooks.error_file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QString text = QString::fromUtf8(f.readAll());
  EXPECT_TRUE(text.startsWith("Hautfarben-Handdetektor Init Fehler:\nKamera-Modell kaputt\n\n")) << text.toStdString();
}

TEST(GestureLoop, WaitsForTheCameraBeforeBuildingTheDetector) {
  ClockedRun run([](double) { return cv::Mat(); }, 10.0);
  std::atomic<bool> camera{false};
  // If no detector is ever built this stays at -1 and fails the first check below.
  std::atomic<double> built_at{-1};
  run.hooks.camera_enabled = [&] { return camera.load(); };
  // Replaces the counting detector, so run.calls stays at 0 in this test.
  run.hooks.make_detector = [&] {
    built_at = run.clock.load();
    return std::make_unique<SkinContourHandDetector>();
  };
  run.on_pause = [&](double from, double to) {
    if (from < 4.0 && to >= 4.0) camera = true;
  };
  run.go();
  EXPECT_GE(built_at.load(), 4.0);
  EXPECT_LE(built_at.load(), 5.0);  // checked every second
}
