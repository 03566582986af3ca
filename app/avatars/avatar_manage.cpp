/*
 * Carries out picker actions on avatars by changing clips on disk and records in the stores,
 * keeping no state of its own. An avatar's profile is found either by a key built from its label
 * or by a clip's file stem, so deleting and renaming have to cover both. Deactivated avatars are
 * rebuilt from the blacklist on each call and grouped by family. Presets sit in the configuration
 * under a key made from the clip's stem, and their edits run inside try_update_config callbacks.
 * Backups copy the defaults store out, and a restore validates the file before writing it back.
 */
#include "avatars/avatar_manage.h"

#include <algorithm>

#include <QDir>
#include <QDirIterator>
#include <QSet>
#include <QFile>
#include <QFileInfo>

#include "core/config_store.h"
#include "core/logging.h"

namespace orvel {

namespace {

using OJson = nlohmann::ordered_json;

// True when file lies below folder at any depth. Both must exist, because canonicalFilePath()
// gives an empty string for a missing path; it also resolves links and "..", so a clip reached
// through a link is judged by its real location.
bool inside(const QString& file, const QString& folder) {
  if (folder.isEmpty()) return false;
  const QString f = QFileInfo(file).canonicalFilePath();
  const QString d = QFileInfo(folder).canonicalFilePath();
  if (f.isEmpty() || d.isEmpty()) return false;
  // The added slash keeps sibling folders apart: with folder "/app/assets", "/app/assets/a.mp4"
  // matches and "/app/assets2/a.mp4" does not.
  return f.startsWith(d + QLatin1Char('/'));
}

}  // namespace

// ---- Delete -------------------------------------------------------------------------------------

QStringList avatar_files_to_delete(const AvatarProfileEntry& entry) {
  QStringList out;
  for (const QString& p : {entry.idle_path, entry.talk_path}) {
    // Idle and talk may be the same file; listing it twice would make the second removal fail and
    // be reported as an error.
    if (p.isEmpty() || !QFileInfo(p).isFile() || out.contains(p)) continue;
    if (inside(p, program_assets_dir())) continue;
    out << p;
  }
  return out;
}

// A clip that cannot be removed is logged and reported in failed, but does not stop the rest: the
// stored entry and profiles are dropped either way.
AvatarDeleteResult delete_avatar(const AvatarProfileEntry& entry) {
  AvatarDeleteResult r;
  for (const QString& p : avatar_files_to_delete(entry)) {
    QFile f(p);
    if (f.remove()) {
      r.deleted << QFileInfo(p).fileName();
    } else {
      console(QStringLiteral("Löschen fehlgeschlagen: %1 – %2").arg(p, f.errorString()));
      r.failed << p;
    }
  }
  if (entry.manual) {
    _delete_manual_avatar_entry(entry.idle_path, entry.talk_path);
    _delete_avatar_profile_from_code(label_profile_key(entry.label));
  } else {
    // Other avatars have their profiles deleted by file stem, one per distinct clip name, not by
    // label.
    QStringList stems;
    for (const QString& p : {entry.idle_path, entry.talk_path}) {
      const QString stem = _avatar_name(p);
      if (!stem.isEmpty() && !stems.contains(stem)) stems << stem;
    }
    for (const QString& stem : stems) _delete_avatar_profile_from_code(stem);
  }
  return r;
}

// ---- Rename / add -------------------------------------------------------------------------------

QString label_profile_key(const QString& label) { return _manual_profile_key(label); }

// Only labels and stored records change; the clips keep their names and places. Labels are
// compared with case, so "Anna" to "anna" counts as a rename even though both give the key "anna".
bool rename_avatar(const AvatarProfileEntry& entry, const QString& new_label_in) {
  const QString new_label = new_label_in.trimmed();
  const QString old_label = entry.label.trimmed();
  if (new_label.isEmpty() || new_label == old_label) return false;
  const QString new_key = label_profile_key(new_label);
  const QString old_key = label_profile_key(old_label);
  if (entry.manual) {
    _delete_manual_avatar_entry(entry.idle_path, entry.talk_path);
    _save_manual_avatar_entry(ManualAvatarEntry{new_label, entry.idle_path, entry.talk_path});
    // The copy must be taken before the delete: when only the case of the label changes, old and
    // new key are equal and the profile would otherwise be lost.
    std::optional<OJson> copy = AVATAR_PROFILES.get(old_key);
    _delete_avatar_profile_from_code(old_key);
    const AvatarProfile profile = copy ? AvatarProfile().overlaid(*copy) : manual_avatar_default_profile();
    AVATAR_PROFILES.set(new_key, profile.to_json());
    _write_avatar_profile_to_code(new_key, profile);
  } else {
    // The avatar's own profile is left in place here; the new entry points to the same clips and
    // gets a copy.
    _save_manual_avatar_entry(ManualAvatarEntry{new_label, entry.idle_path, entry.talk_path});
    std::optional<OJson> copy = AVATAR_PROFILES.get(old_key);
    // No profile under the label's key: try the one stored under the idle clip's stem. If that is
    // missing too, no profile is written for the new label.
    if (!copy) copy = AVATAR_PROFILES.get(_avatar_name(entry.idle_path));
    if (copy) {
      const AvatarProfile profile = AvatarProfile().overlaid(*copy);
      AVATAR_PROFILES.set(new_key, profile.to_json());
      _write_avatar_profile_to_code(new_key, profile);
    }
  }
  return true;
}

// Checks idle clip, talk clip and label in that order and returns the first problem, so nothing is
// stored until all three are filled in.
QString add_manual_avatar(const QString& label_in, const QString& idle_path, const QString& talk_path) {
  const QString label = label_in.trimmed();
  if (idle_path.trimmed().isEmpty()) return QStringLiteral("Bitte ein Idle-Video wählen.");
  if (talk_path.trimmed().isEmpty()) return QStringLiteral("Bitte ein Talk-Video wählen.");
  if (label.isEmpty()) return QStringLiteral("Bitte einen Namen eingeben.");
  _save_manual_avatar_entry(ManualAvatarEntry{label, idle_path.trimmed(), talk_path.trimmed()});
  const AvatarProfile profile = manual_avatar_default_profile();
  const QString key = label_profile_key(label);
  AVATAR_PROFILES.set(key, profile.to_json());
  _write_avatar_profile_to_code(key, profile);
  return {};
}

// ---- Deactivated avatars -----------------------------------------------------------------------

namespace {
// The first ".mp4" below folder whose stem is one of stems (any case), searched depth first.
QString find_clip_with_stem(const QString& folder, const QSet<QString>& lower_stems) {
  // The stems passed in must already be lower case, since only the file's side is lowered below.
  // With several matches, the iterator's order decides which one is returned.
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return {};
  QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    if (is_avatar_video_name(it.fileName()) && lower_stems.contains(_avatar_name(path).toLower())) return path;
  }
  return {};
}
}  // namespace

