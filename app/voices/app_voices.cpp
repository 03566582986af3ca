// The voices section of the application object: the voice picker's links, the realtime restart a
// voice change needs, and the automatic voice for a newly applied avatar.
#include <QPointer>
#include <QTimer>

#include "core/config_store.h"
#include "core/logging.h"
#include "conversation/prompts.h"
#include "core/orvel_app.h"
#include "realtime/credentials.h"
#include "ui/voice_picker_dialog.h"
#include "ui/window_frame.h"
#include "voices/auto_voice.h"
#include "voices/voice_catalogue.h"

namespace orvel {

namespace {

// The text is HTML-escaped because it is placed inside markup, so a "<" in a voice name shows as a
// character instead of starting a tag.
QString grey_line(const QString& text) {
  return QStringLiteral("<span style='color:gray;'><i>") + text.toHtmlEscaped() + QStringLiteral("</i></span>");
}

}  // namespace

void ORVELApp::_setup_voices() {
  connect(this, &ORVELApp::voice_picker_requested, this, &ORVELApp::_open_voice_picker);
}

void ORVELApp::_open_voice_picker() {
  VoicePickerDialog::Hooks hooks;
  // The hook holds a guarded pointer, which turns null when the application object is destroyed,
  // so a late call does nothing.
  QPointer<ORVELApp> self = this;
  hooks.voice_chosen = [self](const QString& old_voice, const QString& voice) {
    // Choosing the voice already in use leaves the running session alone.
    if (self && voice != old_voice) self->_restart_realtime_session();
  };
  hooks.api_key = [] { return load_dashscope_api_key(); };
  auto* dlg = new VoicePickerDialog(this, _tts_backend(), _tts_voice_name(), {}, std::move(hooks));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  _position_dialog_next_to_parent(dlg, this);
  // The dialog deletes itself on close, but Qt defers that deletion to the event loop, so
  // selected_voice() can still be read while accepted is handled.
  connect(dlg, &QDialog::accepted, this, [this, dlg] { _on_voice_picker_saved(dlg->selected_voice()); });
  dlg->show();
}

void ORVELApp::_on_voice_picker_saved(const QString& voice) {
  if (voice.isEmpty()) return;
  _set_tts_voice(QStringLiteral("edge"), voice);
  conversation_history().replace_system(voice_change_prompt(voice));
  _clear_tts_queues();
  if (chat) _ui_append_html(grey_line(QStringLiteral("Stimme: ") + voice));
}

// Restarts in timed steps: stop after 100 ms, start at about 1300 ms, and with restore_continuous
// the button follows at about 1500 ms. _ft_restarting is held from the call until just before the
// start, so further requests in that span are dropped. The timers use this as context and do not
// fire once the object is gone.
void ORVELApp::_restart_realtime_session(bool restore_continuous) {
  if (!_session_active() || _ft_restarting) return;
  _ft_restarting = true;
  QTimer::singleShot(100, this, [this, restore_continuous] {
    _stop_faster_talk();
    QTimer::singleShot(1200, this, [this, restore_continuous] {
      _ft_restarting = false;
      _start_faster_talk();
      if (restore_continuous) {
        _session_set_continuous(true);
        QTimer::singleShot(200, this, [this] { _set_speak_button_continuous(); });
      }
    });
  });
}

// An avatar without a gender hint changes nothing. Otherwise the speech voice is set each time,
// while the two realtime settings are written only where choose_voices returns a new value. For a
// female avatar with "Ethan" and "marin" configured, qwen_realtime_voice becomes "Jennifer",
// realtime_voice stays, and the method ends before the restart.
void ORVELApp::_auto_select_voice_for_avatar(const QString& path, const QString& profile_key) {
  const QString name_text = avatar_name_text(path, profile_key);
  console(QStringLiteral("🔊 Auto-Stimme: %1 | Profil: %2 | Name: %3").arg(path, profile_key, name_text));
  const VoiceGender g = guess_avatar_gender(name_text);
  if (g == VoiceGender::none) return;
  const Json cfg = _load_config();
  const QString qwen_now = cfg_str(cfg, "qwen_realtime_voice", QStringLiteral("Jennifer"));
  const QString realtime_now = cfg_str(cfg, "realtime_voice", QStringLiteral("marin"));
  const AutoVoiceChoice choice = choose_voices(g, qwen_now, realtime_now);

  _set_tts_voice(QStringLiteral("edge"), choice.tts_voice);
  _clear_tts_queues();
  const QString qwen_voice = choice.qwen_voice.value_or(qwen_now);
  if (choice.qwen_voice) update_config([&](Json& c) { c["qwen_realtime_voice"] = jstr(qwen_voice); });
  if (chat) {
    _ui_append_html(QStringLiteral("<span style='color:gray;'><i>🔊 Stimme auto-gewechselt: %1 (%2)</i></span>")
                        .arg(qwen_voice.toHtmlEscaped(), gender_text(g)));
  }
  if (!choice.realtime_voice) return;
  const QString new_voice = *choice.realtime_voice;
  update_config([&](Json& c) { c["realtime_voice"] = jstr(new_voice); });
  // The continuous state is read here, before the delayed stop, so that the restart can bring it
  // back.
  _restart_realtime_session(_ft_continuous_on());
  if (chat) {
    _ui_append_html(QStringLiteral("<span style='color:gray;'><i>Stimme automatisch gewechselt: %1 (%2)</i></span>")
                        .arg(new_voice, gender_text(g)));
  }
}

}  // namespace orvel
