// Face recognition on the whole application object: the camera on a clip of a sample photo, a
// stand-in descriptor model, the chat relay recorded.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>

#include "camera/camera_service.h"
#include "camera/camera_test_util.h"
#include "camera/face_loop.h"
#include "camera/face_test_util.h"
#include "camera/feature_flags.h"
#include "camera/gesture.h"
#include "camera/gesture_test_util.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "ui/message_dialogs.h"
#include "support/widget_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

// Every frame is the same photo, so the face stands still and the pixel descriptors of successive
// frames stay close together. Returns false when the Motion-JPEG writer cannot be opened. The file
// is complete only once the writer is destroyed, that is, after the return.
bool write_photo_clip(const QString& path, const cv::Mat& photo, int frames) {
  cv::VideoWriter w(path.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                    photo.size());
  if (!w.isOpened()) return false;
  for (int i = 0; i < frames; ++i) w.write(photo);
  return true;
}

// Holds the arguments of relay_request in their order; install() fills it by position, so the two
// orders must stay the same.
struct RelayCall {
  QString text, source, image, camera_b64;
};

// The mutex guards the list, so recording and polling may happen on different threads. The
// installed hook captures this object, which therefore has to outlive the last relay call.
class RelayRecorder {
 public:
  void install(ORVELApp& w) {
    w.conversation_hooks.relay_request = [this](const QString& t, const QString& s, const QString& i,
                                                const QString& c) {
      std::lock_guard<std::mutex> g(m_);
      calls_.push_back({t, s, i, c});
    };
  }
  // Counts only calls whose source is "spontan", so typed chat does not disturb the numbers.
  // Matching the start of the text lets further words follow the prefix.
  int count(const QString& prefix) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (const auto& c : calls_) n += c.text.startsWith(prefix) && c.source == "spontan";
    return n;
  }
  // Hands out a copy made under the lock, so the caller can loop over it while the hook goes on
  // appending.
  std::vector<RelayCall> calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::vector<RelayCall> calls_;
};

void type(ORVELApp& w, const QString& text) {
  w.input->setText(text);
  w.handle_input();
}

}  // namespace

