/*
 * Runs the camera on up to three threads: an opener that serves opening and scan requests, a
 * grabber that reads frames, and an update loop that encodes the newest one. Requests are noted
 * under _thread_lock and wake the opener, which starts the two loops after its first opening
 * attempt. A frame moves from the device to _latest_raw_frame and from there to _camera_frame_b64;
 * each slot has its own lock, held only briefly, so readers do not wait for a device read or an
 * encoding. _init_lock keeps openings and scans apart. At shutdown the threads are stopped before
 * the device is released.
 */
#include "camera/camera_service.h"

#include <QCoreApplication>

#include <cstdlib>
#include <utility>

#include <opencv2/imgcodecs.hpp>

#include "camera/camera_platform.h"
#include "camera/camera_probe.h"
#include "core/config_store.h"
#include "core/logging.h"

namespace orvel {

namespace {

// Fills only the hooks left empty, so a caller can replace single operations and the code below
// can call each hook without testing it.
CameraService::Hooks with_defaults(CameraService::Hooks h) {
  if (!h.open_index)
    h.open_index = [](cv::VideoCapture& cap, int index, int api) { return cap.open(index, api); };
  if (!h.camera_names) h.camera_names = [] { return system_camera_names(); };
  if (!h.sleep) h.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return h;
}

// Reads `discard` frames and throws them away, then one more, which must pass the frame test.
bool probe_frames(cv::VideoCapture& cap, int discard, double limit, cv::Size* size_out) {
  cv::Mat scratch;
  // The results of these reads are ignored: a failed one does not reject the device, only the read
  // after them decides.
  for (int i = 0; i < discard; ++i) cap.read(scratch);
  cv::Mat raw;
  if (!cap.read(raw)) return false;
  const cv::Mat frame = normalize_camera_frame(raw);
  if (!frame_is_usable(frame, limit)) return false;
  if (size_out) *size_out = frame.size();
  return true;
}

// Closing is mere cleanup for its callers, so an exception here must not change their result or
// break off a scan.
void release_quietly(cv::VideoCapture& cap) {
  try {
    cap.release();
  } catch (...) {
  }
}

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds LOOP_PERIOD(CAMERA_LOOP_PERIOD_MS);
// How long a scan waits for a read in progress to end before it probes without that device.
constexpr std::chrono::milliseconds SCAN_HANDOVER_WAIT(2000);
// The pause after the device is freed, before the indices are probed.
constexpr std::chrono::milliseconds SCAN_SETTLE(300);

}  // namespace

// Carries one scan's list to the thread of the object that asked for it.
class CameraScanRelay : public QObject {
  Q_OBJECT

