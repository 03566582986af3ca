// Our hand detector on drawn scenes and on a face photo, and the loop on drawn clips.
#include <gtest/gtest.h>

#include <QDir>

#include <opencv2/imgproc.hpp>

#include "camera/face_test_util.h"
#include "camera/gesture.h"
#include "camera/gesture_test_util.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Brings a drawn scene or photo into the form the gesture loop hands to its detector, 320 by 240
// in RGB. OpenCV pictures start as BGR, and without the conversion red and blue would be swapped
// and skin tones missed.
std::optional<HandLandmarks> detect_scene(const cv::Mat& bgr) {
  cv::Mat small, rgb;
  cv::resize(bgr, small, cv::Size(320, 240), 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
  // A new detector for each picture, so no case can depend on the one before.
  SkinContourHandDetector d;
  return d.detect(rgb);
}

}  // namespace

TEST(GestureDetector, OnlyARaisedIndexFingerIsTheGesture) {
  struct Case {
    const char* what;
    cv::Mat frame;
    bool present;
  } cases[] = {
      {"empty background", draw_hand_scene(HandPose::None), false},
      {"pointing", draw_hand_scene(HandPose::Pointing), true},
      {"pointing, small, on the left", draw_hand_scene(HandPose::Pointing, {160, 330}, 0.7), true},
      {"pointing, large", draw_hand_scene(HandPose::Pointing, {330, 330}, 1.4), true},
      {"pointing with the thumb out", draw_hand_scene(HandPose::PointingWithThumb), true},
      {"fist", draw_hand_scene(HandPose::Fist), false},
      {"open hand", draw_hand_scene(HandPose::Open), false},
      {"V sign", draw_hand_scene(HandPose::VSign), false},
  };
  // Checks the detector and the finger rule together: a fist may well give a hand, as long as it
  // is not the gesture.
  for (const auto& c : cases) {
    const auto hand = detect_scene(c.frame);
    EXPECT_EQ(gesture_present(hand), c.present) << c.what;
  }
}

TEST(GestureDetector, FacePhotosAreNoGesture) {
  const QStringList photos = QDir(kSampleFaces).entryList({"*.jpg"}, QDir::Files);
  // The photos come from a system package, so a machine without it skips the test instead of
  // failing.
  if (photos.isEmpty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  for (const QString& file : photos) {
    const cv::Mat photo = sample_face_photo(file.toUtf8().constData());
    ASSERT_FALSE(photo.empty()) << file.toStdString();
    EXPECT_FALSE(gesture_present(detect_scene(photo))) << file.toStdString();
  }
}

TEST(GestureDetector, OddFramesGiveNoHand) {
  SkinContourHandDetector d;
  EXPECT_FALSE(d.detect(cv::Mat()));
  // Skin-coloured but a single pixel, so colour alone must not make a hand.
  EXPECT_FALSE(d.detect(cv::Mat(1, 1, CV_8UC3, cv::Scalar(224, 172, 140))));
  EXPECT_FALSE(d.detect(cv::Mat(240, 320, CV_8UC1, cv::Scalar(0))));
  // Twelve million skin-coloured pixels passed in without shrinking. Unlike the calls above, this
  // one only demands that no gesture is seen, so a detected hand would be allowed.
  EXPECT_FALSE(gesture_present(d.detect(cv::Mat(3000, 4000, CV_8UC3, cv::Scalar(224, 172, 140)))));
}
