// ORVELApp's camera members: the consent of the first start, the start of the capture service, the
// quick toggle of the Kamera tab and the indicators that mirror the camera-enabled flag.
#include <QTimer>

#include "camera/camera_consent.h"
#include "camera/camera_service.h"
#include "core/orvel_app.h"
#include "ui/camera_dialog.h"
#include "ui/nav_bar.h"
#include "ui/window_frame.h"

namespace orvel {

void ORVELApp::_camera_dialog_once() {
  run_camera_consent(
      _camera_dialog_done, _camera_dialog_open, [this] { return _orvel_camera_dialog(this); }, camera_service(),
      [this] { _sync_camera_indicators(); });
}

bool ORVELApp::_orvel_camera_dialog(QWidget* parent) { return ask_camera_consent(parent); }

void ORVELApp::_start_camera() { start_camera_service(); }

void ORVELApp::_toggle_camera_quick() {
  camera_service().toggle_camera_quick();
  _sync_camera_indicators();
}

void ORVELApp::_setup_camera_indicators() {
  _cam_ind_timer = new QTimer(this);
  _cam_ind_timer->setInterval(1000);
  connect(_cam_ind_timer, &QTimer::timeout, this, &ORVELApp::_sync_camera_indicators);
  _cam_ind_timer->start();
  QTimer::singleShot(0, this, [this] { _sync_camera_indicators(); });
}

void ORVELApp::_sync_camera_indicators() {
  const bool on = camera_enabled();
  if (_cam_ind_state && *_cam_ind_state == on) return;
  _cam_ind_state = on;
  if (title_bar) title_bar->set_camera_on(on);
  if (nav_bar) nav_bar->set_active(QStringLiteral("camera"), on);
}

void ORVELApp::_release_camera() {
  try {
    camera_service().release_camera();
  } catch (...) {
  }
}

}  // namespace orvel
