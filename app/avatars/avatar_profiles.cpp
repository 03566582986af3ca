/*
 * Resolves an avatar's playback settings by trying the in-memory table, then the configuration,
 * then fixed defaults, and lays a partial record over those defaults. The table fills itself on
 * first access from a JSON store, taken from the writable copy, the shipped file or the
 * compiled-in table. Store changes read the whole document, alter one member and write everything
 * to the writable copy, so profiles and start-up values, which share that document, survive each
 * other's updates. Saving a profile leaves the table as it is, while deleting one changes the
 * store first and the table after it.
 */
#include "avatars/avatar_profiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <limits>

#include "avatars/avatar_files.h"
#include "core/config_store.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

namespace {

using OJson = nlohmann::ordered_json;

const char* const kProfilesMember = "avatar_profiles";
const QString kStoreFile = QStringLiteral("orvel_defaults.json");

QString shipped_override;
// Guards shipped_override, which the path getter and setter may touch from different threads.
std::mutex shipped_override_mutex;

// Whole numbers from JSON numbers (a fraction is cut off); anything else is not a value.
bool read_int(const OJson& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  // The range is checked on the double because converting an out-of-range double to int is
  // undefined. 3e9 is rejected and leaves out untouched, while 24.9 passes and becomes 24.
  if (!std::isfinite(v) || v < double(std::numeric_limits<int>::min()) || v > double(std::numeric_limits<int>::max()))
    return false;
  out = it->is_number_integer() ? int(it->get<long long>()) : int(std::trunc(v));
  return true;
}

bool read_double(const OJson& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return false;
  const double v = it->get<double>();
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

DefaultsStoreRead read_store_file(const QString& path) {
  DefaultsStoreRead r;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    r.error = QStringLiteral("%1: %2").arg(path, f.errorString());
    return r;
  }
  const QByteArray bytes = f.readAll();
  // With exceptions turned off, bad input yields a discarded value instead of a throw. An empty
  // file ends up in the same error branch.
  OJson doc = OJson::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    r.error = QStringLiteral("%1: kein gültiges JSON-Objekt").arg(path);
    return r;
  }
  auto it = doc.find(kProfilesMember);
  // A missing member is accepted, since a store may hold only other members. One of the wrong type
  // fails the whole read, which makes the writers stop before they replace the file.
  if (it != doc.end() && !it->is_object()) {
    r.error = QStringLiteral("%1: \"%2\" ist kein Objekt").arg(path, QLatin1String(kProfilesMember));
    return r;
  }
  r.ok = true;
  r.doc = std::move(doc);
  return r;
}

}  // namespace

// ---- Record -------------------------------------------------------------------------------------

OJson AvatarProfile::to_json() const {
  OJson j = OJson::object();
  j["talk_start_frame"] = talk_start_frame;
  j["talk_end_frame"] = talk_end_frame;
  j["idle_start_frame"] = idle_start_frame;
  j["idle_end_frame"] = idle_end_frame;
  j["talk_step"] = talk_step;
  j["talk_nachlauf"] = talk_nachlauf;
  j["timer_interval"] = timer_interval;
  j["dev_fade_steps"] = dev_fade_steps;
  j["greeting_delay"] = greeting_delay;
  return j;
}

AvatarProfile AvatarProfile::overlaid(const OJson& obj) const {
  // Works on a copy, so a key that read_int or read_double refuses keeps the value of this record.
  // Laying {"talk_end_frame": 634} over the defaults gives talk frames 1 to 634 and leaves the
  // idle range at 1 to 9999.
  AvatarProfile p = *this;
  if (!obj.is_object()) return p;
  read_int(obj, "talk_start_frame", p.talk_start_frame);
  read_int(obj, "talk_end_frame", p.talk_end_frame);
  read_int(obj, "idle_start_frame", p.idle_start_frame);
  read_int(obj, "idle_end_frame", p.idle_end_frame);
  read_double(obj, "talk_step", p.talk_step);
  read_int(obj, "talk_nachlauf", p.talk_nachlauf);
  read_int(obj, "timer_interval", p.timer_interval);
  read_int(obj, "dev_fade_steps", p.dev_fade_steps);
  read_int(obj, "greeting_delay", p.greeting_delay);
  return p;
}

