#pragma once
// The one downloader of the avatar library: the catalogue, thumbnails and videos all come through it.
//
// A fetch blocks the calling thread (a worker thread; tests may call it from their own thread) and
// runs its own event loop with its own QNetworkAccessManager, so nothing of it touches the GUI
// thread. Only absolute https addresses are fetched, plain http only from loopback hosts; redirects
// pass the same rule, never step down from https to http and stop after five. A body over the limit
// is refused (a larger Content-Length before the body arrives). Non-2xx answers are failures.
//
// File fetches stream the body in 64 KiB pieces into a temporary file beside the target (a name that
// no avatar scan lists) and rename it over the target only when it is complete and verified; any
// failure drops the temporary file and leaves the old target as it was.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>

namespace orvel {

struct FetchLimits {
  qint64 max_bytes = 0;     // larger bodies are refused; 0 = no limit
  int deadline_ms = 0;      // the whole transfer; 0 = none
  int idle_timeout_ms = 0;  // no byte for this long; 0 = none
};

// The limits of each kind of transfer.
inline constexpr qint64 AVATAR_CATALOGUE_MAX_BYTES = 1 << 20;
inline constexpr qint64 AVATAR_THUMB_MAX_BYTES = 1 << 20;
inline constexpr qint64 AVATAR_VIDEO_MAX_BYTES = qint64(256) << 20;
inline constexpr qint64 AVATAR_VIDEO_MIN_BYTES = 50000;  // a complete clip is at least this long
inline constexpr int AVATAR_CATALOGUE_REFRESH_MS = 10000;
inline constexpr int AVATAR_CATALOGUE_CHECK_MS = 12000;
inline constexpr int AVATAR_THUMB_DEADLINE_MS = 5000;
inline constexpr int AVATAR_VIDEO_IDLE_MS = 120000;
inline constexpr qint64 DOWNLOAD_PIECE_BYTES = 65536;

// Absolute https, or http to a loopback host; no user info. why gets the reason for a refusal.
bool is_allowed_download_url(const QUrl& url, QString* why = nullptr);
// A redirect target: allowed itself, and no step from https down to http.
bool is_allowed_redirect(const QUrl& from, const QUrl& to, QString* why = nullptr);
// The address as written into logs: percent-encoded (no line breaks), without user info.
QString loggable_url(const QUrl& url);

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct FetchOptions {
  FetchLimits limits;
  std::function<void(int percent)> progress;  // whole percent, only when the length is known
  CancelFlag cancel;                          // set to stop the transfer
  // Files only: the least body length, and a check of the finished temporary file (an empty
  // answer means it passed; otherwise the reason).
  qint64 min_bytes = 0;
  std::function<QString(const QString& temp_path)> verify;
};

struct FetchResult {
  bool ok = false;
  bool cancelled = false;
  QString error;               // one German line when !ok
  int status = 0;              // HTTP status of the last answer
  qint64 bytes = 0;            // body bytes received
  qint64 content_length = -1;  // -1 when the answer gave none
  QByteArray body;             // memory fetches only
  bool body_complete = false;  // files: the whole body arrived (a later check may still refuse it)
};

// The body into memory (catalogue, thumbnails).
FetchResult fetch_to_memory(const QUrl& url, const FetchOptions& options);
// The body into target, replacing it atomically once complete.
FetchResult fetch_to_file(const QUrl& url, const QString& target, const FetchOptions& options);

// Temporary files of unfinished downloads: recognised by name, removed by the next check.
bool is_partial_download_name(const QString& file_name);
// Removes the temporary files directly in folder; returns how many went.
int remove_partial_downloads(const QString& folder);

// One download per key (avatar id) at once. The claim holds while the object lives.
class DownloadClaim {
 public:
  explicit DownloadClaim(const QString& key);
  ~DownloadClaim();
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  bool acquired() const { return acquired_; }

 private:
  QString key_;
  bool acquired_ = false;
};
bool download_claimed(const QString& key);

}  // namespace orvel
