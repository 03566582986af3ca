#pragma once
// config.json: one JSON object, read and written whole. Member order is kept as read, new members
// are appended, and the file is written on one line with ", " / ": " separators and every non-ASCII
// character as a \u escape.
//
// Every change is a load-modify-save cycle. update_config() runs one cycle under a process-wide lock so
// that concurrent cycles from several threads never lose an update; the file is replaced atomically.
#include <QString>
#include <QStringList>

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>

namespace orvel {

using Json = nlohmann::ordered_json;

// Path of "config.json".
QString config_file_path();

// The parsed object; an empty object when the file is missing, unreadable, malformed or not an object.
Json _load_config() noexcept;
// Overwrites config.json with the whole map (creating the folder). Throws std::runtime_error on failure.
// A config.json that holds anything but a JSON object (or cannot be read) is first moved aside with
// keep_damaged_file(); an empty or blank file holds nothing and is simply replaced.
void _save_config(const Json& cfg);

// One serialised load-modify-save cycle. Throws like _save_config.
void update_config(const std::function<void(Json&)>& change);
// The same, but swallows save errors (for callers the program lets fail); returns whether it saved.
bool try_update_config(const std::function<void(Json&)>& change) noexcept;

// The settings files' JSON text: one line, ", " between elements and ": " after keys, members in
// their order. With ensure_ascii every non-ASCII character is a \u escape (a surrogate pair above
// U+FFFF); without it, UTF-8 as is.
std::string dump_spaced_json(const Json& value, bool ensure_ascii);
// The exact text written to config.json for a value (ASCII only).
std::string dump_config_text(const Json& value);

// Defensive readers: booleans by truthiness, integers from numbers or numeric strings, strings trimmed.
bool json_truthy(const Json& v);
bool cfg_bool(const Json& cfg, const char* key, bool def);
long long cfg_int(const Json& cfg, const char* key, long long def);
double cfg_double(const Json& cfg, const char* key, double def);
QString cfg_str(const Json& cfg, const char* key, const QString& def = {});
QStringList cfg_str_list(const Json& cfg, const char* key);  // non-list values give an empty list
// A JSON value from a QString (UTF-8).
inline Json jstr(const QString& s) { return Json(s.toStdString()); }
inline QString qstr(const std::string& s) { return QString::fromStdString(s); }

// Typed loaders and savers; each saver loads the current file and changes only its own keys.
struct CameraConfig {
  bool enabled = true;
  int index = -1;
};
CameraConfig _load_camera_config();
void _save_camera_config(bool enabled, int index);

struct FeaturesConfig {
  bool gesture = false;
  bool face_recognition = true;
  bool voice_gender = true;
};
FeaturesConfig _load_features_config();
void _save_features_config(bool gesture, bool face_recognition, bool voice_gender);

QString _load_spontan_modus();
void _save_spontan_modus(const QString& mode);

QString _load_app_lang();
void _save_app_lang(const QString& lang);

bool _load_debug_mode();

std::pair<QString, QString> _load_tts_voice_selection();
void _save_tts_voice_selection(const QString& backend, const QString& voice);

struct TraySettings {
  bool tray_enabled = false;
  bool autostart_enabled = false;
};
TraySettings _load_tray_settings();
void _save_tray_settings(bool tray, bool autostart);

bool _load_wake_word_enabled();
void _save_wake_word_enabled(bool enabled);

bool _is_first_start();

}  // namespace orvel
