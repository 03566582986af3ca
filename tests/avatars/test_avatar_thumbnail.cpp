/*
 * These tests check that a video's first frame is scaled into the requested size, that the result
 * is cached by modification time, and that unusable input gives a null image. Clips of one solid
 * colour are written on the spot, so the colour of a thumbnail tells which version of the file was
 * decoded. Modification times are set by hand after each write, since the cache check depends on
 * them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "avatars/avatar_files.h"
#include "avatars/avatar_test_util.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// A short clip of one solid colour (BGR), written through OpenCV's FFmpeg back end.
bool write_clip(const QString& path, const cv::Scalar& bgr, int w = 64, int h = 48) {
  cv::VideoWriter out(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('m', 'p', '4', 'v'),
                      25.0, cv::Size(w, h));
  if (!out.isOpened()) return false;
  const cv::Mat frame(h, w, CV_8UC3, bgr);
  for (int i = 0; i < 5; ++i) out.write(frame);
  // Closes the file before returning, so that the caller can set its modification time and decode
  // a complete clip.
  out.release();
  return true;
}

}  // namespace

TEST(AvatarThumbnail, FirstFrameFitsTheSizeAndIsCachedPerFileVersion) {
  QTemporaryDir tmp;
  const QString clip = join(tmp.path(), QString::fromUtf8("Jürgen 😀 clip_idle.mp4"));
  ASSERT_TRUE(write_clip(clip, cv::Scalar(0, 0, 255)));
  const QDateTime t1 = QDateTime::fromSecsSinceEpoch(1600000000);
  set_mtime(clip, t1);

  const QImage red = _video_thumbnail(clip);
  ASSERT_FALSE(red.isNull());
  EXPECT_EQ(red.size(), QSize(180, 135));  // 4:3 inside 240 x 135
  // The centre pixel is compared with wide limits because lossy coding shifts pure red a little.
  const QColor c = red.pixelColor(90, 67);
  EXPECT_GT(c.red(), 200);
  EXPECT_LT(c.blue(), 60);
  // The 64 x 48 clip scales to 32 x 24. The larger image cached just before must not be returned
  // for this size.
  EXPECT_EQ(_video_thumbnail(clip, QSize(32, 32)).size(), QSize(32, 24));

  // Same modification time: the cached image, even though the file now holds another clip.
  ASSERT_TRUE(write_clip(clip, cv::Scalar(255, 0, 0)));
  // Writing the blue clip changed the time, so it is put back to make the file look unchanged.
  set_mtime(clip, t1);
  EXPECT_GT(_video_thumbnail(clip).pixelColor(90, 67).red(), 200);
  // A new version of the file: decoded again.
  set_mtime(clip, t1.addSecs(10));
  const QColor now = _video_thumbnail(clip).pixelColor(90, 67);
  EXPECT_GT(now.blue(), 200);
  EXPECT_LT(now.red(), 60);
}

TEST(AvatarThumbnail, BrokenOrMissingVideosGiveANullImage) {
  QTemporaryDir tmp;
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {{"zero_idle.mp4", QByteArray()}, {"text_idle.mp4", "this is not a video\n"}};
  for (const auto& c : cases) {
    const QString p = touch(join(tmp.path(), QString::fromUtf8(c.name)), c.bytes);
    EXPECT_TRUE(_video_thumbnail(p).isNull()) << c.name;
  }
  EXPECT_TRUE(_video_thumbnail(join(tmp.path(), "missing.mp4")).isNull());
  // A folder is an existing path that is not a video.
  EXPECT_TRUE(_video_thumbnail(tmp.path()).isNull());
  EXPECT_TRUE(_video_thumbnail(QString()).isNull());
}
