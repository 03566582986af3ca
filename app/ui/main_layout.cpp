/*
 * Stacks a translucent control overlay over the video and keeps the chat bubble's height handle on
 * its top edge. A resize of the stage lays it out at once, while layout requests from the overlay
 * are gathered into one later pass through a pending flag and a zero timer. Dragging the handle
 * fixes a new bubble height, which invalidates the overlay's layout and so leads back to that
 * pass, where overlay and handle are placed again. The overlay is painted through an effect that
 * reuses its last picture while only the video beneath changes.
 */
#include "ui/main_layout.h"

#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QTimer>

#include <algorithm>
#include <exception>

#include "core/localization.h"
#include "ui/chat_bubble.h"
#include "ui/look.h"

namespace orvel {

// ---- CachedLookEffect --------------------------------------------------------------------------

CachedLookEffect::CachedLookEffect(QObject* parent) : QGraphicsEffect(parent) {}

// Decides between reusing and rendering before anything is drawn. The size estimate takes 4 bytes
// per device pixel: 1000 x 400 at ratio 2 is 2000 x 800 x 4 / 1024 = 6250 KiB, compared with the
// cache limit in the same unit.
void CachedLookEffect::draw(QPainter* painter) {
  const QTransform transform = painter->worldTransform();
  const QRect device = transform.mapRect(QRectF(boundingRect())).toAlignedRect();
  const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
  const qint64 cost_kib = qint64(device.width() * ratio) * qint64(device.height() * ratio) * 4 / 1024;
  if (cost_kib >= QPixmapCache::cacheLimit()) {
    // Qt would not keep a picture this large: paint the source itself, as without the effect.
    _look = QPixmap();
    drawSource(painter);
    return;
  }
  // Qt's cached copy is the second holder of the pixels: once it was dropped (the source changed, or
  // the cache made room), _look is the only one left.
  if (_look.isNull() || _look.isDetached() || transform != _transform) {
    // Device coordinates bake the transform into the picture, so a changed transform needs a new
    // one. The call also leaves its result in Qt's cache, where drawSource finds it.
    _look = sourcePixmap(Qt::DeviceCoordinates, nullptr, QGraphicsEffect::NoPad);
    _transform = transform;
    ++_renders;
  }
  drawSource(painter);  // draws the cached copy
}

// ---- StageOverlay ------------------------------------------------------------------------------

StageOverlay::StageOverlay(StageWidget* stage) : QWidget(stage), _stage(stage) {
  setObjectName(QStringLiteral("stageOverlay"));
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QLatin1String(STAGE_OVERLAY_STYLE));
  _look_cache = new CachedLookEffect(this);
  setGraphicsEffect(_look_cache);
}

// Both widgets are held by QPointer, so one destroyed elsewhere reads as null in place_grip
// instead of dangling.
void StageOverlay::set_grip(QWidget* grip, QWidget* chat) {
  _grip = grip;
  _chat = chat;
  place_grip();
}

void StageOverlay::place_grip() {
  _grip_pending = false;
  if (!_grip) return;
  if (!_chat || _chat->isHidden()) {
    _grip->hide();
    return;
  }
  // Brings the bubble's geometry up to date first; otherwise the handle would be placed on the
  // edge of the previous layout.
  if (layout()) layout()->activate();
  const int x = int(width() / 2.0 - _grip->width() / 2.0);
  // geometry() is relative to the parent, so handle and bubble must share one. With the bubble's
  // top at 120 and a handle 16 high, y is 112: half above the edge, half below.
  const int y = _chat->geometry().top() - _grip->height() / 2;
  _grip->move(x, y);
  _grip->show();
  _grip->raise();
}

void StageOverlay::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Further resizes share the placement already waiting; place_grip clears the flag when it runs.
  if (_grip_pending) return;
  _grip_pending = true;
  QTimer::singleShot(0, this, [this] { place_grip(); });
}

bool StageOverlay::event(QEvent* event) {
  // A layout request means the wanted height may have changed; the stage re-measures after Qt's own
  // layout pass.
  if (event->type() == QEvent::LayoutRequest && _stage) _stage->schedule_relayout();
  return QWidget::event(event);
}

// ---- StageWidget -------------------------------------------------------------------------------

