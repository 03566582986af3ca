/*
 * Shows a time-stamped log and a live microphone level in a small window that stays on top. Text
 * comes in through log(), which tests an atomic flag and emits log_signal; the queued connection
 * carries it to _do_log on the GUI thread. The level row works the other way round: a timer calls
 * update_level, which pulls one snapshot from the probe. showEvent and hideEvent keep the flag in
 * step with the window, while the timer runs on when it is hidden.
 */
#include "ui/realtime_debug_window.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace orvel {

QwenDebugWindow::QwenDebugWindow(std::function<DebugLevelProbe()> probe, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint),
      _probe(std::move(probe)) {
  setObjectName(QStringLiteral("qwenDebugWindow"));
  setWindowTitle(QStringLiteral("Qwen Debug"));
  resize(360, 220);
  setAttribute(Qt::WA_StyledBackground, true);
  setStyleSheet(QStringLiteral("#qwenDebugWindow { background: #111; }"));

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(4);

  _log = new QTextEdit(this);
  _log->setReadOnly(true);
  _log->setAcceptRichText(true);
  _log->setStyleSheet(QStringLiteral(
      "QTextEdit { color: #0f0; background: #111; font-family: Consolas, monospace; font-size: 11px; }"));
  // One block per line: the document drops the oldest lines itself.
  _log->document()->setMaximumBlockCount(MAX_LINES);
  layout->addWidget(_log, 1);

  auto* row = new QHBoxLayout();
  row->setSpacing(4);
  auto* mic = new QLabel(QStringLiteral("🎤 Mikro:"), this);
  mic->setStyleSheet(QStringLiteral("color: #888; font-size: 11px;"));
  row->addWidget(mic);
  _level = new QProgressBar(this);
  _level->setRange(0, 100);
  _level->setValue(0);
  _level->setTextVisible(false);
  _level->setFixedHeight(14);
  row->addWidget(_level, 1);
  _state = new QLabel(this);
  _state->setMinimumWidth(80);
  row->addWidget(_state);
  layout->addLayout(row);

  _clear = new QPushButton(QStringLiteral("Leeren"), this);
  _clear->setFixedHeight(24);
  layout->addWidget(_clear);
  connect(_clear, &QPushButton::clicked, _log, &QTextEdit::clear);

  _set_bar_color("#00e676");
  _set_state(QStringLiteral("● STUMM"), "#ff5252");

  // The explicit queued type holds for GUI-thread callers too, so lines are appended from the
  // event loop in the order they were posted.
  connect(this, &QwenDebugWindow::log_signal, this, &QwenDebugWindow::_do_log, Qt::QueuedConnection);
  _level_timer = new QTimer(this);
  _level_timer->setInterval(LEVEL_INTERVAL_MS);
  connect(_level_timer, &QTimer::timeout, this, &QwenDebugWindow::update_level);
  _level_timer->start();
}

QwenDebugWindow::~QwenDebugWindow() { _visible = false; }

void QwenDebugWindow::log(const QString& html) {
  // The test is made when the line is logged. A line already queued when the window hides is still
  // appended.
  if (!_visible.load()) return;
  emit log_signal(html);
}

void QwenDebugWindow::_do_log(const QString& html) {
  const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz"));
  // The line's own markup comes from this program; outside text in it was escaped by the writer.
  _log->append(QStringLiteral("<span style='color:#888'>%1</span> %2").arg(stamp, html));
  QScrollBar* bar = _log->verticalScrollBar();
  bar->setValue(bar->maximum());
}

void QwenDebugWindow::update_level() {
  // Without a probe, p keeps its defaults, so the row shows "no session".
  DebugLevelProbe p;
  try {
    if (_probe) p = _probe();
  } catch (...) {
    // An exception must not travel through Qt's event loop; the row keeps its last values until
    // the next tick.
    return;
  }
  if (!p.session) {
    _level->setValue(0);
    _set_state(QStringLiteral("● –"), "#888");
    return;
  }
  // NaN, infinity and negative values become 0, because converting NaN to int below would be
  // undefined.
  const float rms = std::isfinite(p.rms) ? std::max(0.0f, p.rms) : 0.0f;
  // An rms of 0.05 gives 30 (yellow), 0.125 gives 75 (red), and 0.25 gives 150, cut to 100.
  // Exactly 20 is still green and exactly 60 still yellow.
  const int level = int(std::min(100.0, std::floor(600.0 * double(rms))));
  _level->setValue(level);
  _set_bar_color(level > 60 ? "#ff5252" : level > 20 ? "#ffeb3b" : "#00e676");
  if (p.sending == 1)
    _set_state(QStringLiteral("● AKTIV"), "#00e676");
  else if (p.sending == 0)
    _set_state(QStringLiteral("● STUMM"), "#ff5252");
  else
    _set_state(QStringLiteral("● –"), "#888");
}

void QwenDebugWindow::showEvent(QShowEvent* event) {
  _visible = true;
  QWidget::showEvent(event);
}

void QwenDebugWindow::hideEvent(QHideEvent* event) {
  _visible = false;
  QWidget::hideEvent(event);
}

void QwenDebugWindow::_set_state(const QString& text, const char* color) {
  // Text and colour together form the key, so a change of either one is shown, while an unchanged
  // state skips the costly restyling on each tick.
  const QString key = text + QLatin1Char('|') + QLatin1String(color);
  if (key == _state_text) return;
  _state_text = key;
  _state->setText(text);
  _state->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: bold;").arg(QLatin1String(color)));
}

void QwenDebugWindow::_set_bar_color(const char* color) {
  if (_bar_color == QLatin1String(color)) return;
  _bar_color = QLatin1String(color);
  _level->setStyleSheet(QStringLiteral("QProgressBar { background: #222; border: none; border-radius: 3px; }"
                                       "QProgressBar::chunk { background: %1; border-radius: 3px; }")
                            .arg(_bar_color));
}

}  // namespace orvel
