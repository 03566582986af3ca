/*
 * Paints the round microphone button and builds the dock items beside it. Style strings come in
 * through setStyleSheet and are reduced to a state by their marker colours; the state picks the
 * blue or red palette. An endless animation feeds the ring's pulse, while setters and events
 * change fields and ask for a repaint. paintEvent gathers these inputs into a key and calls
 * _draw_look only when the key differs from that of the cached pixmap, so anything new that
 * changes the look must also go into LookKey.
 */
#include "ui/speak_button.h"

#include <QAnimationDriver>
#include <QCoreApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

#include "ui/look.h"
#include "ui/nav_bar.h"

namespace orvel {

QString _mic_style(const QString& bg, const QString& border) {
  return QStringLiteral(
             "QPushButton{background:%1;border:1px solid %2;color:white;border-radius:24px;font-size:20px;"
             "font-weight:bold;min-height:52px;}")
             .arg(bg, border) +
         QLatin1String(TT);
}

namespace {
// Qt advances animations every 16 ms. The only one here is the ring's breathing, whose smallest
// visible step takes 70 ms or more, so ticks every 50 ms look the same and wake the GUI thread a
// third as often while the avatar is idle.
class CoarseAnimationDriver : public QAnimationDriver {
 public:
  static constexpr int TICK_MS = 50;

  explicit CoarseAnimationDriver(QObject* parent) : QAnimationDriver(parent) {
    _clock.start();
    _timer.setInterval(TICK_MS);
    // The timer sets the pace and the clock the position: advance() moves the running animations
    // to the time elapsed() reports, so a late tick skips ahead instead of slowing the breathing.
    QObject::connect(&_timer, &QTimer::timeout, this, [this] { advance(); });
  }
  qint64 elapsed() const override { return _clock.elapsed(); }

 protected:
  void start() override {
    QAnimationDriver::start();
    _timer.start();
  }
  void stop() override {
    _timer.stop();
    QAnimationDriver::stop();
  }

 private:
  QElapsedTimer _clock;
  QTimer _timer;
};

// Once per application, on its thread (animation drivers are per thread).
void use_coarse_animation_ticks() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) return;
  // Later buttons find the driver and return. The application owns it, and the QPointer turns null
  // when it is destroyed, so a new application object would get a new driver.
  static QPointer<CoarseAnimationDriver> driver;
  if (driver) return;
  driver = new CoarseAnimationDriver(app);
  driver->install();
}

QString diagonal(const char* from, const char* to) {
  return QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 %1,stop:1 %2)")
      .arg(QLatin1String(from), QLatin1String(to));
}
}  // namespace

QString _s_idle() { return _mic_style(diagonal(C_ACCENT_DEEP, C_ACCENT), QLatin1String(C_ACCENT)); }
QString _s_active() { return _mic_style(diagonal(C_ACTIVE_DEEP, C_ACTIVE), QLatin1String(C_ACTIVE)); }
QString _s_cont() { return _mic_style(diagonal(C_CONT_DEEP, C_CONT), QLatin1String(C_CONT)); }
QString _s_thinking() { return _mic_style(diagonal(C_THINKING_DEEP, C_ACCENT2), QLatin1String(C_ACCENT2)); }

// Active and cont are known by the colour that ends their gradient and draws their border,
// thinking by the colour that starts its gradient. The first match wins, so these markers must
// stay distinct when the style builders above change.
QString mic_state_from_style(const QString& style) {
  if (style.contains(QLatin1String(C_ACTIVE), Qt::CaseInsensitive)) return QStringLiteral("active");
  if (style.contains(QLatin1String(C_CONT), Qt::CaseInsensitive)) return QStringLiteral("cont");
  if (style.contains(QLatin1String(C_THINKING_DEEP), Qt::CaseInsensitive)) return QStringLiteral("thinking");
  return QStringLiteral("idle");
}

