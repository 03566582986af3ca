#include "ui/video_widget.h"

#include <QPaintEngine>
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
  if (_frame.isNull() && frame.cacheKey() == _pixmap.cacheKey() && frame.isNull() == _pixmap.isNull()) return;
  _show(frame, Frame());
}

void VideoWidget::set_frame(const Frame& frame) {
  if (frame.isNull()) {
    set_pixmap(QImage());
    return;
  }
  if (frame.cacheKey() == _frame.cacheKey() && !_frame.isNull()) return;
  _show(QImage(), frame);
}

void VideoWidget::_show(const QImage& image, const Frame& frame) {
  const QRect old_target = _target_for(_shown_size());
  const bool old_opaque = _shown_opaque();
  _pixmap = image;  // implicitly shared: no pixel copy
  _frame = frame;
  const QRect target = _target_for(_shown_size());
  // An opaque frame in the place of the previous opaque one leaves the black bars as they are.
  if (old_opaque && _shown_opaque() && !target.isEmpty() && target == old_target) {
    update(target);
  } else {
    update();
  }
}

QImage VideoWidget::pixmap_image() const { return _frame.isNull() ? _pixmap : _frame.to_image(); }

QRect VideoWidget::_target_for(const QSize& picture) const {
  if (picture.isEmpty()) return {};
  const QRect fitted = fit_rect(picture, size());
  // A frame within a pixel or two of its fitted size (the window's frame rule can leave the widget
  // that much narrower than the picture) is drawn as it is, centred, instead of smoothly rescaling
  // the whole picture on every paint for an invisible difference.
  if (!fitted.isEmpty() && fitted.size() != picture && std::abs(fitted.width() - picture.width()) <= NEAR_FIT_PX &&
      std::abs(fitted.height() - picture.height()) <= NEAR_FIT_PX) {
    return {QPoint((width() - picture.width()) / 2, (height() - picture.height()) / 2), picture};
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

bool VideoWidget::_convert_into_device(QPainter& p, const QRegion& region, const QPoint& at) const {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
  QPaintEngine* engine = p.paintEngine();
  QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  if (!device || engine->type() != QPaintEngine::Raster || device->devType() != QInternal::Image) return false;
  const auto* image = static_cast<const QImage*>(device);
  const QImage::Format format = image->format();
  if (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
      format != QImage::Format_ARGB32_Premultiplied) {
    return false;
  }
  const QTransform& t = p.deviceTransform();
  if (t.type() > QTransform::TxTranslate) return false;
  const QPoint offset(int(t.dx()), int(t.dy()));
  if (offset.x() != t.dx() || offset.y() != t.dy()) return false;
  // Only where the painter may paint now: the pixels outside belong to the widgets over the video.
  QRegion clip = region.translated(offset) & QRect(QPoint(0, 0), image->size());
  const QRegion system = engine->systemClip();
  if (!system.isEmpty()) clip &= system;
  // constBits: the painter writes into these very pixels, and bits() could detach them from it.
  uchar* pixels = const_cast<uchar*>(image->constBits());
  const size_t step = size_t(image->bytesPerLine());
  for (const QRect& r : clip) {
    _frame.convert_into(r.translated(-offset - at), pixels + size_t(r.top()) * step + size_t(r.left()) * 4, step);
  }
  return true;
#else
  Q_UNUSED(p);
  Q_UNUSED(region);
  Q_UNUSED(at);
  return false;
#endif
}

void VideoWidget::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  const QRect target = _target_for(_shown_size());
  // Black wherever the frame does not cover, so no part of an older, larger frame can stay visible.
  // The frame's own area is left to the frame: filling it too would paint every pixel twice.
  if (target.isEmpty() || !_shown_opaque()) {
    p.fillRect(rect(), Qt::black);
  } else {
    for (const QRect& bar : QRegion(rect()).subtracted(QRegion(target))) p.fillRect(bar, Qt::black);
  }
  if (target.isEmpty()) return;
  const QImage* picture = &_pixmap;
  if (!_frame.isNull()) {
    if (target.size() == _frame.size() && _convert_into_device(p, event->region() & target, target.topLeft())) return;
    _converted = _frame.to_image(std::move(_converted));
    picture = &_converted;
  }
  if (target.size() == picture->size()) {
    p.drawImage(target.topLeft(), *picture);  // the usual case: update_display already scaled it
  } else {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(target, *picture);
  }
}

}  // namespace orvel