std::vector<DeactivatedAvatar> deactivated_avatars() {
  std::map<QString, DeactivatedAvatar> by_family;
  for (const QString& stem : _load_avatar_blacklist()) {
    if (stem.trimmed().isEmpty()) continue;
    QString family = _avatar_family_key(stem);
    // A stem that is just a role word has no family key, so "Idle" is filed under "idle" instead
    // of being merged with others under an empty key.
    if (family.isEmpty()) family = stem.toLower();
    DeactivatedAvatar& a = by_family[family];
    a.family = family;
    // The stem keeps its original case because the blacklist compares exactly and
    // reactivate_avatar() passes these strings back.
    a.stems << stem;
  }
  std::vector<DeactivatedAvatar> out;
  for (auto& [family, a] : by_family) {
    a.stems.sort();
    a.display_name = _avatar_display_name_from_family(family);
    QSet<QString> lower;
    for (const QString& s : a.stems) lower.insert(s.toLower());
    a.sample_clip = find_clip_with_stem(_avatar_video_base_dir(), lower);
    if (a.sample_clip.isEmpty()) a.sample_clip = find_clip_with_stem(AVATAR_DOWNLOAD_DIR(), lower);
    out.push_back(std::move(a));
  }
  // Entries arrive in ascending family order from the map, and the stable sort keeps that order
  // for equal display names.
  std::stable_sort(out.begin(), out.end(), [](const DeactivatedAvatar& x, const DeactivatedAvatar& y) {
    return QString::compare(x.display_name, y.display_name, Qt::CaseInsensitive) < 0;
  });
  return out;
}

void reactivate_avatar(const DeactivatedAvatar& avatar) { _remove_from_avatar_blacklist(avatar.stems); }

// ---- Presets ------------------------------------------------------------------------------------

QString clean_preset_name(const QString& name) {
  // simplified() also collapses inner runs of whitespace, so "  My   look " becomes "My look".
  QString n = name.simplified();
  // The cut can fall just after a blank; trimming again then leaves 79 characters, not 80.
  if (n.size() > PRESET_NAME_MAX) n = n.left(PRESET_NAME_MAX).trimmed();
  return n;
}

// Only the stem counts: "a/anna_idle.mp4" and "b/anna_idle.mp4" both give "presets_anna_idle" and
// share their presets.
QString _preset_key(const QString& path) { return QStringLiteral("presets_") + _avatar_name(path.trimmed()); }

