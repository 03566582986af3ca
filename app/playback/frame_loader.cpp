#include "playback/frame_loader.h"

#include "core/logging.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/hal/hal.hpp>
#include <opencv2/videoio.hpp>

namespace orvel {

namespace {

bool usable_file(const QString& path) { return !path.trimmed().isEmpty() && QFileInfo(path.trimmed()).isFile(); }

// One decoded BGR picture into a held frame, scaled down first when it is too tall (cheaper than
// converting the full-size picture).
Frame to_frame(const cv::Mat& picture) {
  const QSize held = held_frame_size(picture.cols, picture.rows);
  if (held.isEmpty()) return {};
  cv::Mat source = picture;
  if (held.height() != picture.rows || held.width() != picture.cols) {
    cv::resize(picture, source, cv::Size(held.width(), held.height()), 0, 0, cv::INTER_AREA);
  }
  if (source.depth() != CV_8U) return {};
  return Frame::from_bgr(source.data, source.cols, source.rows, source.channels(), source.step);
}

qint64 next_frame_key() {
  static std::atomic<qint64> next{1};
  return next.fetch_add(1);
}

int even(int n) { return n + (n & 1); }

// The planes of a compact frame of w x h: Y (even_w x even_h bytes), then U and V interleaved at half
// the width and height (even_w x even_h / 2 bytes), the NV12 layout.
struct Planes {
  cv::Mat y, uv;
};
Planes planes_of(const QByteArray& planes, int w, int h) {
  uchar* data = reinterpret_cast<uchar*>(const_cast<char*>(planes.constData()));
  const int ew = even(w), eh = even(h);
  return {cv::Mat(eh, ew, CV_8UC1, data), cv::Mat(eh / 2, ew / 2, CV_8UC2, data + qsizetype(ew) * eh)};
}

// NV12 into B, G, R, 0xff rows, in bands small enough that OpenCV converts each on this thread: one
// picture is too little work to be worth waking its thread pool at every frame.
void nv12_to_bgra(const Planes& p, uchar* dst, size_t dst_step) {
  const int w = p.y.cols, h = p.y.rows;
  const int band = std::max(2, ((1 << 15) / std::max(1, w)) & ~1);
  for (int row = 0; row < h; row += band) {
    const int rows = std::min(band, h - row);
    cv::hal::cvtTwoPlaneYUVtoBGR(p.y.ptr(row), p.y.step, p.uv.ptr(row / 2), p.uv.step, dst + size_t(row) * dst_step,
                                 dst_step, w, rows, 4, false, 0);
  }
}

}  // namespace

QSize held_frame_size(int w, int h) {
  if (w <= 0 || h <= 0) return {};
  if (h <= MAX_FRAME_HEIGHT) return {w, h};
  const int scaled_w = std::max(1, int(double(w) * MAX_FRAME_HEIGHT / double(h)));
  return {scaled_w, MAX_FRAME_HEIGHT};
}

FramesPtr empty_frames() {
  static const FramesPtr empty = std::make_shared<const FrameList>();
  return empty;
}

Frame Frame::from_bgr(const uchar* pixels, int width, int height, int channels, size_t stride) {
  Frame f;
  if (!pixels || width <= 0 || height <= 0 || (channels != 1 && channels != 3 && channels != 4)) return f;
  const cv::Mat given(height, width, CV_8UC(channels), const_cast<uchar*>(pixels), stride);
  cv::Mat bgr = given;
  if (channels == 1) cv::cvtColor(given, bgr, cv::COLOR_GRAY2BGR);
  // The colour planes take 2 x 2 pixels each: an odd last row or column is repeated.
  const int ew = even(width), eh = even(height);
  if (ew != width || eh != height) {
    cv::Mat padded;
    cv::copyMakeBorder(bgr, padded, 0, eh - height, 0, ew - width, cv::BORDER_REPLICATE);
    bgr = padded;
  }
  QByteArray planes(qsizetype(ew) * eh * 3 / 2, Qt::Uninitialized);
  if (planes.isEmpty()) return f;  // out of memory
  // I420 has the NV12 layout's size, with U and then V as planes where NV12 keeps their pairs: the Y
  // plane lands in place, and U and V are interleaved from a copy of the two.
  const Planes target = planes_of(planes, width, height);
  cv::Mat i420(eh * 3 / 2, ew, CV_8UC1, target.y.data);
  cv::cvtColor(bgr, i420, bgr.channels() == 4 ? cv::COLOR_BGRA2YUV_I420 : cv::COLOR_BGR2YUV_I420);
  if (i420.data != target.y.data) return f;  // wrong shape: never expected
  thread_local cv::Mat chroma;
  i420.rowRange(eh, eh * 3 / 2).copyTo(chroma);
  const cv::Mat u(eh / 2, ew / 2, CV_8UC1, chroma.data);
  const cv::Mat v(eh / 2, ew / 2, CV_8UC1, chroma.data + qsizetype(ew / 2) * (eh / 2));
  cv::Mat uv = target.uv;
  const cv::Mat parts[] = {u, v};
  cv::merge(parts, 2, uv);
  if (uv.data != target.uv.data) return f;  // wrong shape: never expected
  f.planes_ = std::move(planes);
  f.size_ = QSize(width, height);
  f.key_ = next_frame_key();
  return f;
}

Frame Frame::from_image(const QImage& image) {
  if (image.isNull()) return {};
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  cv::Mat view(rgb.height(), rgb.width(), CV_8UC3, const_cast<uchar*>(rgb.constBits()), size_t(rgb.bytesPerLine()));
  cv::Mat bgr;
  cv::cvtColor(view, bgr, cv::COLOR_RGB2BGR);
  return from_bgr(bgr.data, bgr.cols, bgr.rows, 3, bgr.step);
}

QImage Frame::to_image(QImage reuse) const {
  if (isNull()) return {};
  const int w = size_.width(), h = size_.height();
  const Planes planes = planes_of(planes_, w, h);
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
  if (even(w) == w && even(h) == h && reuse.size() == size_ && reuse.format() == QImage::Format_RGB32 &&
      reuse.isDetached()) {
    // Writing through bits() of an image nobody shares copies nothing; a fresh picture of this size
    // would cost the system a new mapping and its page faults on every frame.
    nv12_to_bgra(planes, reuse.bits(), size_t(reuse.bytesPerLine()));
    return reuse;
  }
  // Format_RGB32 is B, G, R, 0xff in memory on little-endian machines. The conversion fills the even
  // size; a picture of an odd size is the part of it that is shown, without a copy.
  auto* full = new QImage(even(w), even(h), QImage::Format_RGB32);
  if (full->isNull()) {  // out of memory
    delete full;
    return {};
  }
  nv12_to_bgra(planes, full->bits(), size_t(full->bytesPerLine()));
  if (full->size() == size_) {
    QImage image = std::move(*full);
    delete full;
    return image;
  }
  return QImage(full->bits(), w, h, full->bytesPerLine(), QImage::Format_RGB32,
                [](void* owner) { delete static_cast<QImage*>(owner); }, full);
#else
  cv::Mat bgra(planes.y.rows, planes.y.cols, CV_8UC4);
  nv12_to_bgra(planes, bgra.data, bgra.step);
  cv::Mat rgb;
  cv::cvtColor(bgra(cv::Rect(0, 0, w, h)), rgb, cv::COLOR_BGRA2RGB);
  return QImage(rgb.data, w, h, int(rgb.step), QImage::Format_RGB888).convertToFormat(QImage::Format_RGB32);
#endif
}

Frame Frame::scaled(const QSize& target, bool smooth) const {
  if (isNull() || target.isEmpty()) return {};
  if (target == size_) return *this;
  const int w = size_.width(), h = size_.height();
  const int tw = target.width(), th = target.height();
  const int ew = even(w), eh = even(h), etw = even(tw), eth = even(th);
  const int shrink = smooth ? cv::INTER_AREA : cv::INTER_NEAREST;
  const int grow = smooth ? cv::INTER_LINEAR : cv::INTER_NEAREST;
  Frame f;
  QByteArray planes(qsizetype(etw) * eth * 3 / 2, Qt::Uninitialized);
  if (planes.isEmpty()) return f;
  const Planes src = planes_of(planes_, w, h);
  const Planes dst = planes_of(planes, tw, th);

  // Luma: the picture's own part of the plane, then the padding repeated.
  cv::Mat dst_y_shown = dst.y(cv::Rect(0, 0, tw, th));
  cv::resize(src.y(cv::Rect(0, 0, w, h)), dst_y_shown, cv::Size(tw, th), 0, 0, (tw < w || th < h) ? shrink : grow);
  if (etw != tw) dst.y(cv::Rect(tw - 1, 0, 1, th)).copyTo(dst.y(cv::Rect(tw, 0, 1, th)));
  if (eth != th) dst.y.row(th - 1).copyTo(dst.y.row(th));
  // Colour: U and V together, at half the size.
  cv::Mat dst_uv = dst.uv;
  cv::resize(src.uv, dst_uv, dst_uv.size(), 0, 0, (etw < ew || eth < eh) ? shrink : grow);
  f.planes_ = std::move(planes);
  f.size_ = target;
  f.key_ = next_frame_key();
  return f;
}

namespace {

// Decoded pictures on their way from the reader to the converter. The pictures are recycled, so the
// reader writes into buffers that are already mapped instead of fresh ones for every frame.
class PictureRelay {
 public:
  static constexpr size_t DEPTH = 4;

