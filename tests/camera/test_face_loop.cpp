// The face loop on sample photos with the real HOG detector and a stand-in descriptor model: the
// question about an unknown face, the name capture, the greeting once per run, deletion.
#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <mutex>

#include "camera/face_loop.h"
#include "camera/face_test_util.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Plays the camera, the clock and the chat for a FaceRecognitionLoop: a test sets the frame, the
// flags and the time, runs a cycle, and reads in `seen` and `asked` what the loop reported. The
// hooks capture `this`, so a Rig has to outlive every loop made from it. The mutex covers the
// frame and both lists, because a started loop may call the hooks from outside the test's thread.
struct Rig {
  Rig() {
    hooks.camera_enabled = [this] { return camera_on.load(); };
    hooks.latest_raw_frame = [this] {
      std::lock_guard<std::mutex> g(m);
      // Assigning a cv::Mat in show() only shares the pixels with the test's picture. The clone
      // gives the loop its own copy, so nothing it does to the frame can change the photo used
      // later in the test.
      return frame.clone();
    };
    hooks.busy = [this] { return busy.load(); };
    hooks.known_face_seen = [this](const QString& name) {
      std::lock_guard<std::mutex> g(m);
      seen << name;
    };
    hooks.ask = [this](const QString& prompt, const QString& b64) {
      std::lock_guard<std::mutex> g(m);
      asked.push_back({prompt, b64});
    };
    hooks.now = [this] { return now.load(); };
  }
  void show(const cv::Mat& f) {
    std::lock_guard<std::mutex> g(m);
    frame = f;
  }
  std::unique_ptr<FaceRecognitionLoop> make(std::shared_ptr<KnownFaces> faces) {
    return std::make_unique<FaceRecognitionLoop>(std::move(faces), hooks);
  }

  FaceLoopHooks hooks;
  std::mutex m;
  cv::Mat frame;
  QStringList seen;
  std::vector<std::pair<QString, QString>> asked;
  std::atomic<bool> camera_on{true}, busy{false};
  // Stands still until a test sets it, so the 30 s between two questions can be checked without
  // waiting.
  std::atomic<double> now{1000.0};
};

using Cycle = FaceRecognitionLoop::Cycle;

}  // namespace