bool AvatarProfile::operator==(const AvatarProfile& o) const {
  // talk_step is compared exactly, without a tolerance, so 0.005 and 0.0050001 make two records
  // differ.
  return talk_start_frame == o.talk_start_frame && talk_end_frame == o.talk_end_frame &&
         idle_start_frame == o.idle_start_frame && idle_end_frame == o.idle_end_frame && talk_step == o.talk_step &&
         talk_nachlauf == o.talk_nachlauf && timer_interval == o.timer_interval &&
         dev_fade_steps == o.dev_fade_steps && greeting_delay == o.greeting_delay;
}

AvatarProfile manual_avatar_default_profile() {
  AvatarProfile p;
  p.greeting_delay = 1200;
  return p;
}

OJson builtin_avatar_profiles() {
  // Only the clip ends and the greeting delay differ from the defaults; to_json still writes all
  // nine keys, so the entry is a full record with both loops starting at frame 1.
  AvatarProfile demo;
  demo.talk_end_frame = 634;
  demo.idle_end_frame = 315;
  demo.greeting_delay = 3000;
  OJson table = OJson::object();
  table["demo_avatar_idle"] = demo.to_json();
  return table;
}

// ---- Defaults store -----------------------------------------------------------------------------

QString shipped_defaults_store_path() {
  {
    // The inner block releases the lock before the resource folder is looked up; the override is
    // copied out while the lock is still held.
    std::lock_guard<std::mutex> lock(shipped_override_mutex);
    if (!shipped_override.isEmpty()) return shipped_override;
  }
  return QDir(resource_dir()).filePath(kStoreFile);
}

QString writable_defaults_store_path() { return config_path(kStoreFile); }

void set_shipped_defaults_store_path(const QString& path) {
  std::lock_guard<std::mutex> lock(shipped_override_mutex);
  // A path of blanks counts as empty and so removes the override. The new location matters from
  // the next store read on; a table that is already loaded keeps its entries until reload().
  shipped_override = path.trimmed();
}

DefaultsStoreRead read_defaults_store() {
  const QString writable = writable_defaults_store_path();
  // The first file that exists decides. A damaged writable copy is returned as an error and does
  // not fall through to the shipped file, so callers can tell it from a store that was never
  // written.
  if (QFileInfo::exists(writable)) return read_store_file(writable);
  const QString shipped = shipped_defaults_store_path();
  if (QFileInfo::exists(shipped)) return read_store_file(shipped);
  DefaultsStoreRead r;
  r.ok = true;
  r.doc = OJson::object();
  r.doc[kProfilesMember] = builtin_avatar_profiles();
  return r;
}

QString write_defaults_store(const OJson& doc) {
  if (!ensure_config_dir()) return QStringLiteral("%1 kann nicht angelegt werden").arg(config_dir());
  QString error;
  // The outcome is passed on through the error text alone; callers treat an empty string as
  // success.
  write_file_atomically(writable_defaults_store_path(), QByteArray::fromStdString(doc.dump(2) + "\n"), &error);
  return error;
}

OJson defaults_store_profiles(const OJson& doc) {
  if (doc.is_object()) {
    auto it = doc.find(kProfilesMember);
    // Returns a copy, so a caller that edits the profiles has to put them back into the document
    // before writing it.
    if (it != doc.end() && it->is_object()) return *it;
  }
  return OJson::object();
}

// ---- In-memory table ----------------------------------------------------------------------------

AvatarProfileTable AVATAR_PROFILES;

// Expects the caller to hold mutex_. The mutex is not recursive, so a public method of the table
// must not call another one while it holds the lock.
void AvatarProfileTable::ensure_loaded() const {
  if (loaded_) return;
  // Set before the read, so an unreadable store is reported once and the built-in table stays in
  // use until reload(), instead of the file being tried again on each access.
  loaded_ = true;
  table_.clear();
  DefaultsStoreRead r = read_defaults_store();
  OJson profiles;
  if (r.ok) {
    profiles = defaults_store_profiles(r.doc);
  } else {
    console(QStringLiteral("⚠️ AVATAR_PROFILES: Standardwerte nicht lesbar (%1) – eingebaute Tabelle").arg(r.error));
    profiles = builtin_avatar_profiles();
  }
  // Entries that are not objects are skipped one by one; the remaining profiles still load.
  for (auto it = profiles.begin(); it != profiles.end(); ++it)
    if (it.value().is_object()) table_[qstr(it.key())] = it.value();
}

