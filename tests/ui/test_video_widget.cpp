// The video widget paints its frame letterboxed on black, on the offscreen platform.
#include <gtest/gtest.h>

#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QtTest/QTest>

#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/video_widget.h"

namespace orvel {
namespace {

// Feeds plain or striped frames to VideoWidget and reads pixels back from grab(), so that
// placement, scaling and black bars show as colours at known points. Tests that build a widget
// call test::gui_app() first, because Qt needs an application object before any QWidget exists.
// The repaint test shows a real window and records paint events instead, since a grabbed picture
// does not tell which region was redrawn. The fit_rect test is plain arithmetic and needs neither.
QImage flat(QSize size, Qt::GlobalColor colour) {
  QImage img(size, QImage::Format_RGB32);
  img.fill(colour);
  return img;
}

QColor at(const QImage& shot, int x, int y) { return shot.pixelColor(x, y); }

TEST(VideoWidget, StartsBlackAndCentred) {
  test::gui_app();
  VideoWidget w;
  EXPECT_TRUE(w.pixmap_image().isNull());
  EXPECT_EQ(w.alignment(), Qt::AlignCenter);
  // With this attribute Qt does not erase the background before a paint, so the widget has to fill
  // the bars itself or old pixels stay.
  EXPECT_TRUE(w.testAttribute(Qt::WA_OpaquePaintEvent));
  EXPECT_EQ(w.minimumSize(), QSize(1, 1));
  EXPECT_EQ(w.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(w.sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
  w.resize(40, 30);
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 0, 0), QColor(Qt::black));
  EXPECT_EQ(at(shot, 20, 15), QColor(Qt::black));
}

TEST(VideoWidget, LetterboxesAndLeavesNoOldPictureBehind) {
  test::gui_app();
  VideoWidget w;
  w.resize(200, 100);
  // Green reaches the edges here, so it would still show at x 5 if the next paint left out the
  // bars.
  w.set_pixmap(flat({200, 100}, Qt::green));  // fills the widget
  QImage shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 5, 50), QColor(Qt::green));

  // The free width is 200 - 50 = 150, so the picture starts at x 75 and ends at 124; x 5 and 194
  // lie in the bars.
  w.set_pixmap(flat({50, 100}, Qt::red));  // narrower: black bars left and right
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 5, 50), QColor(Qt::black));
  EXPECT_EQ(at(shot, 194, 50), QColor(Qt::black));
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::red));

  // 400x400 shrinks to 100x100 and covers x 50 to 149, which puts x 40 in the left bar.
  w.set_pixmap(flat({400, 400}, Qt::blue));  // larger: scaled down to fit, centred
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::blue));
  EXPECT_EQ(at(shot, 40, 50), QColor(Qt::black));

  w.set_pixmap(QImage());
  shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::black));
}

// Columns of distinct colours, so a rescale (which blends neighbours) shows.
QImage striped(QSize size) {
  QImage img(size, QImage::Format_RGB32);
  for (int x = 0; x < size.width(); ++x) {
    // Neighbouring columns differ strongly, so a shift by a single column changes the colour at
    // every x.
    const QRgb c = (x % 2) ? qRgb(250, 10, 10) : qRgb(10, 10, 250);
    for (int y = 0; y < size.height(); ++y) img.setPixel(x, y, c);
  }
  return img;
}

