#pragma once
// Avatar clips into display-ready frames: which two files to play (with the fallbacks when the
// configured ones are gone), and the decode of one clip into a list of frames held in memory.
//
// A held frame keeps its picture compact: a Y plane and a plane of U and V pairs at half the width and
// height (NV12, 1.5 bytes a pixel instead of the 4 of a paintable RGB32 picture), and is turned into a
// Format_RGB32 QImage only when it is shown. Frames are at most MAX_FRAME_HEIGHT pixels high. Lists
// are shared read-only and replaced as a whole. No widget code: decoding runs on worker threads too.
#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "avatars/avatar_files.h"

namespace orvel {

// One picture in the compact form. Copies share the pixels (as QImage copies do); a frame never
// changes after it was made.
class Frame {
 public:
  Frame() = default;
  // From 8-bit pixels of 1 (grey), 3 (B, G, R) or 4 (B, G, R, A) channels; rows `stride` bytes apart.
  // A null frame when the memory is not there.
  static Frame from_bgr(const uchar* pixels, int width, int height, int channels, size_t stride);
  static Frame from_image(const QImage& image);

  bool isNull() const { return planes_.isEmpty(); }
  QSize size() const { return size_; }
  int width() const { return size_.width(); }
  int height() const { return size_.height(); }
  // Identity of the pixels: equal for copies of one frame, different for every frame made.
  qint64 cacheKey() const { return key_; }
  // Bytes this frame holds, and what the same picture takes as RGB32.
  qint64 held_bytes() const { return qint64(planes_.size()); }
  qint64 decoded_bytes() const { return qint64(size_.width()) * size_.height() * 4; }

  // The picture to paint (Format_RGB32; null for a null frame). `reuse`, when nobody else holds it
  // and it has this frame's size, takes the pixels instead of a new image (it gets a new cacheKey).
  QImage to_image(QImage reuse = QImage()) const;
  // The same picture at another size, still compact: area averaging when it shrinks, bilinear when
  // it grows; nearest neighbour when !smooth.
  Frame scaled(const QSize& target, bool smooth) const;

 private:
  // Y plane of even_w x even_h (an odd last row or column repeated), then the U, V pairs (NV12).
  QByteArray planes_;
  QSize size_;
  qint64 key_ = 0;
};

using FrameList = std::vector<Frame>;
using FramesPtr = std::shared_ptr<const FrameList>;

constexpr int MAX_FRAME_HEIGHT = 1080;
constexpr double DEFAULT_CLIP_FPS = 30.0;

// Size a decoded frame of w x h is held at: unchanged up to MAX_FRAME_HEIGHT, else scaled to that
// height with width int(w * 1080 / h).
QSize held_frame_size(int w, int h);

// The shared empty list (never null).
FramesPtr empty_frames();

// Result of decoding one clip.
struct ClipFrames {
  FramesPtr frames = empty_frames();
  double fps = DEFAULT_CLIP_FPS;  // as the decoder reports it (30 when it gives none)
  int width = 0;                  // as the decoder reports it, before the height cap
  int height = 0;
  bool opened = false;            // the decoder accepted the file
  bool cancelled = false;         // stopped because the load was overtaken
  QString error;                  // why nothing (or less) was read, for the console
};

// Returns false once the load this decode belongs to has been overtaken.
using StillCurrent = std::function<bool()>;

// Decodes the whole clip through OpenCV's FFmpeg back end. An empty or missing path gives an empty
// list (fps 30, 0 x 0); an unreadable file gives an empty list; a broken stream gives the frames read
// before the break. still_current is asked before the decode and before every frame; when it says no,
// the decode stops and cancelled is set (the caller throws the result away).
ClipFrames load_frames(const QString& path, const StillCurrent& still_current = {});

// The idle and talk clip to load, from the configured pair: the configured idle clip when it exists,
// else the shipped default avatar in assets_dir, else the stored current pair, else the preferred
// pair of the avatar folder, else the first idle and talk clips of a scan. A missing talk clip is
// found as the idle clip's partner, or is the idle clip itself. Either result may be empty when no
// clip exists at all.
AvatarPair resolve_avatar_clips(const QString& idle, const QString& talk, const QString& assets_dir);

// True when the two paths name one clip: both set and the same file (absolute paths), or either empty.
bool is_single_clip(const QString& idle, const QString& talk);

// ---- Decoding workers and the display cache -------------------------------------------------------

// Short-lived decode threads. Every job runs guarded (exceptions go to the exception log). The
// destructor asks running jobs to stop (stopping()) and waits for them, so a job may use its owner
// until the owner's members are destroyed.
class ClipLoadWorkers {
 public:
  ClipLoadWorkers() = default;
  ClipLoadWorkers(const ClipLoadWorkers&) = delete;
  ClipLoadWorkers& operator=(const ClipLoadWorkers&) = delete;
  ~ClipLoadWorkers();

