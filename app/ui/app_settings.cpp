// ORVELApp members of the settings dialog: opening it, what its save switches outside the
// configuration (camera, feature flags), and the restart after a language change.

#include <cstdlib>

#include "camera/camera_service.h"
#include "camera/face_models.h"
#include "camera/feature_flags.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "core/platform.h"
#include "core/restart.h"
#include "realtime/credentials.h"
#include "ui/message_dialogs.h"
#include "ui/settings_dialog.h"

namespace orvel {

// Worker thread: the keyring answers over D-Bus.
KeyActionResult settings_store_key(const QString& key, bool use_file);
KeyActionResult settings_remove_key();

// Queued on purpose: the dialog runs its own event loop in exec(), so a direct call would keep
// whoever emitted ui_open_settings waiting until the dialog closes.
void ORVELApp::_setup_settings() {
  connect(this, &ORVELApp::ui_open_settings, this, &ORVELApp::_open_settings, Qt::QueuedConnection);
}

// Null while no settings dialog is open.
SettingsDialog* ORVELApp::_settings_dialog_open() const { return _settings_dialog.data(); }

// Keeps to one settings dialog at a time: a second request brings the open one forward. Otherwise
// it fills a SettingsEnv with callbacks, so the dialog reaches camera, feature flags, keys and
// restart through them, and then blocks in exec() until the user is done.
void ORVELApp::_open_settings() {
  if (_settings_dialog) {
    _settings_dialog->raise();
    _settings_dialog->activateWindow();
    return;
  }
  SettingsEnv env;
  env.scan_cameras = [](QObject* context, std::function<void(const SettingsEnv::CameraList&)> done) {
    scan_available_cameras(context, [done = std::move(done)](const std::vector<CameraInfo>& found) {
      SettingsEnv::CameraList list;
      for (const CameraInfo& c : found) list.push_back({c.index, c.name, c.width, c.height});
      done(list);
    });
  };
  env.grab_camera_b64 = [] { return _grab_camera_b64(); };
  env.camera_enabled = [] { return camera_enabled(); };
  env.apply_camera = [this](bool on, int index, bool index_changed) { _apply_camera_settings(on, index, index_changed); };
  // Gesture recognition has no switch here, so applying the features turns it off whatever the
  // other two are set to.
  env.apply_features = [](bool face, bool voice) {
    _feature_face_recognition = face;
    _feature_voice_gender = voice;
    _feature_gesture = false;
  };
  env.face_models_note = [] { return face_models_status(); };
  env.make_delete_faces_button = [this](QWidget* parent) -> QWidget* { return _make_delete_faces_button(parent); };
  env.restart = [this](QString* error) { return _restart_for_language(error); };
  env.key_state = [] {
    KeyPageState st;
    const ApiKeyLookup found = lookup_service_key();
    st.source = found.source;
    st.keyring_available = keyring_service_available();
    // Without a keyring the page says so itself; what matters then is the file.
    st.error = st.keyring_available ? found.error : read_credentials_file().error;
    return st;
  };
  env.store_key = [](const QString& key, bool use_file) { return settings_store_key(key, use_file); };
  env.remove_key = [] { return settings_remove_key(); };
  env.hooks = settings_hooks;

  auto* dlg = new SettingsDialog(this, std::move(env));
  dlg->setAttribute(Qt::WA_DeleteOnClose);  // exec() deletes it on return
  _settings_dialog = dlg;
  // The text has to be fetched while the accepted signal is being handled, because the dialog no
  // longer exists once exec() has returned. Capturing the local by reference works since exec()
  // blocks this function and the connection ends with the dialog.
  QString saved;
  connect(dlg, &QDialog::accepted, this, [dlg, &saved] { saved = dlg->saved_text(); });
  dlg->center_over_parent();
  const int result = dlg->exec();
  if (result == QDialog::Accepted && !saved.isEmpty()) _orvel_info(this, TR(QStringLiteral("saved")), saved);
}

// A non-empty error does not mean failure by itself. With ok set it is a warning, which is
// appended to the success message; with ok unset it is the whole message.
KeyActionResult settings_store_key(const QString& key, bool use_file) {
  const ServiceKeyStore stored = store_service_key(key, use_file);
  KeyActionResult r;
  r.ok = stored.ok;
  if (!stored.ok) {
    r.message = stored.error;
  } else {
    r.message = stored.where == QLatin1String("keyring")
                    ? QStringLiteral("✓  Schlüssel im Schlüsselbund gespeichert.")
                    : QStringLiteral("✓  Schlüssel in „credentials“ gespeichert (unverschlüsselt, nur für dich lesbar).");
    if (!stored.error.isEmpty()) r.message += QStringLiteral(" ⚠  ") + stored.error;
  }
  return r;
}

KeyActionResult settings_remove_key() {
  const ServiceKeyStore removed = remove_service_key();
  return {removed.ok, removed.ok ? QStringLiteral("✓  Gespeicherter Schlüssel entfernt.") : removed.error};
}

// Opens the camera only where something changed. Off releases the device even if it was off
// before; off to on requests an init; on with a new index releases the old device first, then
// requests an init; on with the same index leaves the running camera alone.
void ORVELApp::_apply_camera_settings(bool on, int index, bool index_changed) {
  CameraService& cam = camera_service();
  const bool was_on = cam.camera_enabled();
  cam.set_camera_enabled(on);
  if (!on) {
    // Off frees the device, so the webcam's light goes out too.
    cam.clear_camera_frame();
    cam.release_camera();
  } else if (!was_on || index_changed) {
    if (index_changed) cam.release_camera();
    cam.request_init_camera();  // opens on the camera's own worker
  }
  console(QStringLiteral("📷 Kamera %1 (Index %2)").arg(on ? QStringLiteral("an") : QStringLiteral("aus")).arg(index));
  _sync_camera_indicators();
}

// A return means either that the _restart_program hook took over or that the replacement could not
// be started, in which case this process carries on and error goes back to the dialog.
bool ORVELApp::_restart_for_language(QString* error) {
  if (_restart_program) return _restart_program(error);
  if (!start_replacement(platform::executable_path(), error)) return false;
  console(QStringLiteral("🔄 Neustart"));
  // _Exit runs no destructors and no atexit handlers, so whatever must survive the restart has to
  // be written before this point.
  std::_Exit(0);
}

}  // namespace orvel