StageWidget::StageWidget(QWidget* video_widget, QWidget* parent) : QWidget(parent), video(video_widget) {
  setStyleSheet(QStringLiteral("background:%1;").arg(QLatin1String(C_STAGE_BG)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(1, 1);
  if (video) video->setParent(this);
  // Created after the video was re-parented, so it starts above it in the stacking order.
  overlay = new StageOverlay(this);
  overlay->setMinimumHeight(220);
}

void StageWidget::relayout() {
  _relayout_pending = false;
  const int w = width();
  const int h = height();
  // A stage without a real size yet would give the children meaningless geometries.
  if (w <= 1 || h <= 1) return;
  const QRect full(0, 0, w, h);
  if (video && video->geometry() != full) video->setGeometry(full);
  // On a stage 600 high, a wanted height of 180 becomes 220 (top at 380), 300 stays (top at 300),
  // and 700 is cut to 600.
  const int oh = std::min(std::max(overlay->sizeHint().height(), 220), h);
  const QRect og(0, h - oh, w, oh);
  if (overlay->geometry() != og) overlay->setGeometry(og);
  overlay->raise();
  overlay->place_grip();
}

// relayout clears the flag before it moves anything, so a request raised by its own changes can
// still queue another pass.
void StageWidget::schedule_relayout() {
  if (_relayout_pending) return;
  _relayout_pending = true;
  QTimer::singleShot(0, this, [this] { relayout(); });
}

void StageWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Done directly rather than scheduled, so receivers of resized() find the children already in
  // place.
  relayout();
  emit resized();
}

void StageWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  schedule_relayout();
}

// ---- ChatGrip ----------------------------------------------------------------------------------

ChatGrip::ChatGrip(QWidget* parent, QWidget* chat, QWidget* stage, HeightCallback on_done, ChangeCallback on_change)
    : QWidget(parent), _chat(chat), _stage(stage), _on_done(std::move(on_done)), _on_change(std::move(on_change)) {
  setFixedSize(64, 16);
  setCursor(Qt::SizeVerCursor);
  setToolTip(TR(QStringLiteral("tooltip_grip")));
  setAttribute(Qt::WA_Hover, true);
}

// Screen y grows downwards, so moving up adds height. From 200 at y 500, a pointer at 420 gives
// 280; at 300 it would give 400, which a stage of 600 limits to 330.
int ChatGrip::dragged_height(int press_height, int press_y, int current_y, int stage_height) {
  const int max_h = grip_max_height(stage_height);
  return std::clamp(press_height + (press_y - current_y), CHAT_MIN_HEIGHT, max_h);
}

void ChatGrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QColor blue{QLatin1String(C_ACCENT)};
  blue.setAlpha(_hover ? 200 : 140);
  p.setPen(QPen(blue, 1));
  p.setBrush(QColor(GRIP_FILL_RGBA[0], GRIP_FILL_RGBA[1], GRIP_FILL_RGBA[2], GRIP_FILL_RGBA[3]));
  // The half-pixel inset centres the 1 px pen on whole pixels and keeps the outline inside the
  // widget.
  p.drawRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), 7, 7);

  QColor line{QLatin1String(C_ACCENT)};
  line.setAlpha(_hover ? 230 : 170);
  p.setPen(QPen(line, 1.6));
  const double cx = width() / 2.0;
  const double cy = height() / 2.0;
  for (double dy : {-3.5, 0.0, 3.5}) p.drawLine(QPointF(cx - 14, cy + dy), QPointF(cx + 14, cy + dy));
}

void ChatGrip::enterEvent(QEvent* event) {
  _hover = true;
  update();
  QWidget::enterEvent(event);
}

void ChatGrip::leaveEvent(QEvent* event) {
  _hover = false;
  update();
  QWidget::leaveEvent(event);
}

void ChatGrip::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !_chat) {
    QWidget::mousePressEvent(event);
    return;
  }
  // Global coordinates, because the handle moves with the bubble during the drag and a local y
  // would shift with it. A set _press_y also marks the drag as running.
  _press_y = event->globalPos().y();
  _press_height = _chat->height();
  event->accept();
}

void ChatGrip::mouseMoveEvent(QMouseEvent* event) {
  if (!_press_y || !_chat || !(event->buttons() & Qt::LeftButton)) {
    QWidget::mouseMoveEvent(event);
    return;
  }
  const int stage_h = _stage ? _stage->height() : 0;
  const int h = dragged_height(_press_height, *_press_y, event->globalPos().y(), stage_h);
  if (h != _chat->height()) {
    _chat->setFixedHeight(h);
    // Qt does not support exceptions leaving an event handler, so a failing callback must not end
    // the drag this way.
    try {
      if (_on_change) _on_change();
    } catch (const std::exception&) {
    }
  }
  event->accept();
}

void ChatGrip::mouseReleaseEvent(QMouseEvent* event) {
  if (!_press_y || event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  // Ends the drag before the callback runs, so events handled inside it cannot continue the drag.
  // A press without movement also reports the height.
  _press_y.reset();
  try {
    if (_on_done && _chat) _on_done(_chat->height());
  } catch (const std::exception&) {
  }
  event->accept();
}

}  // namespace orvel