TEST(AppPerception, IntroducedOutsideTheRealtimeModesGreetedOncePerRunForgottenOnDelete) {
  test::gui_app();
  const cv::Mat photo = sample_face_photo("2009_004587.jpg");
  if (photo.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  ScopedAppData appdata;
  // Has to be written before the app object is built: the consent then counts as given and the
  // camera as switched on.
  appdata.write_file("config.json", R"({"camera_dialog_shown": true, "camera_enabled": true})");
  QTemporaryDir clips;
  const QString clip = clips.filePath("person.avi");
  ASSERT_TRUE(write_photo_clip(clip, photo, 10));
  ScopedEnv source("ORVEL_CAMERA_SOURCE", clip.toLocal8Bit());
  _feature_face_recognition = true;

  auto w = std::make_unique<ORVELApp>();
  w->show();
  RelayRecorder relay;
  relay.install(*w);
  w->_start_camera();
  // Waiting for a raw frame first means the recognition loop has a picture from its first cycle
  // on.
  ASSERT_TRUE(wait_until([] { return !latest_raw_frame().empty(); }, 10s));
  // A mode outside the realtime ones; here a typed name is stored, unlike in the last part of the
  // test under "qwen_realtime".
  ASSERT_TRUE(try_update_config([](Json& c) { c["gpt_mode"] = "nano"; }));

  // Time for the loop moves only when the test sets it, so 30 seconds pass without waiting. It is
  // atomic because the loop can read it while the test writes, and it is captured by reference, so
  // it must outlive both loops.
  std::atomic<double> clock{5000.0};
  auto options = [&] {
    FaceLoopOptions o;
    o.period = 20ms;
    o.load_encoder = [] { return std::unique_ptr<FaceEncoder>(new PixelFaceEncoder); };
    o.now = [&] { return clock.load(); };
    return o;
  };
  w->_start_face_recognition(options());
  FaceRecognitionLoop* loop = w->_face_recognition_loop();
  ASSERT_NE(loop, nullptr);

  const QString question = QString::fromUtf8(UNKNOWN_FACE_PROMPT);
  ASSERT_TRUE(wait_until([&] { return relay.count(question) == 1; }));
  // The relayed picture is a base64 JPEG. Decoding it must give the photo's own width and height,
  // so nothing on the way has cropped or scaled it.
  for (const auto& c : relay.calls()) {
    if (c.text == question) {
      const QByteArray jpeg = QByteArray::fromBase64(c.camera_b64.toLatin1());
      const cv::Mat sent = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
      EXPECT_EQ(sent.size(), photo.size());
    }
  }
  // Within the 30 s: no second question however many cycles run.
  const int cycles = loop->cycles();
  // Counting finished cycles instead of sleeping proves that the loop really ran five more times
  // while the clock stood at 5000.
  ASSERT_TRUE(wait_until([&] { return loop->cycles() >= cycles + 5; }));
  EXPECT_EQ(relay.count(question), 1);
  // 30.5 s after the first question at 5000, just past the 30 s limit.
  clock = 5030.5;
  ASSERT_TRUE(wait_until([&] { return relay.count(question) == 2; }));

  // The loop has an open question at this point, so the sentence is taken as the answer to it and
  // the face is stored under the name.
  type(*w, "my name is Anna");
  const auto stored = parse_known_faces(appdata.read_file("known_faces.json"));
  ASSERT_EQ(stored.faces.size(), 1u);
  EXPECT_EQ(stored.faces[0].name, "Anna");
  // 8 x 16 grey values from PixelFaceEncoder make 128 numbers.
  EXPECT_EQ(stored.faces[0].encoding.size(), 128u);

  // A new loop stands for the next run: Anna is greeted once.
  w->_start_face_recognition(options());
  // Starting again replaces the loop, so the earlier pointer must not be used any more.
  loop = w->_face_recognition_loop();
  const QString greeting = QStringLiteral("Du siehst gerade Anna auf der Kamera.");
  ASSERT_TRUE(wait_until([&] { return relay.count(greeting) == 1; }));
  const int later = loop->cycles();
  ASSERT_TRUE(wait_until([&] { return loop->cycles() >= later + 5; }));
  EXPECT_EQ(relay.count(greeting), 1);
  // Still the two questions from before: the stored face was recognised, not asked about again.
  EXPECT_EQ(relay.count(question), 2);

  // Deleted: no file, the face is unknown again and asked about at once.
  EXPECT_TRUE(w->_delete_known_faces());
  EXPECT_FALSE(QFileInfo::exists(_faces_db_path()));
  // The clock still stands at 5030.5, so this third question cannot come from another 30 s having
  // passed.
  ASSERT_TRUE(wait_until([&] { return relay.count(question) == 3; }));

  // In a realtime mode the typed answer goes to the session and nothing is stored.
  ASSERT_TRUE(try_update_config([](Json& c) { c["gpt_mode"] = "qwen_realtime"; }));
  QStringList to_session;
  w->conversation_hooks.start_session_with_text = [&](const QString& t) { to_session << t; };
  w->conversation_hooks.session_active = [] { return false; };
  type(*w, "my name is Bob");
  EXPECT_EQ(to_session, QStringList{"my name is Bob"});
  EXPECT_FALSE(QFileInfo::exists(_faces_db_path()));
  EXPECT_TRUE(loop->waiting_for_face_name());
  w->_start_face_recognition(FaceLoopOptions{});  // ends the stand-in loop before the window goes
  // The hooks in the app point to the relay recorder, which is declared after the app and would
  // otherwise be destroyed first.
  w.reset();
  camera_service().stop();
}

TEST(AppPerception, TheGestureTriggerStartsListeningAsTheStateAllows) {
  test::gui_app();
  ScopedAppData appdata;
  appdata.write_file("config.json", R"({"camera_dialog_shown": true, "camera_enabled": false})");
  auto w = std::make_unique<ORVELApp>();
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  int started = 0;
  bool continuous = false;
  std::vector<int> delays;
  std::vector<std::function<void()>> deferred;
  w->start_listening = [&] { ++started; };
  w->continuous_listening_on = [&] { return continuous; };
  // Records the delay and keeps the function instead of starting a timer; the test runs the kept
  // functions itself, so no case has to wait 300 or 600 ms.
  w->_gesture_defer = [&](int ms, std::function<void()> fn) {
    delays.push_back(ms);
    deferred.push_back(std::move(fn));
  };
  // The cases share one window and depend on their order: "speaking" ends the continuous listening
  // of the first case, and "idle" sets nothing because "hidden" leaves the window idle and visible
  // again.
  struct Case {
    const char* what;
    std::function<void()> set;
    std::vector<int> delays;
    int started_at_once;
    bool interrupted;
  } cases[] = {
      {"continuous listening", [&] { continuous = true; }, {}, 0, false},
      {"speaking", [&] { continuous = false, w->_set_speaking_state(); }, {300}, 0, true},
      {"hidden", [&] { w->_set_idle_state(true), w->hide(); }, {600}, 0, false},
      {"idle", [&] {}, {}, 1, false},
  };
  for (const auto& c : cases) {
    c.set();
    started = 0;
    delays.clear();
    deferred.clear();
    // Read before the trigger; a higher generation afterwards shows that running speech was
    // interrupted.
    const long long gen = w->_current_gen();
    emit w->ui_gesture_trigger();  // queued, as from the loop's thread
    QCoreApplication::processEvents();
    EXPECT_EQ(delays, c.delays) << c.what;
    EXPECT_EQ(started, c.started_at_once) << c.what;
    EXPECT_EQ(w->_current_gen() > gen, c.interrupted) << c.what;
    // For the "hidden" case this means the trigger itself has brought the window back.
    EXPECT_TRUE(w->isVisible()) << c.what;
    if (c.interrupted) EXPECT_FALSE(w->_is_speaking()) << c.what;
    for (auto& fn : deferred) fn();
    // Without a delay the count stays as it was, 0 or 1. With a delay it goes from 0 to 1, for
    // example "speaking": 300 recorded, nothing started, then one start from the kept function.
    EXPECT_EQ(started, c.delays.empty() ? c.started_at_once : 1) << c.what;
  }
}

TEST(AppPerception, TheGestureLoopRunsOnTheCapturedFramesAndReachesTheTrigger) {
  test::gui_app();
  ScopedAppData appdata;
  appdata.write_file("config.json", R"({"camera_dialog_shown": true, "camera_enabled": true})");
  auto w = std::make_unique<ORVELApp>();
  int started = 0;
  w->start_listening = [&] { ++started; };
  GestureLoopHooks hooks;
  const cv::Mat pointing = draw_hand_scene(HandPose::Pointing);
  // The hooks replace the camera with one drawn picture, so the gesture path runs without a
  // capture device.
  hooks.camera_enabled = [] { return true; };
  hooks.latest_raw_frame = [&] { return pointing; };
  hooks.feature_on = [] { return true; };
  w->show();
  w->_start_gesture_detection(hooks);
  ASSERT_TRUE(wait_until([&] { return started == 1; }));
  // Replaces the loop whose hook refers to the local picture before that picture goes out of
  // scope.
  w->_start_gesture_detection({});
  w.reset();
}

TEST(AppPerception, TheDeleteFacesButtonAsksFirst) {
  test::gui_app();
  ScopedAppData appdata;
  appdata.write_file("config.json", R"({"camera_dialog_shown": true, "camera_enabled": false})");
  auto w = std::make_unique<ORVELApp>();
  w->show();
  QWidget page;
  QPushButton* button = w->_make_delete_faces_button(&page);
  page.show();
  // "No" comes first: it must leave the file in place, and the second round saves the same name
  // again and then deletes it.
  for (bool yes : {false, true}) {
    FaceDescriptor d{};
    ASSERT_TRUE(w->_known_faces_store()->save("Anna", d).written);
    int asked = 0;
    // The click on the button does not return until the dialog is answered, so the timer has to be
    // running beforehand and fires inside the dialog's own event loop.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      for (QWidget* top : QApplication::topLevelWidgets()) {
        auto* dlg = qobject_cast<MessageDialog*>(top);
        if (dlg && dlg->isVisible() && !dlg->property("answered").toBool()) {
          // Marks the dialog as handled, so a later tick cannot click or count it twice.
          dlg->setProperty("answered", true);
          ++asked;
          (yes ? dlg->yes_btn : dlg->cancel_btn)->click();
        }
      }
    });
    poll.start(5);
    button->click();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(QFileInfo::exists(_faces_db_path()), !yes) << yes;
    EXPECT_EQ(w->_known_faces_store()->size(), yes ? 0u : 1u);
  }
}
