/*
 * Runs a thread that builds the face models once and then, each period, takes the newest frame
 * through detection and description to a comparison with the stored faces. A known face not yet
 * greeted goes out through a hook, and greet() later marks the name and sends the greeting. An
 * unknown face leaves its descriptor behind with a question, and take_face_name() pairs that
 * descriptor with the next typed text. Hooks run with _lock released, except the clock, which
 * run_cycle() reads while holding it and which must therefore not call back into the locking
 * methods.
 */
#include "camera/face_loop.h"

#include <QDateTime>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/logging.h"

namespace orvel {

const char UNKNOWN_FACE_PROMPT[] =
    "Du siehst eine unbekannte Person auf der Kamera. Begrüße sie herzlich und frag kurz nach ihrem Namen. "
    "1-2 Sätze, freundlich und locker.";

QString known_face_prompt(const QString& name) {
  return QStringLiteral("Du siehst gerade ") + name + QStringLiteral(" auf der Kamera. Begrüße ") + name +
         QStringLiteral(" kurz und herzlich mit seinem/ihrem Namen. 1 Satz, locker und freundlich.");
}

FaceRecognitionLoop::FaceRecognitionLoop(std::shared_ptr<KnownFaces> faces, FaceLoopHooks hooks,
                                         FaceLoopOptions options)
    : _faces(std::move(faces)), _hooks(std::move(hooks)), _options(std::move(options)) {
  if (!_options.load_encoder) _options.load_encoder = [] { return load_face_models().encoder; };
  if (!_options.make_detector) _options.make_detector = [] { return make_hog_face_detector(); };
}

FaceRecognitionLoop::~FaceRecognitionLoop() { stop(); }

double FaceRecognitionLoop::_now() const {
  if (_hooks.now) return _hooks.now();
  if (_options.now) return _options.now();
  return QDateTime::currentMSecsSinceEpoch() / 1000.0;
}

void FaceRecognitionLoop::start() {
  std::lock_guard<std::mutex> lock(_thread_lock);
  // A thread that has already returned is still joinable, so a loop that ended for lack of models
  // starts again only after stop() has joined it.
  if (_thread.joinable()) return;
  _stopping = false;
  _running = true;
  _thread = std::thread([this] {
    run_guarded("face recognition", [this] { _main(); });
    _running = false;
  });
}

void FaceRecognitionLoop::stop() {
  {
    // The flag changes under the mutex _wait() holds while testing it, so the wake-up cannot slip
    // in between test and sleep. The mutex is free again before the join, because the waiting
    // thread needs it to leave.
    std::lock_guard<std::mutex> lock(_thread_lock);
    _stopping = true;
  }
  _wake.notify_all();
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

bool FaceRecognitionLoop::_wait(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lock(_thread_lock);
  return !_wake.wait_for(lock, ms, [this] { return _stopping; });
}

void FaceRecognitionLoop::_main() {
  std::unique_ptr<FaceEncoder> encoder = _options.load_encoder();
  if (!encoder) return;
  std::unique_ptr<FaceDetector> detector = _options.make_detector();
  if (!detector) return;
  _models_ready = true;
  console(QStringLiteral("🙂 Gesichtserkennung aktiv"));
  while (_wait(_options.period)) {
    try {
      run_cycle(*detector, *encoder);
    } catch (const std::exception& e) {
      log_exception("face recognition", e);
      // This pause comes on top of the normal one: with the defaults the next attempt follows 1 +
      // 5 = 6 seconds after a failure.
      if (!_wait(_options.error_pause)) break;
    } catch (...) {
      if (!_wait(_options.error_pause)) break;
    }
    ++_cycles;
  }
}

FaceRecognitionLoop::Cycle FaceRecognitionLoop::run_cycle(FaceDetector& detector, FaceEncoder& encoder) {
  if (_hooks.camera_enabled && !_hooks.camera_enabled()) return Cycle::Skipped;
  if (_hooks.busy && _hooks.busy()) return Cycle::Skipped;
  const cv::Mat frame = _hooks.latest_raw_frame ? _hooks.latest_raw_frame() : cv::Mat();
  if (frame.empty() || frame.type() != CV_8UC3 || frame.cols < 2 || frame.rows < 2) return Cycle::Skipped;

  cv::Size half(frame.cols / 2, frame.rows / 2);
  // The cap of 1.0 prevents enlarging. A 4000 x 3000 frame is halved to 2000 x 1500, fit becomes
  // 0.64 and detection sees 1280 x 960; a 1920 x 1080 frame stays at 960 x 540.
  const double fit = std::min({1.0, double(FACE_MAX_DETECT_WIDTH) / half.width,
                               double(FACE_MAX_DETECT_HEIGHT) / half.height});
  if (fit < 1.0) half = cv::Size(std::max(1, int(half.width * fit)), std::max(1, int(half.height * fit)));
  cv::Mat small, rgb;
  cv::resize(frame, small, half, 0, 0, cv::INTER_AREA);
  cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
  const std::vector<FaceBox> boxes = detector.find_faces(rgb);
  if (boxes.empty()) return Cycle::NoFace;
  const std::vector<FaceDescriptor> encodings = encoder.encode(rgb, boxes);
  if (encodings.empty()) return Cycle::NoFace;
  // One face per cycle is handled, the first the encoder returns; others in the picture are
  // ignored.
  const FaceDescriptor& face = encodings.front();

  const auto known = _faces->encodings();
  if (!known.empty()) {
    if (const auto match = nearest_known_face(face, known)) {
      const QString& name = known[match->index].first;
      bool greeted;
      {
        std::lock_guard<std::mutex> lock(_lock);
        // Only read here: greet() does the marking, so the person is reported again each cycle
        // until it has been called.
        greeted = _faces_greeted_this_session.count(name) > 0;
      }
      if (greeted) return Cycle::KnownGreeted;
      if (_hooks.known_face_seen) _hooks.known_face_seen(name);
      return Cycle::Known;
    }
  }

  {
    std::lock_guard<std::mutex> lock(_lock);
    const double now = _now();
    // Asked at 100.0, the loop stays quiet until 130.0. Cycles in between also leave the stored
    // descriptor alone, so the answer is paired with the face that was asked about.
    if (now < _unknown_face_asked_until) return Cycle::Unknown;
    _unknown_face_asked_until = now + UNKNOWN_FACE_QUESTION_PAUSE_S;
    _last_unknown_face_enc = face;
    _waiting_for_face_name = true;
  }
  std::vector<uchar> jpeg;
  cv::imencode(".jpg", frame, jpeg, {cv::IMWRITE_JPEG_QUALITY, FACE_JPEG_QUALITY});
  const QString b64 =
      QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(jpeg.data()), int(jpeg.size())).toBase64());
  if (_hooks.ask) _hooks.ask(QString::fromUtf8(UNKNOWN_FACE_PROMPT), b64);
  return Cycle::UnknownAsked;
}