 signals:
  // Carries no data: the list travels in a shared pointer held by the connected call.
  void ready();
};

CameraService::CameraService() : CameraService(Hooks{}) {}

CameraService::CameraService(Hooks hooks) : _hooks(with_defaults(std::move(hooks))) {}

CameraService::~CameraService() {
  {
    std::lock_guard<std::mutex> lock(_thread_lock);
    // Set under the lock that the waiting threads use for their condition; otherwise a thread
    // could test the flag, miss the notification and go on sleeping.
    _stopping = true;
    _drop_waiting_scans_locked();
  }
  _wake.notify_all();
  // This object goes away: every thread must have left it.
  for (std::thread* t : {&_opener, &_grabber, &_updater})
    if (t->joinable()) t->join();
}

// ---- Slots -------------------------------------------------------------------------------------

std::optional<QString> CameraService::grab_camera_b64() const {
  // While the camera is off this gives nothing even if a picture is still stored;
  // stored_camera_b64 skips that test.
  if (!_camera_enabled) return std::nullopt;
  return stored_camera_b64();
}

std::optional<QString> CameraService::stored_camera_b64() const {
  std::lock_guard<std::mutex> lock(_camera_frame_lock);
  return _camera_frame_b64;
}

void CameraService::clear_camera_frame() {
  std::lock_guard<std::mutex> lock(_camera_frame_lock);
  _camera_frame_b64.reset();
  // Raised under the same lock as the reset, so the update loop can tell that the picture it is
  // encoding is out of date.
  ++_frame_clear_gen;
}

cv::Mat CameraService::latest_raw_frame() const {
  cv::Mat shared;
  {
    std::lock_guard<std::mutex> lock(_latest_raw_lock);
    // This only shares the pixels, which keeps the lock short; the costly clone follows outside
    // it. The grabber replaces the stored frame instead of writing into it, so the pixels do not
    // change during the copy.
    shared = _latest_raw_frame;
  }
  return shared.empty() ? cv::Mat() : shared.clone();
}

bool CameraService::has_raw_frame() const {
  std::lock_guard<std::mutex> lock(_latest_raw_lock);
  return !_latest_raw_frame.empty();
}

// The returned pointer keeps the device object alive for its user even when the slot is emptied or
// refilled meanwhile.
std::shared_ptr<CameraDevice> CameraService::camera_device() const {
  std::lock_guard<std::mutex> lock(_camera_lock);
  return _camera_cap;
}

void CameraService::release_camera() {
  std::shared_ptr<CameraDevice> dev;
  {
    std::lock_guard<std::mutex> lock(_camera_lock);
    // Taken out under the lock but closed outside it, so a slow close does not hold up threads
    // that ask for the device.
    dev.swap(_camera_cap);
  }
  if (!dev) return;
  try {
    dev->release();
  } catch (...) {
  }
}

void CameraService::_store_device(std::shared_ptr<CameraDevice> device) {
  {
    std::lock_guard<std::mutex> lock(_camera_lock);
    // After the swap device holds the previous one, which is closed below without the lock.
    device.swap(_camera_cap);
  }
  if (device) device->release();  // the one it replaced
}

// ---- Opening -----------------------------------------------------------------------------------

bool CameraService::init_camera() {
  // A second caller waits here and then finds the device already open, instead of opening the same
  // camera twice.
  std::lock_guard<std::mutex> lock(_init_lock);
  bool ok = false;
  try {
    ok = _init_camera_locked();
  } catch (const std::exception& e) {
    log_exception("camera init", e);
  } catch (...) {
  }
  ++_init_runs;
  return ok;
}

bool CameraService::_init_camera_locked() {
  const Json cfg = _load_config();
  const bool enabled = cfg_bool(cfg, "camera_enabled", true);
  const int saved_index = int(cfg_int(cfg, "camera_index", -1));
  _camera_enabled = enabled;
  if (!enabled) return false;
  if (const auto dev = camera_device(); dev && dev->is_open()) return true;

  std::shared_ptr<CameraDevice> device;
  const CaptureSource source = capture_source_override(cfg_str(cfg, "camera_source"));
  // An override replaces the search by index completely: if the source cannot be opened, no camera
  // is tried in its place.
  if (source.kind != CaptureSource::Kind::None) {
    device = _open_override(source.text, source.kind == CaptureSource::Kind::Pipeline);
  } else {
    // With a saved index of 2 the order is 2, 0, 1, 3 and on to 9; the first device that passes
    // the frame test is taken.
    for (int index : camera_candidates(saved_index)) {
      device = _open_index(index, CAMERA_OPEN_UNIFORM_LIMIT, CAMERA_OPEN_DISCARD_FRAMES, true, nullptr);
      if (device) break;
    }
  }
  if (!device) return false;
  // Switched off while the camera was being opened: keep it closed.
  if (!_camera_enabled) {
    device->release();
    return false;
  }
  _store_device(device);
  if (device->kind() == CameraDevice::Kind::Index)
    console(QStringLiteral("📷 Kamera geöffnet (Index %1)").arg(device->index()));
  else
    console(QStringLiteral("📷 Kameraquelle geöffnet: %1").arg(device->source()));
  return true;
}

// Tries the native back end first and the default choice only if that fails to open. A device that
// opens but fails the frame test is given up without a second attempt. Exceptions from the video
// library count as failure, so the caller sees either a tested device or null.
std::shared_ptr<CameraDevice> CameraService::_open_index(int index, double uniform_limit, int discard,
                                                         bool request_format, cv::Size* size_out) {
  auto cap = std::make_unique<cv::VideoCapture>();
  bool opened = false;
  try {
    opened = _hooks.open_index(*cap, index, native_capture_api()) && cap->isOpened();
  } catch (...) {
    opened = false;
  }
  if (!opened) {
    release_quietly(*cap);
    try {
      opened = _hooks.open_index(*cap, index, cv::CAP_ANY) && cap->isOpened();
    } catch (...) {
      opened = false;
    }
  }
  if (!opened) {
    release_quietly(*cap);
    return nullptr;
  }
  bool good = false;
  try {
    if (request_format) {
      // The results of set are not checked: a camera that keeps its own format is still accepted
      // when its frames pass the test.
      cap->set(cv::CAP_PROP_FPS, CAMERA_REQUEST_FPS);
      cap->set(cv::CAP_PROP_FRAME_WIDTH, CAMERA_REQUEST_WIDTH);
      cap->set(cv::CAP_PROP_FRAME_HEIGHT, CAMERA_REQUEST_HEIGHT);
    }
    good = probe_frames(*cap, discard, uniform_limit, size_out);
  } catch (...) {
    good = false;
  }
  if (!good) {
    release_quietly(*cap);
    return nullptr;
  }
  return std::make_shared<CameraDevice>(std::move(cap), CameraDevice::Kind::Index, index, QString());
}

// Names the back end outright and has no fallback. The probe uses up six frames, five discarded
// and one tested, so the capture is handed over already past them.
std::shared_ptr<CameraDevice> CameraService::_open_override(const QString& text, bool pipeline) {
  auto cap = std::make_unique<cv::VideoCapture>();
  bool good = false;
  try {
    good = cap->open(text.toStdString(), pipeline ? cv::CAP_GSTREAMER : cv::CAP_FFMPEG) && cap->isOpened() &&
           probe_frames(*cap, CAMERA_OPEN_DISCARD_FRAMES, CAMERA_OPEN_UNIFORM_LIMIT, nullptr);
  } catch (...) {
    good = false;
  }
  if (!good) {
    release_quietly(*cap);
    return nullptr;
  }
  return std::make_shared<CameraDevice>(std::move(cap),
                                        pipeline ? CameraDevice::Kind::Pipeline : CameraDevice::Kind::File, -1,
                                        text);
}

// Returns at once. Because _init_pending is a flag, several requests made before the opener wakes
// lead to one run, while a request made during a run leads to another.
void CameraService::request_init_camera() {
  {
    std::lock_guard<std::mutex> lock(_thread_lock);
    if (_stopping) return;
    _init_pending = true;
    _ensure_opener_locked();
  }
  _wake.notify_all();
}

// The caller must hold _thread_lock. The count goes up before the thread exists, so stop() cannot
// see zero while the thread is still starting.
void CameraService::_ensure_opener_locked() {
  if (_opener.joinable()) return;
  ++_threads_running;
  _opener = std::thread([this] { _opener_main(); });
}

void CameraService::start_camera_async() { request_init_camera(); }

void CameraService::_opener_main() {
  run_guarded("camera opener", [this] {
    bool loops = false;
    for (;;) {
      std::vector<ScanRequest> scans;
      {
        std::unique_lock<std::mutex> lock(_thread_lock);
        _wake.wait(lock, [this] { return _stopping || _init_pending || !_scans_waiting.empty(); });
        if (_stopping) break;
        _init_pending = false;
        // Requests are taken over under the lock and served without it, so new ones can be queued
        // during a long scan or opening.
        scans.swap(_scans_waiting);
      }
      // A scan frees the device; the opening below brings the configured camera back.
      if (!scans.empty()) {
        std::vector<CameraInfo> found;
        try {
          found = _scan_cameras();
        } catch (const std::exception& e) {
          log_exception("camera scan", e);
        } catch (...) {
        }
        // A scan that threw is answered too, with an empty list, so the asker is not left waiting.
        _deliver_scans(scans, found);
      }
      init_camera();
      // The loops start even when the first opening failed; they then idle until a device is
      // stored.
      if (!loops) {
        _start_loops();
        loops = true;
      }
    }
  });
  _thread_done();
}

void CameraService::_start_loops() {
  std::lock_guard<std::mutex> lock(_thread_lock);
  // Tested under the lock that stop() takes to set _stopping, so no loop is started once stopping
  // has begun.
  if (_stopping || _loops_started) return;
  _threads_running += 2;
  _grabber = std::thread([this] {
    run_guarded("camera grabber", [this] { _frame_grabber_loop(); });
    _thread_done();
  });
  _updater = std::thread([this] {
    run_guarded("camera update", [this] { _camera_update_loop(); });
    _thread_done();
  });
  _loops_started = true;
}

// Sleeps for at most ms, ends early on stopping and returns false when the loop must end. A pause
// of zero still tests the flag, so a loop that runs late can be stopped as well.
bool CameraService::_pause(std::chrono::milliseconds ms) {
  std::unique_lock<std::mutex> lock(_thread_lock);
  if (ms.count() > 0) _wake.wait_for(lock, ms, [this] { return _stopping; });
  return !_stopping;
}

// The last step of each thread. The count lets stop() wait with a time limit, which joining a
// std::thread does not offer.
void CameraService::_thread_done() {
  {
    std::lock_guard<std::mutex> lock(_thread_lock);
    --_threads_running;
  }
  _wake.notify_all();
}

// ---- Loops -------------------------------------------------------------------------------------

void CameraService::_paced_loop(const std::function<void()>& step) {
  auto next = Clock::now();
  for (;;) {
    // The deadline moves on by a fixed 40 ms, so the time of a step is absorbed: after a 15 ms
    // step the pause is 25 ms. After a 60 ms step the deadline already lies in the past and is set
    // to now, so missed ticks are dropped and not made up in a burst.
    next += LOOP_PERIOD;
    const auto now = Clock::now();
    if (next < now) next = now;
    if (!_pause(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
    // While switched off the loop keeps ticking without work, so switching on again needs no new
    // thread.
    if (_camera_enabled) step();
  }
}

void CameraService::_frame_grabber_loop() {
  _paced_loop([this] {
    const std::shared_ptr<CameraDevice> dev = camera_device();
    if (!dev || !dev->is_open()) return;
    cv::Mat frame;
    bool ok = false;
    try {
      // No lock of the service is held during the read, which may block for as long as the device
      // takes.
      ok = dev->read(frame);
    } catch (...) {
      ok = false;
    }
    if (!ok || frame.empty()) return;
    std::lock_guard<std::mutex> lock(_latest_raw_lock);
    _latest_raw_frame = frame;  // a fresh frame: nobody writes into a stored one
    // Tells the update loop that the slot holds a frame it has not encoded yet.
    ++_raw_seq;
    ++_frames_grabbed;
  });
}

void CameraService::_camera_update_loop() {
  unsigned long long encoded_seq = 0;
  _paced_loop([this, &encoded_seq] {
    cv::Mat raw;
    unsigned long long seq = 0;
    {
      std::lock_guard<std::mutex> lock(_latest_raw_lock);
      raw = _latest_raw_frame;
      seq = _raw_seq;
    }
    // Only new frames: a frame from before the picture was cleared never comes back.
    if (raw.empty() || seq == encoded_seq) return;
    unsigned long long clear_gen = 0;
    {
      std::lock_guard<std::mutex> lock(_camera_frame_lock);
      // Noted before the encoding, which runs without a lock: if a clearing raises it from 4 to 5
      // meanwhile, the comparison below discards the picture.
      clear_gen = _frame_clear_gen;
    }
    std::optional<QString> b64 = encode_camera_picture(raw);
    // Set even when the encoding failed, so the same frame is not tried again on each tick.
    encoded_seq = seq;
    if (!b64) return;
    std::lock_guard<std::mutex> lock(_camera_frame_lock);
    if (clear_gen != _frame_clear_gen) return;  // cleared while encoding
    _camera_frame_b64 = std::move(b64);
  });
}

// ---- User interface operations -----------------------------------------------------------------

void CameraService::scan_available_cameras(QObject* context, ScanCallback done) {
  if (!context || !done) return;
  // Shared by the opener, which fills it, and the queued call, which reads it later on the other
  // thread.
  auto list = std::make_shared<std::vector<CameraInfo>>();
  auto* relay = new CameraScanRelay;
  // Moved before it is handed over, because a QObject can only be pushed away from the thread it
  // lives in. Its deferred deletion then runs in the thread of the context.
  relay->moveToThread(context->thread());
  // Queued to the context's thread; Qt drops the call when the context is destroyed first.
  QObject::connect(
      relay, &CameraScanRelay::ready, context, [list, done = std::move(done)] { done(*list); },
      Qt::QueuedConnection);
  {
    std::lock_guard<std::mutex> lock(_thread_lock);
    if (!_stopping) {
      _scans_waiting.push_back({relay, list});
      _ensure_opener_locked();
      // Null marks the relay as handed to the waiting list. When the service is stopping it stays
      // here, is deleted below, and done is not called.
      relay = nullptr;
    }
  }
  if (relay) relay->deleteLater();
  else _wake.notify_all();
}

// One scan answers all requests that were waiting when it began. Holding _thread_lock makes
// delivery and stopping exclude each other: once _stopping is set, the relays are only deleted.
void CameraService::_deliver_scans(std::vector<ScanRequest>& requests, const std::vector<CameraInfo>& found) {
  std::lock_guard<std::mutex> lock(_thread_lock);
  for (ScanRequest& r : requests) {
    if (!_stopping) {
      *r.list = found;
      // The connection is queued, so this only posts the call and done does not run under the
      // lock. The list must be filled before it.
      emit r.relay->ready();
    }
    r.relay->deleteLater();
  }
  requests.clear();
}

// The caller must hold _thread_lock. The callbacks of dropped requests are not called.
void CameraService::_drop_waiting_scans_locked() {
  for (ScanRequest& r : _scans_waiting) r.relay->deleteLater();
  _scans_waiting.clear();
}

std::vector<CameraInfo> CameraService::_scan_cameras() {
  std::vector<CameraInfo> found;
  // No init may open a device while the indices are probed.
  std::lock_guard<std::mutex> init_guard(_init_lock);
  std::shared_ptr<CameraDevice> dev;
  {
    std::lock_guard<std::mutex> lock(_camera_lock);
    // With the slot empty the grabber finds no device on its next tick, and the opening after the
    // scan does not take the old one for open.
    dev.swap(_camera_cap);
  }
  // The grabber may be inside a read of this device: it is closed when that read ends, and only
  // then is it probed again.
  if (dev && !dev->close_and_wait(SCAN_HANDOVER_WAIT))
    console(QStringLiteral("⚠️ Kamera hängt in einem Lesevorgang; die Suche läuft ohne sie"));
  dev.reset();
  _hooks.sleep(SCAN_SETTLE);

  QStringList names;
  try {
    names = _hooks.camera_names();
  } catch (...) {
    // Without names the scan still succeeds; each device is then called "Kamera" and its index.
    names.clear();
  }
  std::vector<int> usable;
  std::vector<cv::Size> sizes;
  for (int index = 0; index <= CAMERA_SCAN_MAX_INDEX; ++index) {
    cv::VideoCapture cap;
    bool opened = false;
    try {
      // Only the native back end is asked, without the fallback of _open_index. No format is
      // requested either, so the reported size is what the camera delivers by itself.
      opened = _hooks.open_index(cap, index, native_capture_api()) && cap.isOpened();
    } catch (...) {
      opened = false;
    }
    if (opened) {
      cv::Size size;
      bool good = false;
      try {
        good = probe_frames(cap, CAMERA_SCAN_DISCARD_FRAMES, CAMERA_SCAN_UNIFORM_LIMIT, &size);
      } catch (...) {
        good = false;
      }
      if (good) {
        usable.push_back(index);
        sizes.push_back(size);
      }
    }
    // Closed before the next index is tried, whether usable or not, so the scan holds one device
    // at a time.
    release_quietly(cap);
  }
  // usable, sizes and assigned run in step: entry i of each belongs to the same device, which is
  // why the two lists above grow together.
  const QStringList assigned = assign_camera_names(usable, names);
  for (size_t i = 0; i < usable.size(); ++i)
    found.push_back({usable[i], assigned.at(int(i)), sizes[i].width, sizes[i].height});
  return found;
}

bool CameraService::toggle_camera_quick() {
  const bool on = !_camera_enabled;
  const bool saved = try_update_config([on](Json& c) {
    // Written back unchanged, or as -1 for automatic choice when no index was stored, so the key
    // exists after a toggle.
    const long long index = cfg_int(c, "camera_index", -1);
    c["camera_enabled"] = on;
    c["camera_index"] = index;
  });
  if (!saved) console(QStringLiteral("⚠️ Kamera-Einstellung konnte nicht gespeichert werden"));
  // Changed before the release below: an opening under way tests this flag before it stores its
  // device.
  _camera_enabled = on;
  if (on) {
    request_init_camera();
  } else {
    clear_camera_frame();
    release_camera();
  }
  return on;
}

// Nothing is written to the configuration, so the next init_camera applies the stored choice
// again.
void CameraService::switch_off_for_run() {
  _camera_enabled = false;
  clear_camera_frame();
  release_camera();
}

// Waits for the threads only up to the limit. If one is still running then, all joinable threads
// are detached, so the object has to outlive them. Requests made after this call are ignored.
void CameraService::stop(std::chrono::milliseconds wait) {
  {
    std::lock_guard<std::mutex> lock(_thread_lock);
    _stopping = true;
    _drop_waiting_scans_locked();
  }
  _wake.notify_all();
  bool all_done = false;
  {
    std::unique_lock<std::mutex> lock(_thread_lock);
    all_done = _wake.wait_for(lock, wait, [this] { return _threads_running == 0; });
  }
  // A thread that was not started, or that an earlier call already joined or detached, is not
  // joinable and is skipped.
  for (std::thread* t : {&_opener, &_grabber, &_updater}) {
    if (!t->joinable()) continue;
    if (all_done) t->join();
    else t->detach();  // stuck in a device call; it ends by itself
  }
}

// ---- The process-wide service ------------------------------------------------------------------

namespace {
// The threads stop first, since a running opener could store a new device after the release. This
// can run twice, after the Qt application and again at exit; the second run finds no joinable
// thread.
void stop_process_camera() {
  CameraService& s = camera_service();
  s.stop();
  s.release_camera();
}
}  // namespace

CameraService& camera_service() {
  // Never destroyed: a thread left in a device call at exit still finds its object.
  static CameraService* service = [] {
    auto* s = new CameraService();
    // The indicators built before the camera opens already show the stored choice.
    s->set_camera_enabled(_load_camera_config().enabled);
    // OpenCV's encoder list is a static made on first use and destroyed at exit in reverse order of
    // making: made now, it outlives the stop below instead of vanishing under a running encoder loop.
    cv::haveImageWriter(".jpg");
    std::atexit(stop_process_camera);
    return s;
  }();
  return *service;
}

// These functions forward to the one process-wide service; whichever is called first creates it
// and reads the stored camera choice.
std::optional<QString> _grab_camera_b64() { return camera_service().grab_camera_b64(); }
bool _init_camera() { return camera_service().init_camera(); }
void scan_available_cameras(QObject* context, CameraService::ScanCallback done) {
  camera_service().scan_available_cameras(context, std::move(done));
}
bool camera_enabled() { return camera_service().camera_enabled(); }
void set_camera_enabled(bool on) { camera_service().set_camera_enabled(on); }
void clear_camera_frame() { camera_service().clear_camera_frame(); }
cv::Mat latest_raw_frame() { return camera_service().latest_raw_frame(); }

void start_camera_service() {
  // The threads end with the Qt application, before static objects go away.
  if (QCoreApplication::instance()) {
    static std::once_flag once;
    // Starting may be repeated, but the routine must be added once, as Qt would run each added
    // entry. Without a Qt application the exit handler alone stops the threads.
    std::call_once(once, [] { qAddPostRoutine(stop_process_camera); });
  }
  camera_service().start_camera_async();
}

}  // namespace orvel

#include "camera_service.moc"
