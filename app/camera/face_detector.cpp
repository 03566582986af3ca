// dlib's HOG face detector. Apart from the descriptor network (face_models.cpp), so that the sanitizer
// build can compile that one file without optimisation and still run the detector at full speed.
#include "camera/face_models.h"

#include <algorithm>

#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <dlib/opencv/cv_image.h>

namespace orvel {

namespace {

dlib::matrix<dlib::rgb_pixel> to_dlib(const cv::Mat& rgb) {
  dlib::matrix<dlib::rgb_pixel> img;
  cv::Mat contiguous = rgb.isContinuous() ? rgb : rgb.clone();
  dlib::assign_image(img, dlib::cv_image<dlib::rgb_pixel>(cvIplImage(contiguous)));
  return img;
}

class HogFaceDetector final : public FaceDetector {
 public:
  HogFaceDetector() : _detector(dlib::get_frontal_face_detector()) {}
  std::vector<FaceBox> find_faces(const cv::Mat& rgb) override {
    std::vector<FaceBox> out;
    if (rgb.empty() || rgb.type() != CV_8UC3) return out;
    dlib::matrix<dlib::rgb_pixel> img = to_dlib(rgb);
    dlib::pyramid_up(img);
    for (const auto& r : _detector(img)) {
      // Back to the picture's own pixels, clipped to it.
      FaceBox b{int(r.left() / 2), int(r.top() / 2), int((r.right() + 1) / 2), int((r.bottom() + 1) / 2)};
      b.left = std::clamp(b.left, 0, rgb.cols);
      b.right = std::clamp(b.right, 0, rgb.cols);
      b.top = std::clamp(b.top, 0, rgb.rows);
      b.bottom = std::clamp(b.bottom, 0, rgb.rows);
      if (b.width() > 0 && b.height() > 0) out.push_back(b);
    }
    return out;
  }

 private:
  dlib::frontal_face_detector _detector;
};

}  // namespace

std::unique_ptr<FaceDetector> make_hog_face_detector() { return std::make_unique<HogFaceDetector>(); }

}  // namespace orvel
