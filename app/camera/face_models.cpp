/*
 * Loads the landmark predictor and the descriptor network from disk and wraps them in an encoder
 * that turns face boxes into descriptors. For each box the predictor finds the landmarks, an
 * aligned chip is cut from them, and the network describes all chips in one run. Loading tries the
 * folders in order for each file separately, and its outcome sets a process-wide flag from which
 * the status note is made.
 */
#include "camera/face_models.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>

#include <dlib/dnn.h>
#include <dlib/image_processing.h>
#include <dlib/opencv/cv_image.h>
#include <opencv2/imgproc.hpp>

#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

const char FACE_PREDICTOR_FILE[] = "shape_predictor_5_face_landmarks.dat";
const char FACE_DESCRIPTOR_FILE[] = "dlib_face_recognition_resnet_model_v1.dat";

namespace {

// Atomic because the loading thread writes it while others may ask for the status. It starts
// false, so nothing is reported before a load has failed.
std::atomic<bool> g_models_missing{false};

// The ResNet of dlib's face descriptor model (29 layers, 150 x 150 input, 128 outputs).
template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual = dlib::add_prev1<block<N, BN, 1, dlib::tag1<SUBNET>>>;
// The main path halves the picture with stride 2, so the shortcut is average-pooled by 2 as well;
// otherwise the two could not be added.
template <template <int, template <typename> class, int, typename> class block, int N,
          template <typename> class BN, typename SUBNET>
using residual_down =
    dlib::add_prev2<dlib::avg_pool<2, 2, 2, 2, dlib::skip1<dlib::tag2<block<N, BN, 2, dlib::tag1<SUBNET>>>>>>;
// Layer types read from the inside out: the inner convolution runs first and alone carries the
// stride, the outer one keeps the size.
template <int N, template <typename> class BN, int stride, typename SUBNET>
using block = BN<dlib::con<N, 3, 3, 1, 1, dlib::relu<BN<dlib::con<N, 3, 3, stride, stride, SUBNET>>>>>;
template <int N, typename SUBNET>
using ares = dlib::relu<residual<block, N, dlib::affine, SUBNET>>;
template <int N, typename SUBNET>
using ares_down = dlib::relu<residual_down<block, N, dlib::affine, SUBNET>>;
// The levels run from alevel4 down to alevel0, with 3 + 4 + 3 + 3 + 1 = 14 blocks of two
// convolutions; the 7 x 7 one at the input makes 29. The nesting must match the model file
// exactly, or deserialising throws.
template <typename SUBNET>
using alevel0 = ares_down<256, SUBNET>;
template <typename SUBNET>
using alevel1 = ares<256, ares<256, ares_down<256, SUBNET>>>;
template <typename SUBNET>
using alevel2 = ares<128, ares<128, ares_down<128, SUBNET>>>;
template <typename SUBNET>
using alevel3 = ares<64, ares<64, ares<64, ares_down<64, SUBNET>>>>;
template <typename SUBNET>
using alevel4 = ares<32, ares<32, ares<32, SUBNET>>>;
using descriptor_net = dlib::loss_metric<dlib::fc_no_bias<
    128, dlib::avg_pool_everything<alevel0<alevel1<alevel2<alevel3<alevel4<dlib::max_pool<
             3, 3, 2, 2, dlib::relu<dlib::affine<dlib::con<32, 7, 7, 2, 2, dlib::input_rgb_image_sized<150>>>>>>>>>>>>>;

dlib::matrix<dlib::rgb_pixel> to_dlib(const cv::Mat& rgb) {
  dlib::matrix<dlib::rgb_pixel> img;
  cv::Mat contiguous = rgb.isContinuous() ? rgb : rgb.clone();
  // The dlib view only borrows the pixels; assign_image copies them, so the result does not depend
  // on the source or the local clone.
  dlib::assign_image(img, dlib::cv_image<dlib::rgb_pixel>(cvIplImage(contiguous)));
  return img;
}

class DlibFaceEncoder final : public FaceEncoder {
 public:
  DlibFaceEncoder(dlib::shape_predictor predictor, descriptor_net net)
      : _predictor(std::move(predictor)), _net(std::move(net)) {}
  // Running the network changes its internal state, so one encoder must not be used by two threads
  // at once.
  std::vector<FaceDescriptor> encode(const cv::Mat& rgb, const std::vector<FaceBox>& boxes) override {
    std::vector<FaceDescriptor> out;
    if (rgb.empty() || rgb.type() != CV_8UC3 || boxes.empty()) return out;
    const dlib::matrix<dlib::rgb_pixel> img = to_dlib(rgb);
    std::vector<dlib::matrix<dlib::rgb_pixel>> chips;
    for (const auto& b : boxes) {
      // dlib rectangles include their right and bottom edge while FaceBox excludes them: left 10
      // and right 50 become 10 to 49, still 40 pixels wide.
      const dlib::rectangle r(b.left, b.top, b.right - 1, b.bottom - 1);
      const dlib::full_object_detection shape = _predictor(img, r);
      dlib::matrix<dlib::rgb_pixel> chip;
      // The landmarks turn and scale the face to an upright 150 x 150 chip with a quarter of
      // padding, the size the network's input layer demands.
      dlib::extract_image_chip(img, dlib::get_face_chip_details(shape, 150, 0.25), chip);
      chips.push_back(std::move(chip));
    }
    // Results come back in the order of the chips, so the descriptor at a position belongs to the
    // box at the same position.
    for (const auto& d : _net(chips)) {
      FaceDescriptor f{};
      for (int k = 0; k < FACE_DESCRIPTOR_SIZE && k < d.size(); ++k) f[k] = d(k);
      out.push_back(f);
    }
    return out;
  }