  void start(std::function<void()> job);
  bool stopping() const { return stopping_.load(); }
  // Sets stopping() and waits for every job.
  void stop();
  // Jobs started and not yet finished.
  int running() const;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_locked();
  mutable std::mutex mutex_;
  std::vector<Job> jobs_;
  std::atomic<bool> stopping_{false};
};

// Key of a scaled copy: the source frame's identity plus the target size (maximised: the box;
// otherwise only the height, width 0).
struct ScaledFrameKey {
  qint64 source = 0;
  bool maximised = false;
  int width = 0;
  int height = 0;
  bool operator==(const ScaledFrameKey& o) const {
    return source == o.source && maximised == o.maximised && width == o.width && height == o.height;
  }
};
inline uint qHash(const ScaledFrameKey& k, uint seed = 0) {
  return ::qHash(k.source, seed) ^ ::qHash((k.width << 1) ^ (k.height << 12) ^ int(k.maximised), seed);
}
// A cache holding more than scaled_cache_limit(...) entries is emptied before the next entry is added;
// the limit is never below this.
constexpr int SCALED_CACHE_LIMIT = 60;
// The entry limit for clips holding held_frames frames of held_bytes in all, when one scaled copy takes
// entry_bytes: room for a copy of every held frame, so a clip that ping-pongs over more frames than
// SCALED_CACHE_LIMIT does not rescale every frame again on every pass, but never more copies than fit
// into the bytes of the held frames themselves (a copy scaled up is larger than its source).
int scaled_cache_limit(qint64 held_frames, qint64 held_bytes, qint64 entry_bytes);
using ScaledFrameCache = QHash<ScaledFrameKey, Frame>;

// How a frame is scaled for the widget.
struct DisplayScale {
  QSize box;            // maximised: fit into this box; otherwise box.height() is the target height
  bool maximised = false;
  bool smooth = true;   // smooth in the normal window, fast when maximised
  ScaledFrameKey key;
  QSize target;         // the size the frame is shown at (even: see display_scale)
  bool copy = false;    // the frame is shown through a scaled copy (see needs_scaled_copy)
};
// Maximised: fit into the widget (width <= 1: window width - 28; height <= 1: window height - 200),
// fast scaling. Otherwise: the widget's height (<= 1: window height - 300), smooth scaling. A scaled
// copy has an even width and height (a pixel more where the fit is odd, which the widget cuts off):
// the compact form then converts straight into the picture.
DisplayScale display_scale(const Frame& frame, bool maximised, const QSize& widget, const QSize& window);
// A frame whose target differs from its own size by at most this much in each direction is shown at
// its own size, unscaled (the video widget centres it and cuts off an overhang of a pixel or two).
constexpr int NEAR_FIT_PX = 2;
bool needs_scaled_copy(const Frame& frame, const DisplayScale& scale);
// The frame at its target size (the frame itself, shared, when it needs no scaled copy).
Frame scale_for_display(const Frame& frame, const DisplayScale& scale);

// Hands the heap's free pages back to the system (glibc keeps freed memory of large pictures mapped
// otherwise). A no-op where the C library has no such call.
void release_freed_memory();

}  // namespace orvel
