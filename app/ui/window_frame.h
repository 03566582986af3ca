#pragma once
// The drawn chrome of ORVEL's frameless windows: the main title bar with its painted caption buttons,
// the hidden status label, the edge strips that resize the window, the dialog title bar, and the
// helpers that place and mask windows.
#include <QByteArray>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

#include "ui/look.h"

namespace orvel {

// ---- Window helpers ----------------------------------------------------------------------------

// Clips a top-level widget to a rounded rectangle of its full size. Does nothing for a null widget,
// a radius <= 0 or an empty widget; errors are swallowed.
void _apply_rounded_window_mask(QWidget* widget, int radius = CARD_RADIUS);

// Where a dialog of size `dialog` goes when centred over `parent` (global frame rectangle) on the
// available screen area `screen`: centred (rounded down), then clamped so that it stays on the
// screen; when the dialog is larger than the screen, its top-left corner is the screen's.
QPoint centred_dialog_position(const QRect& parent, const QSize& dialog, const QRect& screen);

// Centres the dialog over the parent now and again 150 ms later (the final size is only known after
// the first layout pass). Does nothing for a null parent.
void _position_dialog_center(QWidget* dialog, QWidget* parent);
// The same; the list dialogs (avatar picker, voice picker, chat history) use this name.
void _position_dialog_next_to_parent(QWidget* dialog, QWidget* parent);

// Maximise/restore for a top-level window. normal_geometry holds the saved geometry taken just before
// maximising (null while not maximised by us). Restoring brings back exactly that geometry.
void toggle_maximize_window(QWidget* window, QByteArray& normal_geometry);

// Hands a window drag to the platform's own move (native snapping) where it offers one. Returns true
// when the platform took over the move; otherwise the caller moves the window itself.
bool start_system_move(QWidget* window);

// ---- Card shadow -------------------------------------------------------------------------------

// The card's drop shadow for a card of the given size (logical pixels) at a device pixel ratio: the
// card's rounded shape moved down by CARD_SHADOW_OFFSET_Y, blurred by CARD_SHADOW_BLUR and tinted
// with CARD_SHADOW_RGBA. The picture's top-left corner lies at card_shadow_origin() relative to the
// card's top-left. Null for an empty size.
QImage card_shadow_image(const QSize& card, qreal device_pixel_ratio = 1.0);
QPoint card_shadow_origin();

// Paints the card's shadow behind the card, a sibling stacked below it. The picture is made once per
// card size and only blitted on repaints: a graphics effect on the card would instead re-render and
// blur the whole card, video included, on every frame. Follows the card's moves and resizes and
// takes no mouse input.
class CardShadow : public QWidget {
  Q_OBJECT
 public:
  explicit CardShadow(QWidget* card);
  // The picture painted now (null until the card has a size).
  const QPixmap& shadow_pixmap() const { return _pixmap; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<QWidget> _card;
  QPixmap _pixmap;
  QSize _made_for;
  qreal _made_at_ratio = 0.0;

  void _follow_card();
};

// ---- Status label ------------------------------------------------------------------------------

// Receives every status text of the program. The title bar keeps it at zero size and outside any
// layout, so the texts never appear on screen.
class StatusLabel : public QLabel {
  Q_OBJECT
 public:
  explicit StatusLabel(QWidget* parent = nullptr);
  // Text in the given colour; blink toggles visibility every 480 ms, no blink stops it and shows.
  void set_status(const QString& text, const QString& color = QString(C_ACCENT), bool blink = false);
  // Whether the label is blinking now.
  bool blinking() const { return _bt.isActive(); }

  QTimer _bt;
  bool _on = true;

 private:
  void _blink_tick();
};

// ---- Caption buttons ---------------------------------------------------------------------------

// A painted minimise / maximise-restore / close button. kind is "min", "max" or "close".
class WinCaptionButton : public QPushButton {
  Q_OBJECT
 public:
  explicit WinCaptionButton(const QString& kind, QWidget* parent = nullptr);
  QString kind() const { return _kind; }

  bool _hover = false;
  double _f = 1.0;  // display scale factor

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QString _kind;
};

// ---- Title bars --------------------------------------------------------------------------------

// What both title bars share: a left-button drag moves the window, through the platform's own move
// where it has one (native snapping), otherwise by following the pointer.
class DragBar : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

