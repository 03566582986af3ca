// The real ORVEL program with the camera on a clip of a sample face photo and no or broken face
// models: one console line names the file and both folders, no face loop runs, the known faces stay.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <sstream>

#include <dlib/image_processing.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "core/child_process_util.h"
#include "core/config_store.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// Both names serve twice: as the file names written under ORVEL/models and as the text looked for
// in the console line. With neither file present, the line is expected to name this one.
const char kPredictor[] = "shape_predictor_5_face_landmarks.dat";
const char kDescriptor[] = "dlib_face_recognition_resnet_model_v1.dat";

// A file that cannot be opened reads as empty, so polling the program's output before that file
// exists sees an empty text and waits on.
QByteArray read_bytes(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// Creates missing parent folders and replaces old content. The ASSERT returns from this helper
// alone; the calling test runs on with the failure recorded.
void write_bytes(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// Builds a predictor in dlib's own file format: 10 coordinates are 5 points as x and y, with no
// regression trees. It loads as a real model, so the broken descriptor beside it is what the
// second case meets.
QByteArray tiny_predictor() {
  dlib::matrix<float, 0, 1> initial(10);
  initial = 0.5f;
  std::ostringstream out;
  dlib::serialize(dlib::shape_predictor(initial, {}, {}), out);
  return QByteArray::fromStdString(out.str());
}

}  // namespace

TEST(PerceptionProcess, WithoutUsableModelsOneLineNamesTheFileAndNoLoopRuns) {
  const cv::Mat photo = cv::imread("/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg");
  if (photo.empty()) GTEST_SKIP() << "the libdlib19.1 documentation with its sample faces is missing";
  struct Case {
    const char* what;
    bool broken_descriptor;
    const char* named;
  } cases[] = {{"no models", false, kPredictor}, {"broken descriptor model", true, kDescriptor}};
  for (const auto& c : cases) {
    QTemporaryDir appdata, runtime;
    const QString orvel_dir = QDir(appdata.path()).filePath("ORVEL");
    const QString clip = QDir(appdata.path()).filePath("person.avi");
    {
      // The inner block ends the writer's life, which finishes the AVI before the program opens
      // it. Ten frames at 25 per second give a clip of 0.4 s.
      cv::VideoWriter w(clip.toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25,
                        photo.size());
      ASSERT_TRUE(w.isOpened());
      for (int i = 0; i < 10; ++i) w.write(photo);
    }
    const Json cfg{{"tray_first_start_done", true}, {"camera_dialog_shown", true}, {"camera_enabled", true},
                   {"gpt_mode", "nano"}, {"feature_face_recognition", true}};
    write_bytes(orvel_dir + "/config.json", QByteArray::fromStdString(cfg.dump()));
    const QByteArray faces = R"({"personen": [{"name": "Anna", "encoding": [1, 2]}]})";
    write_bytes(orvel_dir + "/known_faces.json", faces);
    if (c.broken_descriptor) {
      write_bytes(orvel_dir + "/models/" + kPredictor, tiny_predictor());
      write_bytes(orvel_dir + "/models/" + kDescriptor, QByteArray(5000, 'x'));
    }
    const QString output = QDir(appdata.path()).filePath("output.txt");
    test::ChildGuard orvel(test::spawn_process(
        QDir(test::build_dir()).filePath("ORVEL").toStdString(), {},
        {"APPDATA=" + appdata.path().toStdString(), "XDG_RUNTIME_DIR=" + runtime.path().toStdString(),
         "QT_QPA_PLATFORM=offscreen", "ORVEL_CAMERA_SOURCE=" + clip.toStdString()},
        output.toStdString()));
    ASSERT_GT(orvel.pid(), 0);
    const auto text = [&] { return QString::fromUtf8(read_bytes(output)); };
    // Both waits also end when the program has exited, so a crash does not cost the full 30 s; the
    // running check after them turns such an exit into a failure.
    ASSERT_TRUE(test::wait_until([&] { return text().contains("Gesichtserkennung aus") || !orvel.running(); }, 30s))
        << text().toStdString();
    ASSERT_TRUE(test::wait_until([&] { return text().contains("Kameraquelle geöffnet") || !orvel.running(); }, 30s))
        << text().toStdString();
    ASSERT_TRUE(orvel.running()) << text().toStdString();
    const QStringList lines = text().split('\n').filter("Gesichtserkennung aus");
    ASSERT_EQ(lines.size(), 1) << c.what;
    EXPECT_TRUE(lines[0].contains(c.named)) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(orvel_dir + "/models")) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(test::build_dir())) << lines[0].toStdString();
    EXPECT_FALSE(text().contains("Gesichtserkennung aktiv")) << c.what;
    // Compared as bytes, so even a rewrite with the same person but other spacing would fail.
    EXPECT_EQ(read_bytes(orvel_dir + "/known_faces.json"), faces) << c.what;
    kill(orvel.pid(), SIGTERM);
    test::wait_for_exit(orvel.pid(), 20s);
    orvel.release();
  }
}
