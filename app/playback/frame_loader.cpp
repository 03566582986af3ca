#include "playback/frame_loader.h"

#include "core/logging.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <algorithm>
#include <limits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <exception>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace orvel {

namespace {

bool usable_file(const QString& path) { return !path.trimmed().isEmpty() && QFileInfo(path.trimmed()).isFile(); }

// One decoded BGR picture into a held frame, scaled down first when it is too tall (cheaper than
// converting the full-size picture). The colour conversion writes straight into the image's own
// buffer, so every frame exists once.
QImage to_frame(const cv::Mat& picture) {
  const QSize held = held_frame_size(picture.cols, picture.rows);
  if (held.isEmpty()) return {};
  cv::Mat source = picture;
  if (held.height() != picture.rows || held.width() != picture.cols) {
    cv::resize(picture, source, cv::Size(held.width(), held.height()), 0, 0, cv::INTER_AREA);
  }
  QImage frame(held, QImage::Format_RGB32);
  if (frame.isNull()) return {};  // out of memory
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
  // Format_RGB32 is B, G, R, 0xff in memory on little-endian machines.
  cv::Mat target(frame.height(), frame.width(), CV_8UC4, frame.bits(), size_t(frame.bytesPerLine()));
  if (source.channels() == 4) {
    source.copyTo(target);  // already B, G, R, A
  } else {
    cv::cvtColor(source, target, source.channels() == 1 ? cv::COLOR_GRAY2BGRA : cv::COLOR_BGR2BGRA);
  }
  if (target.data != frame.bits()) return {};  // never expected: the target had the right shape
  return frame;
#else
  cv::Mat rgb;
  cv::cvtColor(source, rgb, source.channels() == 1 ? cv::COLOR_GRAY2RGB : cv::COLOR_BGR2RGB);
  QImage packed(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888);
  return packed.convertToFormat(QImage::Format_RGB32);
#endif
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
        QImage frame = to_frame(picture);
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

DisplayScale display_scale(const QImage& frame, bool maximised, const QSize& widget, const QSize& window) {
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
  } else {
    const int h = widget.height() <= 1 ? window.height() - 300 : widget.height();
    d.box = QSize(0, std::max(1, h));
    d.key.height = d.box.height();
  }
  return d;
}

QImage scale_for_display(const QImage& frame, const DisplayScale& d) {
  if (frame.isNull() || d.box.height() <= 0) return {};
  const Qt::TransformationMode mode = d.smooth ? Qt::SmoothTransformation : Qt::FastTransformation;
  if (d.maximised) {
    if (frame.size().scaled(d.box, Qt::KeepAspectRatio) == frame.size()) return frame;  // shared, no copy
    return frame.scaled(d.box, Qt::KeepAspectRatio, mode);
  }
  if (frame.height() == d.box.height()) return frame;
  return frame.scaledToHeight(d.box.height(), mode);
}

}  // namespace orvel
