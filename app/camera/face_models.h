#pragma once
// The face models: the HOG face detector (built into dlib, no file) and the descriptor model, which
// needs two files that no package ships: the 5-point landmark predictor and the ResNet descriptor
// network. They are looked for in <config>/models, then in the installation folder. Without both,
// recognition is off for the run and face_models_status() says so.
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/face_recognition.h"

namespace orvel {

// A face's box in pixels of the picture it was found in (right and bottom exclusive).
struct FaceBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

// Faces in an 8-bit RGB picture.
class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  virtual std::vector<FaceBox> find_faces(const cv::Mat& rgb) = 0;
};

// One descriptor per box of an 8-bit RGB picture (fewer when a box cannot be described).
class FaceEncoder {
 public:
  virtual ~FaceEncoder() = default;
  virtual std::vector<FaceDescriptor> encode(const cv::Mat& rgb, const std::vector<FaceBox>& boxes) = 0;
};

// dlib's HOG frontal-face detector, the picture upsampled once (faces from about 40 px).
std::unique_ptr<FaceDetector> make_hog_face_detector();

extern const char FACE_PREDICTOR_FILE[];   // "shape_predictor_5_face_landmarks.dat"
extern const char FACE_DESCRIPTOR_FILE[];  // "dlib_face_recognition_resnet_model_v1.dat"

// <config>/models and the installation folder, in the order they are searched.
QStringList face_model_folders();

struct FaceModelsLoad {
  std::unique_ptr<FaceEncoder> encoder;  // null when a file is missing or broken
  QString failed_file;                   // the file that was missing or broken
  QString error;                         // why (for the console line)
};
// Loads the predictor and the descriptor network, each from the first folder where it loads. A
// missing, empty, cut-short or foreign file, a folder under the name, or a predictor without 5
// points counts as missing. Never throws.
FaceModelsLoad load_face_encoder(const QStringList& folders);

// load_face_encoder on face_model_folders(); on failure one console line naming the file and both
// folders, and face_models_status() gives the note from then on.
FaceModelsLoad load_face_models();
// The Features page's note: empty while the models are fine or were not loaded yet, else
// "Gesichtserkennung aus: Modelldateien fehlen" (English: "Face recognition off: model files missing").
QString face_models_status();
void _set_face_models_missing(bool missing);

}  // namespace orvel