  // Reader side: a buffer to decode into (waits while the converter is DEPTH pictures behind).
  cv::Mat take_free() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !free_.empty() || in_flight_ < DEPTH || failed_; });
    if (!free_.empty()) {
      cv::Mat m = std::move(free_.back());
      free_.pop_back();
      ++in_flight_;
      return m;
    }
    ++in_flight_;
    return {};
  }
  void give_back_unused(cv::Mat m) {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_flight_;
    free_.push_back(std::move(m));
    changed_.notify_all();
  }
  void push(cv::Mat m) {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(std::move(m));
    changed_.notify_all();
  }
  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }
  bool failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  // Converter side: the next picture in order; false at the end.
  bool pop(cv::Mat& m) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || done_; });
    if (ready_.empty()) return false;
    m = std::move(ready_.front());
    ready_.pop_front();
    return true;
  }
  void recycle(cv::Mat m) { give_back_unused(std::move(m)); }
  void fail() {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<cv::Mat> ready_;
  std::vector<cv::Mat> free_;
  size_t in_flight_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace

ClipFrames load_frames(const QString& path, const StillCurrent& still_current) {
  ClipFrames out;
  const auto current = [&] { return !still_current || still_current(); };
  if (!current()) {
    out.cancelled = true;
    return out;
  }
  const QString file = path.trimmed();
  if (file.isEmpty() || !QFileInfo(file).isFile()) {
    out.error = file.isEmpty() ? QStringLiteral("kein Pfad") : QStringLiteral("Datei fehlt");
    return out;
  }

  auto frames = std::make_shared<FrameList>();
  cv::VideoCapture reader;
  try {
    if (!reader.open(QFile::encodeName(file).toStdString(), cv::CAP_FFMPEG)) {
      out.error = QStringLiteral("Video nicht lesbar");
      return out;
    }
  } catch (const std::exception& e) {
    out.error = QString::fromLocal8Bit(e.what()).trimmed();
    return out;
  }
  out.opened = true;
  const double fps = reader.get(cv::CAP_PROP_FPS);
  out.fps = (std::isfinite(fps) && fps > 0.0) ? fps : DEFAULT_CLIP_FPS;
  out.width = int(reader.get(cv::CAP_PROP_FRAME_WIDTH));
  out.height = int(reader.get(cv::CAP_PROP_FRAME_HEIGHT));
  const double count = reader.get(cv::CAP_PROP_FRAME_COUNT);
  if (std::isfinite(count) && count > 0 && count < 100000) frames->reserve(size_t(count));

  // The decoder's colour conversion and the conversion into held frames run side by side: this
  // thread reads, a second one converts, in order.
  PictureRelay relay;
  QString convert_error;
  std::thread converter([&] {
    cv::Mat picture;
    while (relay.pop(picture)) {
      if (relay.failed()) {
        relay.recycle(std::move(picture));
        continue;  // drain
      }
      try {
        Frame frame = to_frame(picture);
        if (frame.isNull()) throw std::runtime_error("Frame nicht umwandelbar");
        frames->push_back(std::move(frame));
      } catch (const std::exception& e) {
        convert_error = QString::fromLocal8Bit(e.what()).trimmed();
        relay.fail();
      }
      relay.recycle(std::move(picture));
    }
  });

  try {
    while (!relay.failed()) {
      if (!current()) {
        out.cancelled = true;
        break;
      }
      cv::Mat picture = relay.take_free();
      if (!reader.read(picture) || picture.empty()) {
        relay.give_back_unused(std::move(picture));
        break;
      }
      relay.push(std::move(picture));
    }
  } catch (const std::exception& e) {
    out.error = QString::fromLocal8Bit(e.what()).trimmed();
  }
  relay.finish();
  converter.join();
  reader.release();
  if (out.error.isEmpty()) out.error = convert_error;
  out.frames = std::move(frames);
  return out;
}

AvatarPair resolve_avatar_clips(const QString& configured_idle, const QString& configured_talk,
                                const QString& assets_dir) {
  QString idle = configured_idle.trimmed();
  QString talk = configured_talk.trimmed();

  if (!usable_file(idle) && !assets_dir.isEmpty()) {
    const QDir assets(assets_dir);
    const QString shipped_idle = assets.filePath(QStringLiteral("orvel_female_idle.mp4"));
    if (QFileInfo(shipped_idle).isFile()) {
      const QString shipped_talk = assets.filePath(QStringLiteral("orvel_female_talk.mp4"));
      idle = shipped_idle;
      talk = QFileInfo(shipped_talk).isFile() ? shipped_talk : shipped_idle;
    }
  }
  if (!usable_file(idle)) {
    const AvatarPair stored = _load_avatar_video_paths();
    idle = stored.idle;
    talk = stored.talk;
  }
  if (!usable_file(idle)) {
    const QString base = _avatar_video_base_dir();
    const AvatarPair preferred = _find_preferred_avatar_pair(base);
    if (usable_file(preferred.idle)) {
      idle = preferred.idle;
      talk = preferred.talk;
    } else {
      QString first_idle, first_talk;
      for (const QString& clip : _scan_avatar_video_files(base)) {
        const QString role = _avatar_role_from_path(clip);
        if (first_idle.isEmpty() && role == QLatin1String("idle")) first_idle = clip;
        if (first_talk.isEmpty() && role == QLatin1String("talk")) first_talk = clip;
      }
      if (!first_idle.isEmpty()) {
        idle = first_idle;
        talk = first_talk.isEmpty() ? first_idle : first_talk;
      }
    }
  }
  if (!usable_file(idle)) return {};

  // A talk clip that is not there counts as none: its partner (or the idle clip) plays instead.
  if (!usable_file(talk)) {
    talk = _resolve_avatar_partner_path(idle, QStringLiteral("talk"));
    if (talk.isEmpty()) talk = _derive_partner_video_path(idle, QStringLiteral("talk"));
    if (talk.isEmpty()) talk = idle;
  }
  return {idle, talk};
}

bool is_single_clip(const QString& idle, const QString& talk) {
  if (idle.trimmed().isEmpty() || talk.trimmed().isEmpty()) return true;
  return QFileInfo(idle.trimmed()).absoluteFilePath() == QFileInfo(talk.trimmed()).absoluteFilePath();
}

ClipLoadWorkers::~ClipLoadWorkers() { stop(); }

void ClipLoadWorkers::start(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  reap_locked();
  if (stopping_.load()) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([job = std::move(job), done] {
    run_guarded("clip load", job);
    done->store(true);
  });
  jobs_.push_back({std::move(t), std::move(done)});
}

void ClipLoadWorkers::reap_locked() {
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

void ClipLoadWorkers::stop() {
  stopping_.store(true);
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs.swap(jobs_);
  }
  for (Job& j : jobs) {
    if (j.thread.joinable()) j.thread.join();
  }
}

int ClipLoadWorkers::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const Job& j : jobs_) n += j.done->load() ? 0 : 1;
  return n;
}

