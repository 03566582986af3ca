#pragma once
// Avatar videos as files: the folders they live in, how a file name tells the avatar (family key) and
// the role ("idle" / "talk") of a clip, partner look-up, the current pair, the blacklist, hand-added
// avatars, first-frame thumbnails and the rows of the avatar list.
//
// Everything here is plain functions over the file system and config.json; each call reads the
// configuration afresh. All path results are strings, the empty string meaning "none found". Path
// arguments are trimmed before use (_avatar_name excepted). File-system errors are swallowed.
// No widget code: usable from tests and from any subsystem.
#include <QImage>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
#include <vector>

namespace orvel {

// ---- Value types --------------------------------------------------------------------------------

// An idle clip and a talk clip; either may be empty.
struct AvatarPair {
  QString idle;
  QString talk;
  bool operator==(const AvatarPair& o) const { return idle == o.idle && talk == o.talk; }
};

// One entry of the known-avatar list.
struct AvatarSpec {
  QString id;         // also the download subfolder name
  QString label;      // display name
  QStringList names;  // file stems whose family key identifies the avatar
  QString thumb_url;  // catalogue entries only
  QString gender;     // catalogue entries only
};

// An avatar the user added by hand (manual_avatar_list).
struct ManualAvatarEntry {
  QString label;
  QString idle_path;
  QString talk_path;
};

// One row of the avatar list shown by the picker.
struct AvatarProfileEntry {
  QString label;
  QString family;        // lower case
  QString idle_path;     // always set
  QString talk_path;     // always set
  QString preview_path;  // the clip the thumbnail is taken from
  bool manual = false;   // `_manual`
  QString profile_key;   // `_profile_key`, manual avatars only
};

// The known-avatar list AVATAR_PROFILE_SPECS. It is replaced as a whole (the catalogue merge runs on a
// background thread), never changed in place, so readers take a snapshot.
class AvatarSpecList {
 public:
  using List = std::vector<AvatarSpec>;
  // The current list; the built-in entry alone until replace() is called.
  List snapshot() const;
  void replace(List specs);
  // Back to the built-in list.
  void reset();
  // The built-in list: id "orvel_female", label "ORVEL Female", names ["orvel_female"].
  static List builtin();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const List> list_;
};
extern AvatarSpecList AVATAR_PROFILE_SPECS;

// ---- Folders ------------------------------------------------------------------------------------

// Default avatar video folder: <configuration folder>/videos. Evaluated on each call.
QString AVATAR_VIDEO_BASE_DIR();
// Download folder: <configuration folder>/avatars, one subfolder per catalogue avatar id.
QString AVATAR_DOWNLOAD_DIR();
// The program's shipped assets folder (resource_dir()); set_program_assets_dir overrides it (tests,
// unusual packaging); an empty argument removes the override.
QString program_assets_dir();
void set_program_assets_dir(const QString& dir);
// True when id is usable as one folder name below the download folder (no separators, not "." or
// "..", not empty). Ids come from the catalogue server, so they are checked before they become paths.
bool is_safe_avatar_id(const QString& id);

// The configured base folder when it still exists (a vanished override is removed from the
// configuration), else AVATAR_VIDEO_BASE_DIR().
QString _avatar_video_base_dir();
// Stores the trimmed path when it names an existing folder, otherwise removes the override.
void _save_avatar_video_base_dir(const QString& path);

// ---- Names --------------------------------------------------------------------------------------

// File name without folder and without the last extension, case kept (not trimmed).
QString _avatar_name(const QString& path);
// Family key (lower case) of a path or file name; empty when the stem is only a role word.
QString _avatar_family_key(const QString& path);
// "talk", "idle" or the empty string.
QString _avatar_role_from_path(const QString& path);
// "Avatar" for an empty result; otherwise separators become blanks and the first letter is upper-cased.
QString _avatar_display_name_from_family(const QString& family);
// Profile key of a hand-added avatar: the label trimmed, lower case, each blank replaced by "_".
QString _manual_profile_key(const QString& label);
// True when the file name ends in ".mp4" (any case).
bool is_avatar_video_name(const QString& file_name);

// Full path of the first candidate present in folder as a regular file, names compared without case.
QString _find_case_insensitive_file(const QString& folder, const QStringList& candidates);

// ---- Scanning -----------------------------------------------------------------------------------

// Recursive scan of base_dir (empty: the configured base folder) and then of the download folder:
// ".mp4" files whose stem is not blacklisted, each absolute path once, sorted by lower-case file name
// (stable: base folder entries first on equal names). Symbolic-link cycles are walked only once.
QStringList _scan_avatar_video_files(const QString& base_dir = {});
// The cached list with stale entries dropped; a fresh scan (stored back) when nothing remains.
QStringList _load_cached_avatar_video_list();
void _save_cached_avatar_video_list(const QStringList& paths);

// ---- Pairing ------------------------------------------------------------------------------------

// Partner of the same family with the target role ("talk" or "idle"): first beside the clip by
// name, then anywhere in a scan. Never the clip itself.
QString _resolve_avatar_partner_path(const QString& path, const QString& target_role,
                                     const QString& base_dir = {});
// Partner by substituting the role word in the clip's own folder. May return the clip itself, which
// callers read as "no separate talk clip".
QString _derive_partner_video_path(const QString& path, const QString& target_role);
// Sorts two existing paths into (idle, talk) by their roles; paths without a role are dropped.
AvatarPair _normalize_avatar_pair_paths(const QString& a, const QString& b, const QString& base_dir = {});
// The first known avatar with both clips, else the first family (ascending key) with both.
AvatarPair _find_preferred_avatar_pair(const QString& base_dir = {});

// ---- Current avatar -----------------------------------------------------------------------------

// The current (idle, talk) pair from the configuration, with fallbacks; either may be empty.
AvatarPair _load_avatar_video_paths();
// Stores idle under avatar_video_path and talk under avatar_talk_video_path only when it exists and
// is a different file; otherwise removes avatar_talk_video_path.
void _save_avatar_video_paths(const QString& idle, const QString& talk = {});

// ---- Blacklist (file stems, compared exactly) ---------------------------------------------------

QSet<QString> _load_avatar_blacklist();
void _save_avatar_blacklist(const QSet<QString>& names);  // stored sorted
void _add_to_avatar_blacklist(const QString& name);
void _add_to_avatar_blacklist(const QStringList& names);
void _remove_from_avatar_blacklist(const QString& name);
void _remove_from_avatar_blacklist(const QStringList& names);

// ---- Hand-added avatars -------------------------------------------------------------------------

// Stored entries that are objects with non-empty idle_path and talk_path, in stored order.
std::vector<ManualAvatarEntry> _load_manual_avatar_list();
// Replaces an entry with the same two paths (the new one goes to the end).
void _save_manual_avatar_entry(const ManualAvatarEntry& entry);
void _delete_manual_avatar_entry(const QString& idle_path, const QString& talk_path);

// ---- Thumbnails ---------------------------------------------------------------------------------

// First frame scaled to fit size (aspect kept); a null image on failure. Cached per file version and
// size for the life of the process. Any thread (the cache is locked).
QImage _video_thumbnail(const QString& path, const QSize& size = QSize(240, 135));
// The cached thumbnail only, never decoding; a null image when there is none.
QImage _cached_video_thumbnail(const QString& path, const QSize& size = QSize(240, 135));

// ---- Avatar list --------------------------------------------------------------------------------

// Known and catalogue avatars, then other families with both clips, then hand-added avatars.
// avatars empty: a fresh scan of base_dir (empty: the configured folder) and the download folder.
std::vector<AvatarProfileEntry> _build_avatar_profile_entries(const QStringList& avatars = {},
                                                              const QString& base_dir = {});

// ---- Start-up -----------------------------------------------------------------------------------

// Moves ".mp4" files of the old "videos" folder beside the program into AVATAR_VIDEO_BASE_DIR().
void _migrate_videos_to_appdata();
void _migrate_videos_to_appdata(const QString& program_folder);
// Copies the shipped default avatar into avatars/orvel_female when the program is newer than the
// ".bundle_ts" marker or a copy is missing.
void _install_bundled_orvel_female();
// The same with an explicit assets folder and executable (empty assets_dir: nothing to install).
void _install_bundled_orvel_female(const QString& assets_dir, const QString& executable);

}  // namespace orvel
