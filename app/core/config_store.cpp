/*
 * Keeps the program's settings in one JSON file and offers typed load and save functions over it.
 * Loads read the file afresh each time, without the lock, and replace missing or unusable values
 * with defaults. Saves go through update_config(), which reads, changes and rewrites the whole
 * object under one mutex, so settings of other parts survive. A file that exists but holds no JSON
 * object is treated as damaged and moved aside before a new one is written. Save functions throw
 * on failure, except try_update_config().
 */
#include "core/config_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "core/files.h"
#include "core/localization.h"
#include "core/paths.h"

namespace orvel {

namespace {

// Recursive so that a change function may itself call a saving function on the same thread without
// a deadlock. The outer call still writes the object it read earlier, so a nested save of the same
// file is overwritten.
std::recursive_mutex& config_mutex() {
  static std::recursive_mutex m;
  return m;
}

// Strings, numbers, booleans and null as nlohmann writes them; invalid UTF-8 becomes U+FFFD rather
// than corrupting the file.
std::string scalar_text(const Json& v, bool ascii) { return v.dump(-1, ' ', ascii, Json::error_handler_t::replace); }

// Walks objects and arrays itself to put a blank after each comma and colon, on a single line:
// {"a": [1, true]}. Scalars are left to the library.
void write_value(std::string& out, const Json& v, bool ascii) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped as a JSON string so that quotes and control characters in it are
        // escaped like in any value.
        out += scalar_text(Json(it.key()), ascii);
        out += ": ";
        write_value(out, it.value(), ascii);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        write_value(out, e, ascii);
      }
      out.push_back(']');
      break;
    }
    default: out += scalar_text(v, ascii); break;
  }
}

// Turns a value into display-free text: null becomes empty, true becomes "True" with a capital
// letter, the number 5 becomes "5", and arrays or objects become their compact JSON.
QString trimmed_text(const Json& v) {
  if (v.is_string()) return QString::fromStdString(v.get<std::string>()).trimmed();
  if (v.is_null()) return {};
  if (v.is_boolean()) return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
  return QString::fromStdString(v.dump()).trimmed();
}

}  // namespace

QString config_file_path() { return config_path(QStringLiteral("config.json")); }

std::string dump_spaced_json(const Json& value, bool ensure_ascii) {
  std::string out;
  write_value(out, value, ensure_ascii);
  return out;
}

std::string dump_config_text(const Json& value) { return dump_spaced_json(value, true); }

namespace {

struct ConfigRead {
  Json cfg = Json::object();
  // The file holds something that is not a JSON object, or cannot be read: a save must not replace it.
  bool damaged = false;
};

// Never throws: every failure ends as an empty object plus the damaged flag, which the save
// functions need to decide whether the old file must be kept.
ConfigRead read_config_file() noexcept {
  ConfigRead r;
  try {
    const QString path = config_file_path();
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
      // A file that does not exist is the normal first run and not damaged; one that is there but
      // cannot be opened is.
      r.damaged = QFileInfo(path).isFile();
      return r;
    }
    const QByteArray data = f.readAll();
    if (data.trimmed().isEmpty()) return r;  // no setting in it to lose
    // With exceptions off, bad syntax yields a discarded value, which fails the is_object() test
    // just like a valid array or number.
    Json parsed = Json::parse(data.constBegin(), data.constEnd(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_object()) {
      r.cfg = std::move(parsed);
    } else {
      r.damaged = true;
    }
  } catch (...) {
    r.cfg = Json::object();
    r.damaged = true;
  }
  return r;
}

// Runs under config_mutex(). A damaged file is moved aside first, so that the settings it may hold
// survive; when it cannot be moved, nothing is written.
void save_locked(const Json& cfg, bool damaged) {
  if (!ensure_config_dir()) throw std::runtime_error("cannot create the configuration folder");
  // Built before the old file is moved, so an error while producing the text leaves that file in
  // place. Anything but an object is stored as {}.
  const std::string text = dump_config_text(cfg.is_object() ? cfg : Json::object());
  const QString path = config_file_path();
  QString why;
  // An empty result means that the file was not moved; throwing here keeps the write below from
  // replacing it.
  if (damaged && keep_damaged_file(path, &why).isEmpty())
    throw std::runtime_error("cannot move the damaged config.json aside: " + why.toStdString());
  if (!write_file_atomically(path, QByteArray::fromStdString(text), &why))
    throw std::runtime_error("cannot write config.json: " + why.toStdString());
}

}  // namespace

