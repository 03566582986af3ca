#pragma once
// Scenes the gesture tests draw: a textured, skin-free background and a skin-toned hand.
#include <opencv2/imgproc.hpp>

#include <vector>

namespace orvel::test {

enum class HandPose { None, Pointing, Fist, Open, VSign, PointingWithThumb };

// BGR skin tone (about RGB 224, 172, 140).
inline const cv::Scalar kSkin(140, 172, 224);

// A 640 x 480 BGR frame: grey-blue noise (no skin tone in it) and a hand at `at` (palm centre)
// scaled by `scale` (palm radius 40 px at 1.0).
inline cv::Mat draw_hand_scene(HandPose pose, cv::Point at = {320, 300}, double scale = 1.0, int seed = 7) {
  cv::Mat frame(480, 640, CV_8UC3);
  cv::RNG rng(seed);
  cv::Mat noise(480, 640, CV_8UC1);
  rng.fill(noise, cv::RNG::UNIFORM, 40, 200);
  cv::Mat channels[] = {noise + 20, noise, noise};
  cv::merge(channels, 3, frame);
  cv::GaussianBlur(frame, frame, cv::Size(3, 3), 0);
  if (pose == HandPose::None) return frame;
  const int r = int(40 * scale);
  const int finger = int(17 * scale);
  // Palm, wrist and forearm.
  cv::ellipse(frame, at, cv::Size(r, int(r * 1.15)), 0, 0, 360, kSkin, cv::FILLED, cv::LINE_AA);
  cv::rectangle(frame, cv::Point(at.x - int(r * 0.75), at.y + r / 2), cv::Point(at.x + int(r * 0.75), 480), kSkin,
                cv::FILLED, cv::LINE_AA);
  auto up = [&](double dx, double length, double angle_deg = 0) {
    const cv::Point base(at.x + int(dx * r), at.y - int(0.8 * r));
    const double a = angle_deg * CV_PI / 180.0;
    const cv::Point tip(base.x + int(std::sin(a) * length * r), base.y - int(std::cos(a) * length * r));
    cv::line(frame, base, tip, kSkin, finger, cv::LINE_AA);
  };
  auto knuckles = [&] {
    for (double dx : {-0.55, -0.2, 0.15, 0.5}) cv::circle(frame, cv::Point(at.x + int(dx * r), at.y - int(0.95 * r)),
                                                          finger / 2 + 1, kSkin, cv::FILLED, cv::LINE_AA);
  };
  switch (pose) {
    case HandPose::Pointing:
      up(-0.35, 1.9);
      knuckles();
      break;
    case HandPose::PointingWithThumb:
      up(-0.35, 1.9);
      knuckles();
      cv::line(frame, cv::Point(at.x - int(0.8 * r), at.y), cv::Point(at.x - int(1.9 * r), at.y - int(0.4 * r)), kSkin,
               finger + 2, cv::LINE_AA);
      break;
    case HandPose::Fist:
      knuckles();
      break;
    case HandPose::Open:
      up(-0.55, 1.6, -12);
      up(-0.2, 1.9, -4);
      up(0.15, 1.8, 4);
      up(0.5, 1.5, 12);
      cv::line(frame, cv::Point(at.x - int(0.8 * r), at.y), cv::Point(at.x - int(1.9 * r), at.y - int(0.5 * r)), kSkin,
               finger + 2, cv::LINE_AA);
      break;
    case HandPose::VSign:
      up(-0.35, 1.9, -10);
      up(0.15, 1.9, 10);
      knuckles();
      break;
    case HandPose::None:
      break;
  }
  return frame;
}

}  // namespace orvel::test
