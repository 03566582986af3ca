// The overlay's kept look: over a changing video it shows exactly what painting it directly would,
// follows its own changes, and spares its children a repaint for every new video frame.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <algorithm>
#include <cstdlib>

#include "support/test_support.h"
#include "support/widget_support.h"
#include "ui/main_layout.h"

namespace orvel {
namespace {

// Stands in for the video: an opaque widget painting a pattern that moves with every frame.
class FakeVideo : public QWidget {
 public:
  explicit FakeVideo(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent, true); }
  int frame = 0;
  int paints = 0;
  void next() {
    ++frame;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    ++paints;
    QPainter p(this);
    for (int y = 0; y < height(); y += 10) {
      for (int x = 0; x < width(); x += 10) {
        p.fillRect(x, y, 10, 10, QColor((x * 3 + frame * 40) % 256, (y * 5 + frame * 25) % 256, (x + y + frame * 60) % 256));
      }
    }
  }
};

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// A window like the stage: the video under a translucent overlay with a gradient, a caption and a
// rounded button. With `cached`, the overlay paints through a CachedLookEffect.
struct Stage {
  QWidget window;
  FakeVideo* video;
  QWidget* overlay;
  QLabel* caption;
  QPushButton* button;
  CachedLookEffect* effect = nullptr;

  Stage(bool cached, QPoint at) {
    window.setFixedSize(220, 160);
    window.move(at);
    video = new FakeVideo(&window);
    video->setGeometry(0, 0, 220, 160);
    overlay = new QWidget(&window);
    overlay->setObjectName(QStringLiteral("overlay"));
    overlay->setAttribute(Qt::WA_StyledBackground, true);
    overlay->setStyleSheet(QStringLiteral(
        "QWidget#overlay{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 rgba(12,15,20,0),"
        "stop:1 rgba(12,15,20,220));}"));
    overlay->setGeometry(0, 60, 220, 100);
    auto* column = new QVBoxLayout(overlay);
    caption = new QLabel(QStringLiteral("Hallo"), overlay);
    caption->setStyleSheet(QStringLiteral("color:#f2f2f2;font-size:16px;background:transparent;"));
    button = new QPushButton(QStringLiteral("OK"), overlay);
    button->setStyleSheet(QStringLiteral(
        "QPushButton{background:rgba(0,180,216,0.35);color:white;border:1px solid #00b4d8;border-radius:14px;}"));
    button->setFixedSize(90, 30);
    column->addWidget(caption);
    column->addWidget(button);
    if (cached) {
      effect = new CachedLookEffect(overlay);
      overlay->setGraphicsEffect(effect);
    }
    window.show();
  }
};

// What the window shows on the screen (the platform's copy of its pixels, not a fresh render).
QImage on_screen(QWidget& w) {
  QApplication::processEvents();
  return QGuiApplication::primaryScreen()->grabWindow(w.winId()).toImage().convertToFormat(QImage::Format_RGB32);
}

// Largest difference of one colour channel between two pictures of one size.
int largest_difference(const QImage& a, const QImage& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      worst = std::max({worst, std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                        std::abs(qBlue(ra[x]) - qBlue(rb[x]))});
    }
  }
  return worst;
}

class CachedLook : public ::testing::Test {
 protected:
  void SetUp() override { test::gui_app(); }

  // Runs `change` on both stages and waits until both have painted it.
  void apply(Stage& a, Stage& b, const std::function<void(Stage&)>& change) {
    for (Stage* s : {&a, &b}) {
      const int before = s->video->paints;
      change(*s);
      s->video->update();  // every step also brings a new frame
      ASSERT_TRUE(test::wait_until([&] { return s->video->paints > before; }));
    }
  }
};

TEST_F(CachedLook, ShowsWhatDirectPaintingShowsAndFollowsItsChildren) {
  Stage cached(true, {0, 0});
  Stage direct(false, {240, 0});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cached.window));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&direct.window));
  struct Step {
    const char* what;
    std::function<void(Stage&)> change;
  };
  const Step steps[] = {
      {"a new video frame", [](Stage& s) { s.video->next(); }},
      {"another frame", [](Stage& s) { s.video->next(); }},
      {"the caption's text", [](Stage& s) { s.caption->setText(QStringLiteral("Eine neue Zeile")); }},
      {"the button moved", [](Stage& s) { s.button->move(s.button->x() + 30, s.button->y()); }},
      {"the caption hidden", [](Stage& s) { s.caption->hide(); }},
      {"the button's style", [](Stage& s) { s.button->setStyleSheet(QStringLiteral("background:#c00;color:white;")); }},
      {"the overlay taller", [](Stage& s) { s.overlay->setGeometry(0, 30, 220, 130); }},
      {"a frame after all that", [](Stage& s) { s.video->next(); }},
  };
  for (const Step& step : steps) {
    apply(cached, direct, step.change);
    const QImage a = on_screen(cached.window);
    const QImage b = on_screen(direct.window);
    ASSERT_FALSE(a.isNull());
    // Laying the kept picture over the frame rounds once more than painting straight onto it.
    EXPECT_LE(largest_difference(a, b), 2) << step.what;
  }
}

TEST_F(CachedLook, NewVideoFramesDoNotRepaintTheOverlaysChildren) {
  Stage s(true, {0, 200});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.window));
  QApplication::processEvents();
  PaintCounter caption_paints;
  s.caption->installEventFilter(&caption_paints);
  const int renders = s.effect->renders();
  for (int i = 0; i < 10; ++i) {
    const int before = s.video->paints;
    s.video->next();
    ASSERT_TRUE(test::wait_until([&] { return s.video->paints > before; }));
  }
  EXPECT_EQ(caption_paints.paints, 0);
  EXPECT_EQ(s.effect->renders(), renders);

  s.caption->setText(QStringLiteral("Neu"));
  ASSERT_TRUE(test::wait_until([&] { return caption_paints.paints > 0; }));
  EXPECT_EQ(s.effect->renders(), renders + 1);
}

TEST_F(CachedLook, AnOverlayTooLargeForThePixmapCacheIsPaintedDirectly) {
  const int limit = QPixmapCache::cacheLimit();
  QPixmapCache::setCacheLimit(16);  // KiB: less than the overlay's picture
  Stage cached(true, {0, 400});
  Stage direct(false, {240, 400});
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&cached.window));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&direct.window));
  apply(cached, direct, [](Stage& s) { s.video->next(); });
  apply(cached, direct, [](Stage& s) { s.caption->setText(QStringLiteral("Anders")); });
  EXPECT_LE(largest_difference(on_screen(cached.window), on_screen(direct.window)), 2);
  EXPECT_EQ(cached.effect->renders(), 0);
  QPixmapCache::setCacheLimit(limit);
}

}  // namespace
}  // namespace orvel
