#pragma once
// The one-time camera consent of the first start, as a flow without a window: the question itself
// is handed in (the dialog in the program, a stand-in in tests).
#include <functional>

namespace orvel {

class CameraService;

struct CameraConsentOutcome {
  bool asked = false;   // the question was put to the user in this call
  bool answer = false;  // the user agreed
  bool saved = false;   // the answer reached config.json
};

// At most once per run (`done`), and only while config.json has no camera_dialog_shown: sets
// `dialog_open` while `ask` runs (cleared even when it throws; a throw counts as no), stores
// camera_enabled = answer, camera_index = -1 and camera_dialog_shown = true in one update, and on
// "no" switches the camera off for this run and calls `refresh_indicators` (its errors ignored).
CameraConsentOutcome run_camera_consent(bool& done, bool& dialog_open, const std::function<bool()>& ask,
                                        CameraService& service, const std::function<void()>& refresh_indicators);

}  // namespace orvel