const RoundMicButton::Palette RoundMicButton::BLUE = {C_BLUE_EDGE, C_BLUE_TOP, C_BLUE_BOTTOM};
const RoundMicButton::Palette RoundMicButton::RED = {C_RED_EDGE, C_RED_TOP, C_RED_BOTTOM};
const char RoundMicButton::MIC_SVG[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"120\" viewBox=\"0 0 24 24\" fill=\"none\" "
    "stroke=\"#ffffff\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<rect x=\"9\" y=\"3\" width=\"6\" height=\"11\" rx=\"3\"/>"
    "<path d=\"M5 11a7 7 0 0 0 14 0M12 18v3\"/></svg>";

RoundMicButton::RoundMicButton(QLabel* label_widget, QWidget* parent) : QPushButton(parent), _label(label_widget) {
  setFixedSize(128, 128);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Calls the base class by name: the button's own setStyleSheet would only read a state from the
  // string and apply nothing.
  QPushButton::setStyleSheet(QStringLiteral("QPushButton{background:transparent;border:none;}") + QLatin1String(TT));

  QSvgRenderer renderer{QByteArray(MIC_SVG)};
  if (renderer.isValid()) {
    QPixmap pm(120, 120);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    renderer.render(&p);
    p.end();
    _mic_pm = pm;
  }

  use_coarse_animation_ticks();
  _anim = new QVariantAnimation(this);
  _anim->setDuration(2400);
  _anim->setLoopCount(-1);
  // Start and end are equal, so the endless loop has no jump. The easing spans the whole 2400 ms
  // and is at one half after 1200 ms, where the pulse peaks at 1.05.
  _anim->setStartValue(1.0);
  _anim->setKeyValueAt(0.5, 1.05);
  _anim->setEndValue(1.0);
  _anim->setEasingCurve(QEasingCurve::InOutSine);
  connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _pulse = v.toReal();
    if (!_pulse_close_to(_look_key.pulse)) update();
  });
  _anim->start();
}

void RoundMicButton::setText(const QString& text) {
  if (_label) _label->setText(text);
}

void RoundMicButton::setStyleSheet(const QString& style) { set_visual_state(mic_state_from_style(style)); }

void RoundMicButton::set_visual_state(const QString& state) {
  QString s = state;
  if (s != QLatin1String("active") && s != QLatin1String("cont") && s != QLatin1String("thinking"))
    s = QStringLiteral("idle");
  if (s == _state) return;
  _state = s;
  update();
}

void RoundMicButton::setMuted(bool muted) {
  if (muted == _muted) return;
  _muted = muted;
  update();
}

void RoundMicButton::enterEvent(QEvent* event) {
  _hover = true;
  update();
  QPushButton::enterEvent(event);
}

void RoundMicButton::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QPushButton::leaveEvent(event);
}

bool RoundMicButton::_pulse_close_to(qreal pulse) const {
  // The ring breathes by under 3 px in 1.2 s: it is redrawn once it has moved by a visible step, not
  // on every animation frame or every repaint.
  constexpr qreal STEP_PX = 0.25;
  // width() * 0.41 is the ring's radius at pulse 1.0, 52.48 px for a width of 128. A pulse of
  // 1.004 against 1.0 moves it 0.21 px and counts as close; 1.005 moves it 0.26 px and does not.
  return std::abs(_pulse - pulse) * width() * 0.41 < STEP_PX;
}

void RoundMicButton::paintEvent(QPaintEvent*) {
  LookKey key;
  key.palette = &palette_colors();
  // Within a step the cached pulse is reused, so the keys compare equal and a repaint for another
  // reason does not redraw the look.
  key.pulse = _pulse_close_to(_look_key.pulse) ? _look_key.pulse : _pulse;
  key.hover = _hover;
  key.muted = _muted;
  key.enabled = isEnabled();
  key.size = size();
  key.ratio = devicePixelRatioF();
  if (_look.isNull() || !(key == _look_key)) {
    // Allocated in device pixels, 192 x 192 for the 128 px button at ratio 1.5; setting the ratio
    // lets _draw_look keep working in logical pixels.
    QPixmap look(size() * key.ratio);
    look.setDevicePixelRatio(key.ratio);
    look.fill(Qt::transparent);
    QPainter lp(&look);
    _draw_look(lp, key.pulse);
    lp.end();
    _look = look;
    _look_key = key;
  }
  QPainter p(this);
  p.drawPixmap(0, 0, _look);
}

