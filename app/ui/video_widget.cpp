#include "ui/video_widget.h"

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
  const QRect old_target = _target_for(_pixmap);
  const bool old_opaque = !_pixmap.isNull() && !_pixmap.hasAlphaChannel();
  _pixmap = frame;  // implicitly shared: no pixel copy
  const QRect target = _target_for(_pixmap);
  // An opaque frame in the place of the previous opaque one leaves the black bars as they are.
  if (old_opaque && !_pixmap.hasAlphaChannel() && !target.isEmpty() && target == old_target) {
    update(target);
  } else {
    update();
  }
}

QRect VideoWidget::_target_for(const QImage& frame) const {
  if (frame.isNull()) return {};
  const QRect fitted = fit_rect(frame.size(), size());
  // A frame within a pixel or two of its fitted size (the window's frame rule can leave the widget
  // that much narrower than the picture) is drawn as it is, centred, instead of smoothly rescaling
  // the whole picture on every paint for an invisible difference.
  if (!fitted.isEmpty() && fitted.size() != frame.size() && std::abs(fitted.width() - frame.width()) <= NEAR_FIT_PX &&
      std::abs(fitted.height() - frame.height()) <= NEAR_FIT_PX) {
    return {QPoint((width() - frame.width()) / 2, (height() - frame.height()) / 2), frame.size()};
  }
  return fitted;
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
  const QRect target = _target_for(_pixmap);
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
