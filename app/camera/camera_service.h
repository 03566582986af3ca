#pragma once
// The camera of the program: one process-wide service that finds and opens a working camera, reads
// it on one thread, and keeps the newest raw frame and the newest small JPEG (base64) ready for any
// reader. Readers never wait for the device: they take whatever is newest, or nothing.
//
// Shared slots, each under its own lock (held only for a swap or a copy):
//   camera-enabled flag (atomic)  - false stops the capture work and hides the picture
//   open device                   - _camera_lock
//   newest raw frame (8-bit BGR)  - _latest_raw_lock
//   newest base64 JPEG (<= 512 px)- _camera_frame_lock
//
// Threads (all started once, by start_camera_async or the first scan, and ended by stop()):
//   opener  - runs init_camera at start and whenever asked (requests coalesce), then starts the loops;
//             also runs the camera scans of the settings, so that no caller waits for a device
//   grabber - every 40 ms one read from the device: the only reader of the device
//   update  - every 40 ms turns a new raw frame into the base64 JPEG
// The loops idle while the camera is disabled or has no device.
//
// A capture source override (configuration key camera_source, environment variable
// ORVEL_CAMERA_SOURCE, which wins) names a video file or a GStreamer pipeline that is opened instead
// of probing camera indices; the frame tests apply the same way.
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "camera/camera_device.h"

namespace orvel {

class CameraScanRelay;

// One usable camera found by a scan.
struct CameraInfo {
  int index = -1;
  QString name;
  int width = 0;
  int height = 0;
  bool operator==(const CameraInfo& o) const {
    return index == o.index && name == o.name && width == o.width && height == o.height;
  }
};

class CameraService {
 public:
  // Ways to reach the devices; the defaults use OpenCV and the system. Tests put files behind
  // indices and a fixed name list here.
  struct Hooks {
    // Opens camera `index` with the back end `api` into `cap`; returns whether it opened.
    std::function<bool(cv::VideoCapture& cap, int index, int api)> open_index;
    // Friendly names of the cameras in device order.
    std::function<QStringList()> camera_names;
    // The pause of the scan after it has freed the device (300 ms) goes through this.
    std::function<void(std::chrono::milliseconds)> sleep;
  };

  CameraService();
  explicit CameraService(Hooks hooks);
  ~CameraService();  // stops and joins every thread
  CameraService(const CameraService&) = delete;
  CameraService& operator=(const CameraService&) = delete;

  // ---- Slots (any thread, never blocking on the device) ----
  bool camera_enabled() const { return _camera_enabled.load(); }
  void set_camera_enabled(bool on) { _camera_enabled = on; }
  // Null while disabled; otherwise the newest base64 JPEG (null before the first frame).
  std::optional<QString> grab_camera_b64() const;
  // The stored picture whether or not the camera is enabled (the getter hides it while disabled).
  std::optional<QString> stored_camera_b64() const;
  void clear_camera_frame();
  // A private copy of the newest raw frame (8-bit BGR); empty when there is none.
  cv::Mat latest_raw_frame() const;
  bool has_raw_frame() const;
  // The device in use, if any (a shared handle; it stays valid after it is taken out).
  std::shared_ptr<CameraDevice> camera_device() const;
  // Takes the device out of its slot and releases it (errors ignored).
  void release_camera();

  // ---- Opening ----
  // Reads the camera configuration, sets the enabled flag from it and opens the first working
  // camera (or the override source). Returns whether a device is open afterwards. Calls are
  // serialised; a device that is already open is kept.
  bool init_camera();
  // init_camera on the opener thread (starting it when needed); requests made while one runs
  // are served by one more run.
  void request_init_camera();
  // Start-up: the opener thread runs init_camera and then starts the grabber and update loops.
  void start_camera_async();
  // Whether the grabber and update loops are running.
  bool loops_running() const { return _loops_started.load(); }
  // Number of init_camera runs finished (lets callers wait for a requested run).
  int init_runs() const { return _init_runs.load(); }
  // Frames the grabber has stored so far.
  unsigned long long frames_grabbed() const { return _frames_grabbed.load(); }

