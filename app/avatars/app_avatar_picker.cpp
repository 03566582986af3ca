// ORVELApp members of the avatar picker: opening it from the Avatare tab and making the chosen
// avatar the current one.
#include <QFileInfo>
#include <QShortcut>

#include "avatars/avatar_files.h"
#include "core/config_store.h"
#include "core/orvel_app.h"
#include "ui/avatar_picker_dialog.h"
#include "ui/dev_settings_dialog.h"
#include "ui/window_frame.h"

namespace orvel {

void ORVELApp::_setup_avatar_picker() {
  // Queued, so the request returns first and the picker's modal dialog then runs from the event
  // loop instead of inside the emitting call.
  connect(this, &ORVELApp::avatar_picker_requested, this, &ORVELApp::_open_avatar_picker, Qt::QueuedConnection);
  auto* dev = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+D")), this);
  connect(dev, &QShortcut::activated, this, &ORVELApp::_open_dev_settings);
}

DevSettingsDialog* ORVELApp::_dev_settings_window() const { return _dev_settings.data(); }

void ORVELApp::_open_dev_settings() {
  // Only a visible window is brought to the front; a hidden one is replaced further down.
  if (_dev_settings && _dev_settings->isVisible()) {
    _dev_settings->raise();
    _dev_settings->activateWindow();
    return;
  }
  DevSettingsHost host;
  host.current_frame = [this] { return _current_frame_index(); };
  host.decoded_frames = [this](const QString& mode) { return _decoded_frame_count(mode); };
  // Both tuning structs are filled by position here and in set_tuning, so a field that is added or
  // moved must change in both lists and both structs together.
  host.tuning = [this] {
    const PlaybackTuning p = _playback_tuning();
    return DevTuning{p.talk_start, p.talk_end, p.idle_start, p.idle_end, p.talk_step,
                     p.talk_nachlauf_max, p.fade_steps, p.greeting_delay, p.timer_interval};
  };
  host.set_tuning = [this](const DevTuning& t) {
    _set_playback_tuning(PlaybackTuning{t.talk_start, t.talk_end, t.idle_start, t.idle_end, t.talk_step,
                                        t.talk_nachlauf_max, t.fade_steps, t.greeting_delay, t.timer_interval});
  };
  host.idle_path = avatar_video_path;
  host.manual_profile_key = _current_profile_key();
  // Reached only by a window that exists but is not visible. Its destruction waits for the event
  // loop, while the pointer takes the new dialog at once.
  if (_dev_settings) _dev_settings->deleteLater();
  _dev_settings = new DevSettingsDialog(this, host);
  _dev_settings->setAttribute(Qt::WA_DeleteOnClose);
  _dev_settings->center_over_parent();
  _dev_settings->show();
}

void ORVELApp::_open_avatar_picker() {
  const QStringList scan = _scan_avatar_video_files();
  _set_avatar_video_cache(scan);
  AvatarPickerDialog dlg(this, scan, avatar_video_path);
  _position_dialog_next_to_parent(&dlg, this);
  // The transition follows the selector at once; cancelling does not undo it.
  connect(&dlg, &AvatarPickerDialog::fade_mode_changed, this, [this](int index) {
    _apply_fade_mode(index);
    try_update_config([index](Json& cfg) { cfg["fade_mode"] = index; });
  });
  // A set _run_avatar_picker stands in for exec(), and its result is judged the same way.
  const int result = _run_avatar_picker ? _run_avatar_picker(dlg) : dlg.exec();
  if (result != QDialog::Accepted) return;
  const int fade = dlg.selected_fade_mode();
  // Stored again on acceptance, so the mode is kept even when fade_mode_changed never fired.
  try_update_config([fade](Json& cfg) { cfg["fade_mode"] = fade; });
  _apply_fade_mode(fade);
  const std::optional<AvatarProfileEntry> entry = dlg.selected_profile_data();
  // Only a hand-added entry brings a profile key; for all others the key is empty.
  const QString key = entry && entry->manual ? entry->profile_key : QString();
  const QString talk = entry ? entry->talk_path : QString();
  _apply_avatar_selection(dlg.selected_path(), key, talk);
}

void ORVELApp::_apply_avatar_selection(const QString& path_in, const QString& profile_key, const QString& talk_path) {
  const QString path = path_in.trimmed();
  // An empty or vanished idle path leaves the current avatar as it was.
  if (path.isEmpty() || !QFileInfo::exists(path)) return;
  QString talk = talk_path.trimmed();
  // The talk clip is looked for in steps: the given path if it exists, the resolved partner, the
  // derived partner, and last the idle clip itself.
  if (talk.isEmpty() || !QFileInfo::exists(talk)) {
    talk = _resolve_avatar_partner_path(path, QStringLiteral("talk"));
    if (talk.isEmpty()) talk = _derive_partner_video_path(path, QStringLiteral("talk"));
    if (talk.isEmpty()) talk = path;  // a single-clip avatar plays one clip in both states
  }
  // Pair and profile key are set and saved before _switch_avatar runs, because that last step
  // loads the pair that is current by then.
  _set_current_avatar_pair(path, talk);
  _set_current_avatar_profile_key(profile_key.trimmed());
  _save_avatar_video_paths(path, talk);
  _load_avatar_profile_to_app(path, profile_key.trimmed());
  _auto_select_voice_for_avatar(path, profile_key.trimmed());  // the voice follows the avatar's gender
  _switch_avatar();  // the fade ends, older loads are overtaken, the new pair decodes on a worker
}

}  // namespace orvel