TEST(VideoWidget, APictureWithinTwoPixelsOfTheWidgetIsDrawnUnscaled) {
  test::gui_app();
  struct Case {
    const char* name;
    QSize widget, picture;
    int first_column;  // picture column shown at widget x = 0 (negative: black bars first)
  };
  // The size difference is halved to place the picture. At 372 wide, one column is lost on each
  // side and x 0 shows column 1; at 373 the single surplus column is lost on the right. At 376
  // there is one black column on each side.
  const Case cases[] = {
      {"one pixel too wide", {373, 120}, {374, 120}, 0},
      {"two pixels too wide", {372, 120}, {374, 120}, 1},
      {"two pixels too narrow", {376, 120}, {374, 120}, -1},
      {"exact", {374, 120}, {374, 120}, 0},
  };
  for (const Case& c : cases) {
    VideoWidget w;
    w.resize(c.widget);
    const QImage picture = striped(c.picture);
    w.set_pixmap(picture);
    // RGB32 pixels read back with full alpha, as qRgb builds them, so the values can be compared
    // directly.
    const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
    for (int x = 0; x < c.widget.width(); ++x) {
      const int column = c.first_column + x;
      const QRgb want = column >= 0 && column < c.picture.width() ? picture.pixel(column, 0) : qRgb(0, 0, 0);
      ASSERT_EQ(shot.pixel(x, 60), want) << c.name << " at x " << x;
    }
  }
  // Further off, the picture is scaled to fit as before: no bar, and neighbours blend.
  VideoWidget w;
  // The factor is 300/374, about 0.8, so the picture is about 96 high and row 60 runs through it.
  w.resize(300, 120);
  w.set_pixmap(striped({374, 120}));
  const QImage shot = w.grab().toImage();
  EXPECT_NE(shot.pixelColor(150, 60), QColor(Qt::black));
  // Both stripe colours have a red part of at least 10, so any red at x 0 rules out a bar there.
  EXPECT_GT(shot.pixelColor(0, 60).red(), 0);
}

// The region of the last paint event a widget received.
class PaintRegionSpy : public QObject {
 public:
  QRegion last;
  bool eventFilter(QObject*, QEvent* e) override {
    // Each paint overwrites the region, so only the latest one is held.
    if (e->type() == QEvent::Paint) last = static_cast<QPaintEvent*>(e)->region();
    // Returning true would swallow the event and the widget would no longer paint.
    return false;
  }
};

TEST(VideoWidget, AnOpaqueFrameInThePlaceOfTheLastRepaintsOnlyThePicture) {
  test::gui_app();
  VideoWidget w;
  w.resize(200, 100);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  PaintRegionSpy spy;
  w.installEventFilter(&spy);
  QImage with_alpha(50, 100, QImage::Format_ARGB32_Premultiplied);
  // Same size as the red and green frames, so only the transparency can be the reason for a full
  // repaint.
  with_alpha.fill(Qt::transparent);
  struct Step {
    const char* what;
    QImage frame;
    QRegion repainted;
  };
  const QRegion all(0, 0, 200, 100);
  // The order matters, because each expected region depends on the frame before. Only the second
  // step keeps size and place with both frames opaque, so just x 75 to 124 is redrawn. The red
  // frame after the fade is opaque itself, but follows a transparent one and needs the whole
  // widget.
  const Step steps[] = {
      {"first frame", flat({50, 100}, Qt::red), all},
      {"next frame, same place", flat({50, 100}, Qt::green), QRegion(75, 0, 50, 100)},
      {"wider frame", flat({100, 100}, Qt::blue), all},
      {"a fade frame with transparency", with_alpha, all},
      {"opaque after the fade", flat({50, 100}, Qt::red), all},
      {"cleared", QImage(), all},
  };
  for (const Step& s : steps) {
    // Without this reset the region of the step before would end the wait at once.
    spy.last = QRegion();
    w.set_pixmap(s.frame);
    ASSERT_TRUE(test::wait_until([&] { return !spy.last.isEmpty(); })) << s.what;
    EXPECT_EQ(spy.last, s.repainted) << s.what;
  }
  // The bars stay black across partial repaints.
  w.set_pixmap(flat({50, 100}, Qt::green));
  QApplication::processEvents();
  const QImage shot = w.grab().toImage();
  EXPECT_EQ(at(shot, 5, 50), QColor(Qt::black));
  EXPECT_EQ(at(shot, 100, 50), QColor(Qt::green));
}

TEST(VideoWidget, FitRect) {
  struct Case {
    QSize frame, widget;
    QRect expected;
  };
  // 400x100 is halved to 200x50, leaving 50 free rows and an offset of 25. For 4x3 in 10x10 the
  // factor is 2.5, and the height of 7.5 becomes 7. An empty frame or widget gives an empty
  // rectangle.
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
