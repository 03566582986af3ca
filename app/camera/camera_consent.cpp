/*
 * Runs the consent question as a single pass: two early exits, the question, the stored answer,
 * and the switch-off after a no.
 */
#include "camera/camera_consent.h"

#include "camera/camera_service.h"
#include "core/config_store.h"
#include "core/logging.h"

namespace orvel {

CameraConsentOutcome run_camera_consent(bool& done, bool& dialog_open, const std::function<bool()>& ask,
                                        CameraService& service, const std::function<void()>& refresh_indicators) {
  CameraConsentOutcome out;
  if (done) return out;
  // Set before the config check and the question, so a second call made while ask is still running
  // returns at once.
  done = true;
  if (cfg_bool(_load_config(), "camera_dialog_shown", false)) return out;

  out.asked = true;
  dialog_open = true;
  try {
    out.answer = ask && ask();
  } catch (const std::exception& e) {
    log_exception("camera consent dialog", e);
    out.answer = false;
  } catch (...) {
    out.answer = false;
  }
  dialog_open = false;

  const bool answer = out.answer;
  out.saved = try_update_config([answer](Json& c) {
    c["camera_enabled"] = answer;
    c["camera_index"] = -1;
    c["camera_dialog_shown"] = true;
  });
  if (!out.saved) console(QStringLiteral("⚠️ Kamera-Zustimmung konnte nicht gespeichert werden"));

  // Does not depend on out.saved: a no holds for this run even if it could not be stored.
  if (!answer) {
    service.switch_off_for_run();
    try {
      if (refresh_indicators) refresh_indicators();
    } catch (...) {
    }
  }
  return out;
}

}  // namespace orvel
