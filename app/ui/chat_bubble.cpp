/*
 * Computes the sizes and styles of a chat bubble and keeps a text input docked under its text.
 * WrapInput measures its wrapped text and emits heightWanted at once on text changes, but deferred
 * on resizes. ChatLogTextEdit turns a height into a reserve, which is the viewport's bottom margin
 * while the input is open, and lays the input over that strip. Neither class calls the other, so
 * the height has to be passed on to set_input_height from outside.
 */
#include "ui/chat_bubble.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "ui/look.h"

namespace orvel {

// For 700, W is 672, column 195 and edge 85.5, so each side gives up 69.5 and 533 remains. The
// inner max keeps at least 8 px per side.
int floating_width_for(int window_width) {
  const double W = window_width - 28;
  const double column = (W - 48) / 3.2;
  const double edge = 24 + column / 2 - 36;
  return int(std::max(240.0, W - 2 * std::max(8.0, edge - 16)));
}

int grip_max_height(int stage_height) { return std::max(130, int(stage_height * 0.55)); }

// Clamps as long long before narrowing, so an oversized stored number becomes 900 instead of
// wrapping.
int initial_chat_height(std::optional<long long> stored) {
  const long long h = stored.value_or(CHAT_DEFAULT_HEIGHT);
  return int(std::clamp<long long>(h, CHAT_MIN_HEIGHT, CHAT_MAX_START_HEIGHT));
}

int input_wanted_height(int line, int content) {
  return std::max(line + 14, std::min(content + 14, line * WrapInput::MAX_LINES + 14));
}

int input_reserve_for(int h) { return std::max(ChatLogTextEdit::BASE_RESERVE, h + 16); }

QSize chat_image_target(const QSize& bubble) {
  return {std::max(80, bubble.width() - 60), std::max(50, int((bubble.height() - 24) * 0.7))};
}

// A number too large for int also falls back to the default. The result isn't limited to the
// allowed range; clamp_chat_font_size does that.
int font_size_from_style(const QString& style) {
  static const QRegularExpression re(QStringLiteral("font-size\\s*:\\s*(\\d+)\\s*px"));
  const QRegularExpressionMatch m = re.match(style);
  if (!m.hasMatch()) return CHAT_FONT_DEFAULT;
  bool ok = false;
  const int v = m.captured(1).toInt(&ok);
  return ok ? v : CHAT_FONT_DEFAULT;
}

int clamp_chat_font_size(int size) { return std::clamp(size, CHAT_FONT_MIN, CHAT_FONT_MAX); }

QString chat_bubble_style(int size) {
  return QStringLiteral(
             "QTextEdit{background:%1;color:%2;border:1px solid %3;border-radius:18px;padding:10px 16px;"
             "font-size:%4px;font-family:%5;line-height:1.7;}")
             .arg(QLatin1String(C_BUBBLE_BG), QLatin1String(C_BUBBLE_TEXT), QLatin1String(C_BUBBLE_BORDER))
             .arg(size)
             .arg(QLatin1String(CHAT_FONT_FAMILY)) +
         QLatin1String(TT) + QLatin1String(THIN_SCROLL);
}

QString input_style(int size) {
  return QStringLiteral(
             "QPlainTextEdit{background:transparent;color:%1;font-size:%2px;border:none;padding:2px 4px;"
             "font-family:%3;}")
      .arg(QLatin1String(C_TEXT))
      .arg(size)
      .arg(QLatin1String(CHAT_FONT_FAMILY));
}

// ---- WrapInput ---------------------------------------------------------------------------------

WrapInput::WrapInput(QWidget* parent) : QPlainTextEdit(parent) {
  setFrameShape(QFrame::NoFrame);
  setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // wanted_height wraps at the full viewport width, so a document margin would make the real lines
  // shorter than the measured ones.
  document()->setDocumentMargin(0);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  connect(this, &QPlainTextEdit::textChanged, this, [this] { emit heightWanted(wanted_height()); });
}

int WrapInput::wanted_height() const {
  const QFont font = document()->defaultFont();
  const QFontMetrics fm(font);
  const int line = fm.lineSpacing();
  const int width = std::max(60, viewport()->width());
  QTextOption option = document()->defaultTextOption();
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);

  // Count the wrapped lines, but only as far as the height can still grow: a long text costs no more
  // than four lines of layout.
  int lines = 0;
  for (QTextBlock block = document()->begin(); block.isValid() && lines <= MAX_LINES; block = block.next()) {
    QTextLayout layout(block.text(), font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (;;) {
      QTextLine tl = layout.createLine();
      if (!tl.isValid()) break;
      tl.setLineWidth(width);
      if (++lines > MAX_LINES) break;
    }
    layout.endLayout();
  }
  // The count may stop at five; input_wanted_height caps that at four. An empty text still gets
  // one line.
  const int content = std::max(1, lines) * line;
  return input_wanted_height(line, content);
}

void WrapInput::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    if (event->modifiers() & Qt::ShiftModifier) {
      insertPlainText(QStringLiteral("\n"));
    } else {
      emit returnPressed();
    }
    event->accept();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void WrapInput::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Several resizes before the timer fires share one measurement. Deferring also keeps a receiver
  // that resizes the input from doing so inside this event.
  if (_height_pending) return;
  _height_pending = true;
  QTimer::singleShot(0, this, [this] { _emit_height(); });
}

void WrapInput::_emit_height() {
  // Cleared before the emit, so a resize caused by the receiver can queue a new measurement.
  _height_pending = false;
  emit heightWanted(wanted_height());
}

// ---- ChatLogTextEdit ---------------------------------------------------------------------------

ChatLogTextEdit::ChatLogTextEdit(QWidget* parent) : QTextEdit(parent) {
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

void ChatLogTextEdit::set_input(QWidget* edit) {
  _input = edit;
  if (!edit) return;
  // The parent is the bubble, not its viewport, since the input sits in the margin outside the
  // viewport. The bubble then owns it.
  edit->setParent(this);
  edit->hide();
}

void ChatLogTextEdit::set_input_open(bool show) {
  _input_open = show;
  if (!show) _reserve = BASE_RESERVE;
  // The margin comes first, because _place_input reads the viewport geometry that results from it.
  setViewportMargins(0, 0, 0, show ? _reserve : 0);
  if (_input) _input->setVisible(show);
  _place_input();
  if (show && _input) {
    _input->raise();
    _input->setFocus(Qt::OtherFocusReason);
  }
}

// While the input is closed the margin stays 0 and the reserve waits for the next opening. A
// height of 74 after the base reserve gives 90 and returns 28.
int ChatLogTextEdit::set_input_height(int h) {
  const int reserve = input_reserve_for(h);
  const int delta = reserve - _reserve;
  _reserve = reserve;
  if (_input_open) setViewportMargins(0, 0, 0, _reserve);
  _place_input();
  return delta;
}

void ChatLogTextEdit::_place_input() {
  if (!_input) return;
  const QRect vp = viewport()->geometry();
  // Leaves 2 px above and below the input: a reserve of 62 gives a height of 58.
  _input->setGeometry(vp.x(), vp.y() + vp.height() + 2, vp.width(), std::max(30, _reserve - 4));
}

void ChatLogTextEdit::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  _place_input();
}

}  // namespace orvel
