// Decoding real clips (written by the test) into held frames, the clip fallbacks, display scaling.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/config_store.h"
#include "core/logging.h"
#include "playback/frame_loader.h"
#include "playback_test_util.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using test::write_clip;

// Checks decoding and the rules around it without a window: the sizes frames are held at, what
// damaged or overtaken loads return, which clips are picked when configured ones are gone, and how
// frames are scaled, converted and cached for display. Decoding tests write real clips and read
// them back through load_frames(), whereas the clip selection tests use one-byte files, as only
// names and existence count there. The scaling tests build frames from drawn pictures, so their
// colours are known without a video codec in between.
QString in(const QTemporaryDir& dir, const QString& name) { return QDir(dir.path()).filePath(name); }

// Creates missing folders and replaces what the file held. The local QFile closes on return, so
// the bytes are on disk before the caller uses the path.
QString touch(const QString& path, const QByteArray& bytes = "x") {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write(bytes);
  return path;
}

// Frames are only ever made smaller, keeping their shape, with fractions cut off: 1080 x 1920
// becomes 1080 * 1080 / 1920 = 607.5, so 607, by 1080. A zero side gives an invalid size.
TEST(FrameLoader, HeldFrameSizes) {
  struct Case {
    QSize source, held;
  };
  const Case cases[] = {
      {{3840, 2160}, {1920, 1080}}, {{1920, 1080}, {1920, 1080}}, {{640, 480}, {640, 480}},
      {{1080, 1920}, {607, 1080}},  {{1, 1}, {1, 1}},             {{2000, 1081}, {1998, 1080}},
      {{0, 5}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(held_frame_size(c.source.width(), c.source.height()), c.held) << c.source.width() << "x" << c.source.height();
  }
}

TEST(FrameLoader, DecodesWholeClipsAtTheirHeldSize) {
  QTemporaryDir dir;
  struct Case {
    const char* name;
    int w, h, n;
    QSize held;
  };
  const Case cases[] = {
      {"uhd.mp4", 3840, 2160, 2, {1920, 1080}},
      {"full_hd.mp4", 1920, 1080, 2, {1920, 1080}},
      {"vga.mp4", 640, 480, 3, {640, 480}},
      {"portrait.mp4", 480, 640, 3, {480, 640}},
      {"tiny.mp4", 2, 2, 3, {2, 2}},
      {"one_frame.mp4", 64, 48, 1, {64, 48}},
  };
  for (const Case& c : cases) {
    const QString path = write_clip(in(dir, c.name), c.w, c.h, c.n);
    ASSERT_FALSE(path.isEmpty()) << c.name;
    const ClipFrames clip = load_frames(path);
    EXPECT_TRUE(clip.opened) << c.name;
    EXPECT_FALSE(clip.cancelled) << c.name;
    // Stays 3840 x 2160 for the largest clip although its frames are held at 1920 x 1080; the
    // reported size is the source's, not the frames'.
    EXPECT_EQ(clip.width, c.w) << c.name;  // the source size as the decoder reports it
    EXPECT_EQ(clip.height, c.h) << c.name;
    EXPECT_DOUBLE_EQ(clip.fps, 25.0) << c.name;
    ASSERT_EQ(int(clip.frames->size()), c.n) << c.name;
    for (const Frame& f : *clip.frames) {
      EXPECT_EQ(f.size(), c.held) << c.name;
      // Held compact: 1.5 bytes a pixel; shown as RGB32 of the same size.
      EXPECT_EQ(f.held_bytes(), qint64(c.held.width()) * c.held.height() * 3 / 2) << c.name;
      // Four bytes a pixel once converted: a 640 x 480 frame is held in 460,800 bytes and takes
      // 1,228,800 as a picture.
      EXPECT_EQ(f.decoded_bytes(), qint64(c.held.width()) * c.held.height() * 4) << c.name;
      const QImage shown = f.to_image();
      EXPECT_EQ(shown.size(), c.held) << c.name;
      EXPECT_EQ(shown.format(), QImage::Format_RGB32) << c.name;
    }
  }
}

TEST(FrameLoader, ColoursArriveAsRgbAlsoWhenScaled) {
  QTemporaryDir dir;
  // OpenCV's order is blue, green, red, so this is a strong red. Swapped channels would come out
  // as a strong blue, far outside the tolerance of 12 left for lossy coding.
  const cv::Scalar red_bgr(20, 30, 230);
  // The first size is held as it is and the second is scaled down on loading, so both ways through
  // the loader are covered.
  for (const QSize size : {QSize(320, 240), QSize(3840, 2160)}) {
    const QString path = write_clip(in(dir, QStringLiteral("red_%1.mp4").arg(size.width())), size.width(),
                                    size.height(), 2, &red_bgr);
    const ClipFrames clip = load_frames(path);
    ASSERT_EQ(clip.frames->size(), 2u);
    const QImage f = clip.frames->front().to_image();
    const QColor c = f.pixelColor(f.width() / 2, f.height() / 2);
    EXPECT_NEAR(c.red(), 230, 12) << size.width();
    EXPECT_NEAR(c.green(), 30, 12) << size.width();
    EXPECT_NEAR(c.blue(), 20, 12) << size.width();
    EXPECT_EQ(c.alpha(), 255);
  }
}

TEST(FrameLoader, BadFilesGiveEmptyOrPartialLists) {
  QTemporaryDir dir;
  const QString good = write_clip(in(dir, "good.mp4"), 64, 48, 30);
  QFile g(good);
  ASSERT_TRUE(g.open(QIODevice::ReadOnly));
  const QByteArray bytes = g.readAll();
  g.close();

  struct Case {
    const char* what;
    QString path;
    // An upper bound, not an expected count: how much of a cut MP4 can still be read is left open.
    // Zero is strict and also demands an error text.
    int max_frames;
  };
  const Case cases[] = {
      {"empty path", QString(), 0},
      {"missing file", in(dir, "gone.mp4"), 0},
      {"zero bytes", touch(in(dir, "zero.mp4"), QByteArray()), 0},
      {"text named mp4", touch(in(dir, "text.mp4"), "this is not a video\n"), 0},
      {"folder named mp4", [&] { QDir().mkpath(in(dir, "folder.mp4")); return in(dir, "folder.mp4"); }(), 0},
      {"truncated to half", touch(in(dir, "half.mp4"), bytes.left(bytes.size() / 2)), 30},
      {"truncated tail", touch(in(dir, "tail.mp4"), bytes.left(bytes.size() - 40)), 30},
      {"header only", touch(in(dir, "head.mp4"), bytes.left(64)), 0},
  };
  for (const Case& c : cases) {
    const ClipFrames clip = load_frames(c.path);
    // Even a failed load returns a list, an empty one, so callers can read its size without a null
    // check.
    ASSERT_TRUE(clip.frames) << c.what;
    EXPECT_LE(int(clip.frames->size()), c.max_frames) << c.what;
    EXPECT_FALSE(clip.cancelled) << c.what;
    if (c.max_frames == 0) {
      EXPECT_TRUE(clip.frames->empty()) << c.what;
      EXPECT_FALSE(clip.error.isEmpty()) << c.what;
    }
    for (const Frame& f : *clip.frames) EXPECT_EQ(f.size(), QSize(64, 48)) << c.what;
  }
  // A stream that breaks off after its first frames (an AVI has no header to lose): what was read stays.
  const QString avi = in(dir, "cut.avi");
  {
    // The writer lives in a block of its own, so its destructor finishes the file before it is
    // read back.
    cv::VideoWriter w(QFile::encodeName(avi).toStdString(), cv::CAP_FFMPEG,
                      cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(64, 48));
    ASSERT_TRUE(w.isOpened());
    for (int i = 0; i < 30; ++i) w.write(cv::Mat(48, 64, CV_8UC3, test::clip_colour(i)));
  }
  QFile a(avi);
  ASSERT_TRUE(a.open(QIODevice::ReadOnly));
  const QByteArray avi_bytes = a.readAll();
  a.close();
  // The whole file is already in memory, so it can be cut by writing its first half over the same
  // path.
  const ClipFrames cut = load_frames(touch(avi, avi_bytes.left(avi_bytes.size() / 2)));
  EXPECT_GT(cut.frames->size(), 0u);
  EXPECT_LT(cut.frames->size(), 30u);

  // The values that stand when nothing was opened: a usable frame rate, and zero for the unknown
  // size.
  const ClipFrames none = load_frames(QString());
  EXPECT_DOUBLE_EQ(none.fps, 30.0);
  EXPECT_EQ(none.width, 0);
  EXPECT_EQ(none.height, 0);
}

TEST(FrameLoader, OnePixelClip) {
  QTemporaryDir dir;
  const QString path = test::write_tiny_clip_with_ffmpeg(in(dir, "pixel.mp4"), 3);
  // A missing program is no fault of the loader, so the test is skipped instead of failed.
  if (path.isEmpty()) GTEST_SKIP() << "ffmpeg is not available to write a 1 x 1 clip";
  const ClipFrames clip = load_frames(path);
  ASSERT_EQ(clip.frames->size(), 3u);
  EXPECT_EQ(clip.frames->front().size(), QSize(1, 1));
}

TEST(FrameLoader, OvertakenLoadStopsAtTheNextFrame) {
  QTemporaryDir dir;
  const QString path = write_clip(in(dir, "ten.mp4"), 32, 32, 10);
  int asked = 0;
  // Current for the check before the decode and the checks before frames 1 and 2, then overtaken.
  const ClipFrames clip = load_frames(path, [&] { return ++asked <= 3; });
  // The fourth question gets the first "no", after two frames were taken. What was decoded until
  // then is returned, with the flag telling the caller that the list is incomplete.
  EXPECT_TRUE(clip.cancelled);
  EXPECT_EQ(clip.frames->size(), 2u);

  const ClipFrames never = load_frames(path, [] { return false; });
  EXPECT_TRUE(never.cancelled);
  // A load that is outdated from the beginning does not even open the file.
  EXPECT_FALSE(never.opened);
  EXPECT_TRUE(never.frames->empty());
}

// The steps build on each other: files are added and config entries changed as the test goes on,
// so each check meets one more missing source and falls to the next choice. Reordering them
// changes what is tested.
TEST(ClipResolution, FallbacksInOrder) {
  test::ScopedAppData appdata;
  QTemporaryDir assets_dir;
  const QString assets = assets_dir.path();
  const QString videos = QDir(appdata.orvel_dir()).filePath("videos");
  const QString missing = QDir(videos).filePath("deleted_idle.mp4");

  // The configured clips when they exist.
  const QString own_idle = touch(QDir(videos).filePath("own/mia_idle.mp4"));
  const QString own_talk = touch(QDir(videos).filePath("own/mia_talk.mp4"));
  EXPECT_EQ(resolve_avatar_clips(own_idle, own_talk, assets), (AvatarPair{own_idle, own_talk}));
  // A configured talk clip that is gone: the idle clip's partner instead.
  EXPECT_EQ(resolve_avatar_clips(own_idle, QDir(videos).filePath("own/x_talk.mp4"), assets),
            (AvatarPair{own_idle, own_talk}));
  // Without a configured talk clip the partner comes from the idle clip's name, mia_idle to
  // mia_talk.
  EXPECT_EQ(resolve_avatar_clips(own_idle, QString(), assets), (AvatarPair{own_idle, own_talk}));

  // A deleted idle clip: the shipped default avatar first.
  const QString shipped_idle = touch(QDir(assets).filePath("orvel_female_idle.mp4"));
  // own_talk exists but is not used, as the talk clip must not come from another avatar than the
  // idle one. The shipped talk file is not written yet, so the shipped idle clip fills both roles.
  EXPECT_EQ(resolve_avatar_clips(missing, own_talk, assets), (AvatarPair{shipped_idle, shipped_idle}));
  const QString shipped_talk = touch(QDir(assets).filePath("orvel_female_talk.mp4"));
  EXPECT_EQ(resolve_avatar_clips(missing, QString(), assets), (AvatarPair{shipped_idle, shipped_talk}));

  // Without the shipped files: the stored current pair.
  const QString no_assets = QDir(assets).filePath("none");
  update_config([&](Json& c) {
    c["avatar_video_path"] = jstr(own_idle);
    c["avatar_talk_video_path"] = jstr(own_talk);
  });
  EXPECT_EQ(resolve_avatar_clips(missing, QString(), no_assets), (AvatarPair{own_idle, own_talk}));

  // Nothing stored that exists: the preferred pair of the avatar folder.
  update_config([&](Json& c) { c.erase("avatar_video_path"); c.erase("avatar_talk_video_path"); });
  // The same pair as before but from another source: the config entries are gone, so it can only
  // have been found by searching the folder, including its subfolder.
  EXPECT_EQ(resolve_avatar_clips(missing, QString(), no_assets), (AvatarPair{own_idle, own_talk}));
}

TEST(ClipResolution, FirstClipsOfTheFolderWhenNoFamilyHasBoth) {
  struct Case {
    const char* what;
    QStringList files;
    const char* idle;
    const char* talk;
  };
  const Case cases[] = {
      {"idle and talk of different avatars", {"bob_idle.mp4", "carl_talk.mp4"}, "bob_idle.mp4", "carl_talk.mp4"},
      {"only an idle clip", {"solo_idle.mp4"}, "solo_idle.mp4", "solo_idle.mp4"},
      {"no clip with a role", {"sam.mp4"}, "", ""},
      {"nothing at all", {}, "", ""},
  };
  for (const Case& c : cases) {
    // A new data folder for every row, so no clip or config entry of an earlier row can be found.
    test::ScopedAppData appdata;
    const QString videos = QDir(appdata.orvel_dir()).filePath("videos");
    QDir().mkpath(videos);
    for (const QString& f : c.files) touch(QDir(videos).filePath(f));
    // An empty name in the table means that no clip is expected, and has to stay an empty path
    // instead of becoming the folder's own.
    const auto full = [&](const char* name) { return *name ? QDir(videos).filePath(name) : QString(); };
    const AvatarPair got = resolve_avatar_clips(QString(), QString(), QString());
    EXPECT_EQ(QDir::cleanPath(got.idle), QDir::cleanPath(full(c.idle))) << c.what;
    EXPECT_EQ(QDir::cleanPath(got.talk), QDir::cleanPath(full(c.talk))) << c.what;
  }
}

// Paths are compared by the file they lead to, so a "./" in one makes no difference. A role
// without a clip also counts as single, since the other clip has to serve both.
TEST(ClipResolution, SingleClip) {
  QTemporaryDir dir;
  const QString a = touch(in(dir, "a_idle.mp4"));
  const QString b = touch(in(dir, "a_talk.mp4"));
  struct Case {
    QString idle, talk;
    bool single;
  };
  const Case cases[] = {
      {a, a, true},
      {a, QDir(dir.path()).filePath("./a_idle.mp4"), true},
      {a, b, false},
      {a, QString(), true},
      {QString(), b, true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_single_clip(c.idle, c.talk), c.single) << c.idle << " | " << c.talk;
}

// A picture of four flat quarters (red, green, blue, white), so that colour, orientation and scaling
// can all be checked from a few pixels.
QImage quarters(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // With an odd size the right and bottom parts get the extra pixel: at 63 wide the left part
      // is columns 0 to 30 and the right one 31 to 62.
      const bool right = x >= w / 2, bottom = y >= h / 2;
      img.setPixelColor(x, y, !bottom ? (right ? QColor(20, 200, 40) : QColor(220, 30, 20))
                                      : (right ? QColor(240, 240, 240) : QColor(30, 40, 210)));
    }
  }
  return img;
}