bool FaceRecognitionLoop::greet(const QString& name) {
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Test and mark are one step, so several reports of the same person still give one greeting.
    if (!_faces_greeted_this_session.insert(name).second) return false;
  }
  if (_hooks.ask) _hooks.ask(known_face_prompt(name), QString());
  return true;
}

void FaceRecognitionLoop::take_face_name(const QString& text) {
  if (text.trimmed().isEmpty()) return;
  std::optional<FaceDescriptor> face;
  {
    std::lock_guard<std::mutex> lock(_lock);
    if (!_waiting_for_face_name) return;
    _waiting_for_face_name = false;
    // This text ends the waiting even if no name is found in it; the face is then dropped and can
    // be asked about again after the pause.
    face = std::exchange(_last_unknown_face_enc, std::nullopt);
  }
  if (!face) return;
  const QString name = _extract_name_from_text(text);
  if (name.isEmpty()) return;
  const KnownFaces::SaveResult saved = _faces->save(name, *face);
  if (!saved.written) console(QStringLiteral("⚠️ Gesicht nur für diesen Lauf gemerkt: %1").arg(saved.error));
  std::lock_guard<std::mutex> lock(_lock);
  // The spelling stored for that person is the one the loop will report.
  _faces_greeted_this_session.insert(saved.stored_name.isEmpty() ? name : saved.stored_name);
}

bool FaceRecognitionLoop::delete_known_faces() {
  const bool removed = _faces->remove_all();
  std::lock_guard<std::mutex> lock(_lock);
  _faces_greeted_this_session.clear();
  _waiting_for_face_name = false;
  _last_unknown_face_enc.reset();
  // Zero lifts the question pause, so the next cycle may ask at once.
  _unknown_face_asked_until = 0.0;
  return removed;
}

bool FaceRecognitionLoop::waiting_for_face_name() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _waiting_for_face_name;
}

bool FaceRecognitionLoop::has_unknown_face() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _last_unknown_face_enc.has_value();
}

bool FaceRecognitionLoop::greeted(const QString& name) const {
  std::lock_guard<std::mutex> lock(_lock);
  return _faces_greeted_this_session.count(name) > 0;
}

}  // namespace orvel