// A missing and a damaged file both give an empty object, so callers cannot tell them apart and
// simply get their defaults.
Json _load_config() noexcept { return read_config_file().cfg; }

// Replaces the complete content; keys absent from cfg are lost. The file is read only to learn
// whether it is damaged. Use update_config() to change single settings.
void _save_config(const Json& cfg) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  save_locked(cfg, read_config_file().damaged);
}

// Reading and writing share one lock, since otherwise two threads saving different keys could each
// write back an old copy of the other's. If change throws, nothing is written.
void update_config(const std::function<void(Json&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(config_mutex());
  ConfigRead current = read_config_file();
  // After a damaged read, change receives an empty object, so the new file holds only what it
  // sets.
  change(current.cfg);
  save_locked(current.cfg, current.damaged);
}

// For callers that cannot handle an exception; false covers a failure in the change function as
// well as in the file work.
bool try_update_config(const std::function<void(Json&)>& change) noexcept {
  try {
    update_config(change);
    return true;
  } catch (...) {
    return false;
  }
}

// Zero, null and empty strings, arrays or objects count as false. A string is judged by its length
// alone, so "false" and "0" are true.
bool json_truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<long long>() != 0;
    case Json::value_t::number_unsigned: return v.get<unsigned long long>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The default applies only to a missing key; a key stored as null is false even when def is true.
bool cfg_bool(const Json& cfg, const char* key, bool def) {
  if (!cfg.is_object()) return def;
  auto it = cfg.find(key);
  if (it == cfg.end()) return def;
  return json_truthy(*it);
}

// Accepts several stored forms: true gives 1, -2.9 gives -2, and " 42 " gives 42. Text that is not
// a whole number, such as "4.5", null and containers give the default.
long long cfg_int(const Json& cfg, const char* key, long long def) {
  if (!cfg.is_object()) return def;
  auto it = cfg.find(key);
  if (it == cfg.end()) return def;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Infinity and NaN have no integer value, and casting them would be undefined behaviour.
    if (!std::isfinite(d)) return def;
    return static_cast<long long>(d);  // truncates toward zero
  }
  if (v.is_string()) {
    bool ok = false;
    const long long n = QString::fromStdString(v.get<std::string>()).trimmed().toLongLong(&ok);
    return ok ? n : def;
  }
  return def;
}

// Unlike cfg_int(), a boolean gives the default here. Text is read with a decimal point whatever
// the locale, so "1.5" works and "1,5" gives the default.
double cfg_double(const Json& cfg, const char* key, double def) {
  if (!cfg.is_object()) return def;
  auto it = cfg.find(key);
  if (it == cfg.end()) return def;
  const Json& v = *it;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    bool ok = false;
    const double d = QString::fromStdString(v.get<std::string>()).trimmed().toDouble(&ok);
    return ok ? d : def;
  }
  return def;
}

// Missing and null give def unchanged, while a stored empty string stays empty and does not fall
// back.
QString cfg_str(const Json& cfg, const char* key, const QString& def) {
  if (!cfg.is_object()) return def;
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) return def;
  return trimmed_text(*it);
}

// Entries that are not strings are skipped and the others keep their blanks. An empty result can
// mean a missing key, a wrong type or an empty list.
QStringList cfg_str_list(const Json& cfg, const char* key) {
  QStringList out;
  if (!cfg.is_object()) return out;
  auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out << QString::fromStdString(e.get<std::string>());
  return out;
}

CameraConfig _load_camera_config() {
  // One read serves both values, so they come from the same state of the file.
  const Json cfg = _load_config();
  return {cfg_bool(cfg, "camera_enabled", true), int(cfg_int(cfg, "camera_index", -1))};
}

void _save_camera_config(bool enabled, int index) {
  // The keys must stay identical to those in the load function, or the saved choice is silently
  // replaced by the defaults.
  update_config([&](Json& c) {
    c["camera_enabled"] = enabled;
    c["camera_index"] = index;
  });
}

