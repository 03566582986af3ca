#pragma once
// The developer window (Ctrl+Alt+D): every playback value of the current avatar to try live, to store
// for the avatar, to keep as named presets, or to write into the defaults store, and backups of that
// store. It reaches the application only through DevSettingsHost.
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <functional>
#include <optional>

#include "avatars/avatar_profiles.h"
#include "ui/message_dialogs.h"

namespace orvel {

// The application's playback values; loop bounds are frame indexes from 0.
struct DevTuning {
  int talk_start = 0, talk_end = 9998, idle_start = 0, idle_end = 9998;
  double talk_step = 0.05;
  int talk_nachlauf_max = 5;
  int fade_steps = 8;
  int greeting_delay = 800;
  int timer_interval = 25;
};

struct DevSettingsHost {
  std::function<int()> current_frame;                     // index from 0
  std::function<int(const QString& mode)> decoded_frames;  // -1 while none
  std::function<DevTuning()> tuning;
  std::function<void(const DevTuning&)> set_tuning;
  QString idle_path;           // the current idle clip; empty for none
  QString manual_profile_key;  // the hand-added avatar's key; empty for none
};

// How the window asks; tests answer without modal loops.
struct DevPrompts {
  std::function<bool(QWidget*, const QString& title, const QString& text)> confirm = _orvel_confirm;
  std::function<void(QWidget*, const QString& title, const QString& text)> info = _orvel_info;
  std::function<std::optional<QString>(QWidget*, const QString& title, const QString& prompt, const QString& value)> ask_text;
  std::function<QString(QWidget*)> pick_folder;  // empty: cancelled
  std::function<QString(QWidget*)> pick_file;    // empty: cancelled
};

class DevSettingsDialog : public FramelessDialog {
  Q_OBJECT
 public:
  DevSettingsDialog(QWidget* parent, DevSettingsHost host);

  // The nine fields as a profile record (frames counted from 1).
  AvatarProfile field_record() const;
  void put_record(const AvatarProfile& record);
  void reset_all_standards();  // "↺ Alle Standards"
  void _apply();               // "💾 Speichern"
  void write_standard_code();  // "↺ Standard Code laden"
  void write_current_code();   // "💾 Aktuellen Code überschreiben"
  void refresh_live_line();    // the 100 ms line
  void reload_presets(const QString& select = {});
  void load_preset();
  void save_preset();
  void rename_preset();
  void delete_preset();
  void save_backup();
  void load_backup();

  DevPrompts prompts;

  QTabWidget* tabs = nullptr;
  QLabel* frame_lbl = nullptr;
  QLabel* talk_lbl = nullptr;
  QLabel* idle_lbl = nullptr;
  QSpinBox* talk_start = nullptr;
  QSpinBox* talk_end = nullptr;
  QSpinBox* idle_start = nullptr;
  QSpinBox* idle_end = nullptr;
  QDoubleSpinBox* step = nullptr;
  QSpinBox* nachlauf = nullptr;
  QSpinBox* delay = nullptr;
  QSpinBox* timer_ms = nullptr;
  QSpinBox* fade = nullptr;
  QComboBox* preset_combo = nullptr;
  QPushButton* save_btn = nullptr;
  QTimer* live_timer = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void done(int r) override;

 private:
  void _apply_values(const AvatarProfile& p);
  void _write_code(const AvatarProfile& values, const QString& title, const QString& question);
  QString _startup_question_title;
  DevSettingsHost _host;
};

}  // namespace orvel
