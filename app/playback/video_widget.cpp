#include "playback/video_widget.h"

#include <QPaintEvent>
#include <QPainter>

namespace orvel {

VideoWidget::VideoWidget(QWidget* parent) : QLabel(parent) {
  setAlignment(Qt::AlignCenter);
  setAttribute(Qt::WA_OpaquePaintEvent, true);
  setMinimumSize(1, 1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setContentsMargins(0, 0, 0, 0);
}

void VideoWidget::set_pixmap(const QImage& frame) {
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
  // Black first, so no part of an older, larger frame can stay visible.
  p.fillRect(rect(), Qt::black);
  if (_pixmap.isNull()) return;
  const QRect target = fit_rect(_pixmap.size(), size());
  if (target.isEmpty()) return;
  if (target.size() == _pixmap.size()) {
    p.drawImage(target.topLeft(), _pixmap);  // the usual case: update_display already scaled it
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, _pixmap);
  }
}

}  // namespace orvel
