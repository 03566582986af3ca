// ORVELApp's perception members: the face loop with its greeting and name capture, and the gesture
// loop that starts listening.
#include <QMetaObject>
#include <QPushButton>
#include <QTimer>

#include <thread>

#include "camera/camera_service.h"
#include "camera/face_loop.h"
#include "camera/face_recognition.h"
#include "camera/feature_flags.h"
#include "camera/gesture.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "ui/message_dialogs.h"

namespace orvel {

void ORVELApp::_setup_face_recognition() {
  _known_faces = std::make_shared<KnownFaces>();
  _known_faces->load();
  // Connected before the loop starts, so that no sighting is emitted without a receiver. The
  // queued connection runs the greeting from the window's event loop and not inside the loop's
  // hook call.
  connect(this, &ORVELApp::ui_known_face, this, &ORVELApp::_on_known_face_seen, Qt::QueuedConnection);
  conversation_hooks.take_face_name = [this](const QString& text) { _take_face_name(text); };
  if (_feature_face_recognition.load()) _start_face_recognition({});
}

void ORVELApp::_start_face_recognition(FaceLoopOptions options) {
  // The old loop is stopped and let go before its successor is built, so two loops are not started
  // side by side on the same KnownFaces object.
  if (_face_loop) _face_loop->stop();
  _face_loop.reset();
  FaceLoopHooks hooks;
  hooks.camera_enabled = [] { return camera_enabled(); };
  hooks.latest_raw_frame = [] { return latest_raw_frame(); };
  hooks.busy = [this] {
    // Read only: the avatar state belongs to playback.
    std::lock_guard<std::mutex> lock(_state_lock);
    // Any mode other than idle counts as busy, even when no answer is being produced.
    return is_answering.load() || _mode != QLatin1String("idle");
  };
  hooks.known_face_seen = [this](const QString& name) { emit ui_known_face(name); };
  hooks.ask = [this](const QString& prompt, const QString& camera_b64) {
    // The prompt and picture are captured by value because the queued call runs after this hook
    // has returned.
    QMetaObject::invokeMethod(
        this, [this, prompt, camera_b64] { _ask_spontan(prompt, camera_b64); }, Qt::QueuedConnection);
  };
  _face_loop = std::make_shared<FaceRecognitionLoop>(_known_faces, std::move(hooks), std::move(options));
  _face_loop->start();
}

void ORVELApp::_ask_spontan(const QString& prompt, const QString& camera_b64) {
  if (!conversation_hooks.relay_request) {
    console(QStringLiteral("⚠️ Kein Chat-Relay für spontane Begrüßung"));
    return;
  }
  // The detached thread works on its own copy of the relay and does not touch the window, which
  // may be gone before the request ends.
  auto relay = conversation_hooks.relay_request;
  std::thread([relay, prompt, camera_b64] {
    // An exception leaving a thread's function would terminate the program, so the relay call goes
    // through run_guarded.
    run_guarded("face greeting", [&] { relay(prompt, QString::fromLatin1(FACE_PROMPT_SOURCE), QString(), camera_b64); });
  }).detach();
}

void ORVELApp::_on_known_face_seen(const QString& name) {
  // The signal arrives queued, so the loop is checked again at delivery.
  if (_face_loop) _face_loop->greet(name);
}

void ORVELApp::_take_face_name(const QString& text) {
  if (_face_loop) _face_loop->take_face_name(text);
}

bool ORVELApp::_delete_known_faces() {
  // A running loop does the deleting itself; the store is addressed directly only without one.
  // With neither there is nothing to delete, which counts as success.
  if (_face_loop) return _face_loop->delete_known_faces();
  return _known_faces ? _known_faces->remove_all() : true;
}

bool ORVELApp::_confirm_delete_known_faces(QWidget* parent) {
  const bool en = app_language() == QLatin1String("en");
  const QString title = en ? QStringLiteral("Delete faces") : QStringLiteral("Gesichter löschen");
  const QString question = en ? QStringLiteral("Delete every stored face? ORVEL will then recognise nobody.")
                              : QStringLiteral("Alle gespeicherten Gesichter löschen? ORVEL erkennt danach niemanden "
                                               "mehr wieder.");
  // A false result can mean either that the user declined or that the deletion failed.
  if (!_orvel_confirm(parent ? parent : this, title, question)) return false;
  return _delete_known_faces();
}

QPushButton* ORVELApp::_make_delete_faces_button(QWidget* parent) {
  const bool en = app_language() == QLatin1String("en");
  auto* button = new QPushButton(en ? QStringLiteral("Delete faces") : QStringLiteral("Gesichter löschen"), parent);
  button->setObjectName(QStringLiteral("deleteFacesButton"));
  button->setStyleSheet(_styled_btn());
  button->setCursor(Qt::PointingHandCursor);
  // The window is looked up at the click, so the question gets the right parent even if the button
  // was moved to another window after its creation.
  connect(button, &QPushButton::clicked, this, [this, button] { _confirm_delete_known_faces(button->window()); });
  return button;
}

// ---- Gestures ----------------------------------------------------------------------------------

void ORVELApp::_setup_gesture_detection() {
  connect(this, &ORVELApp::ui_gesture_trigger, this, &ORVELApp::_on_gesture_trigger, Qt::QueuedConnection);
  _start_gesture_detection({});
}

void ORVELApp::_start_gesture_detection(GestureLoopHooks hooks) {
  if (_gesture_loop) _gesture_loop->stop();
  _gesture_loop.reset();
  // Only empty hooks are filled in, so a caller can replace single ones. _setup_gesture_detection
  // passes none and gets all three defaults.
  if (!hooks.camera_enabled) hooks.camera_enabled = [] { return camera_enabled(); };
  if (!hooks.latest_raw_frame) hooks.latest_raw_frame = [] { return latest_raw_frame(); };
  if (!hooks.trigger) hooks.trigger = [this] { emit ui_gesture_trigger(); };
  _gesture_loop = std::make_shared<GestureLoop>(std::move(hooks));
  _gesture_loop->start();
}

void ORVELApp::_on_gesture_trigger() {
  // While continuous listening is on, a gesture has no effect at all: it neither interrupts speech
  // nor shows the window.
  if (continuous_listening_on && continuous_listening_on()) return;
  const auto listen = [this] {
    // Checked when the call runs, up to 600 ms after the gesture, so a recogniser set in the
    // meantime is used.
    if (start_listening) {
      start_listening();
    } else {
      console(QStringLiteral("⚠️ Geste erkannt, aber keine Spracherkennung da"));
    }
  };
  const auto later = [this](int ms, std::function<void()> fn) {
    if (_gesture_defer) {
      _gesture_defer(ms, std::move(fn));
    } else {
      // With this as context object, the pending call is dropped if the window is destroyed first.
      QTimer::singleShot(ms, this, std::move(fn));
    }
  };
  // Speech is tested before visibility, so a gesture during speech interrupts it and listens after
  // 300 ms without bringing a hidden window up. A silent hidden window is shown first and gets 600
  // ms.
  if (_is_speaking()) {
    _interrupt_current_response();
    later(300, listen);
  } else if (!isVisible()) {
    showNormal();
    raise();
    activateWindow();
    later(600, listen);
  } else {
    listen();
  }
}

}  // namespace orvel
