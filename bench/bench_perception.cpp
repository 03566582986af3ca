// Cost of the perception loops against their pauses: one gesture detection on a 320 x 240 frame
// against the 40 ms pause (goal <= 0.25), one face cycle on a 640 x 480 frame against the 5 s period
// (goal <= 0.02). Without the model files the face cycle uses a stand-in descriptor (the HOG part is
// the real one); with ORVEL_FACE_MODELS naming a folder with them it uses the real model.
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/face_loop.h"
#include "camera/face_test_util.h"
#include "camera/gesture.h"
#include "camera/gesture_test_util.h"

using namespace orvel;

int main() {
  // Gestures: the loop's own steps (scale to 320 x 240, RGB, detect) on a drawn pointing hand.
  {
    const cv::Mat frame = test::draw_hand_scene(test::HandPose::Pointing);
    SkinContourHandDetector detector;
    constexpr int kRounds = 500;
    int present = 0;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kRounds; ++i) {
      cv::Mat small, rgb;
      cv::resize(frame, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
      cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
      present += gesture_present(detector.detect(rgb));
    }
    const double ms = t.nsecsElapsed() / 1e6 / kRounds;
    std::printf("gesture detection: %.2f ms per frame, / 40 ms pause = %.3f (goal <= 0.25), found %d/%d\n", ms,
                ms / 40.0, present, kRounds);
  }
  // Faces: one cycle of the loop on a 640 x 480 frame holding a sample face.
  {
    cv::Mat photo = test::sample_face_photo("2008_002506.jpg");
    if (photo.empty()) {
      std::printf("face cycle: skipped (the libdlib19.1 sample faces are not installed)\n");
      return 0;
    }
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::resize(photo, photo, cv::Size(500, 375));
    photo.copyTo(frame(cv::Rect(70, 50, photo.cols, photo.rows)));
    QTemporaryDir dir;
    auto faces = std::make_shared<KnownFaces>(dir.filePath("known_faces.json"));
    FaceLoopHooks hooks;
    hooks.latest_raw_frame = [&] { return frame; };
    double now = 0;
    hooks.now = [&] { return now += 100.0; };  // every cycle may ask again
    FaceRecognitionLoop loop(faces, hooks);
    auto detector = make_hog_face_detector();
    std::unique_ptr<FaceEncoder> encoder;
    const char* which = "stand-in descriptor";
    if (qEnvironmentVariableIsSet("ORVEL_FACE_MODELS")) {
      encoder = load_face_encoder({qEnvironmentVariable("ORVEL_FACE_MODELS")}).encoder;
      if (encoder) which = "real descriptor model";
    }
    if (!encoder) encoder = std::make_unique<test::PixelFaceEncoder>();
    loop.run_cycle(*detector, *encoder);  // warm-up
    constexpr int kRounds = 20;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kRounds; ++i) loop.run_cycle(*detector, *encoder);
    const double ms = t.nsecsElapsed() / 1e6 / kRounds;
    std::printf("face cycle (%s): %.1f ms, / 5 s = %.4f (goal <= 0.02)\n", which, ms, ms / 5000.0);
  }
  return 0;
}