  // ---- Operations of the user interface (GUI thread) ----
  using ScanCallback = std::function<void(const std::vector<CameraInfo>&)>;
  // The settings' camera list, made on the opener thread; returns at once. The scan waits for an
  // opening in progress, frees the device (handed over after a read in progress), probes indices
  // 0 .. 5 with the native back end, names the usable ones, and then the configured camera is
  // opened again. `done` gets the list on the thread of `context` (through its event loop), and not
  // at all when `context` is gone by then or the service stops first. Scans asked for before a scan
  // starts share its list.
  void scan_available_cameras(QObject* context, ScanCallback done);
  // Quick toggle: store the new state with the configured index, set the flag; off also clears the
  // picture and releases the device, on asks for the camera to be opened. Returns the new state.
  bool toggle_camera_quick();
  // "No" in the consent dialog: flag off, picture cleared, device released (configuration untouched).
  void switch_off_for_run();

  // Ends the threads: asks them to stop and waits for them at most `wait` (a thread stuck in a
  // device read is then left to end by itself). Safe to call more than once.
  void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

 private:
  // Where the list of a scan goes.
  struct ScanRequest {
    CameraScanRelay* relay = nullptr;  // lives on the context's thread; carries the list there
    std::shared_ptr<std::vector<CameraInfo>> list;
  };

  bool _init_camera_locked();
  // The scan itself, on the opener thread.
  std::vector<CameraInfo> _scan_cameras();
  // Starts the opener thread when it is not running; _thread_lock held.
  void _ensure_opener_locked();
  // Hands the list to every request (nothing is delivered once the service stops).
  void _deliver_scans(std::vector<ScanRequest>& requests, const std::vector<CameraInfo>& found);
  // Drops the requests not yet served, without calling them; _thread_lock held.
  void _drop_waiting_scans_locked();
  // Opens camera `index` with the native back end, else the default one, and runs the frame test.
  std::shared_ptr<CameraDevice> _open_index(int index, double uniform_limit, int discard, bool request_format,
                                            cv::Size* size_out);
  std::shared_ptr<CameraDevice> _open_override(const QString& text, bool pipeline);
  void _store_device(std::shared_ptr<CameraDevice> device);
  void _start_loops();
  void _opener_main();
  void _frame_grabber_loop();
  void _camera_update_loop();
  // Sleeps up to `ms`; false when the service is stopping.
  bool _pause(std::chrono::milliseconds ms);
  // Runs `step` once every CAMERA_LOOP_PERIOD_MS while the camera is enabled, until the service stops.
  // A step that overruns its period starts the next one at once, without catching up.
  void _paced_loop(const std::function<void()>& step);
  void _thread_done();

  Hooks _hooks;

  std::atomic<bool> _camera_enabled{true};

  mutable std::mutex _camera_lock;
  std::shared_ptr<CameraDevice> _camera_cap;

  mutable std::mutex _latest_raw_lock;
  cv::Mat _latest_raw_frame;
  unsigned long long _raw_seq = 0;  // increases with every stored frame; _latest_raw_lock
  std::atomic<unsigned long long> _frames_grabbed{0};

  mutable std::mutex _camera_frame_lock;
  std::optional<QString> _camera_frame_b64;
  unsigned long long _frame_clear_gen = 0;  // increases with every clear; _camera_frame_lock

  std::mutex _init_lock;  // one init_camera at a time
  std::atomic<int> _init_runs{0};

  // Threads.
  std::mutex _thread_lock;  // guards the fields below
  std::condition_variable _wake;
  bool _stopping = false;
  bool _init_pending = false;
  std::vector<ScanRequest> _scans_waiting;  // scans asked for and not yet started
  std::thread _opener;
  std::thread _grabber;
  std::thread _updater;
  int _threads_running = 0;
  std::atomic<bool> _loops_started{false};
};

// The process-wide service, created on first use with the enabled flag of the configuration; its
// threads end when the Qt application ends or at process exit.
CameraService& camera_service();

// The operations of the process-wide service, as the rest of the program calls them.
// The camera getter for the realtime session and every other reader: never waits.
std::optional<QString> _grab_camera_b64();
bool _init_camera();
// Start-up: the camera start thread (init, then the grabber and update loops), not waited for.
void start_camera_service();
// The settings' camera list from the process-wide service, delivered to `done` on the thread of
// `context` (see CameraService::scan_available_cameras); never blocks the caller.
void scan_available_cameras(QObject* context, CameraService::ScanCallback done);
bool camera_enabled();
void set_camera_enabled(bool on);
void clear_camera_frame();
cv::Mat latest_raw_frame();

}  // namespace orvel
