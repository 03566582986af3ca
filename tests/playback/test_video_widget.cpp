// The video widget paints its frame letterboxed on black, on the offscreen platform.
#include <gtest/gtest.h>

#include <QImage>

#include "playback/video_widget.h"
#include "playback_test_util.h"

namespace orvel {
namespace {

// One solid colour lets a single pixel tell picture from bar.
QImage flat(QSize size, Qt::GlobalColor colour) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(colour);
  return img;
}

QColor at(const QImage& shot, int x, int y) { return shot.pixelColor(x, y); }

// The application object has to exist before any widget is built, so each test that creates one
// begins with this call.
TEST(VideoWidget, StartsBlackAndCentred) {
  test::gui_app();
  VideoWidget w;
  EXPECT_TRUE(w.pixmap_image().isNull());
  EXPECT_EQ(w.alignment(), Qt::AlignCenter);
  // This attribute tells Qt not to clear the background, so the widget must paint every pixel
  // itself, bars included.
  EXPECT_TRUE(w.testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_EQ(w.minimumSize(), QSize(1, 1));
  EXPECT_EQ(w.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(w.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  w.resize(40, 30);
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 0, 0), QColor(Qt::black));
  EXPECT_EQ(at(shot, 20, 15), QColor(Qt::black));
}

// The order matters: green first covers the whole widget, so black at x = 5 afterwards shows that
// the bars were really repainted. The red picture then spans x 75 to 124.
TEST(VideoWidget, LetterboxesAndLeavesNoOldPictureBehind) {
  test::gui_app();
  VideoWidget w;
  w.resize(200, 100);
  w.set_pixmap(flat({200, 100}, Qt::green));  // fills the widget
  QImage shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 5, 50), QColor(Qt::green));

  w.set_pixmap(flat({50, 100}, Qt::red));  // narrower: black bars left and right
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 5, 50), QColor(Qt::black));
  EXPECT_EQ(at(shot, 194, 50), QColor(Qt::black));
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::red));

  // 400x400 shrinks to 100x100 and starts at x = 50, so x = 40 lies in the bar.
  w.set_pixmap(flat({400, 400}, Qt::blue));  // larger: scaled down to fit, centred
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::blue));
  EXPECT_EQ(at(shot, 40, 50), QColor(Qt::black));

  w.set_pixmap(QImage());
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::black));
}

// Small frames are scaled up: 4x3 in 10x10 gives 10x7.5, cut to 10x7. A zero side in frame or
// widget yields an empty rectangle.
TEST(VideoWidget, FitRect) {
  struct Case {
    QSize frame, widget;
    QRect expected;
  };
  const Case cases[] = {
      {{100, 100}, {200, 100}, {50, 0, 100, 100}},
      {{400, 100}, {200, 100}, {0, 25, 200, 50}},
      {{4, 3}, {10, 10}, {0, 1, 10, 7}},  // free height 3: offset rounded down
      {{0, 0}, {10, 10}, {}},
      {{10, 10}, {0, 10}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoWidget::fit_rect(c.frame, c.widget), c.expected) << c.frame.width() << "x" << c.frame.height();
  }
}

}  // namespace
}  // namespace orvel