void RoundMicButton::_draw_look(QPainter& p, qreal pulse) const {
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  if (!isEnabled()) p.setOpacity(0.45);

  const Palette& pal = palette_colors();
  const QColor edge(QLatin1String(pal.edge));
  const double S = width();
  const QPointF c(S / 2.0, S / 2.0);

  // Glow.
  QRadialGradient glow(c, S / 2.0);
  QColor g0 = edge;
  g0.setAlpha(119);
  QColor g1 = edge;
  g1.setAlpha(0);
  glow.setColorAt(0.0, g0);
  glow.setColorAt(1.0, g1);
  p.setPen(Qt::NoPen);
  p.setBrush(glow);
  p.drawRect(rect());

  // Ring.
  const double r = S * 0.41 * pulse;
  const double pw = std::max(3.0, r * 0.075);
  QColor ring_fill = edge;
  ring_fill.setAlpha(34);
  p.setPen(QPen(edge, pw));
  p.setBrush(ring_fill);
  // A pen straddles its path, so half its width is taken off: at pulse 1.0 the pen is 3.94 px, the
  // path radius 50.51 and the outer edge at r, 52.48. At pulse 1.05 r is 55.1, still inside the 64
  // px half width.
  p.drawEllipse(c, r - pw / 2.0, r - pw / 2.0);

  // Disc.
  double ri = r * 0.737;
  if (_hover) ri *= 1.03;
  QLinearGradient disc(QPointF(c.x() - ri, c.y() - ri), QPointF(c.x() + ri, c.y() + ri));
  disc.setColorAt(0.0, QColor(QLatin1String(pal.top)));
  disc.setColorAt(1.0, QColor(QLatin1String(pal.bottom)));
  p.setPen(Qt::NoPen);
  p.setBrush(disc);
  p.drawEllipse(c, ri, ri);

  if (_mic_pm.isNull()) return;

  // Glyph.
  const int side = int(ri);
  if (side > 0) {
    const QPixmap glyph = _mic_pm.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawPixmap(int(c.x() - glyph.width() / 2.0), int(c.y() - glyph.height() / 2.0), glyph);
  }

  // Mute mark.
  if (_muted) {
    const double R = ri * 0.86;
    QPen pen(QColor(255, 255, 255, 205), std::max(2.2, int(ri) * 0.07));
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, R, R);
    // 0.7071 is the sine of 45 degrees, which puts both ends of the stroke on the circle: a 38.7
    // px disc gives R 33.3 and d 23.5.
    const double d = R * 0.7071;
    p.drawLine(QPointF(c.x() - d, c.y() - d), QPointF(c.x() + d, c.y() + d));
  }
}

const char DOCK_TEXT_SVG[] =
    "<rect x=\"2\" y=\"6\" width=\"20\" height=\"12\" rx=\"2\"/>"
    "<path d=\"M6 10h.01M10 10h.01M14 10h.01M18 10h.01M7 14h10\"/>";
const char DOCK_ATTACH_SVG[] =
    "<path d=\"M21 12.5l-8.5 8.5a5.5 5.5 0 0 1-7.8-7.8l9-9a3.7 3.7 0 0 1 5.2 5.2l-9 9a1.8 1.8 0 0 1-2.6-2.6l8.3-8.3\"/>";

// The 36 px radius is half of the 72 px button size set in _make_dock_item; the two must change
// together for the item to stay a circle.
QString dock_item_style(bool open) {
  if (open) {
    return QStringLiteral(
               "QPushButton{background:%1;border:2px solid %2;border-radius:36px;}"
               "QPushButton:hover{background:%3;}")
        .arg(diagonal(C_RED_TOP, C_RED_BOTTOM), QLatin1String(C_RED_EDGE), QLatin1String(C_RED_TOP));
  }
  return QStringLiteral(
             "QPushButton{background:%1;border:1px solid %2;border-radius:36px;}"
             "QPushButton:hover{background:%3;}")
      .arg(QLatin1String(C_DOCK_BG), QLatin1String(C_DOCK_BORDER), QLatin1String(C_DOCK_HOVER));
}

std::pair<QWidget*, QPushButton*> _make_dock_item(const QString& svg_inner, const QString& label_text,
                                                  const std::function<void()>& callback, QWidget* parent) {
  auto* item = new QWidget(parent);
  item->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(item);
  // 28 px plus half of the 72 px button puts its centre at 64 px, half the height of the 128 px
  // speak button.
  col->setContentsMargins(0, 28, 0, 0);
  col->setSpacing(4);

  auto* btn = new QPushButton(item);
  btn->setFixedSize(72, 72);
  btn->setCursor(Qt::PointingHandCursor);
  btn->setFocusPolicy(Qt::NoFocus);
  btn->setIcon(_nav_svg_icon(svg_inner, QLatin1String(C_ACCENT)));
  btn->setIconSize(QSize(34, 34));
  btn->setStyleSheet(dock_item_style(false));
  // The callback is copied into the lambda, so the caller's object may go away. An empty one
  // connects nothing.
  if (callback) QObject::connect(btn, &QPushButton::clicked, item, [callback] { callback(); });

  auto* label = new QLabel(label_text, item);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color:%1;font-size:16px;background:transparent;").arg(QLatin1String(C_MUTED_LABEL)));

  col->addWidget(btn, 0, Qt::AlignHCenter);
  col->addWidget(label, 0, Qt::AlignHCenter);
  col->addStretch(1);
  // Button and label are children of the item, which belongs to the parent; without a parent the
  // caller has to take ownership.
  return {item, btn};
}

}  // namespace orvel
