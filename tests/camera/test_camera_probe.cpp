// The camera rules that need no device: candidate order, frame tests, the picture size and JPEG,
// the naming of scanned cameras, the source override and the Linux camera names.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <ostream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "camera/camera_platform.h"
#include "camera/camera_probe.h"
#include "camera/camera_test_util.h"
#include "core/config_store.h"
#include "support/test_support.h"

using namespace orvel;

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the global namespace,
// where QString lives. Failed comparisons then show the text instead of raw bytes.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

TEST(CameraProbe, CandidateOrder) {
  struct Case {
    int saved;
    std::vector<int> expected;
  };
  // Any negative index means no choice and gives plain 0 to 9. A saved index moves to the front
  // and is not repeated: 3 still gives ten entries, while 12 lies outside the range and gives
  // eleven.
  const Case cases[] = {
      {-1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {-7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {3, {3, 0, 1, 2, 4, 5, 6, 7, 8, 9}},
      {9, {9, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {12, {12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},  // a vanished index is tried first, then 0 .. 9
  };
  for (const auto& c : cases) EXPECT_EQ(camera_candidates(c.saved), c.expected) << "saved " << c.saved;
}

TEST(CameraProbe, NameAssignment) {
  struct Case {
    std::vector<int> usable;
    QStringList names;
    QStringList expected;
  };
  // Names are matched from the end of the list. With three cameras and one name, the first 3 - 1 =
  // 2 go without and are called after their device index, not their position; the third gets "X".
  const Case cases[] = {
      // Two cameras, one name: the name goes to the second one.
      {{0, 2}, {"Cam B"}, {"Kamera 0", "Cam B"}},
      {{1, 3}, {"A", "B"}, {"A", "B"}},
      {{0}, {}, {"Kamera 0"}},
      // More names than usable cameras: the last names are used.
      {{4}, {"A", "B"}, {"B"}},
      {{0, 1, 4}, {"X"}, {"Kamera 0", "Kamera 1", "X"}},
      {{}, {"A"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assign_camera_names(c.usable, c.names), c.expected) << c.names.join(",").toStdString();
}

TEST(CameraProbe, PictureSizeKeepsAspectWithin512) {
  struct Case {
    cv::Size in, out;
  };
  // The longer side is brought down to 512 and the other follows, with fractions cut off: 1000 x
  // 100 gives 51.2 and so 51, and 100 x 2000 gives 25.6 and so 25. For 5000 x 3 the result 0.3 is
  // raised to 1, as a picture needs at least one row; an empty size stays empty.
  const Case cases[] = {
      {{640, 480}, {512, 384}}, {{800, 600}, {512, 384}}, {{1920, 1080}, {512, 288}},
      {{300, 200}, {300, 200}},  // never enlarged
      {{512, 512}, {512, 512}}, {{1000, 100}, {512, 51}},  {{100, 2000}, {25, 512}},
      {{5000, 3}, {512, 1}},      {{0, 0}, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(camera_picture_size(c.in), c.out) << c.in.width << "x" << c.in.height;
}

TEST(CameraProbe, FramesAreNormalisedToEightBitBgr) {
  struct Case {
    const char* what;
    cv::Mat in;
    bool usable;
  };
  // Grey, BGR and BGRA with 8 bits are accepted. Other depths and channel counts give an empty
  // picture instead of a guessed conversion.
  const Case cases[] = {
      {"empty", cv::Mat(), false},
      {"zero rows", cv::Mat(0, 10, CV_8UC3), false},
      {"grey", cv::Mat(4, 6, CV_8UC1, cv::Scalar(77)), true},
      {"bgra", cv::Mat(4, 6, CV_8UC4, cv::Scalar(1, 2, 3, 4)), true},
      {"bgr", cv::Mat(4, 6, CV_8UC3, cv::Scalar(1, 2, 3)), true},
      {"16 bit", cv::Mat(4, 6, CV_16UC3, cv::Scalar::all(1000)), false},
      {"two channels", cv::Mat(4, 6, CV_8UC2, cv::Scalar::all(5)), false},
  };
  for (const auto& c : cases) {
    const cv::Mat out = normalize_camera_frame(c.in);
    EXPECT_EQ(!out.empty(), c.usable) << c.what;
    if (out.empty()) continue;
    EXPECT_EQ(out.type(), CV_8UC3) << c.what;
    EXPECT_EQ(out.size(), c.in.size()) << c.what;
    // Matters most for the "bgr" case: it needs no conversion, and copying a cv::Mat only shares
    // its pixels, so a real copy has to be made.
    EXPECT_NE(out.data, c.in.data) << c.what << ": the kept frame must own its pixels";
  }
  const cv::Mat grey = normalize_camera_frame(cv::Mat(2, 2, CV_8UC1, cv::Scalar(77)));
  EXPECT_EQ(grey.at<cv::Vec3b>(1, 1), cv::Vec3b(77, 77, 77));
}

TEST(CameraProbe, UniformityLimits) {
  // Half the pixels 0, half 20: mean 10, standard deviation exactly 10.
  cv::Mat split(10, 10, CV_8UC3, cv::Scalar::all(0));
  // The upper five of ten rows, that is, exactly half of the pixels.
  split(cv::Rect(0, 0, 10, 5)).setTo(cv::Scalar::all(20));
  cv::Mat noise(60, 80, CV_8UC3);
  cv::randu(noise, 0, 256);
  // Channels that are each flat but differ from each other still spread as one set of values.
  cv::Mat channels(10, 10, CV_8UC3, cv::Scalar(0, 60, 120));

  // The same frame is measured against two limits, and scanning is the stricter one: a spread of
  // 10 is enough to open a camera but not to list it. The flat channels 0, 60, 120 have mean 60
  // and a spread of about 49, so they pass both.
  struct Case {
    const char* what;
    cv::Mat frame;
    bool at_open, at_scan;
  };
  const Case cases[] = {
      {"black", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(0)), false, false},
      {"flat grey", cv::Mat(10, 10, CV_8UC3, cv::Scalar::all(200)), false, false},
      {"spread 10", split, true, false},
      {"noise", noise, true, true},
      {"flat channels", channels, true, true},
      {"empty", cv::Mat(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frame_is_usable(c.frame, CAMERA_OPEN_UNIFORM_LIMIT), c.at_open) << c.what;
    EXPECT_EQ(frame_is_usable(c.frame, CAMERA_SCAN_UNIFORM_LIMIT), c.at_scan) << c.what;
  }
  EXPECT_NEAR(frame_pixel_stddev(split), 10.0, 1e-9);
  // A region of interest (not continuous in memory) is measured over its own pixels only.
  cv::Mat big(20, 20, CV_8UC3, cv::Scalar::all(0));
  // Evenly spread values from 0 to 255 deviate by about 74, so the bound of 50 leaves room for
  // chance in a patch of 10 x 10 pixels.
  noise(cv::Rect(0, 0, 10, 10)).copyTo(big(cv::Rect(5, 5, 10, 10)));
  EXPECT_GT(frame_pixel_stddev(big(cv::Rect(5, 5, 10, 10))), 50.0);
}

TEST(CameraProbe, PictureIsBase64JpegWithin512) {
  // Random noise hardly compresses, so the size limit further down is tested with an unfavourable
  // picture.
  cv::Mat frame(600, 800, CV_8UC3);
  cv::randu(frame, 0, 256);
  const auto b64 = encode_camera_picture(frame);
  ASSERT_TRUE(b64.has_value());
  const QByteArray jpeg = QByteArray::fromBase64(b64->toLatin1());
  ASSERT_GT(jpeg.size(), 4);
  // A JPEG starts with FF D8 and ends with FF D9, so both pairs together show that the data is not
  // cut off. The cast is needed because a plain char may be signed and 0xFF would then compare as
  // -1.
  EXPECT_EQ(uchar(jpeg[0]), 0xFF);
  EXPECT_EQ(uchar(jpeg[1]), 0xD8);
  EXPECT_EQ(uchar(jpeg[jpeg.size() - 2]), 0xFF);
  EXPECT_EQ(uchar(jpeg[jpeg.size() - 1]), 0xD9);
  EXPECT_LT(jpeg.size(), 500000);
  const cv::Mat back = cv::imdecode(std::vector<uchar>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  // 800 x 600 shrinks by 512 / 800 = 0.64, which gives 512 x 384.
  EXPECT_EQ(back.size(), cv::Size(512, 384));

  // An empty frame gives no value at all, not an empty string.
  EXPECT_FALSE(encode_camera_picture(cv::Mat()).has_value());
}

TEST(CameraProbe, SourceOverride) {
  using K = CaptureSource::Kind;
  struct Case {
    const char* env;
    const char* config;
    K kind;
    const char* text;
  };
  // Both texts are trimmed first, so blanks alone count as not set and the configuration is used
  // next. The texts with elements joined by "!" come out as pipelines, the plain paths as files.
  const Case cases[] = {
      {"", "", K::None, ""},
      {"   ", "  ", K::None, ""},
      {"", "/tmp/clip.avi", K::File, "/tmp/clip.avi"},
      {"videotestsrc ! appsink", "/tmp/clip.avi", K::Pipeline, "videotestsrc ! appsink"},  // the variable wins
      {" /tmp/a.mp4 ", "videotestsrc ! appsink", K::File, "/tmp/a.mp4"},
      {"", " videotestsrc ! appsink ", K::Pipeline, "videotestsrc ! appsink"},
  };
  for (const auto& c : cases) {
    const CaptureSource s = capture_source_from(QString::fromUtf8(c.env), QString::fromUtf8(c.config));
    EXPECT_EQ(s.kind, c.kind) << c.env << " | " << c.config;
    EXPECT_EQ(s.text, QString::fromUtf8(c.text)) << c.env << " | " << c.config;
  }
}

TEST(CameraProbe, LinuxNamesOnePerDeviceInNodeOrder) {
  QTemporaryDir sys;
  // Builds one device directory as sysfs shows it, each value ending in a line break that must not
  // appear in the names. A null index leaves the index file out. A failing ASSERT leaves only this
  // lambda, not the test.
  auto node = [&](const char* dir, const char* name, const char* index) {
    QDir().mkpath(sys.filePath(dir));
    QFile n(sys.filePath(QString(dir) + "/name"));
    ASSERT_TRUE(n.open(QIODevice::WriteOnly));
    n.write(QByteArray(name) + "\n");
    if (index) {
      QFile i(sys.filePath(QString(dir) + "/index"));
      ASSERT_TRUE(i.open(QIODevice::WriteOnly));
      i.write(QByteArray(index) + "\n");
    }
  };
  // Created first on purpose: the result must follow the node numbers 0, 2, 10. Sorting as text
  // would put video10 before video2.
  node("video10", "Third Cam", "0");
  node("video0", "HD Webcam: HD Webcam", "0");
  node("video1", "HD Webcam: HD Webcam", "1");  // metadata node of the same camera
  node("video2", "USB Cam", nullptr);           // no index file: a primary node
  node("vbi0", "Teletext", "0");                // not a video node
  EXPECT_EQ(v4l2_camera_names(sys.path()), (QStringList{"HD Webcam: HD Webcam", "USB Cam", "Third Cam"}));
  // A missing directory, as on a machine without video devices, gives an empty list and no error.
  EXPECT_TRUE(v4l2_camera_names(sys.filePath("missing")).isEmpty());
}

TEST(CameraProbe, GStreamerComesBackOnlyForAPipelineOverride) {
  struct Case {
    const char* env;
    const char* config;
    const char* priority;
  };
  const Case cases[] = {
      {nullptr, nullptr, "0"},
      {"/videos/desk.mp4", nullptr, "0"},
      {"videotestsrc ! appsink", nullptr, "1"},
      {nullptr, "v4l2src device=/dev/video3 ! videoconvert ! appsink", "1"},
      {"/videos/desk.mp4", "videotestsrc ! appsink", "0"},  // the variable wins: a file
  };
  for (const auto& c : cases) {
    // Each case gets its own configuration, so a camera_source from one row cannot leak into the
    // next.
    test::ScopedAppData appdata;
    if (c.config) update_config([&](Json& j) { j["camera_source"] = c.config; });
    test::ScopedEnv source("ORVEL_CAMERA_SOURCE", c.env ? QByteArray(c.env) : QByteArray());
    // Starts from "0" in each row, so a "1" afterwards can only come from the call below. In the
    // last row the variable names a file, and the pipeline in the configuration must not raise the
    // value.
    test::ScopedEnv priority("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "0");
    allow_gstreamer_for_pipeline_override();
    EXPECT_EQ(qgetenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER"), QByteArray(c.priority))
        << (c.env ? c.env : "-") << " | " << (c.config ? c.config : "-");
  }
}
