// The face models: every broken model file turns recognition off with one line, and the HOG
// detector finds the annotated faces of dlib's sample photos.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QXmlStreamReader>

#include <dlib/image_processing.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/face_models.h"
#include "core/localization.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

const QString kFacesDir = QStringLiteral("/usr/share/doc/libdlib19.1/examples/faces");
const QString k68Points = QStringLiteral("/usr/share/dlib/shape_predictor_68_face_landmarks.dat");

// Returns void because ASSERT_TRUE needs that; a failure leaves only this helper, and the calling
// test goes on. Empty `bytes` give a file of length zero. The file is closed when the function
// returns, so a loader called afterwards sees the full content.
void write(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The bytes differ on every run, so a case built on them must hold for any content.
QByteArray random_bytes(int n) {
  QByteArray b(n, '\0');
  for (auto& c : b) c = char(QRandomGenerator::global()->generate());
  return b;
}

// A well-formed predictor with `parts` points and no trees: loads like a real one.
QByteArray tiny_predictor(int parts) {
  // dlib keeps an x and a y for each point in one column: 5 points take 10 values, 68 points take
  // 136.
  dlib::matrix<float, 0, 1> initial(parts * 2);
  initial = 0.5f;
  dlib::shape_predictor sp(initial, {}, {});
  std::ostringstream out;
  dlib::serialize(sp, out);
  return QByteArray::fromStdString(out.str());
}

// An unreadable file gives an empty array, and a file shorter than `n` is returned whole.
QByteArray head_of(const QString& path, int n) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.read(n);
}

// Collects log lines for as long as it lives. The sink captures `this`, so the destructor removes
// it before the list and the mutex are gone. The lock allows lines to arrive from another thread
// while the test reads.
struct Console {
  Console() { id = add_log_sink([this](const QString& l) { std::lock_guard<std::mutex> g(m); lines << l; }); }
  ~Console() { remove_log_sink(id); }
  QStringList taken() {
    std::lock_guard<std::mutex> g(m);
    return lines;
  }
  int id;
  std::mutex m;
  QStringList lines;
};

}  // namespace

TEST(FaceModels, BrokenFilesTurnRecognitionOff) {
  const QString predictor = FACE_PREDICTOR_FILE;
  const QString descriptor = FACE_DESCRIPTOR_FILE;
  // `failed` is the file the loader should blame. The predictor is judged first, so with both
  // files absent it is the one named; the descriptor cases therefore place a valid five-point
  // predictor to get past that step.
  struct Case {
    const char* what;
    std::function<void(const QString& dir)> place;
    QString failed;
  } cases[] = {
      {"nothing", [](const QString&) {}, predictor},
      {"predictor empty", [&](const QString& d) { write(d + "/" + predictor, {}); }, predictor},
      {"predictor random", [&](const QString& d) { write(d + "/" + predictor, random_bytes(4096)); }, predictor},
      {"predictor cut short",
       [&](const QString& d) { write(d + "/" + predictor, tiny_predictor(5).left(40)); }, predictor},
      {"predictor a folder", [&](const QString& d) { QDir().mkpath(d + "/" + predictor); }, predictor},
      {"predictor with 68 points", [&](const QString& d) { write(d + "/" + predictor, tiny_predictor(68)); },
       predictor},
      {"descriptor missing", [&](const QString& d) { write(d + "/" + predictor, tiny_predictor(5)); }, descriptor},
      {"descriptor empty",
       [&](const QString& d) {
         write(d + "/" + predictor, tiny_predictor(5));
         write(d + "/" + descriptor, {});
       },
       descriptor},
      {"descriptor random",
       [&](const QString& d) {
         write(d + "/" + predictor, tiny_predictor(5));
         write(d + "/" + descriptor, random_bytes(100000));
       },
       descriptor},
      {"descriptor is a predictor",
       [&](const QString& d) {
         write(d + "/" + predictor, tiny_predictor(5));
         // Well-formed dlib data of the wrong type, so a check that the file can be read at all
         // would not be enough.
         write(d + "/" + descriptor, tiny_predictor(5));
       },
       descriptor},
      {"descriptor a folder",
       [&](const QString& d) {
         write(d + "/" + predictor, tiny_predictor(5));
         QDir().mkpath(d + "/" + descriptor);
       },
       descriptor},
  };
  for (const auto& c : cases) {
    // New folders for every case, so no file of an earlier case is found. The second folder stays
    // empty, so the search has nothing to fall back on.
    QTemporaryDir config, install;
    c.place(config.path());
    const FaceModelsLoad r = load_face_encoder({config.path(), install.path()});
    EXPECT_FALSE(r.encoder) << c.what;
    EXPECT_EQ(r.failed_file, c.failed) << c.what;
  }
}

