// The realtime debug window's section of the application object.
#include "core/orvel_app.h"
#include "realtime/orvel_realtime_qwen.h"
#include "ui/realtime_debug_window.h"

namespace orvel {

void ORVELApp::DebugWindowDeleter::operator()(QwenDebugWindow* w) const { delete w; }

void ORVELApp::_setup_debug_window() {
  if (_qwen_debug_window) return;
  // GUI thread: the stop clears the session pointer before the client goes away.
  auto probe = [this]() {
    DebugLevelProbe p;
    RealtimeQwen* c = _realtime_session.load();
    if (!c) return p;
    p.session = true;
    p.rms = c->_mic_rms.load();
    p.sending = c->_sending_real_audio.load();
    return p;
  };
  _qwen_debug_window.reset(new QwenDebugWindow(probe));
  if (debug_mode) _qwen_debug_window->show();
}

void ORVELApp::_qwen_debug(const QString& html) {
  QwenDebugWindow* w = _qwen_debug_window.get();
  if (w) w->log(html);
}

}  // namespace orvel
