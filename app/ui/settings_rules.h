#pragma once
// The settings dialog's rules that need no window: camera entries and the manual index, the scan
// status, which page says what after saving, and the stores (one configuration cycle for the
// dialog's values; profile.json with its damaged copy kept).
#include <QString>

#include <functional>
#include <optional>
#include <vector>

#include "core/config_store.h"
#include "core/localization.h"

namespace orvel {

// The tray's and the wake word's actions, filled by those parts when they are there.
struct SettingsHooks {
  std::function<bool()> has_tray_manager;
  std::function<bool()> tray_icon_exists;
  std::function<void()> setup_tray;       // create the tray icon
  std::function<void()> drop_tray_icon;   // hide and drop it
  std::function<void()> stop_wake_word;   // stop a running listener
  // Writes or removes the autostart entry; false with the reason when it could not.
  std::function<bool(bool enabled, QString* error)> set_autostart;
};

// The pages, in the order of the sidebar.
enum class SettingsPage { Camera = 0, Tray, Language, Features, Profile, ServiceKey, Manual };
inline constexpr int SETTINGS_PAGE_COUNT = 7;

// One camera of a scan.
struct SettingsCamera {
  int index = -1;
  QString name;
  int width = 0;
  int height = 0;
};

// The combo text: the name, or "Kamera <index>" when the name is empty or already such a text.
QString camera_entry_text(const SettingsCamera& camera);
// The manual index field: a number only when it is made of ASCII digits (blanks around it trimmed)
// and fits; anything else is no number.
std::optional<int> manual_camera_index(const QString& text);
// The index to store: the manual number when there is one, else the combo's value (-1 without one).
int chosen_camera_index(const QString& manual_text, std::optional<int> combo_value);

// "⚠  Keine Kamera gefunden" / "✓  1 Kamera gefunden" / "✓  3 Kameras gefunden", and its colour.
QString scan_status_text(int found);
QString scan_status_color(int found);
inline constexpr const char* SCAN_RUNNING_TEXT = "⏳  Suche läuft...";

// The radio card checked for a stored spontan_modus ("immer", "aus", else "5min").
QString spontan_mode_shown(const QString& stored);

// The message after saving, by the page shown at that moment.
QString saved_message(SettingsPage page);
// The camera values are stored only when its box changed or the Kamera page is shown.
bool camera_is_saved(bool box_changed, SettingsPage shown);

// The hobbies field after a change: cut to its limit, the cursor kept at min(position, limit).
struct CutText {
  QString text;
  int cursor = 0;
  bool changed = false;
};
CutText cut_to_limit(const QString& text, int cursor, int limit);

// What "✔ Speichern" stores in config.json.
struct SettingsValues {
  bool tray_enabled = false;
  bool autostart_enabled = false;
  bool wake_word_enabled = false;
  bool store_camera = false;
  bool camera_enabled = true;
  int camera_index = -1;
  bool face_recognition = true;
  bool voice_gender = true;
  QString spontan_modus = QStringLiteral("5min");
};
// One load-modify-save cycle of config.json in the order of the save (tray, wake word, camera,
// features with gestures off, spontaneous mode). Throws std::runtime_error with the reason.
void store_settings(const SettingsValues& values);

// Stores the profile record; an unreadable profile.json is first kept as "profile.damaged.json"
// (or "profile.damaged_2.json", ... when that exists). False with `error` set when nothing could be
// stored.
bool store_profile_checked(const Json& record, QString* error);
// Whether profile.json exists but is not a readable UTF-8 JSON object.
bool profile_file_damaged();

// ---- Service key page -------------------------------------------------------------------------

// Where the key in use comes from, as the page shows it (never the key itself).
struct KeyPageState {
  QString source;                  // "env", "keyring", "file" or ""
  bool keyring_available = false;  // a keyring service answers
  QString error;                   // why a source could not be read
};
struct KeyActionResult {
  bool ok = false;
  QString message;  // what the page tells (German)
};
// The page's sentence about the source.
QString key_source_text(const KeyPageState& state);
// The note about storing without a keyring (the opt-in file).
QString key_file_note(const QString& lang = app_language());

}  // namespace orvel
