#include "camera/camera_device.h"

#include <utility>

#include "camera/camera_probe.h"

namespace orvel {

CameraDevice::CameraDevice(std::unique_ptr<cv::VideoCapture> cap, Kind kind, int index, QString source)
    : _cap(std::move(cap)), _kind(kind), _index(index), _source(std::move(source)) {
  _open = _cap && _cap->isOpened();
}

CameraDevice::~CameraDevice() {
  std::lock_guard<std::timed_mutex> lock(_io);
  try {
    if (_cap) _cap->release();
  } catch (...) {
  }
}

bool CameraDevice::is_open() const { return _open && !_release_requested; }

void CameraDevice::release() {
  _release_requested = true;
  std::unique_lock<std::timed_mutex> lock(_io, std::try_to_lock);
  if (!lock.owns_lock()) return;  // the running read closes it when it ends
  try {
    if (_cap) _cap->release();
  } catch (...) {
  }
  _open = false;
}

bool CameraDevice::close_and_wait(std::chrono::milliseconds wait) {
  _release_requested = true;
  std::unique_lock<std::timed_mutex> lock(_io, std::defer_lock);
  if (!lock.try_lock_for(wait)) return false;  // the running read closes it when it ends
  if (_open) {
    try {
      if (_cap) _cap->release();
    } catch (...) {
    }
    _open = false;
  }
  return true;
}

bool CameraDevice::read(cv::Mat& frame) {
  std::lock_guard<std::timed_mutex> lock(_io);
  _reading = true;
  bool ok = false;
  if (!_release_requested && _open && _cap) {
    try {
      ok = _read_locked(frame);
    } catch (...) {
      ok = false;
    }
  }
  if (_release_requested && _open) {
    try {
      if (_cap) _cap->release();
    } catch (...) {
    }
    _open = false;
    ok = false;
  }
  _reading = false;
  return ok;
}

bool CameraDevice::_read_locked(cv::Mat& frame) {
  cv::Mat raw;
  if (_cap->read(raw)) {
    frame = normalize_camera_frame(raw);
    return !frame.empty();
  }
  if (_kind != Kind::File || !_looping || _ended) return false;
  // The end of the file: start again. A file that cannot start again counts as an unplugged camera
  // (no retry on every tick; switching the camera off and on opens it anew).
  if (!_rewind_locked() || !_cap->read(raw)) {
    _ended = true;
    return false;
  }
  frame = normalize_camera_frame(raw);
  return !frame.empty();
}

bool CameraDevice::_rewind_locked() {
  if (_cap->isOpened() && _cap->set(cv::CAP_PROP_POS_FRAMES, 0)) return true;
  // Seeking is not offered by every container: open the file again.
  auto again = std::make_unique<cv::VideoCapture>();
  if (!again->open(_source.toStdString(), cv::CAP_FFMPEG)) return false;
  _cap->release();
  _cap = std::move(again);
  return true;
}

}  // namespace orvel
