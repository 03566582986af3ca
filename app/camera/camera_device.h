#pragma once
// One open capture device: a camera by index, a video file played in a loop, or a GStreamer pipeline.
// Reads hand out 8-bit blue-green-red frames. release() and close_and_wait() may be called from any
// thread while another thread reads: the device is closed after that read instead of under it.
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace orvel {

class CameraDevice {
 public:
  enum class Kind { Index, File, Pipeline };

  // Takes an opened capture. For files, `source` is the path used to reopen it after the end.
  CameraDevice(std::unique_ptr<cv::VideoCapture> cap, Kind kind, int index, QString source);
  ~CameraDevice();
  CameraDevice(const CameraDevice&) = delete;
  CameraDevice& operator=(const CameraDevice&) = delete;

  Kind kind() const { return _kind; }
  int index() const { return _index; }      // -1 for files and pipelines
  const QString& source() const { return _source; }

  bool is_open() const;
  // Whether a read is running now (on any thread).
  bool read_in_progress() const { return _reading; }
  // One frame, normalised to blue-green-red; false on any failure (end of a pipeline, an unplugged
  // camera, an empty or unusable frame). A file that ends starts again from its beginning.
  bool read(cv::Mat& frame);
  // Closes the device now, or right after a read that is running on another thread.
  void release();
  // Closes the device like release() and returns once it is closed: a read running on another
  // thread is waited for, at most `wait`. False when that read is still running then (it closes the
  // device when it ends).
  bool close_and_wait(std::chrono::milliseconds wait);

  // Whether a file source starts again at its end (default true).
  void set_looping(bool on) { _looping = on; }

 private:
  bool _read_locked(cv::Mat& frame);
  bool _rewind_locked();

  mutable std::timed_mutex _io;  // one read or release at a time
  std::unique_ptr<cv::VideoCapture> _cap;
  Kind _kind;
  int _index;
  QString _source;
  std::atomic<bool> _release_requested{false};
  std::atomic<bool> _looping{true};
  std::atomic<bool> _open{true};
  std::atomic<bool> _reading{false};  // set while a read holds _io
  bool _ended = false;  // a file that could not start again; under _io
};

}  // namespace orvel
