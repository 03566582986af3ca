#pragma once
// The avatar catalogue of the maker's server: parsing (pure), the local cache for offline starts,
// the merge into the known-avatar list, the download check of every start and the single-avatar
// download of the picker's download list. Network access goes through avatar_download.h only.
//
// Catalogue ids come from outside: every id passes is_safe_avatar_id before it names a folder, a
// file or a thumbnail; an unsafe id is skipped with one console line, and of two ids that differ
// only by case the first wins (one folder on a case-insensitive file system).
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "avatars/avatar_download.h"
#include "avatars/avatar_files.h"

namespace orvel {

// One usable avatar of the catalogue.
struct CatalogueAvatar {
  QString id;          // github_id
  QString label;       // the id when the catalogue gives none
  QString idle_url;
  QString talk_url;
  QString updated_at;  // trimmed text (a number as written); empty when missing
  QString thumb_url;
  QString gender;
};

struct CatalogueParse {
  bool ok = false;
  QString error;                              // why the answer is unusable
  nlohmann::ordered_json avatars = nlohmann::ordered_json::array();  // the list as received
  std::vector<CatalogueAvatar> entries;       // the usable ones, in catalogue order
  QStringList skipped;                        // one line per skipped list member
};

// The whole answer (an object whose `avatars` is a list; a missing member is an empty list).
CatalogueParse parse_avatar_catalogue(const QByteArray& body);
// A list as kept in the cache.
CatalogueParse parse_avatar_list(const nlohmann::ordered_json& avatars);

// The known-avatar list for these catalogue avatars: the built-in entry first, then the catalogue's
// (an id "orvel_female" does not replace the built-in one).
AvatarSpecList::List specs_with_catalogue(const std::vector<CatalogueAvatar>& entries);
// Replaces the catalogue part of AVATAR_PROFILE_SPECS; nothing happens when entries adds nothing.
void _apply_server_avatars_to_specs(const std::vector<CatalogueAvatar>& entries);

// <configuration folder>/avatar_specs_cache.json
QString avatar_specs_cache_path();
// The cached list's usable entries; empty when the file is missing or unreadable.
std::vector<CatalogueAvatar> _load_cached_avatar_specs();
// Writes the list (UTF-8 as is) atomically; false on failure.
bool _save_avatar_specs_cache(const nlohmann::ordered_json& avatars);

// The catalogue address, base + "/api_avatars.php"; empty with error when none is configured.
QUrl avatar_catalogue_url(QString* error = nullptr);

struct CatalogueFetch {
  bool ok = false;
  QString error;
  CatalogueParse parse;
};
CatalogueFetch fetch_avatar_catalogue(int deadline_ms, const CancelFlag& cancel = {});

// Fetch, cache and merge; every failure ends silently (a console line).
void _refresh_avatar_specs_from_server(const CancelFlag& cancel = {});

// Files of a catalogue avatar.
QString avatar_download_folder(const QString& id);       // avatars/{id}
QString avatar_download_target(const QString& id, const QString& role);  // avatars/{id}/{id}_{role}.mp4
QString avatar_download_marker(const QString& id, const QString& role);  // avatars/{id}/.last_dl_{role}
// The first frame of the video decodes: empty, else the reason.
QString verify_video_first_frame(const QString& path);

struct AvatarCheckOptions {
  std::function<void(int percent)> progress;
  std::function<void(const QString& text)> status;
  CancelFlag cancel;
  int catalogue_deadline_ms = AVATAR_CATALOGUE_CHECK_MS;
  FetchLimits video{AVATAR_VIDEO_MAX_BYTES, 0, AVATAR_VIDEO_IDLE_MS};
};
// Downloads every catalogue avatar that is missing or out of date. Returns (files downloaded,
// catalogue list members).
std::pair<int, int> _check_and_download_avatars(const AvatarCheckOptions& options = {});

// Catalogue thumbnail thumbs/{id}.jpg: the cached file, or a fresh download kept only when it
// decodes as an image; empty on any failure.
QString _get_avatar_thumb_path(const QString& id, const QString& address,
                               int deadline_ms = AVATAR_THUMB_DEADLINE_MS);

// The picker's download list: whether the avatar counts as installed.
bool is_catalogue_avatar_installed(const QString& id);
struct AvatarInstallResult {
  bool ok = false;
  bool cancelled = false;
  QString error;
};
// Downloads the avatar's clips by hand (its id leaves the blacklist first). Already complete clips
// are replaced only by complete ones; progress covers both clips.
AvatarInstallResult download_catalogue_avatar(const CatalogueAvatar& avatar,
                                              const std::function<void(int percent)>& progress,
                                              const CancelFlag& cancel,
                                              FetchLimits video = {AVATAR_VIDEO_MAX_BYTES, 0, AVATAR_VIDEO_IDLE_MS});

// The background work of the start-up: the catalogue refresh and the download check, each on a
// thread of its own. Going away cancels both and waits for them.
class AvatarCatalogueJobs {
 public:
  AvatarCatalogueJobs() = default;
  ~AvatarCatalogueJobs();
  AvatarCatalogueJobs(const AvatarCatalogueJobs&) = delete;
  AvatarCatalogueJobs& operator=(const AvatarCatalogueJobs&) = delete;

  // Start-up: the cached catalogue into the known-avatar list.
  static void merge_cached();
  void start_refresh();
  void start_check();
  void stop();

 private:
  CancelFlag cancel_ = make_cancel_flag();
  std::thread refresh_;
  std::thread check_;
};

}  // namespace orvel
