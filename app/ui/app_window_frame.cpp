// ORVELApp members of the window frame: the card and title bar, status texts, resize strips,
// maximise/restore, always-on-top, window shortcuts and the show/resize handlers.
#include <QFrame>
#include <QKeySequence>
#include <QResizeEvent>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "core/config_store.h"
#include "core/orvel_app.h"
#include "ui/look.h"
#include "ui/window_frame.h"

namespace orvel {

// A status that arrives before the title bar exists is dropped, not kept for later.
void ORVELApp::_do_set_status(const QString& text, const QString& color, bool blink) {
  if (!title_bar || !title_bar->status_lbl) return;
  title_bar->status_lbl->set_status(text, color, blink);
}

// Can be called more than once: later calls return the card already built. A vertical layout
// already on the window is reused, because a Qt widget holds one layout at a time.
QFrame* ORVELApp::_build_window_card() {
  if (card) return card;
  auto* outer = qobject_cast<QVBoxLayout*>(layout());
  if (!outer) outer = new QVBoxLayout(this);
  outer->setContentsMargins(WINDOW_OUTER_MARGIN, WINDOW_OUTER_MARGIN, WINDOW_OUTER_MARGIN, WINDOW_OUTER_MARGIN);
  outer->setSpacing(0);

  card = new QFrame(this);
  card->setObjectName(QStringLiteral("card"));
  card->setStyleSheet(QString(CARD_STYLE));
  new CardShadow(card);  // a cached picture: a graphics effect would re-render the card on every frame

  card_layout = new QVBoxLayout(card);
  card_layout->setContentsMargins(0, 0, 0, 0);
  card_layout->setSpacing(0);
  title_bar = new WindowTitleBar(card);
  card_layout->addWidget(title_bar);
  connect(title_bar, &WindowTitleBar::maximize_toggle_requested, this, &ORVELApp::_toggle_maximize);
  outer->addWidget(card);
  return card;
}

// Builds the card first, then lays the resize strips over the window. The mask and the strip
// positions wait for the event loop, when the window has its size from the rest of the setup;
// after that resizeEvent keeps both up to date.
void ORVELApp::_setup_window_frame() {
  _build_window_card();
  // Appended, so rules set on the window earlier stay in force.
  setStyleSheet(styleSheet() + QLatin1String(MAIN_WINDOW_STYLE));
  QTimer::singleShot(0, this, [this] { _apply_rounded_window_mask(this, WINDOW_MASK_RADIUS); });

  _left_grip = new ResizeEdge(this, QStringLiteral("left"));
  _right_grip = new ResizeEdge(this, QStringLiteral("right"));
  _top_grip = new ResizeEdge(this, QStringLiteral("top"));
  _bottom_grip = new ResizeEdge(this, QStringLiteral("bottom"));
  QTimer::singleShot(0, this, [this] { _reposition_resize_grips(); });
}

void ORVELApp::_reposition_resize_grips() {
  layout_resize_edges(this, _left_grip, _right_grip, _top_grip, _bottom_grip);
}

void ORVELApp::_setup_window_shortcuts() {
  auto* on_top = new QShortcut(QKeySequence(Qt::Key_F11), this);
  connect(on_top, &QShortcut::activated, this, &ORVELApp::toggle_always_on_top);
  connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+M")), this), &QShortcut::activated, this, &ORVELApp::_toggle_mic_mute);
}

// Flips the flag and shows the window again, since Qt hides a window whose flags change. It is
// raised and activated only when switched on; switching off leaves the stacking to the window
// manager.
void ORVELApp::toggle_always_on_top() {
  _always_on_top = !_always_on_top;
  setWindowFlag(Qt::WindowStaysOnTopHint, _always_on_top);
  show();  // changing the flags hides the window
  if (_always_on_top) {
    raise();
    activateWindow();
  }
  emit ui_append_html(_always_on_top ? QStringLiteral("<span style=\"color:gray;\"><i>Vordergrund aktiv.</i></span>")
                                     : QStringLiteral("<span style=\"color:gray;\"><i>Vordergrund aus.</i></span>"));
}

void ORVELApp::_toggle_maximize() {
  toggle_maximize_window(this, _normal_geometry);
  if (title_bar && title_bar->max_btn) title_bar->max_btn->update();
}

// While maximised, saveGeometry() would describe the maximised window, so the geometry kept from
// before is preferred. If none was kept, the current one is better than nothing.
QByteArray ORVELApp::_geometry_to_store() const {
  if (isMaximized() && !_normal_geometry.isEmpty()) return _normal_geometry;
  return saveGeometry();
}

void ORVELApp::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _apply_rounded_window_mask(this, WINDOW_MASK_RADIUS);
  _reposition_resize_grips();
  // Maximised and minimised sizes are not stored, so the next start does not take them for the
  // normal size. The bytes are saved as base64 because the configuration is JSON text.
  if (!isMaximized() && !isMinimized()) {
    const std::string b64 = saveGeometry().toBase64().toStdString();
    try_update_config([&](Json& cfg) { cfg["window_geometry"] = b64; });
  }
}

void ORVELApp::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _realtime_on_show();
  _speech_on_show();
}

// The title bar gets native messages first. If it claims one, result already holds the answer and
// Qt's own handling must not run over it.
bool ORVELApp::nativeEvent(const QByteArray& event_type, void* message, long* result) {
  if (caption_native_hit_test(title_bar, event_type, message, result)) return true;
  return QWidget::nativeEvent(event_type, message, result);
}

}  // namespace orvel
