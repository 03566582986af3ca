// The shipped default avatar: both clips decode through OpenCV's FFmpeg back end, loop without a
// jump, start from the same pose, and actually move (eyes in the idle clip, mouth in the talk clip).
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <vector>

#include "default_avatar_util.h"
#include "support/test_support.h"

namespace {

using orvel::test::decode_clip;
using orvel::test::mouth_box;

QString asset(const char* name) { return orvel::test::shipped_asset(name); }
std::vector<cv::Mat> decode(const QString& path) { return decode_clip(path); }

double mean_diff(const cv::Mat& a, const cv::Mat& b, const cv::Rect& r = {}) {
  cv::Mat d;
  if (r.area() > 0)
    cv::absdiff(a(r), b(r), d);
  else
    cv::absdiff(a, b, d);
  const cv::Scalar m = cv::mean(d);
  return (m[0] + m[1] + m[2]) / 3.0;
}

// Largest change between neighbouring frames inside the clip.
double max_step(const std::vector<cv::Mat>& frames) {
  double worst = 0;
  for (size_t i = 1; i < frames.size(); ++i) worst = std::max(worst, mean_diff(frames[i - 1], frames[i]));
  return worst;
}

// Both eyes with their lids, in the upper third of the frame where the drawing puts her face.
const cv::Rect kEyes(180, 92, 120, 50);

}  // namespace

TEST(DefaultAvatarAssets, ClipsDecodeAsPortraitLoopsThatJoinWithoutAJump) {
  const auto idle = decode(asset("orvel_female_idle.mp4"));
  const auto talk = decode(asset("orvel_female_talk.mp4"));
  for (const auto* clip : {&idle, &talk}) {
    ASSERT_GE(clip->size(), 50u);  // at least 2 s at 25 fps
    EXPECT_EQ(clip->front().cols, 480);
    EXPECT_EQ(clip->front().rows, 640);
    // The step from the last frame back to the first is of the size of the steps inside the loop
    // (the first frame is a key frame, so a little coding noise is allowed); a cut half-way through
    // the motion measures well over twice the largest step.
    EXPECT_LE(mean_diff(clip->back(), clip->front()), max_step(*clip) * 1.5);
    EXPECT_GT(mean_diff(clip->at(clip->size() / 2), clip->front()), max_step(*clip) * 1.5);
  }
  // Both loops start from the same pose, so switching clips does not jump.
  EXPECT_LT(mean_diff(idle.front(), talk.front()), 1.0);

  // The mouth, found by its colour over the whole talk clip, with a margin for the chin and the
  // shading around it.
  const cv::Rect lips = mouth_box(talk);
  ASSERT_GT(lips.width, 25);
  ASSERT_LT(lips.width, 90) << "something besides the lips has their colour";
  ASSERT_LT(lips.height, 60);
  const cv::Rect kMouth = cv::Rect(lips.x - 8, lips.y - 6, lips.width + 16, lips.height + 12) & cv::Rect(0, 0, 480, 640);
  double eyes = 0, idle_mouth = 0, talk_mouth = 0;
  for (const auto& f : idle) {
    eyes = std::max(eyes, mean_diff(idle.front(), f, kEyes));
    idle_mouth = std::max(idle_mouth, mean_diff(idle.front(), f, kMouth));
  }
  for (const auto& f : talk) talk_mouth = std::max(talk_mouth, mean_diff(talk.front(), f, kMouth));
  EXPECT_GT(eyes, 10.0);                    // the idle clip blinks
  EXPECT_GT(talk_mouth, 3.0 * idle_mouth);  // the talk clip opens the mouth, idle keeps it closed
}

TEST(DefaultAvatarAssets, IconsAreReadable) {
  const QImage png(asset("icon_preview_more_margin.png"));
  ASSERT_FALSE(png.isNull());
  EXPECT_TRUE(png.hasAlphaChannel());
  EXPECT_EQ(png.pixelColor(0, 0).alpha(), 0);  // the margin is transparent

  QFile ico(asset("orvel.ico"));
  ASSERT_TRUE(ico.open(QIODevice::ReadOnly));
  const QByteArray bytes = ico.readAll();
  ASSERT_GE(bytes.size(), 22);
  auto u16 = [&](int at) { return int(quint8(bytes[at])) | (int(quint8(bytes[at + 1])) << 8); };
  auto u32 = [&](int at) { return quint32(u16(at)) | (quint32(u16(at + 2)) << 16); };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);  // icon
  const int count = u16(4);
  ASSERT_GE(count, 1);
  for (int i = 0; i < count; ++i) {
    const int entry = 6 + 16 * i;
    const int size = quint8(bytes[entry]) == 0 ? 256 : quint8(bytes[entry]);
    const quint32 length = u32(entry + 8), offset = u32(entry + 12);
    ASSERT_LE(qint64(offset) + length, bytes.size());
    const QImage img = QImage::fromData(bytes.mid(int(offset), int(length)), "PNG");
    ASSERT_FALSE(img.isNull()) << i;
    EXPECT_EQ(img.width(), size) << i;
  }
}
