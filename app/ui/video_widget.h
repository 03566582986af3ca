#pragma once
// VideoWidget: the painting surface of the avatar video inside the stage. It shows one display-ready
// frame (see frame_loader.h), letterboxed on black, and nothing else.
#include <QImage>
#include <QLabel>
#include <QPixmap>

#include "playback/frame_loader.h"

class QPaintEvent;
class QPainter;

namespace orvel {

class VideoWidget : public QLabel {
  Q_OBJECT

 public:
  // Centred alignment, opaque painting (the widget paints every pixel itself), minimum size 1 x 1,
  // expanding in both directions, no contents margins. Tool tip and style are the caller's.
  explicit VideoWidget(QWidget* parent = nullptr);

  // Stores the frame to show and schedules a repaint. A null image clears the picture (black).
  void set_pixmap(const QImage& frame);
  void set_pixmap(const QPixmap& frame);
  // The same for a frame in the compact form: it is converted while painting, straight into the
  // window's pixels where it is drawn at its own size (no picture of its own, no copy).
  void set_frame(const Frame& frame);
  // The picture currently shown (null at first); a compact frame is converted for the caller.
  QImage pixmap_image() const;

  // Where a frame of the given size is drawn inside a widget rectangle of the given size: fitted with
  // the aspect ratio kept and centred (offsets are the halves of the free space, rounded down).
  static QRect fit_rect(const QSize& frame, const QSize& widget);
  // A frame whose fitted size differs from its own by at most this much in each direction is drawn
  // unscaled and centred (an overhang of at most a pixel on a side is cut off).
  static constexpr int NEAR_FIT_PX = 2;

  QImage _pixmap;
  Frame _frame;  // shown instead of _pixmap when set

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Where a picture of this size is drawn in the widget now (empty for an empty size).
  QRect _target_for(const QSize& picture) const;
  QSize _shown_size() const { return _frame.isNull() ? _pixmap.size() : _frame.size(); }
  bool _shown_opaque() const { return !_frame.isNull() || (!_pixmap.isNull() && !_pixmap.hasAlphaChannel()); }
  void _show(const QImage& image, const Frame& frame);
  // Converts the frame into the painter's pixels inside `region` when they are a plain 32-bit image
  // reached by a whole-pixel offset; false when the painter needs a picture instead.
  bool _convert_into_device(QPainter& p, const QRegion& region, const QPoint& at) const;
  QImage _converted;  // the frame's picture for the other cases, reused
};

}  // namespace orvel
