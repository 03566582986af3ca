#pragma once
// VideoWidget: the painting surface of the avatar video inside the stage. It shows one display-ready
// frame (see frame_loader.h), letterboxed on black, and nothing else.
#include <QImage>
#include <QLabel>
#include <QPixmap>

class QPaintEvent;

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
  // The frame currently shown (null at first).
  const QImage& pixmap_image() const { return _pixmap; }

  // Where a frame of the given size is drawn inside a widget rectangle of the given size: fitted with
  // the aspect ratio kept and centred (offsets are the halves of the free space, rounded down).
  static QRect fit_rect(const QSize& frame, const QSize& widget);
  // A frame whose fitted size differs from its own by at most this much in each direction is drawn
  // unscaled and centred (an overhang of at most a pixel on a side is cut off).
  static constexpr int NEAR_FIT_PX = 2;

  QImage _pixmap;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Where a frame is drawn in the widget now (empty for a null frame).
  QRect _target_for(const QImage& frame) const;
};

}  // namespace orvel