std::map<QString, AvatarProfile> _load_presets(const QString& path) {
  std::map<QString, AvatarProfile> out;
  const Json cfg = _load_config();
  auto it = cfg.find(_preset_key(path).toStdString());
  if (it == cfg.end() || !it->is_object()) return out;
  for (auto p = it->begin(); p != it->end(); ++p)
    if (p.value().is_object()) out[qstr(p.key())] = AvatarProfile().overlaid(OJson(p.value()));
  return out;
}

void _save_preset(const QString& path, const QString& name_in, const AvatarProfile& record) {
  const QString name = clean_preset_name(name_in);
  // Without a stem the key would be the bare "presets_", shared by unrelated clips.
  if (name.isEmpty() || _avatar_name(path.trimmed()).isEmpty()) return;
  const std::string key = _preset_key(path).toStdString();
  try_update_config([&](Json& cfg) {
    // A missing or malformed value is replaced by an empty object first; a preset of the same name
    // is then overwritten.
    if (!cfg.contains(key) || !cfg[key].is_object()) cfg[key] = Json::object();
    cfg[key][name.toStdString()] = Json(record.to_json());
  });
}

// The name is used as given, without clean_preset_name(), so it must match the stored key exactly.
// Unknown names change nothing.
void _delete_preset(const QString& path, const QString& name) {
  const std::string key = _preset_key(path).toStdString();
  try_update_config([&](Json& cfg) {
    if (cfg.contains(key) && cfg[key].is_object()) cfg[key].erase(name.toStdString());
  });
}

void _rename_preset(const QString& path, const QString& old_name, const QString& new_name_in) {
  const QString new_name = clean_preset_name(new_name_in);
  if (new_name.isEmpty()) return;
  const std::string key = _preset_key(path).toStdString();
  try_update_config([&](Json& cfg) {
    if (!cfg.contains(key) || !cfg[key].is_object()) return;
    Json& presets = cfg[key];
    const std::string from = old_name.toStdString(), to = new_name.toStdString();
    // The second test also covers an unchanged name, where the erase below would otherwise delete
    // the preset just written.
    if (!presets.contains(from) || presets.contains(to)) return;
    presets[to] = presets[from];
    presets.erase(from);
  });
}

// ---- Backups ------------------------------------------------------------------------------------

QString defaults_backup_file_name(const QDateTime& when) {
  // Year first and fixed-width fields make the file names sort by time.
  return QStringLiteral("orvel_defaults_backup_") + when.toString(QStringLiteral("yyyyMMdd_HHmmss")) +
         QStringLiteral(".json");
}

QString save_defaults_backup(const QString& folder, QString* error) {
  const DefaultsStoreRead r = read_defaults_store();
  if (!r.ok) {
    if (error) *error = r.error;
    return {};
  }
  const QString path = QDir(folder).filePath(defaults_backup_file_name(QDateTime::currentDateTime()));
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    if (error) *error = f.errorString();
    return {};
  }
  const std::string text = r.doc.dump(2) + "\n";
  if (f.write(text.data(), qint64(text.size())) != qint64(text.size())) {
    // The error text is read before remove(), which resets the file's error state; removing the
    // file keeps a partial backup from staying behind.
    if (error) *error = f.errorString();
    f.remove();
    return {};
  }
  return path;
}

namespace {
// Returns the error text, or an empty string when the backup is usable; out is written only on
// success and may be null for a mere check.
QString read_backup(const QString& path, OJson* out) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return f.errorString();
  if (f.size() > (1 << 20)) return QStringLiteral("Datei zu groß (über 1 MiB)");
  // Asks for one byte more than the 1048576 allowed, so a file that grew after the size check, or
  // reports no true size, is still caught.
  const QByteArray bytes = f.read((1 << 20) + 1);
  if (bytes.size() > (1 << 20)) return QStringLiteral("Datei zu groß (über 1 MiB)");
  // With exceptions switched off, a syntax error yields a discarded value, tested on the next
  // line.
  OJson doc = OJson::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return QStringLiteral("Kein gültiges JSON-Objekt");
  auto it = doc.find("avatar_profiles");
  if (it == doc.end() || !it->is_object()) return QStringLiteral("Kein Backup: \"avatar_profiles\" fehlt");
  if (out) *out = std::move(doc);
  return {};
}
}  // namespace

QString check_defaults_backup(const QString& path) { return read_backup(path, nullptr); }

// The file is read and checked anew, as it may have changed since check_defaults_backup(). A
// rejected backup leaves the store untouched, and the profiles are reloaded only after a
// successful write.
QString restore_defaults_backup(const QString& path) {
  OJson doc;
  const QString error = read_backup(path, &doc);
  if (!error.isEmpty()) return error;
  const QString written = write_defaults_store(doc);
  if (written.isEmpty()) AVATAR_PROFILES.reload();
  return written;
}

}  // namespace orvel
