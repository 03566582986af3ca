// ORVELApp's spontaneous remarks: a one-minute timer asks the rules of camera/spontaneous.h whether a
// remark on the camera picture is due and hands it to the chat relay as a turn of source "spontan".
#include <QDateTime>
#include <QTimer>

#include "camera/camera_service.h"
#include "camera/spontaneous.h"
#include "core/config_store.h"
#include "core/orvel_app.h"

namespace orvel {

void ORVELApp::_setup_spontan_timer() {
  if (!_spontan_clock) _spontan_clock = [] { return QDateTime::currentMSecsSinceEpoch() / 1000.0; };
  _last_spontan_time = _spontan_clock();
  _spontan_timer = new QTimer(this);
  _spontan_timer->setInterval(SPONTAN_TIMER_MS);
  connect(_spontan_timer, &QTimer::timeout, this, &ORVELApp::_check_spontan_reaction);
  _spontan_timer->start();
}

void ORVELApp::_check_spontan_reaction() {
  SpontanInputs in;
  in.spontan_modus = _load_spontan_modus();
  in.camera_enabled = camera_enabled();
  {
    // Read only: the avatar state belongs to playback.
    std::lock_guard<std::mutex> lock(_state_lock);
    in.answering = is_answering.load();
    in.avatar_state = _mode;
  }
  in.gpt_mode = cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime"));
  in.now = _spontan_clock ? _spontan_clock() : QDateTime::currentMSecsSinceEpoch() / 1000.0;
  in.last_input_time = std::max(_last_user_input_time, _last_spontan_time);
  if (spontan_decision(in) != SpontanDecision::Due) return;
  const std::optional<QString> picture = _grab_camera_b64();
  if (!picture || picture->isEmpty()) return;
  _last_spontan_time = in.now;
  _ask_spontan(QString::fromUtf8(SPONTAN_PROMPT), *picture);
}

}  // namespace orvel
