/*
 * Holds the settings dialog's decisions as free functions. Most are pure rules that turn input
 * into the text or value to show or store, such as camera names and indexes. store_settings writes
 * the collected SettingsValues into the configuration in one update. store_profile_checked saves
 * the profile separately and asks profile_file_damaged whether the existing file must be moved
 * aside before it is replaced. No state is kept here between calls.
 */
#include "ui/settings_rules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <limits>
#include <stdexcept>

#include "conversation/memory_profile.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

QString camera_entry_text(const SettingsCamera& camera) {
  // A name of the form "Kamera ..." is rebuilt from the current index, so an outdated number is
  // not shown: index 2 named "Kamera 0" reads "Kamera 2".
  if (camera.name.isEmpty() || camera.name.startsWith(QLatin1String("Kamera "))) {
    return QStringLiteral("Kamera ") + QString::number(camera.index);
  }
  return camera.name;
}

std::optional<int> manual_camera_index(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || t.size() > 9) return std::nullopt;  // nine digits always fit an int
  // Compared with '0' to '9' rather than with isDigit(), which also accepts digits of other
  // scripts. A sign fails too, so "-1" is no number, while "007" gives 7.
  for (const QChar c : t) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
  }
  return t.toInt();
}

int chosen_camera_index(const QString& manual_text, std::optional<int> combo_value) {
  // Tests whether there is a number, not whether it is non-zero, so a typed "0" overrides the
  // combo box.
  if (const std::optional<int> manual = manual_camera_index(manual_text)) return *manual;
  return combo_value.value_or(-1);
}

QString scan_status_text(int found) {
  if (found <= 0) return QStringLiteral("⚠  Keine Kamera gefunden");
  return QStringLiteral("✓  %1 Kamera%2 gefunden").arg(found).arg(found > 1 ? QStringLiteral("s") : QString());
}

QString scan_status_color(int found) { return found <= 0 ? QStringLiteral("#ff6b6b") : QStringLiteral("#4ade80"); }

QString spontan_mode_shown(const QString& stored) {
  if (stored == QLatin1String("immer") || stored == QLatin1String("aus")) return stored;
  return QStringLiteral("5min");
}

QString saved_message(SettingsPage page) {
  switch (page) {
    case SettingsPage::Camera:
      return QStringLiteral("Kamera-Einstellungen gespeichert.");
    case SettingsPage::Tray:
      return QStringLiteral("Tray-Einstellungen gespeichert.");
    case SettingsPage::Language:
      return QStringLiteral("Sprache gespeichert.");
    case SettingsPage::Features:
      return QStringLiteral("Feature-Einstellungen gespeichert.");
    case SettingsPage::Profile:
      return QStringLiteral("Profil gespeichert.");
    default:
      return QStringLiteral("Einstellungen gespeichert.");
  }
}

bool camera_is_saved(bool box_changed, SettingsPage shown) { return box_changed || shown == SettingsPage::Camera; }

// Lengths count UTF-16 units. With limit 5, a text of eight and the cursor at 7 give a text of
// five and cursor 5; a cursor at 3 stays at 3.
CutText cut_to_limit(const QString& text, int cursor, int limit) {
  CutText r{text, cursor, false};
  if (text.size() <= limit) return r;
  r.text = text.left(limit);
  r.cursor = std::min(cursor, limit);
  r.changed = true;
  return r;
}

void store_settings(const SettingsValues& v) {
  update_config([&](Json& c) {
    c["tray_enabled"] = v.tray_enabled;
    c["autostart_enabled"] = v.autostart_enabled;
    c["tray_first_start_done"] = true;
    c["wake_word_enabled"] = v.wake_word_enabled;
    // Without store_camera both keys keep whatever the configuration holds.
    if (v.store_camera) {
      c["camera_enabled"] = v.camera_enabled;
      c["camera_index"] = v.camera_index;
    }
    c["feature_gesture"] = false;
    c["feature_face_recognition"] = v.face_recognition;
    c["feature_voice_gender"] = v.voice_gender;
    c["spontan_modus"] = jstr(v.spontan_modus);
  });
}

