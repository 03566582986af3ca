// ORVELApp's tray members: the tray manager and its links into the window, the one quit of the
// program, and the update hint in the chat.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QTextEdit>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "camera/camera_service.h"
#include "conversation/chat_archive.h"
#include "core/config_store.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/orvel_realtime_qwen.h"
#include "tray/autostart.h"
#include "tray/tray_manager.h"
#include "tray/update_check.h"
#include "tray/wake_word.h"
#include "ui/chat_bubble.h"

namespace orvel {

namespace {
constexpr auto QUIT_LIMIT = std::chrono::milliseconds(2000);
constexpr auto QUIT_RESERVE = std::chrono::milliseconds(150);  // flushing and the exit itself
}  // namespace

void ORVELApp::_setup_tray_manager() {
  if (_tray_manager) return;
  TrayWindowLinks l;
  l.window = this;
  l.session_active = [this] { return _faster_talk_active.load(); };
  l.start_session = [this] { _start_faster_talk(); };
  l.stop_session = [this] { _stop_faster_talk(); };
  l.realtime_mode = [this] { return _is_realtime_mode(); };
  l.stop_answer = [this] { _interrupt_current_response(); };
  l.listening_off = [this] {
    continuous_listening = false;
    _set_speak_button_idle();
  };
  l.continuous_listening = [this] { return continuous_listening.load(); };
  l.set_camera_enabled = [](bool on) { set_camera_enabled(on); };
  l.open_settings = [this] { emit ui_open_settings(); };
  l.speak_on_session = [this](const QString& text) {
    return _post_to_session([text](RealtimeQwen& c) { c.speak_text(text); });
  };
  l.quit = [this] { _quit(QuitKind::Menu); };
  _tray_manager = new ORVELTrayManager(std::move(l), this);
  connect(this, &ORVELApp::ui_show_window, _tray_manager, &ORVELTrayManager::_on_wake_word_signal,
          Qt::QueuedConnection);

  // What the settings dialog switches here.
  settings_hooks.has_tray_manager = [this] { return _tray_manager != nullptr; };
  settings_hooks.tray_icon_exists = [this] { return _tray_manager && _tray_manager->tray(); };
  settings_hooks.setup_tray = [this] {
    if (_tray_manager) _tray_manager->_setup_tray();
  };
  settings_hooks.drop_tray_icon = [this] {
    if (_tray_manager) _tray_manager->_remove_tray();
  };
  settings_hooks.stop_wake_word = [this] {
    if (_tray_manager) _tray_manager->_stop_wake_word_listener();
  };
  settings_hooks.set_autostart = [](bool enabled, QString* error) {
    const AutostartResult r = apply_autostart(enabled);
    if (!r.ok && error) *error = r.error;
    return r.ok;
  };
}

void ORVELApp::_quit(QuitKind kind) {
  if (_quitting) return;
  _quitting = true;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + QUIT_LIMIT;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now() - QUIT_RESERVE));
  };
  const bool full = kind == QuitKind::Menu;
  const QByteArray geometry = full ? _geometry_to_store() : QByteArray();

  if (_tray_manager) _tray_manager->hide_icon();
  hide();
  QCoreApplication::flush();  // the window leaves the screen now, not after the wait

  // "Beenden": the archive and the geometry on a short-lived thread of their own. The chat is read
  // here, on the GUI thread; only the write runs there.
  auto saved = std::make_shared<std::atomic<bool>>(!full);
  if (full) {
    std::function<void()> archive;
    if (_quit_archive) {
      archive = [hook = _quit_archive] { hook(QStringLiteral("app_close")); };
    } else {
      archive = [snapshot = _chat_session_snapshot(QStringLiteral("app_close"))] {
        const ArchiveResult r = _write_chat_session(snapshot);
        if (r.failed()) console(QStringLiteral("⚠️ Chatverlauf beim Beenden nicht gespeichert: ") + r.error);
      };
    }
    std::thread([saved, geometry, archive] {
      run_guarded("quit archive", [&] { archive(); });
      const std::string b64 = geometry.toBase64().toStdString();
      try_update_config([&](Json& cfg) { cfg["window_geometry"] = b64; });
      *saved = true;
    }).detach();
  }

  std::shared_ptr<std::atomic<int>> session = _stop_faster_talk_within(left());
  if (_tray_manager) _tray_manager->_stop_wake_word_listener();
  _release_camera();
  _speech_shutdown();  // the process ends without destructors: the speech folder goes now

  while (clock::now() < deadline - QUIT_RESERVE && !(session->load() != 0 && saved->load())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (session->load() != 1) console(QStringLiteral("⚠️ Beenden: Realtime-Sitzung nicht rechtzeitig beendet"));
  if (!saved->load()) console(QStringLiteral("⚠️ Beenden: Chat-Archiv und Fenstergröße nicht rechtzeitig gespeichert"));
  std::fflush(stdout);
  std::fflush(stderr);
  if (_process_exit) {
    _process_exit(0);
  } else {
    std::_Exit(0);
  }
}

void ORVELApp::_check_for_update() {
  start_update_check(this, [this](const UpdateCheckOutcome& out) {
    if (out.kind == UpdateCheckOutcome::Newer) _show_update_hint(out.version, out.download_page);
  });
}

void ORVELApp::_show_update_hint(const QString& new_version, const QUrl& download_page) {
  if (!chat) return;
  _update_download_link = download_page;
  _chat_append_paragraph(update_hint_html(new_version, download_page));
  if (_update_link_filter) return;
  _update_link_filter = true;
  // The chat is a read-only text edit: a click on the hint's link is caught here and handed to the
  // desktop; no other link in the chat opens anything.
  add_app_event_filter([this](QObject* watched, QEvent* event) {
    if (!chat || watched != chat->viewport() || event->type() != QEvent::MouseButtonRelease) return false;
    auto* me = static_cast<QMouseEvent*>(event);
    if (me->button() != Qt::LeftButton) return false;
    const QString anchor = chat->anchorAt(me->pos());
    if (anchor.isEmpty() || !_update_download_link.isValid() || QUrl(anchor) != _update_download_link) return false;
    QDesktopServices::openUrl(_update_download_link);
    return true;
  });
}

}  // namespace orvel