TEST(FaceLoop, AsksAnUnknownFaceEvery30sStoresTheTypedNameAndGreetsOncePerRun) {
  const cv::Mat anna = sample_face_photo("2009_004587.jpg");
  const cv::Mat other = sample_face_photo("2008_002506.jpg");
  if (anna.empty() || other.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  ScopedAppData appdata;
  auto detector = make_hog_face_detector();
  PixelFaceEncoder encoder;
  Rig rig;
  auto faces = std::make_shared<KnownFaces>();
  faces->load();
  auto loop = rig.make(faces);
  rig.show(anna);

  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::UnknownAsked);
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_EQ(rig.asked[0].first.toStdString(),
            "Du siehst eine unbekannte Person auf der Kamera. Begrüße sie herzlich und frag kurz nach ihrem Namen. "
            "1-2 Sätze, freundlich und locker.");
  // The picture is the full-size frame as JPEG.
  const QByteArray jpeg = QByteArray::fromBase64(rig.asked[0].second.toLatin1());
  const cv::Mat sent = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  EXPECT_EQ(sent.cols, anna.cols);
  EXPECT_EQ(sent.rows, anna.rows);
  EXPECT_TRUE(loop->waiting_for_face_name());

  // The first question came at 1000.0, so 29.9 s have passed and the face is only reported as
  // unknown. At 1030.0 exactly 30 s have passed and the question comes again: the limit itself
  // counts as elapsed.
  rig.now = 1029.9;
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::Unknown);
  rig.now = 1030.0;
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::UnknownAsked);
  EXPECT_EQ(rig.asked.size(), 2u);

  // The name is cut out of the sentence, so "my name is Anna" is stored as "Anna". The same call
  // ends the waiting, writes the file and marks the name as greeted.
  loop->take_face_name("my name is Anna");
  EXPECT_FALSE(loop->waiting_for_face_name());
  EXPECT_TRUE(loop->greeted("Anna"));
  const auto stored = parse_known_faces(appdata.read_file("known_faces.json"));
  ASSERT_EQ(stored.faces.size(), 1u);
  EXPECT_EQ(stored.faces[0].name, "Anna");
  // Introduced in this run: known and not greeted again.
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::KnownGreeted);
  // A name that is already greeted does not reach known_face_seen, so the list stays empty
  // although the face was recognised.
  EXPECT_TRUE(rig.seen.isEmpty());

  // Another face under "ANNA" replaces the descriptor and keeps the spelling.
  rig.show(other);
  // 70 s after the last question at 1030.0, so the 30 s pause cannot hold back the question about
  // the new face.
  rig.now = 1100.0;
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::UnknownAsked);
  loop->take_face_name("ANNA");
  const auto replaced = parse_known_faces(appdata.read_file("known_faces.json"));
  ASSERT_EQ(replaced.faces.size(), 1u);
  EXPECT_EQ(replaced.faces[0].name, "Anna");
  // One entry with a different encoding shows that the old descriptor was replaced and not joined
  // by a second one.
  EXPECT_NE(replaced.faces[0].encoding, stored.faces[0].encoding);
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::KnownGreeted);

  // The next run: seen once, greeted once.
  auto next_faces = std::make_shared<KnownFaces>();
  // A separate KnownFaces that reads the file written above, so recognising the face here proves
  // that the stored descriptor survives a restart. Greeted names belong to the loop, so run2
  // starts with none.
  next_faces->load();
  Rig next;
  next.show(other);
  auto run2 = next.make(next_faces);
  // The cycle only reports the name through known_face_seen. The greeting prompt is sent by
  // greet(), which returns true the first time and false without a second prompt after that.
  EXPECT_EQ(run2->run_cycle(*detector, encoder), Cycle::Known);
  ASSERT_EQ(next.seen, QStringList{"Anna"});
  EXPECT_TRUE(run2->greet("Anna"));
  EXPECT_FALSE(run2->greet("Anna"));
  ASSERT_EQ(next.asked.size(), 1u);
  EXPECT_EQ(next.asked[0].first.toStdString(),
            "Du siehst gerade Anna auf der Kamera. Begrüße Anna kurz und herzlich mit seinem/ihrem Namen. "
            "1 Satz, locker und freundlich.");
  // A greeting carries no picture, unlike the question about an unknown face.
  EXPECT_TRUE(next.asked[0].second.isEmpty());
  EXPECT_EQ(run2->run_cycle(*detector, encoder), Cycle::KnownGreeted);
  EXPECT_EQ(next.seen.size(), 1);

  // Deleting: no file, and the face is unknown again at once.
  EXPECT_TRUE(run2->delete_known_faces());
  EXPECT_FALSE(QFileInfo::exists(_faces_db_path()));
  EXPECT_FALSE(run2->greeted("Anna"));
  // This run has not asked about an unknown face before, so no pause applies although the clock
  // still reads 1000.0.
  EXPECT_EQ(run2->run_cycle(*detector, encoder), Cycle::UnknownAsked);
}

