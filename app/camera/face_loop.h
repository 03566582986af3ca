#pragma once
// The face-recognition loop: every few seconds, while the avatar is idle, it looks at the newest
// camera frame, greets a known person once per run and asks an unknown one for the name; the next
// typed answer stores that face. The loop thread and the GUI thread share the greeted set and the
// unknown-face fields, which are kept under one lock here.
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <opencv2/core.hpp>

#include "camera/face_models.h"
#include "camera/face_recognition.h"

namespace orvel {

extern const char UNKNOWN_FACE_PROMPT[];
// "Du siehst gerade <name> auf der Kamera. Begrüße <name> kurz ..."
QString known_face_prompt(const QString& name);
inline constexpr const char* FACE_PROMPT_SOURCE = "spontan";

inline constexpr double UNKNOWN_FACE_QUESTION_PAUSE_S = 30.0;
inline constexpr int FACE_JPEG_QUALITY = 75;
// The halved frame is fitted into this before detection (a 4000 x 3000 frame would take seconds).
inline constexpr int FACE_MAX_DETECT_WIDTH = 1280;
inline constexpr int FACE_MAX_DETECT_HEIGHT = 960;

struct FaceLoopHooks {
  std::function<bool()> camera_enabled;
  std::function<cv::Mat()> latest_raw_frame;  // 8-bit BGR; empty when there is none
  std::function<bool()> busy;                 // an answer is under way or the avatar is not idle
  std::function<void(const QString& name)> known_face_seen;  // the loop saw a person not yet greeted
  // Hands a prompt with source "spontan" (and a base64 JPEG, maybe empty) to the chat relay; returns
  // at once.
  std::function<void(const QString& prompt, const QString& camera_b64)> ask;
  std::function<double()> now;  // wall-clock seconds; the system clock when unset
};

struct FaceLoopOptions {
  std::chrono::milliseconds period{5000};
  std::chrono::milliseconds error_pause{1000};
  // Builds the descriptor model on the loop thread; null ends the loop. The default loads the model
  // files (load_face_models).
  std::function<std::unique_ptr<FaceEncoder>()> load_encoder;
  std::function<std::unique_ptr<FaceDetector>()> make_detector;  // default: the HOG detector
  std::function<double()> now;  // wall-clock seconds, when the hooks bring no clock
};

class FaceRecognitionLoop {
 public:
  FaceRecognitionLoop(std::shared_ptr<KnownFaces> faces, FaceLoopHooks hooks, FaceLoopOptions options = {});
  ~FaceRecognitionLoop();  // stop()
  FaceRecognitionLoop(const FaceRecognitionLoop&) = delete;
  FaceRecognitionLoop& operator=(const FaceRecognitionLoop&) = delete;

  // Starts the loop thread: it builds the models, then runs a cycle every period.
  void start();
  // Ends the loop thread; it returns within a second (one cycle's detection at most).
  void stop();
  bool running() const { return _running.load(); }
  // Whether the loop got its models and is cycling.
  bool models_ready() const { return _models_ready.load(); }
  int cycles() const { return _cycles.load(); }

  // What one cycle did.
  enum class Cycle { Skipped, NoFace, Known, KnownGreeted, Unknown, UnknownAsked };
  // One cycle with the given models (the loop's body; tests call it directly).
  Cycle run_cycle(FaceDetector& detector, FaceEncoder& encoder);

  // ---- GUI thread ----
  // A known person was seen: true (and the greeting goes out) the first time in this run.
  bool greet(const QString& name);
  // A typed text while the loop waits for a name: the remembered face is stored under the name
  // taken from the text.
  void take_face_name(const QString& text);
  // Removes the known faces' files and forgets who was greeted and the unknown face.
  bool delete_known_faces();

  bool waiting_for_face_name() const;
  bool has_unknown_face() const;
  bool greeted(const QString& name) const;

 private:
  void _main();
  double _now() const;
  bool _wait(std::chrono::milliseconds ms);  // false when stopping

  std::shared_ptr<KnownFaces> _faces;
  FaceLoopHooks _hooks;
  FaceLoopOptions _options;

  mutable std::mutex _lock;  // the fields below
  std::set<QString> _faces_greeted_this_session;
  bool _waiting_for_face_name = false;
  std::optional<FaceDescriptor> _last_unknown_face_enc;
  double _unknown_face_asked_until = 0.0;

  std::mutex _thread_lock;
  std::condition_variable _wake;
  bool _stopping = false;  // _thread_lock
  std::thread _thread;
  std::atomic<bool> _running{false};
  std::atomic<bool> _models_ready{false};
  std::atomic<int> _cycles{0};
};

}  // namespace orvel
