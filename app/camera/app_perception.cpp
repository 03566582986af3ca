// ORVELApp's perception members: the face loop with its greeting and name capture, and the gesture
// loop that starts listening.
#include <QMetaObject>

#include <thread>

#include "camera/camera_service.h"
#include "camera/face_loop.h"
#include "camera/face_recognition.h"
#include "camera/feature_flags.h"
#include "core/logging.h"
#include "core/orvel_app.h"

namespace orvel {

void ORVELApp::_setup_face_recognition() {
  _known_faces = std::make_shared<KnownFaces>();
  _known_faces->load();
  connect(this, &ORVELApp::ui_known_face, this, &ORVELApp::_on_known_face_seen, Qt::QueuedConnection);
  conversation_hooks.take_face_name = [this](const QString& text) { _take_face_name(text); };
  if (_feature_face_recognition.load()) _start_face_recognition({});
}

void ORVELApp::_start_face_recognition(FaceLoopOptions options) {
  if (_face_loop) _face_loop->stop();
  _face_loop.reset();
  FaceLoopHooks hooks;
  hooks.camera_enabled = [] { return camera_enabled(); };
  hooks.latest_raw_frame = [] { return latest_raw_frame(); };
  hooks.busy = [this] {
    // Read only: the avatar state belongs to playback.
    std::lock_guard<std::mutex> lock(_state_lock);
    return is_answering.load() || _mode != QLatin1String("idle");
  };
  hooks.known_face_seen = [this](const QString& name) { emit ui_known_face(name); };
  hooks.ask = [this](const QString& prompt, const QString& camera_b64) {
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
  auto relay = conversation_hooks.relay_request;
  std::thread([relay, prompt, camera_b64] {
    run_guarded("face greeting", [&] { relay(prompt, QString::fromLatin1(FACE_PROMPT_SOURCE), QString(), camera_b64); });
  }).detach();
}

void ORVELApp::_on_known_face_seen(const QString& name) {
  if (_face_loop) _face_loop->greet(name);
}

void ORVELApp::_take_face_name(const QString& text) {
  if (_face_loop) _face_loop->take_face_name(text);
}

bool ORVELApp::_delete_known_faces() {
  if (_face_loop) return _face_loop->delete_known_faces();
  return _known_faces ? _known_faces->remove_all() : true;
}

}  // namespace orvel
