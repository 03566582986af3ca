#include "core/orvel_app.h"

#include <QApplication>
#include <QIcon>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

#include "core/config_store.h"
#include "core/logging.h"
#include "core/paths.h"
#include "tray/tray_manager.h"

namespace orvel {

ORVELApp::ORVELApp(QWidget* parent) : QWidget(parent) {
  // 1. Window properties.
  setObjectName(QStringLiteral("mainWindow"));
  setAttribute(Qt::WA_StyledBackground, true);
  setWindowFlags(Qt::FramelessWindowHint | Qt::Window);
  setWindowTitle(QStringLiteral("ORVEL: Lebendige Sprech-Begleitung"));
  setWindowIcon(QIcon(resource_path(QStringLiteral("icon_preview_more_margin.png"))));
  setAcceptDrops(true);

  // 2. Geometry.
  _restore_or_compute_geometry();

  // 3. Plain fields; fade mode and frame ranges from the configuration.
  debug_mode = _load_debug_mode();
  _init_playback_fields();

  // 4. Avatar: idle/talk pair and the avatar video list.
  _setup_avatar_files();

  // 6. Avatar profile.
  _setup_avatar_profile_key();
  if (!avatar_video_path.isEmpty()) _load_avatar_profile_to_app(avatar_video_path, _current_avatar_profile_key);

  // 7. Conversation start: the start-up instructions head both histories.
  _init_conversation_history();

  // 10. Signals to their handlers.
  connect(this, &ORVELApp::ui_status_sig, this, &ORVELApp::_do_set_status, Qt::QueuedConnection);
  _connect_playback_signals();
  _connect_text_turn_signals();
  _setup_realtime();
  _setup_avatar_picker();
  _setup_speech();
  _setup_speech_recognition();
  _setup_voices();
  _setup_chat_archive();
  _setup_settings();
  _setup_chat_relay();

  // 11. Widgets, frame controls, shortcuts, timers, debug window, event filter.
  init_ui();
  _setup_frame_controls();
  _setup_window_shortcuts();
  _setup_gesture_detection();
  _setup_face_recognition();
  _setup_debug_window();
  _setup_spontan_timer();
  qApp->installEventFilter(this);

  // 12. Chat font size.
  _apply_stored_chat_font_size();

  // 13. Avatar videos.
  load_video();

  // 14. Playback timer.
  _start_playback_timer();

  // 15. Resize edges.
  _setup_window_frame();
}

ORVELApp::~ORVELApp() = default;

void ORVELApp::set_status(const QString& text, const QString& color, bool blink) {
  // Signals of a destroyed object are simply not delivered; emitting is safe from any thread.
  emit ui_status_sig(text, color, blink);
}

long long ORVELApp::_next_gen() {
  std::lock_guard<std::mutex> lock(_gen_lock);
  return ++_gen;
}

long long ORVELApp::_current_gen() {
  std::lock_guard<std::mutex> lock(_gen_lock);
  return _gen;
}

QSize ORVELApp::first_window_size(const QRect& available) {
  const int sw = available.width();
  const int sh = available.height();
  int w = std::max(700, int(0.34 * sw));
  const int h = std::max(680, std::min(int(w / 1.34) + 192, sh - 80));
  w = std::min(w, sw - 80);
  return {w, h};
}

void ORVELApp::_restore_or_compute_geometry() {
  bool restored = false;
  const QString b64 = cfg_str(_load_config(), "window_geometry");
  if (!b64.isEmpty()) {
    const QByteArray bytes = QByteArray::fromBase64(b64.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    restored = !bytes.isEmpty() && restoreGeometry(bytes);
  }
  if (!restored) {
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1040);
    const QSize size = first_window_size(avail);
    resize(size);
    QRect frame = frameGeometry();
    frame.moveCenter(avail.center());
    move(frame.topLeft());
  }
  setMinimumSize(636, 680);
}

void ORVELApp::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (_tray_manager && _tray_manager->minimize_to_tray()) {
    // Hidden to the tray: the geometry for the next start, and no session left running.
    const std::string b64 = _geometry_to_store().toBase64().toStdString();
    try_update_config([&](Json& cfg) { cfg["window_geometry"] = b64; });
    if (_faster_talk_active) _stop_faster_talk();
    return;
  }
  _quit(QuitKind::Close);
}

}  // namespace orvel