int scaled_cache_limit(qint64 held_frames, qint64 held_bytes, qint64 entry_bytes) {
  qint64 limit = held_frames;
  if (entry_bytes > 0) limit = std::min(limit, held_bytes / entry_bytes);
  return int(std::clamp<qint64>(limit, SCALED_CACHE_LIMIT, std::numeric_limits<int>::max()));
}

DisplayScale display_scale(const Frame& frame, bool maximised, const QSize& widget, const QSize& window) {
  DisplayScale d;
  d.maximised = maximised;
  d.smooth = !maximised;
  d.key.source = frame.cacheKey();
  d.key.maximised = maximised;
  if (maximised) {
    const int w = widget.width() <= 1 ? window.width() - 28 : widget.width();
    const int h = widget.height() <= 1 ? window.height() - 200 : widget.height();
    d.box = QSize(std::max(1, w), std::max(1, h));
    d.key.width = d.box.width();
    d.key.height = d.box.height();
    d.target = frame.size().scaled(d.box, Qt::KeepAspectRatio);
  } else {
    const int h = widget.height() <= 1 ? window.height() - 300 : widget.height();
    d.box = QSize(0, std::max(1, h));
    d.key.height = d.box.height();
    if (frame.height() > 0) {
      d.target = QSize(std::max(1, qRound(double(frame.width()) * d.box.height() / frame.height())), d.box.height());
    }
  }
  d.copy = !frame.isNull() && !d.target.isEmpty() &&
           (std::abs(d.target.width() - frame.width()) > NEAR_FIT_PX ||
            std::abs(d.target.height() - frame.height()) > NEAR_FIT_PX);
  if (d.copy) d.target = QSize(even(d.target.width()), even(d.target.height()));
  return d;
}

bool needs_scaled_copy(const Frame& frame, const DisplayScale& d) { return d.copy && !frame.isNull(); }

Frame scale_for_display(const Frame& frame, const DisplayScale& d) {
  if (frame.isNull() || d.target.isEmpty()) return {};
  if (!needs_scaled_copy(frame, d)) return frame;  // shared, no copy
  return frame.scaled(d.target, d.smooth);
}

void release_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace orvel