void expect_colour(const QImage& img, QPoint at, QColor want, const std::string& what) {
  const QColor got = img.pixelColor(at);
  EXPECT_NEAR(got.red(), want.red(), 8) << what << " at " << at.x() << "," << at.y();
  EXPECT_NEAR(got.green(), want.green(), 8) << what << " at " << at.x() << "," << at.y();
  EXPECT_NEAR(got.blue(), want.blue(), 8) << what << " at " << at.x() << "," << at.y();
  EXPECT_EQ(got.alpha(), 255) << what;
}

TEST(CompactFrames, KeepColoursAndSizesThroughScalingAndConversion) {
  struct Case {
    const char* what;
    QSize size, target;
    bool smooth;
  };
  const Case cases[] = {
      {"portrait shown smaller", {480, 640}, {376, 502}, true},
      {"odd size, same size", {63, 47}, {63, 47}, true},
      {"odd size shown larger", {63, 47}, {127, 95}, true},
      {"maximised: fast", {320, 240}, {1000, 750}, false},
      {"down to a few pixels", {64, 48}, {4, 4}, true},
  };
  for (const Case& c : cases) {
    const Frame f = Frame::from_image(quarters(c.size.width(), c.size.height()));
    ASSERT_FALSE(f.isNull()) << c.what;
    EXPECT_EQ(f.size(), c.size) << c.what;
    // Odd sides are held rounded up to even: 63 x 47 takes the room of 64 x 48, 3072 pixels or
    // 4608 bytes, while size() still reports 63 x 47.
    const qint64 even_px = qint64(c.size.width() + c.size.width() % 2) * (c.size.height() + c.size.height() % 2);
    EXPECT_EQ(f.held_bytes(), even_px * 3 / 2) << c.what;
    const Frame scaled = f.scaled(c.target, c.smooth);
    ASSERT_EQ(scaled.size(), c.target) << c.what;
    // Scaling to the size a frame already has must return the same frame, sharing its key; any
    // other target makes a new one.
    EXPECT_EQ(scaled.cacheKey() == f.cacheKey(), c.target == c.size) << c.what;
    for (const Frame* frame : {&f, &scaled}) {
      const QImage img = frame->to_image();
      ASSERT_EQ(img.size(), frame->size()) << c.what;
      ASSERT_EQ(img.format(), QImage::Format_RGB32) << c.what;
      const int w = img.width(), h = img.height();
      // The middle of each quarter, and the far corner (where an odd size repeats its last pixels).
      expect_colour(img, {w / 4, h / 4}, QColor(220, 30, 20), c.what);
      expect_colour(img, {w * 3 / 4, h / 4}, QColor(20, 200, 40), c.what);
      expect_colour(img, {w / 4, h * 3 / 4}, QColor(30, 40, 210), c.what);
      expect_colour(img, {w - 1, h - 1}, QColor(240, 240, 240), c.what);
    }
  }
}