bool AvatarProfileTable::contains(const QString& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_loaded();
  return table_.count(key) > 0;
}

std::optional<OJson> AvatarProfileTable::get(const QString& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_loaded();
  auto it = table_.find(key);
  if (it == table_.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the lock is released and the entry is changed or
  // removed.
  return it->second;
}

void AvatarProfileTable::set(const QString& key, const OJson& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_loaded();
  // Changes memory only; reload() drops the entry unless the store holds it too.
  table_[key] = record;
}

bool AvatarProfileTable::remove(const QString& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_loaded();
  return table_.erase(key) > 0;
}

QStringList AvatarProfileTable::keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  ensure_loaded();
  QStringList out;
  for (const auto& [k, v] : table_) out << k;
  return out;
}

void AvatarProfileTable::reload() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing and refilling happen under one lock, so other threads wait and never see a
  // half-filled table.
  loaded_ = false;
  ensure_loaded();
}

// ---- Operations ---------------------------------------------------------------------------------

QString _avatar_profile_key(const QString& path) { return QStringLiteral("avatar_profile_") + _avatar_name(path.trimmed()); }

// The first hit wins and records are not merged with each other, only with the defaults. A table
// entry under the stem therefore hides a config record for the same stem, even a newer one from
// _save_avatar_profile, until the table is updated or reloaded.
AvatarProfile _load_avatar_profile(const QString& path, const QString& profile_key) {
  const AvatarProfile defaults;
  const QString stem = _avatar_name(path.trimmed());
  const QString key = profile_key.trimmed();
  console(QStringLiteral("🎭 Avatar-Profil für '%1' – Tabelle: [%2]").arg(stem, AVATAR_PROFILES.keys().join(QStringLiteral(", "))));
  if (!key.isEmpty())
    if (auto entry = AVATAR_PROFILES.get(key)) return defaults.overlaid(*entry);
  if (!stem.isEmpty())
    if (auto entry = AVATAR_PROFILES.get(stem)) return defaults.overlaid(*entry);
  const Json cfg = _load_config();
  auto from_config = [&](const QString& name) -> const Json* {
    auto it = cfg.find((QStringLiteral("avatar_profile_") + name).toStdString());
    // Points into cfg, which has to outlive each use of the result. A config entry that is not an
    // object counts as missing, and the search goes on.
    return (it != cfg.end() && it->is_object()) ? &*it : nullptr;
  };
  if (!key.isEmpty())
    if (const Json* j = from_config(key)) return defaults.overlaid(*j);
  if (!stem.isEmpty())
    if (const Json* j = from_config(stem)) return defaults.overlaid(*j);
  return defaults;
}

void _save_avatar_profile(const QString& path, const AvatarProfile& profile) {
  const QString stem = _avatar_name(path.trimmed());
  // Without a stem, records would end up under the bare prefix "avatar_profile_" and under an
  // empty store key.
  if (stem.isEmpty()) return;
  const bool saved = try_update_config(
      [&](Json& cfg) { cfg[(QStringLiteral("avatar_profile_") + stem).toStdString()] = profile.to_json(); });
  if (!saved) console(QStringLiteral("❌ Avatar-Profil konnte nicht gespeichert werden: ") + stem);
  // Runs even when the config update failed; the two stores are written independently and each
  // reports its own failure.
  _write_avatar_profile_to_code(stem, profile);
}

void _write_avatar_profile_to_code(const QString& key, const AvatarProfile& profile) {
  DefaultsStoreRead r = read_defaults_store();
  if (!r.ok) {
    console(QStringLiteral("AVATAR_PROFILES Code-Update fehlgeschlagen: ") + r.error);
    return;
  }
  OJson profiles = defaults_store_profiles(r.doc);
  profiles[key.toStdString()] = profile.to_json();
  // Only this member is replaced, so the rest of the document, such as startup_values, is written
  // back as it was read. If the document came from the shipped file, this write creates the
  // writable copy from it.
  r.doc[kProfilesMember] = profiles;
  const QString error = write_defaults_store(r.doc);
  if (!error.isEmpty()) {
    console(QStringLiteral("AVATAR_PROFILES Code-Update fehlgeschlagen: ") + error);
    return;
  }
  console(QStringLiteral("AVATAR_PROFILES: Erfolgreich gespeichert!"));
}

