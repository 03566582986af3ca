#pragma once
// What the avatar picker does to files and stores when the user deletes, renames or adds an avatar,
// and the per-avatar presets. No widget code: the picker asks and shows, this changes things.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>
#include <optional>
#include <nlohmann/json.hpp>

#include "avatars/avatar_files.h"
#include "avatars/avatar_profiles.h"

namespace orvel {

// ---- Delete -------------------------------------------------------------------------------------

// The avatar's clips that exist and may be deleted; files of the program's assets folder (the
// default avatar's last fallback) never are.
QStringList avatar_files_to_delete(const AvatarProfileEntry& entry);
struct AvatarDeleteResult {
  QStringList deleted;  // file names
  QStringList failed;   // full paths
};
// Deletes the clips, then the avatar's hand-added entry and its profiles in the defaults store.
// Nothing is blacklisted.
AvatarDeleteResult delete_avatar(const AvatarProfileEntry& entry);

// ---- Rename / add -------------------------------------------------------------------------------

// The profile key a label gives (lower case, blanks to "_"); the same as _manual_profile_key.
QString label_profile_key(const QString& label);
// Renames the avatar: a hand-added one moves its entry and profile to the new label; any other gets a
// hand-added entry under the new label and a copy of its profile. False when nothing was to do
// (empty or unchanged name).
bool rename_avatar(const AvatarProfileEntry& entry, const QString& new_label);
// Stores a hand-added avatar and its default profile under the label's key. Returns the error text
// (German) or an empty string.
QString add_manual_avatar(const QString& label, const QString& idle_path, const QString& talk_path);

// ---- Deactivated (blacklisted) avatars ---------------------------------------------------------

struct DeactivatedAvatar {
  QString family;       // family key, lower case
  QString display_name;
  QStringList stems;    // the blacklisted stems of this family, sorted
  QString sample_clip;  // a clip of the family in the base or download folder, for a thumbnail; may be empty
};
// One entry per family on the blacklist, sorted by display name; stems that name no family (only a
// role word) are their own entry.
std::vector<DeactivatedAvatar> deactivated_avatars();
// Takes the family's stems off the blacklist.
void reactivate_avatar(const DeactivatedAvatar& avatar);

// ---- Presets (per idle clip) --------------------------------------------------------------------

// Longest preset name kept; longer ones are cut.
inline constexpr int PRESET_NAME_MAX = 80;
// The name trimmed and cut to PRESET_NAME_MAX; empty when nothing is left.
QString clean_preset_name(const QString& name);
// "presets_" + stem of path.
QString _preset_key(const QString& path);
// Name -> record, in ascending name order; empty when none or malformed.
std::map<QString, AvatarProfile> _load_presets(const QString& path);
void _save_preset(const QString& path, const QString& name, const AvatarProfile& record);
void _delete_preset(const QString& path, const QString& name);
// Only when old_name exists and new_name does not.
void _rename_preset(const QString& path, const QString& old_name, const QString& new_name);

// ---- Backups of the defaults store --------------------------------------------------------------

// "orvel_defaults_backup_YYYYmmdd_HHMMSS.json" for the given local time.
QString defaults_backup_file_name(const QDateTime& when);
// Copies the defaults store into folder; the written path or the error (error set, path empty).
QString save_defaults_backup(const QString& folder, QString* error);
// A backup is usable when it is a JSON object with an "avatar_profiles" object, at most 1 MiB.
// Empty when fine, else the reason.
QString check_defaults_backup(const QString& path);
// Replaces the writable defaults store with the backup (checked again); error text or empty.
QString restore_defaults_backup(const QString& path);

}  // namespace orvel