bool profile_file_damaged() {
  const QString path = profile_file_path();
  const QFileInfo info(path);
  // exists() follows links and is false for one whose target is gone; isSymLink() catches that
  // case, which then counts as damaged because isFile() is false. A missing file is not damage.
  if (!info.exists() && !info.isSymLink()) return false;
  QFile f(path);
  if (!info.isFile() || !f.open(QIODevice::ReadOnly)) return true;
  // One byte more than the 4 MiB limit is read, so an oversized file is recognised without loading
  // all of it: 4194304 bytes pass, 4194305 do not.
  const QByteArray bytes = f.read(4 * 1024 * 1024 + 1);
  if (bytes.size() > 4 * 1024 * 1024 || !is_valid_utf8(bytes)) return true;
  if (bytes.trimmed().isEmpty()) return false;  // holds nothing: simply replaced
  // The last argument turns exceptions off, so bad JSON comes back as a discarded value. Valid
  // JSON of another kind, such as [1], counts as damaged too.
  const Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  return doc.is_discarded() || !doc.is_object();
}

bool store_profile_checked(const Json& record, QString* error) {
  if (!ensure_config_dir()) {
    if (error) *error = QStringLiteral("Konfigurationsordner kann nicht angelegt werden");
    return false;
  }
  const QString path = profile_file_path();
  const QFileInfo info(path);
  if (info.isSymLink() || (info.exists() && !info.isFile())) {
    // Something else has the name (a folder, a link): left alone, the store fails.
    if (error) *error = QStringLiteral("profile.json ist keine gewöhnliche Datei");
    return false;
  }
  // Moving the damaged file aside must come before the write, which would replace its contents. If
  // the write then fails, the old contents remain under the new name.
  if (profile_file_damaged()) {
    const QString base = config_path(QStringLiteral("profile.damaged"));
    QString keep = base + QStringLiteral(".json");
    // Tries "_2", "_3" and so on until a name is free. A dangling link counts as taken, although
    // exists() is false for it.
    for (int n = 2; QFileInfo::exists(keep) || QFileInfo(keep).isSymLink(); ++n) {
      keep = base + QStringLiteral("_%1.json").arg(n);
    }
    if (!QFile::rename(path, keep)) {
      if (error) *error = QStringLiteral("profile.json ist beschädigt und kann nicht beiseitegelegt werden");
      return false;
    }
    console(QStringLiteral("⚠️ profile.json war beschädigt und wurde als %1 aufgehoben").arg(QFileInfo(keep).fileName()));
  }
  QString why;
  if (!write_file_atomically(path, QByteArray::fromStdString(dump_spaced_json(record, false)), &why)) {
    if (error) *error = QStringLiteral("profile.json: ") + why;
    return false;
  }
  return true;
}

QString key_source_text(const KeyPageState& state) {
  QString text;
  if (state.source == QLatin1String("env")) {
    text = QStringLiteral("Der Schlüssel kommt aus der Umgebungsvariable DASHSCOPE_API_KEY. Sie hat Vorrang: "
                          "Solange sie gesetzt ist, gilt sie, was auch immer hier gespeichert wird.");
  } else if (state.source == QLatin1String("keyring")) {
    text = QStringLiteral("Der Schlüssel liegt im Schlüsselbund des Systems.");
  } else if (state.source == QLatin1String("file")) {
    text = QStringLiteral("Der Schlüssel liegt in der Datei „credentials“ im Konfigurationsordner (unverschlüsselt, "
                          "nur für dich lesbar).");
  } else {
    text = QStringLiteral("Es ist kein Schlüssel hinterlegt. Ohne Schlüssel startet kein Gespräch.");
  }
  // Added whatever the source is, so a failed read is reported even when another source supplies
  // the key.
  if (!state.error.isEmpty()) text += QStringLiteral("\n⚠  ") + state.error;
  return text;
}

QString key_file_note(const QString& lang) {
  if (lang == QLatin1String("en")) {
    return QStringLiteral("No keyring service is available. You can keep the key in the file \u201ccredentials\u201d in "
                          "the configuration folder instead. It is not encrypted and only your user can read it "
                          "(0600, as with command-line tools); it never goes into config.json.");
  }
  return QStringLiteral("Kein Schlüsselbund-Dienst verfügbar. Du kannst den Schlüssel stattdessen in der Datei "
                        "„credentials“ im Konfigurationsordner speichern. Sie ist unverschlüsselt und nur für deinen "
                        "Benutzer lesbar (0600, wie bei Kommandozeilen-Werkzeugen); in config.json landet er nie.");
}

}  // namespace orvel