bool _delete_avatar_profile_from_code(const QString& key) {
  DefaultsStoreRead r = read_defaults_store();
  if (!r.ok) {
    console(QStringLiteral("AVATAR_PROFILES Code-Update fehlgeschlagen: ") + r.error);
    return false;
  }
  OJson profiles = defaults_store_profiles(r.doc);
  // An unknown key ends here without a write, so a failed deletion does not create a writable
  // copy.
  if (!profiles.contains(key.toStdString())) {
    console(QStringLiteral("AVATAR_PROFILES: '%1' nicht gefunden – nichts zu löschen").arg(key));
    return false;
  }
  profiles.erase(key.toStdString());
  r.doc[kProfilesMember] = profiles;
  const QString error = write_defaults_store(r.doc);
  if (!error.isEmpty()) {
    console(QStringLiteral("AVATAR_PROFILES Code-Update fehlgeschlagen: ") + error);
    return false;
  }
  AVATAR_PROFILES.remove(key);
  console(QStringLiteral("AVATAR_PROFILES: '%1' entfernt").arg(key));
  return true;
}

void _cleanup_blacklisted_profiles() {
  try {
    const QSet<QString> blacklist = _load_avatar_blacklist();
    QStringList names(blacklist.begin(), blacklist.end());
    // A QSet has no defined order; sorting makes the deletions and console lines come in the same
    // order each run.
    std::sort(names.begin(), names.end());
    bool removed = false;
    for (const QString& name : names) {
      if (!AVATAR_PROFILES.contains(name)) continue;
      console(QStringLiteral("AVATAR_PROFILES Cleanup: '%1' ist auf Blacklist aber noch im Code – wird entfernt").arg(name));
      // Each deletion reads and writes the store on its own, so one failure does not stop the
      // names after it.
      if (_delete_avatar_profile_from_code(name)) removed = true;
    }
    if (removed) console(QStringLiteral("AVATAR_PROFILES Cleanup: abgeschlossen"));
  } catch (const std::exception& e) {
    log_exception("_cleanup_blacklisted_profiles", e);
  }
}

// ---- Start-up values ----------------------------------------------------------------------------

OJson StartupValues::to_json() const {
  OJson j = OJson::object();
  j["timer_interval"] = timer_interval;
  j["talk_start"] = talk_start;
  j["talk_end"] = talk_end;
  j["idle_start"] = idle_start;
  j["idle_end"] = idle_end;
  j["talk_step"] = talk_step;
  j["talk_nachlauf"] = talk_nachlauf;
  j["fade_steps"] = fade_steps;
  j["greeting_delay"] = greeting_delay;
  return j;
}

StartupValues StartupValues::from_json(const OJson& obj) {
  // Starts from the defaults, so missing or non-numeric members keep them. Frames count from 0
  // here and from 1 in AvatarProfile, which is why the open end is 9998 here and 9999 there.
  StartupValues v;
  if (!obj.is_object()) return v;
  auto num = [&](const char* k, auto& out) {
    auto it = obj.find(k);
    // out is a reference, and decay strips that to give int or double, so a fraction read into an
    // int member is cut off.
    if (it != obj.end() && it->is_number()) out = it->get<std::decay_t<decltype(out)>>();
  };
  num("timer_interval", v.timer_interval);
  num("talk_start", v.talk_start);
  num("talk_end", v.talk_end);
  num("idle_start", v.idle_start);
  num("idle_end", v.idle_end);
  num("talk_step", v.talk_step);
  num("talk_nachlauf", v.talk_nachlauf);
  num("fade_steps", v.fade_steps);
  num("greeting_delay", v.greeting_delay);
  return v;
}

QString write_startup_values(const StartupValues& values) {
  DefaultsStoreRead r = read_defaults_store();
  if (!r.ok) return r.error;
  // Adds or replaces this one member; the avatar profiles in the same document are written back
  // with it.
  r.doc["startup_values"] = values.to_json();
  return write_defaults_store(r.doc);
}

std::optional<StartupValues> read_startup_values() {
  const DefaultsStoreRead r = read_defaults_store();
  // The contains() test has to come first: operator[] on a const JSON object must not be used with
  // a missing key.
  if (!r.ok || !r.doc.contains("startup_values") || !r.doc["startup_values"].is_object()) return std::nullopt;
  return StartupValues::from_json(r.doc["startup_values"]);
}

}  // namespace orvel
