#pragma once
// The round speak button in the middle of the dock, its style-string protocol, and the round dock
// items beside it.
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QString>

#include <functional>
#include <utility>

class QPainter;
class QVariantAnimation;

namespace orvel {

// ---- Speak-button looks ------------------------------------------------------------------------
// The rest of the program describes the button's look with one of four push-button style strings.
// The button never applies them; it reads the state from the marker colour each one carries.
QString _mic_style(const QString& bg, const QString& border);
QString _s_idle();
QString _s_active();
QString _s_cont();
QString _s_thinking();

// "active", "cont", "thinking" or "idle" for a style string: the markers "#00cc44", "#0099ff" and
// "#4400aa" are tested in that order (ignoring case); none of them means idle.
QString mic_state_from_style(const QString& style);

// ---- RoundMicButton ----------------------------------------------------------------------------
class RoundMicButton : public QPushButton {
  Q_OBJECT

 public:
  struct Palette {
    const char* edge;
    const char* top;
    const char* bottom;
  };
  static const Palette BLUE;  // idle, thinking
  static const Palette RED;   // active, cont
  static const char MIC_SVG[];

  // label_widget is the caption under the button (mic_label); the button shows no text itself.
  explicit RoundMicButton(QLabel* label_widget, QWidget* parent = nullptr);

  // Caption text (goes to the label).
  void setText(const QString& text);
  // Icons are not shown; callers may still pass them.
  void setIcon(const QIcon&) {}
  void setIconSize(const QSize&) {}
  // Maps a style string to the visual state (see mic_state_from_style) and repaints on a change.
  void setStyleSheet(const QString& style);
  // The explicit form: "idle", "active", "cont" or "thinking" (anything else is idle).
  void set_visual_state(const QString& state);
  void setMuted(bool muted);

  QString state() const { return _state; }
  bool muted() const { return _muted; }
  bool red_palette() const { return _state == QLatin1String("active") || _state == QLatin1String("cont"); }
  const Palette& palette_colors() const { return red_palette() ? RED : BLUE; }
  qreal pulse() const { return _pulse; }
  QVariantAnimation* pulse_animation() const { return _anim; }

  QLabel* _label = nullptr;
  QString _state = QStringLiteral("idle");
  bool _hover = false;
  bool _muted = false;
  QPixmap _mic_pm;
  qreal _pulse = 1.0;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  QVariantAnimation* _anim = nullptr;

  // The drawn look, kept while nothing it depends on changes: the button lies over the video and is
  // repainted with every frame.
  struct LookKey {
    const Palette* palette = nullptr;
    qreal pulse = 0.0;
    bool hover = false;
    bool muted = false;
    bool enabled = true;
    QSize size;
    qreal ratio = 0.0;
    bool operator==(const LookKey& o) const {
      return palette == o.palette && pulse == o.pulse && hover == o.hover && muted == o.muted &&
             enabled == o.enabled && size == o.size && ratio == o.ratio;
    }
  };
  LookKey _look_key;
  QPixmap _look;
  bool _pulse_close_to(qreal pulse) const;
  void _draw_look(QPainter& p, qreal pulse) const;
};

// ---- Dock items --------------------------------------------------------------------------------
// Style of a round dock item; open = the Text item while the text input is open (red).
QString dock_item_style(bool open = false);
// A round 72 px dock item with an outline icon and a caption under it. Returns the column widget and
// its button; callback runs on click.
std::pair<QWidget*, QPushButton*> _make_dock_item(const QString& svg_inner, const QString& label_text,
                                                  const std::function<void()>& callback,
                                                  QWidget* parent = nullptr);
// Inner shapes of the two dock items.
extern const char DOCK_TEXT_SVG[];    // a keyboard
extern const char DOCK_ATTACH_SVG[];  // a paper clip

}  // namespace orvel
