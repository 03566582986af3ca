#pragma once
// The translucent chat bubble over the video and the multi-line text input it hosts in its bottom
// margin, with the size rules they follow.
#include <QPlainTextEdit>
#include <QSize>
#include <QString>
#include <QTextEdit>

#include <optional>

namespace orvel {

// ---- Size and style rules ----------------------------------------------------------------------
inline constexpr int CHAT_MIN_HEIGHT = 90;
inline constexpr int CHAT_DEFAULT_HEIGHT = 130;
inline constexpr int CHAT_MAX_START_HEIGHT = 900;
inline constexpr int CHAT_FONT_DEFAULT = 22;
inline constexpr int CHAT_FONT_MIN = 12;
inline constexpr int CHAT_FONT_MAX = 26;
inline constexpr int CHAT_IMAGES_REMEMBERED = 20;
inline constexpr int CHAT_RESCALE_DELAY_MS = 60;

// Width of the bubble for a window of the given width: it reaches 16 px beyond the outer edges of
// the two dock items, never narrower than 240 (700 -> 533).
int floating_width_for(int window_width);
// Tallest bubble the height handle allows on a stage of the given height: max(130, 55 %).
int grip_max_height(int stage_height);
// The stored chat height at start (130 when absent or not a whole number), clamped to [90, 900].
int initial_chat_height(std::optional<long long> stored);
// Height the input asks for: one to four lines of `line` pixels plus 14, content beyond scrolls.
int input_wanted_height(int line, int content);
// Reserved space under the bubble's text for an input of height h.
int input_reserve_for(int h);
// Size the pictures in the bubble are fitted into for a bubble of the given size.
QSize chat_image_target(const QSize& bubble);
// Pixel number of the first font-size declaration in a style sheet; 22 when there is none.
int font_size_from_style(const QString& style);
int clamp_chat_font_size(int size);
// Style sheets of the bubble and the input for a font size in pixels.
QString chat_bubble_style(int size = CHAT_FONT_DEFAULT);
QString input_style(int size = CHAT_FONT_DEFAULT);

// ---- WrapInput ---------------------------------------------------------------------------------
// Plain multi-line input: wraps at its width, no frame, no scroll bars; grows from one to four lines.
// Enter sends (returnPressed), Shift+Enter breaks the line.
class WrapInput : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int MAX_LINES = 4;
  explicit WrapInput(QWidget* parent = nullptr);

  QString text() const { return toPlainText(); }
  void setText(const QString& t) { setPlainText(t); }
  void insert(const QString& t) { insertPlainText(t); }

  // Height for the current text at the current width (see input_wanted_height).
  int wanted_height() const;

 signals:
  void returnPressed();
  void heightWanted(int h);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _emit_height();
  bool _height_pending = false;
};

// ---- ChatLogTextEdit ---------------------------------------------------------------------------
// The read-only rich-text log of the conversation. While the input is open, the input sits in the
// bubble's bottom viewport margin (the reserve).
class ChatLogTextEdit : public QTextEdit {
  Q_OBJECT

 public:
  static constexpr int BASE_RESERVE = 62;
  explicit ChatLogTextEdit(QWidget* parent = nullptr);

  // Re-parents the edit into the bubble and hides it.
  void set_input(QWidget* edit);
  void set_input_open(bool show);
  // Sets the reserve for an input of height h; returns how much the reserve changed.
  int set_input_height(int h);
  void _place_input();

  int reserve() const { return _reserve; }
  bool input_open() const { return _input_open; }
  QWidget* hosted_input() const { return _input; }

  int _reserve = BASE_RESERVE;
  bool _input_open = false;
  QWidget* _input = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace orvel
