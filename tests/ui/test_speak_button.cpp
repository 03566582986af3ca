// The round speak button: style strings, states, painting and the pulse.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

#include "ui/speak_button.h"

using namespace orvel;

namespace {

QApplication* ensure_qapp() {
  static int argc = 1;
  static char arg0[] = "test_speak_button";
  static char* argv[] = {arg0, nullptr};
  static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance())
                                 ? nullptr
                                 : new QApplication(argc, argv);
  return app;
}

QImage render(RoundMicButton& b) {
  QImage img(b.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

}  // namespace

TEST(SpeakButtonStyles, MarkerColoursMapToStates) {
  const struct {
    QString style;
    const char* state;
  } cases[] = {
      {_s_idle(), "idle"},
      {_s_active(), "active"},
      {_s_cont(), "cont"},
      {_s_thinking(), "thinking"},
      {QStringLiteral("background:#00cc44;border:#0099ff"), "active"},  // the first marker wins
      {QStringLiteral("border:#0099FF"), "cont"},
      {_mic_style(QStringLiteral("#007bff"), QStringLiteral("white")), "idle"},
      {QString(), "idle"},
  };
  for (const auto& c : cases) EXPECT_EQ(mic_state_from_style(c.style), QLatin1String(c.state)) << c.style.toStdString();
  EXPECT_TRUE(_s_idle().contains(QStringLiteral("#004899")));
  EXPECT_TRUE(_mic_style(QStringLiteral("red"), QStringLiteral("blue")).contains(QStringLiteral("QToolTip")));
}

TEST(RoundMicButton, CaptionStateAndMute) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  EXPECT_EQ(b.size(), QSize(128, 128));
  EXPECT_EQ(b.focusPolicy(), Qt::StrongFocus);
  b.setText(QStringLiteral("Sprechen starten"));
  EXPECT_EQ(caption.text(), QStringLiteral("Sprechen starten"));
  EXPECT_TRUE(b.text().isEmpty()) << "the button itself shows no text";

  b.setStyleSheet(_s_active());
  EXPECT_EQ(b.state(), QStringLiteral("active"));
  EXPECT_TRUE(b.red_palette());
  b.setStyleSheet(_s_thinking());
  EXPECT_FALSE(b.red_palette());
  b.set_visual_state(QStringLiteral("cont"));
  EXPECT_TRUE(b.red_palette());
  b.set_visual_state(QStringLiteral("nonsense"));
  EXPECT_EQ(b.state(), QStringLiteral("idle"));
  // The button's own style stays transparent whatever string it was given.
  EXPECT_TRUE(b.styleSheet().contains(QStringLiteral("transparent")));

  b.setMuted(true);
  EXPECT_TRUE(b.muted());
  b.setIcon(QIcon());  // accepted and ignored
  b.setIconSize(QSize(10, 10));
}

TEST(RoundMicButton, PaintsThePaletteOfItsState) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  b.pulse_animation()->stop();
  // A point on the disc between the centre glyph and the ring.
  const QPoint disc(64 - 30, 64 + 6);
  QColor blue = render(b).pixelColor(disc);
  EXPECT_GT(blue.blue(), blue.red() + 60) << "idle is blue";
  b.setStyleSheet(_s_active());
  QColor red = render(b).pixelColor(disc);
  EXPECT_GT(red.red(), red.blue() + 60) << "active is red";
}

TEST(RoundMicButton, MuteMarkAndDisabledOpacity) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  b.pulse_animation()->stop();
  // On the mute stroke (top-left to bottom-right diagonal), away from the glyph.
  const QPoint on_stroke(44, 44);
  const QColor plain = render(b).pixelColor(on_stroke);
  b.setMuted(true);
  const QColor muted = render(b).pixelColor(on_stroke);
  EXPECT_GT(muted.red(), plain.red() + 80) << "the white stroke crosses the disc";

  b.setMuted(false);
  const QColor enabled = render(b).pixelColor(64 - 30, 64 + 6);
  b.setEnabled(false);
  const QColor disabled = render(b).pixelColor(64 - 30, 64 + 6);
  EXPECT_LT(disabled.blue(), enabled.blue() * 0.6) << "disabled paints at 0.45 opacity over black";
}

TEST(RoundMicButton, PulseRunsForeverBetweenOneAndOnePointOhFive) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  QVariantAnimation* a = b.pulse_animation();
  EXPECT_EQ(a->state(), QAbstractAnimation::Running);
  EXPECT_EQ(a->duration(), 2400);
  EXPECT_EQ(a->loopCount(), -1);
  EXPECT_EQ(a->easingCurve().type(), QEasingCurve::InOutSine);
  a->setCurrentTime(1200);
  EXPECT_NEAR(b.pulse(), 1.05, 1e-9);
  a->setCurrentTime(0);
  EXPECT_NEAR(b.pulse(), 1.0, 1e-9);
}

TEST(RoundMicButton, PulseStepsTooSmallToSeeReuseTheDrawnLook) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  QVariantAnimation* a = b.pulse_animation();
  a->stop();
  a->setCurrentTime(0);
  const QImage at_rest = render(b);
  a->setCurrentTime(200);  // the ring has grown by under a fifth of a pixel
  EXPECT_GT(b.pulse(), 1.0);
  EXPECT_EQ(render(b), at_rest);

  a->setCurrentTime(1200);  // fully grown: drawn anew, exactly as a button first drawn there
  const QImage grown = render(b);
  EXPECT_NE(grown, at_rest);
  RoundMicButton fresh(&caption);
  fresh.pulse_animation()->stop();
  fresh.pulse_animation()->setCurrentTime(1200);
  EXPECT_EQ(render(fresh), grown);

  b.setMuted(true);  // a change of state is never served from the old look
  EXPECT_NE(render(b), grown);
}

// The breathing ring moves on in real time, but in ticks of 50 ms, not in Qt's 16 ms ones: an idle
// window is woken a third as often for it.
TEST(RoundMicButton, PulseAdvancesInCoarseTicks) {
  ensure_qapp();
  QLabel caption;
  RoundMicButton b(&caption);
  int ticks = 0;
  QObject::connect(b.pulse_animation(), &QVariantAnimation::valueChanged, [&] { ++ticks; });
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 600) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  EXPECT_GT(b.pulse_animation()->currentTime(), 300);
  EXPECT_GE(ticks, 3);
  EXPECT_LE(ticks, 600 / 50 + 2) << "about 37 at Qt's own pace";
}

TEST(DockItems, RoundButtonWithCaptionAndCallback) {
  ensure_qapp();
  int clicks = 0;
  auto [item, btn] = _make_dock_item(QLatin1String(DOCK_TEXT_SVG), QStringLiteral("Text"), [&] { ++clicks; });
  std::unique_ptr<QWidget> owner(item);
  EXPECT_EQ(btn->size(), QSize(72, 72));
  EXPECT_EQ(btn->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(btn->iconSize(), QSize(34, 34));
  btn->click();
  EXPECT_EQ(clicks, 1);
  const auto labels = item->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(), QStringLiteral("Text"));
  EXPECT_TRUE(dock_item_style(true).contains(QStringLiteral("#FF3366")));
  EXPECT_FALSE(dock_item_style(false).contains(QStringLiteral("#FF3366")));
}