TEST(FaceModels, TheRealSixtyEightPointPredictorUnderTheFivePointNameIsRefused) {
  if (!QFileInfo::exists(k68Points)) GTEST_SKIP() << "libdlib-data's predictor is not installed";
  QTemporaryDir config, install;
  ASSERT_TRUE(QFile::copy(k68Points, install.path() + "/" + FACE_PREDICTOR_FILE));
  // A cut-short copy in the first folder, the whole one in the second: neither counts.
  write(config.path() + "/" + FACE_PREDICTOR_FILE, head_of(k68Points, 200000));
  const FaceModelsLoad r = load_face_encoder({config.path(), install.path()});
  EXPECT_FALSE(r.encoder);
  EXPECT_EQ(r.failed_file, QString(FACE_PREDICTOR_FILE));
  // The message has to carry the point count, which tells a wrong model apart from a damaged file.
  EXPECT_TRUE(r.error.contains("68")) << r.error.toStdString();
}

TEST(FaceModels, OneLineNamesTheFileAndBothFoldersAndTheNoteFollowsTheLanguage) {
  test::ScopedAppData appdata;
  // The flag outlives a single test. It is cleared here so that the status starts empty, and again
  // at the end so that later tests do not inherit the failed load.
  _set_face_models_missing(false);
  EXPECT_TRUE(face_models_status().isEmpty());
  Console console;
  const FaceModelsLoad r = load_face_models();
  ASSERT_FALSE(r.encoder);
  QStringList lines;
  // The line may reach the sink after load_face_models() has returned. The assignment inside the
  // condition keeps the lines that ended the wait for the checks below.
  ASSERT_TRUE(test::wait_until([&] { return !(lines = console.taken()).isEmpty(); }));
  const QStringList folders = face_model_folders();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].contains(FACE_PREDICTOR_FILE)) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QDir::toNativeSeparators(folders[0]))) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(QDir::toNativeSeparators(folders[1]))) << lines[0].toStdString();
  EXPECT_TRUE(folders[0].startsWith(appdata.base()));
  const QString before = app_language();
  // The models are not loaded again between the two languages, so the note has to be worded when
  // it is asked for and not when loading failed.
  set_app_language("de");
  EXPECT_EQ(face_models_status(), QString::fromUtf8("Gesichtserkennung aus: Modelldateien fehlen"));
  set_app_language("en");
  EXPECT_EQ(face_models_status(), QString("Face recognition off: model files missing"));
  set_app_language(before);
  _set_face_models_missing(false);
}

namespace {

// One photo of the list with its marked faces, in pixels of the full-size picture.
struct Annotated {
  QString file;
  std::vector<cv::Rect> boxes;
};

// Reads the list in one pass. A box element comes after the start of its image, so it belongs to
// the last entry added; a box before any image is ignored. An unreadable file gives an empty list,
// which makes the test skip.
std::vector<Annotated> read_testing_xml() {
  std::vector<Annotated> out;
  QFile f(kFacesDir + "/testing.xml");
  if (!f.open(QIODevice::ReadOnly)) return out;
  QXmlStreamReader xml(&f);
  while (!xml.atEnd()) {
    xml.readNext();
    if (!xml.isStartElement()) continue;
    const auto a = xml.attributes();
    if (xml.name() == QLatin1String("image")) out.push_back({a.value("file").toString(), {}});
    if (xml.name() == QLatin1String("box") && !out.empty())
      out.back().boxes.emplace_back(a.value("left").toInt(), a.value("top").toInt(), a.value("width").toInt(),
                                    a.value("height").toInt());
  }
  return out;
}

// Shared area divided by the joint area, from 0 for separate boxes to 1 for equal ones. Two 100 x
// 100 boxes shifted by 40 pixels share 6000 of 14000, about 0.43, and pass the 0.4 used below;
// shifted by 50 they share 5000 of 15000, about 0.33, and do not.
double overlap(const cv::Rect& a, const cv::Rect& b) {
  const double inter = (a & b).area();
  return inter / double(a.area() + b.area() - inter);
}

}  // namespace

