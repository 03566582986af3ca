#pragma once
// The stage: the avatar video fills it and a translucent overlay holds the conversation controls
// over its lower part. The chat height handle sits on the bubble's top edge.
#include <QGraphicsEffect>
#include <QPixmap>
#include <QPointer>
#include <QTransform>
#include <QWidget>

#include <functional>
#include <optional>

namespace orvel {

class StageWidget;

// Paints a widget and its children from the picture they last painted, while none of them changed.
// The stage overlay lies over the video, so every new frame repaints it: laying one picture over the
// frame costs a fraction of running the controls' own painting (text layout, style sheets, rounded
// borders) again. Qt drops the picture it keeps for an effect's source whenever the widget or one of
// its descendants is updated, moved, shown or hidden; this effect then renders it anew.
class CachedLookEffect : public QGraphicsEffect {
  Q_OBJECT

 public:
  explicit CachedLookEffect(QObject* parent = nullptr);
  // How often the source was painted into a new picture (not counting direct paints of a source too
  // large for the pixmap cache).
  int renders() const { return _renders; }

 protected:
  void draw(QPainter* painter) override;

 private:
  QPixmap _look;          // shares its pixels with Qt's cached copy while that is valid
  QTransform _transform;  // the painter's transform the picture was made for
  int _renders = 0;
};

// Darkens the video towards the controls; hosts the bubble, the preview strip and the dock in its
// layout, and the height handle by hand.
class StageOverlay : public QWidget {
  Q_OBJECT

 public:
  explicit StageOverlay(StageWidget* stage);

  void set_grip(QWidget* grip, QWidget* chat);
  // Hides the handle while the bubble is hidden, else centres it on the bubble's top edge.
  void place_grip();

  StageWidget* _stage = nullptr;
  CachedLookEffect* _look_cache = nullptr;
  QPointer<QWidget> _grip;
  QPointer<QWidget> _chat;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  bool _grip_pending = false;
};

class StageWidget : public QWidget {
  Q_OBJECT

 public:
  // Re-parents the video into the stage.
  explicit StageWidget(QWidget* video, QWidget* parent = nullptr);

  // Video over the whole stage; the overlay at the bottom, as tall as it wants (at least 220, at most
  // the stage); the overlay above the video; the handle placed. Geometries are only set on a change.
  void relayout();
  // relayout() after the current event (coalesced).
  void schedule_relayout();

  QWidget* video = nullptr;
  StageOverlay* overlay = nullptr;

 signals:
  void resized();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  bool _relayout_pending = false;
};

// The small handle on the bubble's top edge: dragging it up makes the bubble taller.
class ChatGrip : public QWidget {
  Q_OBJECT

 public:
  using HeightCallback = std::function<void(int)>;
  using ChangeCallback = std::function<void()>;
  ChatGrip(QWidget* parent, QWidget* chat, QWidget* stage, HeightCallback on_done, ChangeCallback on_change);

  // The new bubble height for a pointer now at global y, from a press at press_y with the bubble
  // press_height tall, on a stage of stage_height: clamped to [90, max(130, 55 % of the stage)].
  static int dragged_height(int press_height, int press_y, int current_y, int stage_height);

  bool _hover = false;
  std::optional<int> _press_y;
  int _press_height = 0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPointer<QWidget> _chat;
  QPointer<QWidget> _stage;
  HeightCallback _on_done;
  ChangeCallback _on_change;
};

}  // namespace orvel