 private:
  dlib::shape_predictor _predictor;
  descriptor_net _net;
};

// Deserialises `file` from the first folder where that works; the reason of the last failure.
template <typename Model>
bool load_model(const QStringList& folders, const char* file, Model& model, QString& error,
                const std::function<QString(const Model&)>& check) {
  // Stays if no folder has the file. A folder without it leaves the text alone, so a damaged file
  // in the first folder and none in the second reports the damage.
  error = QStringLiteral("nicht gefunden");
  for (const QString& folder : folders) {
    const QString path = QDir(folder).filePath(QString::fromLatin1(file));
    const QFileInfo info(path);
    if (!info.exists()) continue;
    if (!info.isFile()) {
      error = QStringLiteral("keine Datei");
      continue;
    }
    if (info.size() == 0) {
      error = QStringLiteral("leer");
      continue;
    }
    try {
      // Each attempt reads into a fresh object, so a file that breaks off halfway leaves nothing
      // behind in the caller's model.
      Model m;
      dlib::deserialize(QFile::encodeName(path).toStdString()) >> m;
      const QString bad = check ? check(m) : QString();
      if (!bad.isEmpty()) {
        error = bad;
        continue;
      }
      model = std::move(m);
      return true;
    } catch (const std::exception& e) {
      error = QStringLiteral("beschädigt");
    } catch (...) {
      error = QStringLiteral("beschädigt");
    }
  }
  return false;
}

}  // namespace

QStringList face_model_folders() { return {config_path(QStringLiteral("models")), program_dir()}; }

FaceModelsLoad load_face_encoder(const QStringList& folders) {
  FaceModelsLoad r;
  try {
    dlib::shape_predictor predictor;
    std::function<QString(const dlib::shape_predictor&)> five_points = [](const dlib::shape_predictor& p) {
      // A predictor for another landmark set deserialises without complaint, and only the count
      // gives it away: a 68-point file yields "68 statt 5 Punkte".
      return p.num_parts() == 5 ? QString() : QStringLiteral("%1 statt 5 Punkte").arg(p.num_parts());
    };
    if (!load_model(folders, FACE_PREDICTOR_FILE, predictor, r.error, five_points)) {
      r.failed_file = QString::fromLatin1(FACE_PREDICTOR_FILE);
      return r;
    }
    descriptor_net net;
    if (!load_model<descriptor_net>(folders, FACE_DESCRIPTOR_FILE, net, r.error, {})) {
      r.failed_file = QString::fromLatin1(FACE_DESCRIPTOR_FILE);
      return r;
    }
    r.encoder = std::make_unique<DlibFaceEncoder>(std::move(predictor), std::move(net));
    // load_model() sets the error text before it searches and leaves it there on success, so it is
    // emptied here.
    r.error.clear();
  } catch (...) {
    r.encoder.reset();
    // Reached when something outside the guarded reading throws, for example while the encoder is
    // built; no file has been named by then.
    if (r.failed_file.isEmpty()) r.failed_file = QString::fromLatin1(FACE_DESCRIPTOR_FILE);
    r.error = QStringLiteral("nicht ladbar");
  }
  return r;
}

FaceModelsLoad load_face_models() {
  const QStringList folders = face_model_folders();
  FaceModelsLoad r = load_face_encoder(folders);
  // Set after every load, so a later success also takes the note away.
  _set_face_models_missing(!r.encoder);
  if (!r.encoder) {
    console(QStringLiteral("⚠️ Gesichtserkennung aus: %1 %2 (gesucht in %3 und %4)")
                .arg(r.failed_file, r.error, QDir::toNativeSeparators(folders.value(0)),
                     QDir::toNativeSeparators(folders.value(1))));
  }
  return r;
}

QString face_models_status() {
  if (!g_models_missing.load()) return {};
  return app_language() == QLatin1String("en") ? QStringLiteral("Face recognition off: model files missing")
                                                : QStringLiteral("Gesichtserkennung aus: Modelldateien fehlen");
}

void _set_face_models_missing(bool missing) { g_models_missing = missing; }

}  // namespace orvel