TEST(CompactFrames, ConversionReusesAPictureNobodyElseHolds) {
  const Frame a = Frame::from_image(quarters(40, 30));
  // Mirrored left to right, so the upper left quarter turns from red to green. Point 10,7 lies in
  // its middle at 40 x 30, and its colour tells which of the two frames a picture shows.
  const Frame b = Frame::from_image(quarters(40, 30).mirrored(true, false));
  QImage first = a.to_image();
  const uchar* pixels = first.constBits();
  const qint64 first_key = first.cacheKey();
  // Moving the picture in leaves no second holder, which is the condition for filling its memory
  // again. The changed key matters to anything that caches by it and would otherwise show the old
  // content.
  QImage second = b.to_image(std::move(first));
  EXPECT_EQ(second.constBits(), pixels);         // the same memory, filled again
  EXPECT_NE(second.cacheKey(), first_key);       // and seen as a new picture
  expect_colour(second, {10, 7}, QColor(20, 200, 40), "mirrored");

  const QImage held_elsewhere = second;          // shown by someone: never written over
  const QImage third = a.to_image(second);
  EXPECT_NE(third.constBits(), held_elsewhere.constBits());
  expect_colour(held_elsewhere, {10, 7}, QColor(20, 200, 40), "kept");
  expect_colour(third, {10, 7}, QColor(220, 30, 20), "new");
  // A picture of another size cannot be filled again, so a new one of the frame's size comes back.
  const QImage wrong_size = a.to_image(QImage(20, 20, QImage::Format_RGB32));
  EXPECT_EQ(wrong_size.size(), QSize(40, 30));
}