FeaturesConfig _load_features_config() {
  const Json cfg = _load_config();
  return {cfg_bool(cfg, "feature_gesture", false), cfg_bool(cfg, "feature_face_recognition", true),
          cfg_bool(cfg, "feature_voice_gender", true)};
}

void _save_features_config(bool gesture, bool face_recognition, bool voice_gender) {
  update_config([&](Json& c) {
    c["feature_gesture"] = gesture;
    c["feature_face_recognition"] = face_recognition;
    c["feature_voice_gender"] = voice_gender;
  });
}

// Compared exactly, with case and blanks: "Immer" is not recognised and gives "5min", as does a
// missing value.
QString _load_spontan_modus() {
  const Json cfg = _load_config();
  auto it = cfg.find("spontan_modus");
  if (it != cfg.end() && it->is_string()) {
    const QString v = QString::fromStdString(it->get<std::string>());
    if (v == QLatin1String("immer") || v == QLatin1String("5min") || v == QLatin1String("aus")) return v;
  }
  return QStringLiteral("5min");
}

void _save_spontan_modus(const QString& mode) {
  // Stored without a check; an unknown mode is caught on loading.
  update_config([&](Json& c) { c["spontan_modus"] = jstr(mode); });
}

QString _load_app_lang() {
  const Json cfg = _load_config();
  // find() has to come first: cfg is const, and operator[] on a const object requires the key to
  // exist.
  if (cfg.find("app_lang") == cfg.end() || cfg["app_lang"].is_null()) return _system_default_lang();
  return cfg_str(cfg, "app_lang").toLower();
}

void _save_app_lang(const QString& lang) {
  update_config([&](Json& c) { c["app_lang"] = jstr(lang); });
  // Runs only after the save succeeded, since update_config() throws otherwise and the running
  // language then stays as it was.
  set_app_language(lang.trimmed().toLower());  // the texts follow the stored language at once
}

// The environment variable wins over the file: "ORVEL_DEBUG= Yes" turns debugging on and "0" turns
// it off. Unset or any other text leaves the decision to the stored setting.
bool _load_debug_mode() {
  const QString env = QString::fromLocal8Bit(qgetenv("ORVEL_DEBUG")).trimmed().toLower();
  static const QStringList on = {QStringLiteral("yes"), QStringLiteral("1"), QStringLiteral("on"), QStringLiteral("true")};
  static const QStringList off = {QStringLiteral("off"), QStringLiteral("0"), QStringLiteral("false"), QStringLiteral("no")};
  if (on.contains(env)) return true;
  if (off.contains(env)) return false;
  return cfg_bool(_load_config(), "debug_mode", false);
}

std::pair<QString, QString> _load_tts_voice_selection() {
  const Json cfg = _load_config();
  QString backend = cfg_str(cfg, "tts_backend").toLower();
  // Any other backend is returned as empty, but the voice name is still passed on.
  if (backend != QLatin1String("edge")) backend.clear();
  return {backend, cfg_str(cfg, "tts_voice_name")};
}

void _save_tts_voice_selection(const QString& backend, const QString& voice) {
  update_config([&](Json& c) {
    c["tts_backend"] = jstr(backend.trimmed().toLower());
    c["tts_voice_name"] = jstr(voice.trimmed());
  });
}

TraySettings _load_tray_settings() {
  const Json cfg = _load_config();
  return {cfg_bool(cfg, "tray_enabled", false), cfg_bool(cfg, "autostart_enabled", false)};
}

void _save_tray_settings(bool tray, bool autostart) {
  update_config([&](Json& c) {
    c["tray_enabled"] = tray;
    c["autostart_enabled"] = autostart;
    // Written together with the choice, so _is_first_start() answers false from the first
    // successful save on, even if both options are off.
    c["tray_first_start_done"] = true;
  });
}

bool _load_wake_word_enabled() { return cfg_bool(_load_config(), "wake_word_enabled", false); }

void _save_wake_word_enabled(bool enabled) {
  update_config([&](Json& c) { c["wake_word_enabled"] = enabled; });
}

// A missing or damaged file also counts as a first start, because the flag then reads as false.
bool _is_first_start() { return !cfg_bool(_load_config(), "tray_first_start_done", false); }

}  // namespace orvel
