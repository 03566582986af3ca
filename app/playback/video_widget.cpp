#include "playback/video_widget.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <cstdlib>

namespace orvel {

VideoWidget::VideoWidget(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setMinimumSize(1, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setContentsMargins(0, 0, 0, 0);
}

void VideoWidget::set_pixmap(const QImage& frame) {
  // The clock refreshes on every tick, also while the frame stands still: the same picture again
  // needs no repaint of the video and everything drawn over it.
  if (frame.cacheKey() == _pixmap.cacheKey() && frame.isNull() == _pixmap.isNull()) return;
  _pixmap = frame;  // implicitly shared: no pixel copy
  update();
}

void VideoWidget::set_pixmap(const QPixmap& frame) { set_pixmap(frame.toImage()); }

QRect VideoWidget::fit_rect(const QSize& frame, const QSize& widget) {
  if (frame.isEmpty() || widget.isEmpty()) return {};
  const QSize scaled = frame.scaled(widget, Qt::KeepAspectRatio);
  const int x = (widget.width() - scaled.width()) / 2;
  const int y = (widget.height() - scaled.height()) / 2;
  return {QPoint(x, y), scaled};
}

void VideoWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  QRect target = _pixmap.isNull() ? QRect() : fit_rect(_pixmap.size(), size());
  // A frame within a pixel or two of its fitted size (the window's frame rule can leave the widget
  // that much narrower than the picture) is drawn as it is, centred, instead of smoothly rescaling
  // the whole picture on every paint for an invisible difference.
  if (!target.isEmpty() && target.size() != _pixmap.size() &&
      std::abs(target.width() - _pixmap.width()) <= NEAR_FIT_PX &&
      std::abs(target.height() - _pixmap.height()) <= NEAR_FIT_PX) {
    target = QRect(QPoint((width() - _pixmap.width()) / 2, (height() - _pixmap.height()) / 2), _pixmap.size());
  }
  // Black wherever the frame does not cover, so no part of an older, larger frame can stay visible.
  // The frame's own area is left to the frame: filling it too would paint every pixel twice.
  if (target.isEmpty() || _pixmap.hasAlphaChannel()) {
    p.fillRect(rect(), Qt::black);
  } else {
    for (const QRect& bar : QRegion(rect()).subtracted(QRegion(target))) p.fillRect(bar, Qt::black);
  }
  if (target.isEmpty()) return;
  if (target.size() == _pixmap.size()) {
    p.drawImage(target.topLeft(), _pixmap);  // the usual case: update_display already scaled it
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, _pixmap);
  }
}

}  // namespace orvel