  std::optional<QPoint> _drag_pos;  // pointer offset from the frame's top-left while dragging

 signals:
  // A window drag began (by the platform or by the bar's own move handling).
  void drag_started();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// ---- Main title bar ----------------------------------------------------------------------------

class WindowTitleBar : public DragBar {
  Q_OBJECT
 public:
  explicit WindowTitleBar(QWidget* parent = nullptr);

  // Caption actions. _toggle_maximize asks the owner (maximize_toggle_requested) when one listens,
  // else toggles the window itself.
  void _minimize();
  void _toggle_maximize();
  void _close();

  // Camera dot: the flag source is asked on every _update_cam_dot; set_camera_on sets a fixed flag
  // (used when no source is set) and updates the dot.
  void set_camera_flag_source(std::function<bool()> source);
  void set_camera_on(bool on);
  void _update_cam_dot();
  bool camera_dot_on() const { return _cam_on_shown; }

  // Talk-time label: the realtime session sets its rich text and shows or hides it.
  void set_talk_time(const QString& html);
  void set_talk_time_visible(bool visible);

  // True when the point (in title-bar coordinates) acts as the window caption: inside the bar and
  // not on a button.
  bool is_caption_point(const QPoint& local) const;

  StatusLabel* status_lbl = nullptr;
  QLabel* timer_lbl = nullptr;
  QLabel* cam_dot = nullptr;
  QLabel* logo_lbl = nullptr;
  QLabel* tagline_lbl = nullptr;
  WinCaptionButton* min_btn = nullptr;
  WinCaptionButton* max_btn = nullptr;
  WinCaptionButton* close_btn = nullptr;

 signals:
  void maximize_toggle_requested();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<bool()> _camera_source;
  bool _camera_flag = false;
  bool _cam_on_shown = false;
  QByteArray _own_normal_geometry;  // used only when no owner handles maximise
  QWidget* _watched_window = nullptr;
  QWidget* _centre = nullptr;      // logo over tagline
  QWidget* _right_cell = nullptr;  // camera dot and caption buttons
  int _logo_natural_width = 0;
  int _tagline_natural_width = 0;
  double _centre_scale = 1.0;

  void _place_centre();
};

// The native caption hit test of the frameless main window (Windows only; elsewhere it answers
// nothing and the title bar's own drag handling applies). Returns true and sets *result when the
// message was answered.
bool caption_native_hit_test(WindowTitleBar* bar, const QByteArray& event_type, void* message,
                             long* result);

// ---- Resize edges ------------------------------------------------------------------------------

// The rectangles of the four strips for a window of width w and height h (thickness g).
struct ResizeEdgeRects {
  QRect left, right, top, bottom;
};
ResizeEdgeRects resize_edge_rects(int w, int h, int g = RESIZE_EDGE_THICKNESS);

// The new window geometry when the strip of `side` has been dragged by `delta` from a press at window
// geometry `start`; nothing when the result would be smaller than `minimum` (so the opposite edge
// never moves).
std::optional<QRect> resize_edge_geometry(const QString& side, const QRect& start, const QPoint& delta,
                                          const QSize& minimum);

// An invisible strip along one side ("left", "right", "top", "bottom") of the main window that
// resizes it by dragging.
class ResizeEdge : public QWidget {
  Q_OBJECT
 public:
  ResizeEdge(QWidget* parent, const QString& side);
  QString side() const { return _side; }

  std::optional<QPoint> _drag_start;  // global pointer position at the press
  QRect _drag_geo;                    // window geometry at the press

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QString _side;
};

// Places the four strips along the window's edges and raises them above the content.
void layout_resize_edges(QWidget* window, ResizeEdge* left, ResizeEdge* right, ResizeEdge* top,
                         ResizeEdge* bottom);

// ---- Dialog title bar --------------------------------------------------------------------------

class DialogTitleBar : public DragBar {
  Q_OBJECT
 public:
  DialogTitleBar(QWidget* parent, const QString& title);

  QLabel* title_lbl = nullptr;
  QPushButton* close_btn = nullptr;  // closes (rejects) the dialog
};

}  // namespace orvel
