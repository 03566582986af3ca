#pragma once
// Per-avatar playback profiles: the record, its look-up defaults, and the three stores in look-up
// order (the in-memory table AVATAR_PROFILES, config.json, the defaults).
//
// The in-memory table starts from the defaults store: a JSON file shipped as assets/orvel_defaults.json,
// with a writable copy in the configuration folder that replaces it once written. Writing a profile
// "into the built-in table" changes that writable copy, never the executable.
#include <QString>
#include <QStringList>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

namespace orvel {

// A complete profile record; default values are the look-up defaults.
struct AvatarProfile {
  int talk_start_frame = 1;    // counted from 1
  int talk_end_frame = 9999;   // 9999 = to the end of the clip
  int idle_start_frame = 1;
  int idle_end_frame = 9999;
  double talk_step = 0.005;
  int talk_nachlauf = 5;       // frames
  int timer_interval = 25;     // ms
  int dev_fade_steps = 8;
  int greeting_delay = 800;    // ms

  // The record as a JSON object with all nine keys in the order above.
  nlohmann::ordered_json to_json() const;
  // This record with the keys of obj laid over it; keys that are missing or of the wrong type keep
  // their value here. A non-object changes nothing.
  AvatarProfile overlaid(const nlohmann::ordered_json& obj) const;
  bool operator==(const AvatarProfile& o) const;
};

// The profile the picker gives a newly added hand-made avatar (greeting_delay 1200).
AvatarProfile manual_avatar_default_profile();
// The shipped built-in table when no defaults store file can be read: "demo_avatar_idle".
nlohmann::ordered_json builtin_avatar_profiles();

// The in-memory table AVATAR_PROFILES: profile key -> profile record (a JSON object, possibly partial).
// Filled from the defaults store on first use. GUI thread in practice; guarded anyway.
class AvatarProfileTable {
 public:
  bool contains(const QString& key) const;
  std::optional<nlohmann::ordered_json> get(const QString& key) const;
  void set(const QString& key, const nlohmann::ordered_json& record);
  bool remove(const QString& key);
  QStringList keys() const;  // ascending
  // Drops the run's changes and reads the defaults store again (start-up; tests).
  void reload();

 private:
  void ensure_loaded() const;
  mutable std::mutex mutex_;
  mutable bool loaded_ = false;
  mutable std::map<QString, nlohmann::ordered_json> table_;
};
extern AvatarProfileTable AVATAR_PROFILES;

// ---- Defaults store -----------------------------------------------------------------------------

// The shipped file (read only) and the writable copy in the configuration folder.
QString shipped_defaults_store_path();
QString writable_defaults_store_path();
// Overrides the shipped file's location (tests, unusual packaging); empty removes the override.
void set_shipped_defaults_store_path(const QString& path);

struct DefaultsStoreRead {
  bool ok = false;
  QString error;               // why not ok
  nlohmann::ordered_json doc;  // the whole object when ok
};
// The writable copy when it exists, else the shipped file, else a document holding the compiled-in
// table. A file that exists but cannot be read or parsed is an error.
DefaultsStoreRead read_defaults_store();
// Replaces the writable copy atomically; returns the error text or an empty string.
QString write_defaults_store(const nlohmann::ordered_json& doc);
// The "avatar_profiles" member of a store document (an empty object when missing or malformed).
nlohmann::ordered_json defaults_store_profiles(const nlohmann::ordered_json& doc);

// ---- Operations ---------------------------------------------------------------------------------

// "avatar_profile_" + stem of path.
QString _avatar_profile_key(const QString& path);
// Look-up: table by profile key, table by stem, config by profile key, config by stem, defaults.
AvatarProfile _load_avatar_profile(const QString& path, const QString& profile_key = {});
// Stores the record in config.json under "avatar_profile_" + stem, then in the defaults store under
// the stem. The in-memory table is left alone.
void _save_avatar_profile(const QString& path, const AvatarProfile& profile);
// Sets key in the defaults store (reported on the console only).
void _write_avatar_profile_to_code(const QString& key, const AvatarProfile& profile);
// Removes key from the defaults store and then from the in-memory table. False (nothing changed in
// memory) when the store cannot be read or written or does not hold key.
bool _delete_avatar_profile_from_code(const QString& key);
// Removes blacklisted stems that are still in the in-memory table from the defaults store.
void _cleanup_blacklisted_profiles();

// ---- Developer start-up values ------------------------------------------------------------------

// The "startup_values" member of the defaults store: the playback timer's start interval, the four
// loop bounds (frame indexes from 0) and the fallbacks of step, run-on, fade steps and greeting delay.
struct StartupValues {
  int timer_interval = 25;
  int talk_start = 0;
  int talk_end = 9998;
  int idle_start = 0;
  int idle_end = 9998;
  double talk_step = 0.005;
  int talk_nachlauf = 5;
  int fade_steps = 8;
  int greeting_delay = 1000;
  nlohmann::ordered_json to_json() const;
  static StartupValues from_json(const nlohmann::ordered_json& obj);
};
// Writes the member into the writable defaults store; the error text or empty.
QString write_startup_values(const StartupValues& values);
// The member when the defaults store has one.
std::optional<StartupValues> read_startup_values();

}  // namespace orvel
