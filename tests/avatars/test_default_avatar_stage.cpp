// The shipped default avatar in the real window (offscreen): while the chat bubble is shown, her
// mouth stays above the bubble and its height handle at the first window size and at the smallest
// window, so the lips can be seen moving while she talks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QtTest/QTest>

#include <cstdlib>
#include <memory>

#include "avatars/avatar_files.h"
#include "core/orvel_app.h"
#include "default_avatar_util.h"
#include "ui/video_widget.h"
#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/chat_bubble.h"
#include "ui/look.h"
#include "ui/main_layout.h"
#include "support/app_peer.h"

namespace orvel {
namespace {

using test::decode_clip;
using test::mouth_box;
using test::shipped_asset;

// A rectangle of the source frame where the stage shows it (the widget fills the stage).
QRect shown_rect(const cv::Rect& r, const QSize& source, const QRect& target) {
  const double sx = double(target.width()) / source.width();
  const double sy = double(target.height()) / source.height();
  return QRect(QPoint(target.x() + int(r.x * sx), target.y() + int(r.y * sy)),
               QPoint(target.x() + int((r.x + r.width) * sx), target.y() + int((r.y + r.height) * sy)));
}

class DefaultAvatarStage : public ::testing::Test {
 protected:
  void SetUp() override {
    test::gui_app();
    set_program_assets_dir(QDir(test::source_dir()).filePath(QStringLiteral("assets")));
  }
  void TearDown() override {
    app.reset();
    set_program_assets_dir(QString());
  }

  test::ScopedAppData data;
  std::unique_ptr<ORVELApp> app;
};

TEST_F(DefaultAvatarStage, TheMouthStaysAboveTheChatBubble) {
  // Where her lips go in the source frames, the talk clip's widest-open mouth included.
  std::vector<cv::Mat> frames = decode_clip(shipped_asset("orvel_female_talk.mp4"));
  const std::vector<cv::Mat> idle = decode_clip(shipped_asset("orvel_female_idle.mp4"));
  ASSERT_FALSE(frames.empty());
  ASSERT_FALSE(idle.empty());
  const QSize source(frames.front().cols, frames.front().rows);
  frames.insert(frames.end(), idle.begin(), idle.end());
  const cv::Rect lips = mouth_box(frames);
  ASSERT_GT(lips.width, 25);
  ASSERT_LT(lips.width, 90) << "something besides the lips has their colour";

  app = std::make_unique<ORVELApp>();
  ASSERT_EQ(app->avatar_video_path, shipped_asset("orvel_female_idle.mp4"));
  app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
  app->chat->setPlainText(QStringLiteral("Hallo! Schön, dass du da bist."));  // a line shows the bubble

  struct Case {
    const char* what;
    QSize window;
  };
  const Case cases[] = {
      {"first start on a 1280 x 800 screen", ORVELApp::first_window_size(QRect(0, 0, 1280, 800))},
      {"first start on a 2560 x 1440 screen", ORVELApp::first_window_size(QRect(0, 0, 2560, 1400))},
      {"smallest window", QSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app->resize(c.window);
    VideoWidget* video = app->vid_label;
    // The clock rescales the picture once the resize has ended.
    ASSERT_TRUE(test::wait_until(
        [&] {
          const QImage& shown = video->pixmap_image();
          const QSize fit = VideoWidget::fit_rect(source, video->size()).size();
          return !peer(*app)._user_resizing && !shown.isNull() &&
                 std::abs(shown.height() - fit.height()) <= VideoWidget::NEAR_FIT_PX &&
                 std::abs(shown.width() - fit.width()) <= VideoWidget::NEAR_FIT_PX && peer(*app)._chat_grip->isVisible();
        },
        std::chrono::seconds(10)))
        << peer(*app)._user_resizing << " shown " << video->pixmap_image().width() << "x" << video->pixmap_image().height()
        << " widget " << video->width() << "x" << video->height() << " grip " << peer(*app)._chat_grip->isVisible();
    QTest::qWait(1);  // the grip is placed after the layout pass
    QCoreApplication::processEvents();
    ASSERT_EQ(app->height(), c.window.height());
    ASSERT_TRUE(app->chat->isVisible());
    const QImage& shown = video->pixmap_image();
    const QRect target = VideoWidget::fit_rect(shown.size(), video->size());

    // The lips in the picture on screen lie where the source frames put them.
    const QRect mouth = shown_rect(lips, source, target);
    const cv::Rect seen = mouth_box({test::to_bgr(shown)});
    ASSERT_GT(seen.area(), 0) << "no lips in the picture shown";
    EXPECT_TRUE(mouth.adjusted(-2, -2, 2, 2).contains(QRect(target.x() + seen.x, target.y() + seen.y, seen.width, seen.height)));

    // Stage coordinates: the video widget covers the whole stage.
    ASSERT_EQ(video->geometry(), QRect(QPoint(0, 0), app->stage->size()));
    const int bubble_top = app->chat->mapTo(app->stage, QPoint(0, 0)).y();
    const int grip_top = peer(*app)._chat_grip->mapTo(app->stage, QPoint(0, 0)).y();
    EXPECT_LT(mouth.bottom() + 8, grip_top) << "mouth bottom " << mouth.bottom() << ", handle " << grip_top;
    EXPECT_LT(mouth.bottom() + 8, bubble_top) << "mouth bottom " << mouth.bottom() << ", bubble " << bubble_top;
    // The face stays in the picture: her eyes (well above the mouth) are not cut off at the top.
    EXPECT_GT(mouth.top() - target.top(), target.height() / 8);
  }
}

}  // namespace
}  // namespace orvel