// Outside maximised mode only the height counts, and the key's width stays 0. For 637 the fit is
// 477.75 x 637, which becomes 478 x 638. A widget not laid out yet takes its box from the window:
// 800 high gives 500, and 1228 x 1000 maximised gives 1200 x 800.
TEST(DisplayScaling, TargetsAndCacheKeys) {
  const Frame frame = Frame::from_image(quarters(480, 640));
  struct Case {
    const char* what;
    bool maximised;
    QSize widget, window;
    ScaledFrameKey key;
    QSize picture;
    bool copy;
  };
  const qint64 k = frame.cacheKey();
  const Case cases[] = {
      {"normal: widget height", false, {300, 400}, {700, 800}, {k, false, 0, 400}, {300, 400}, true},
      {"normal: odd fit rounded up to even", false, {376, 501}, {700, 800}, {k, false, 0, 501}, {376, 502}, true},
      {"normal: own height, no copy", false, {900, 640}, {700, 800}, {k, false, 0, 640}, {480, 640}, false},
      {"normal: 2 px smaller, no copy", false, {900, 638}, {700, 800}, {k, false, 0, 638}, {480, 640}, false},
      {"normal: 3 px smaller, a copy", false, {900, 637}, {700, 800}, {k, false, 0, 637}, {478, 638}, true},
      {"normal: 2 px larger, no copy", false, {900, 642}, {700, 800}, {k, false, 0, 642}, {480, 640}, false},
      {"normal: unlaid widget", false, {1, 1}, {700, 800}, {k, false, 0, 500}, {376, 500}, true},
      {"maximised: fit into widget", true, {1000, 400}, {1200, 900}, {k, true, 1000, 400}, {300, 400}, true},
      {"maximised: unlaid widget", true, {0, 0}, {1228, 1000}, {k, true, 1200, 800}, {600, 800}, true},
      {"maximised: box its own size", true, {481, 641}, {1200, 900}, {k, true, 481, 641}, {480, 640}, false},
  };
  for (const Case& c : cases) {
    const DisplayScale d = display_scale(frame, c.maximised, c.widget, c.window);
    EXPECT_EQ(d.key, c.key) << c.what;
    EXPECT_EQ(d.smooth, !c.maximised) << c.what;
    EXPECT_EQ(needs_scaled_copy(frame, d), c.copy) << c.what;
    const Frame picture = scale_for_display(frame, d);
    EXPECT_EQ(picture.size(), c.picture) << c.what;
    EXPECT_EQ(picture.cacheKey() == frame.cacheKey(), !c.copy) << c.what << ": shared, not copied";
  }
}