TEST(FaceLoop, NamesThatGiveNothingStoreNothing) {
  const cv::Mat anna = sample_face_photo("2009_004587.jpg");
  if (anna.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  ScopedAppData appdata;
  auto detector = make_hog_face_detector();
  PixelFaceEncoder encoder;
  Rig rig;
  auto faces = std::make_shared<KnownFaces>();
  auto loop = rig.make(faces);
  rig.show(anna);
  ASSERT_EQ(loop->run_cycle(*detector, encoder), Cycle::UnknownAsked);
  loop->take_face_name("ich bin");
  EXPECT_FALSE(loop->waiting_for_face_name());
  EXPECT_FALSE(loop->has_unknown_face());
  EXPECT_EQ(faces->size(), 0u);
  loop->take_face_name("Anna");  // no longer waiting
  EXPECT_EQ(faces->size(), 0u);
  EXPECT_FALSE(QFileInfo::exists(_faces_db_path()));
}

TEST(FaceLoop, SkipsWithoutCameraWhileBusyAndOnOddFrames) {
  const cv::Mat anna = sample_face_photo("2009_004587.jpg");
  if (anna.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  ScopedAppData appdata;
  auto detector = make_hog_face_detector();
  PixelFaceEncoder encoder;
  Rig rig;
  auto loop = rig.make(std::make_shared<KnownFaces>());
  // The cases share one rig and one loop, and each `set` changes only what differs from the case
  // before. "busy" relies on the photo shown by "camera off", and "no frame" has to clear the busy
  // flag, so the order matters.
  struct Case {
    const char* what;
    std::function<void()> set;
    Cycle expected;
  } cases[] = {
      {"camera off", [&] { rig.camera_on = false, rig.show(anna); }, Cycle::Skipped},
      {"busy", [&] { rig.camera_on = true, rig.busy = true; }, Cycle::Skipped},
      {"no frame", [&] { rig.busy = false, rig.show(cv::Mat()); }, Cycle::Skipped},
      {"1 x 1", [&] { rig.show(cv::Mat(1, 1, CV_8UC3, cv::Scalar::all(90))); }, Cycle::Skipped},
      {"grey", [&] { rig.show(cv::Mat(480, 640, CV_8UC1, cv::Scalar::all(90))); }, Cycle::Skipped},
      {"4000 x 3000 without a face", [&] { rig.show(cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(20, 90, 160))); },
       Cycle::NoFace},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(loop->run_cycle(*detector, encoder), c.expected) << c.what;
  }
  EXPECT_TRUE(rig.asked.empty());
  // None of the frames above got as far as a descriptor, not even the large one that went through
  // detection.
  EXPECT_EQ(encoder.calls.load(), 0);
  // A large frame with a face is fitted, not refused.
  cv::Mat big;
  cv::resize(anna, big, cv::Size(3000, 3750));
  rig.show(big);
  EXPECT_EQ(loop->run_cycle(*detector, encoder), Cycle::UnknownAsked);
}

TEST(FaceLoop, EndsWithinASecondAndAtOnceWithoutModels) {
  Rig rig;
  auto faces = std::make_shared<KnownFaces>(QStringLiteral("/nonexistent/known_faces.json"));
  std::atomic<bool> built{false};
  FaceLoopOptions options;
  options.load_encoder = [&] {
    built = true;
    return std::unique_ptr<FaceEncoder>(new PixelFaceEncoder);
  };
  options.make_detector = [] { return make_hog_face_detector(); };
  {
    FaceRecognitionLoop loop(faces, rig.hooks, options);
    loop.start();
    // Waits until the models are loaded, so that the time measured below is that of stop() and not
    // of loading.
    ASSERT_TRUE(wait_until([&] { return loop.models_ready(); }));
    QElapsedTimer t;
    t.start();
    loop.stop();
    EXPECT_LT(t.elapsed(), 1000);
    // Checked without waiting: the loop has to have ended by the time stop() returns.
    EXPECT_FALSE(loop.running());
  }
  FaceLoopOptions none;
  // A null encoder means no usable models. The loop then ends by itself, without stop() and
  // without a single cycle.
  none.load_encoder = [] { return std::unique_ptr<FaceEncoder>(); };
  FaceRecognitionLoop loop(faces, rig.hooks, none);
  loop.start();
  ASSERT_TRUE(wait_until([&] { return !loop.running(); }));
  EXPECT_FALSE(loop.models_ready());
  EXPECT_EQ(loop.cycles(), 0);
}