TEST(FaceModels, HogOnTheHalvedSamplePhotosFindsTheLargeAnnotatedFaces) {
  const auto images = read_testing_xml();
  if (images.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is not installed";
  auto detector = make_hog_face_detector();
  int large = 0, large_found = 0, small_found = 0;
  for (const auto& img : images) {
    const cv::Mat bgr = cv::imread((kFacesDir + "/" + img.file).toStdString());
    ASSERT_FALSE(bgr.empty()) << img.file.toStdString();
    cv::Mat half, rgb;
    cv::resize(bgr, half, cv::Size(bgr.cols / 2, bgr.rows / 2));
    // imread delivers BGR, while the detector is given RGB.
    cv::cvtColor(half, rgb, cv::COLOR_BGR2RGB);
    std::vector<cv::Rect> found;
    // The boxes were found on the half-size picture and are doubled to compare them with the
    // annotations.
    for (const auto& b : detector->find_faces(rgb)) found.emplace_back(b.left * 2, b.top * 2, b.width() * 2, b.height() * 2);
    for (const auto& want : img.boxes) {
      bool hit = false;
      for (const auto& f : found) hit = hit || overlap(want, f) > 0.4;
      // Measured on the full-size photo: a face 60 pixels wide has only 30 left after halving.
      // Narrower faces are counted but need not be found.
      if (want.width >= 60) {
        ++large;
        large_found += hit;
        EXPECT_TRUE(hit) << img.file.toStdString() << " box at " << want.x << "," << want.y;
      } else {
        small_found += hit;
      }
    }
  }
  // The exact counts also pin the sample set and the detector's reach: a detector that starts to
  // find the small faces fails here just like one that loses a large one.
  EXPECT_EQ(large, 5);
  EXPECT_EQ(large_found, 5);
  EXPECT_EQ(small_found, 0);
}

// An empty picture, a single pixel and a one-channel picture all have to give an empty list; an
// exception would fail the test too.
TEST(FaceModels, DegenerateFramesFindNothing) {
  auto detector = make_hog_face_detector();
  EXPECT_TRUE(detector->find_faces(cv::Mat()).empty());
  EXPECT_TRUE(detector->find_faces(cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30))).empty());
  EXPECT_TRUE(detector->find_faces(cv::Mat(10, 10, CV_8UC1, cv::Scalar(0))).empty());
}

// Needs the two model files, which no package ships: place them in a folder named by
// ORVEL_FACE_MODELS (or the usual folders) to run it.
TEST(FaceModels, WithRealModelsAScaledPhotoMatchesAndTwoPeopleDoNot) {
  QStringList folders = face_model_folders();
  // Put in front, so the folder from the environment is searched before the usual ones.
  if (qEnvironmentVariableIsSet("ORVEL_FACE_MODELS")) folders.prepend(qEnvironmentVariable("ORVEL_FACE_MODELS"));
  FaceModelsLoad models = load_face_encoder(folders);
  if (!models.encoder) GTEST_SKIP() << "no face models placed (" << models.failed_file.toStdString() << ")";
  const cv::Mat photo = cv::imread((kFacesDir + "/2008_002506.jpg").toStdString());
  if (photo.empty()) GTEST_SKIP() << "the sample photos are not installed";
  auto detector = make_hog_face_detector();
  auto describe = [&](const cv::Mat& bgr) {
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    auto boxes = detector->find_faces(rgb);
    // Sorting by the left edge gives each person the same index in both pictures, which the
    // comparisons by index below rely on.
    std::sort(boxes.begin(), boxes.end(), [](const FaceBox& a, const FaceBox& b) { return a.left < b.left; });
    return models.encoder->encode(rgb, boxes);
  };
  const auto original = describe(photo);
  ASSERT_GE(original.size(), 2u);
  // The grey canvas is a fifth larger than the photo plus a margin of 60 columns and 40 rows, so a
  // width of 500 becomes 660. The scaled photo goes to (60, 40), which changes both the size and
  // the place of each face.
  cv::Mat scaled, shifted(photo.rows * 12 / 10 + 40, photo.cols * 12 / 10 + 60, CV_8UC3, cv::Scalar(90, 90, 90));
  // The empty size makes resize work from the two factors.
  cv::resize(photo, scaled, cv::Size(), 1.2, 1.2);
  scaled.copyTo(shifted(cv::Rect(60, 40, scaled.cols, scaled.rows)));
  const auto moved = describe(shifted);
  // With a face lost or added the indices would no longer pair up, so the test stops here.
  ASSERT_EQ(moved.size(), original.size());
  EXPECT_LE(face_distance(original[0], moved[0]), FACE_MATCH_TOLERANCE);
  EXPECT_GT(face_distance(original[0], original[1]), FACE_MATCH_TOLERANCE);
}