// The limit is the smaller of the frame count and the copies that fit into the held bytes, but not
// below the floor. First row: 240 MB / 0.75 MB would allow 320, capped at 200 frames. Third: 200
// MB / 2 MB = 100. An entry of zero bytes must not be divided by and leaves the frame count.
TEST(DisplayScaling, CacheLimitCoversEveryHeldFrameWithinTheirBytes) {
  constexpr qint64 MB = 1024 * 1024;
  struct Case {
    const char* what;
    qint64 frames, held_bytes, entry_bytes;
    int limit;
  };
  const Case cases[] = {
      {"two 100-frame clips shown smaller", 200, 200 * 12 * MB / 10, 3 * MB / 4, 200},
      {"few frames: the floor", 20, 20 * MB, MB / 2, SCALED_CACHE_LIMIT},
      {"shown larger than held: as many as the held bytes hold", 200, 200 * MB, 2 * MB, 100},
      {"shown much larger: never below the floor", 200, 200 * MB, 20 * MB, SCALED_CACHE_LIMIT},
      {"nothing held", 0, 0, MB, SCALED_CACHE_LIMIT},
      {"empty copy", 150, 150 * MB, 0, 150},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scaled_cache_limit(c.frames, c.held_bytes, c.entry_bytes), c.limit) << c.what;
  }
}

TEST(ClipLoadWorkers, StopAsksJobsToEndAndWaits) {
  QTemporaryDir dir;
  // Set before any job runs, so the exception's message goes to a file the test can read.
  set_exception_log_path(in(dir, "orvel.log"));
  // Declared outside the block, so it outlives the workers, and atomic because a worker thread
  // writes it.
  std::atomic<bool> saw_stop{false};
  {
    ClipLoadWorkers workers;
    // Ends only when asked to, so leaving the block would hang unless the destructor gives the
    // stop signal before it waits.
    workers.start([&] {
      while (!workers.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      saw_stop = true;
    });
    workers.start([] { throw std::runtime_error("decoder exploded"); });  // contained, logged
    // One still running means that the throwing job was taken off the count; a job that fails must
    // not keep the count up for good.
    ASSERT_TRUE(test::wait_until([&] { return workers.running() == 1; }));
  }  // destructor: stop and join
  // Set as the job's last act, so it is certain to be true here only because the destructor waited
  // for the thread.
  EXPECT_TRUE(saw_stop.load());
  QFile log(in(dir, "orvel.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  EXPECT_TRUE(log.readAll().contains("decoder exploded"));
}

}  // namespace
}  // namespace orvel
