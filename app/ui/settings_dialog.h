#pragma once
// The settings window: a sidebar of pages (camera and spontaneous reactions, tray and autostart, app
// language, features, the user profile, the service key, a short manual) and "✔ Speichern", which
// stores the values in one go. The language buttons and the profile deletion act at once.
//
// What the dialog does outside its own files goes through SettingsEnv: the camera (scan, preview,
// switching), the run-time feature switches, the tray and wake-word actions, the autostart entry and
// the restart. Parts left unset are skipped and said so on the console.
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/message_dialogs.h"
#include "ui/settings_rules.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QRadioButton;
class QStackedWidget;
class QTimer;

namespace orvel {

struct SettingsEnv {
  using CameraList = std::vector<SettingsCamera>;
  // The camera list, delivered on `context`'s thread (never blocking the caller).
  std::function<void(QObject* context, std::function<void(const CameraList&)> done)> scan_cameras;
  std::function<std::optional<QString>()> grab_camera_b64;  // the newest picture, base64 JPEG
  std::function<bool()> camera_enabled;                     // the run-time flag
  // After the camera values were stored: switch the camera as they say.
  std::function<void(bool on, int index, bool index_changed)> apply_camera;
  std::function<void(bool face, bool voice)> apply_features;
  // Under the face box: why face recognition is off (empty: nothing to say) and the button that
  // deletes the known faces.
  std::function<QString()> face_models_note;
  std::function<QWidget*(QWidget* parent)> make_delete_faces_button;
  // Starts the program anew and ends this process; returns only on failure, with the reason.
  std::function<bool(QString* error)> restart;
  // The service key page; each runs on a worker thread of the dialog.
  std::function<KeyPageState()> key_state;
  std::function<KeyActionResult(const QString& key, bool use_file)> store_key;
  std::function<KeyActionResult()> remove_key;
  SettingsHooks hooks;
};

class SettingsDialog : public FramelessDialog {
  Q_OBJECT

 public:
  SettingsDialog(QWidget* parent, SettingsEnv env);
  ~SettingsDialog() override;

  void _switch_page(int index);
  void _rescan();
  void _toggle_preview(bool on);
  void _preview_tick();
  Json _profile_form_values() const;
  bool _profile_dirty() const;
  bool _profile_save();
  void _profile_delete();
  void _set_lang(const QString& lang);
  void _save();
  // Service key page: refresh the source, store the typed key, remove the stored one (at once, on a
  // worker; `done` runs on the GUI thread).
  void _key_refresh();
  void _key_store(std::function<void(const KeyActionResult&)> done = {});
  void _key_remove();
  bool key_busy() const { return _key_busy; }
  bool key_state_known() const { return _key_state_known; }

  SettingsPage shown_page() const { return _pages.at(size_t(_side_idx)); }
  // The sidebar position of a page; -1 when the page is not there.
  int page_position(SettingsPage page) const;
  // The message to show over the main window after an accepted save.
  QString saved_text() const { return _saved_text; }
  bool scan_ran() const { return _cam_scan_state; }
  int scans_started() const { return _scans_started; }

  // Widgets (tests drive them).
  QStackedWidget* _stack = nullptr;
  QList<QPushButton*> _side_btns;
  int _side_idx = 0;
  QCheckBox* cb_camera = nullptr;
  bool _cam_initial = true;
  QComboBox* _cam_combo = nullptr;
  QPushButton* _cam_search_btn = nullptr;
  QLineEdit* _cam_manual = nullptr;
  QLabel* _cam_status = nullptr;
  QPushButton* _cam_preview_btn = nullptr;
  QLabel* _cam_preview = nullptr;
  QTimer* _cam_preview_timer = nullptr;
  bool _cam_scan_state = false;
  QRadioButton* _sp_immer = nullptr;
  QRadioButton* _sp_5min = nullptr;
  QRadioButton* _sp_aus = nullptr;
  QCheckBox* cb_tray = nullptr;
  QCheckBox* cb_autostart = nullptr;
  QCheckBox* cb_wakeword = nullptr;
  QCheckBox* cb_wakeword_feat = nullptr;
  QCheckBox* cb_face = nullptr;
  QLabel* face_models_note_lbl = nullptr;  // why face recognition is off, when it is
  QCheckBox* cb_voice = nullptr;
  QCheckBox* cb_gesture = nullptr;
  QPushButton* _lang_de = nullptr;
  QPushButton* _lang_en = nullptr;
  QLineEdit* _pf_name = nullptr;
  QLineEdit* _pf_age = nullptr;
  QMap<QString, QRadioButton*> _pf_gender;
  QButtonGroup* _pf_gender_group = nullptr;
  QComboBox* _pf_lang = nullptr;
  QLineEdit* _pf_job = nullptr;
  QPlainTextEdit* _pf_hobbies = nullptr;
  QCheckBox* _pf_consent = nullptr;
  QPushButton* _pf_delete_btn = nullptr;
  Json _pf_initial = Json::object();
  QLabel* _key_source = nullptr;
  QLabel* _key_note = nullptr;
  QCheckBox* _key_file_optin = nullptr;
  QLineEdit* _key_edit = nullptr;
  QPushButton* _key_store_btn = nullptr;
  QPushButton* _key_remove_btn = nullptr;
  QLabel* _key_result = nullptr;
  QPushButton* cancel_btn = nullptr;
  QPushButton* save_btn = nullptr;

 protected:
  // Set up for a page that may grow (the service key page adds its own widgets here).
  QWidget* _scroll_page(QVBoxLayout** column);

 private:
  QWidget* _build_camera_page();
  QWidget* _build_tray_page();
  QWidget* _build_language_page();
  QWidget* _build_features_page();
  QWidget* _build_profile_page();
  QWidget* _build_manual_page();
  QWidget* _build_key_page();
  void _key_job(std::function<KeyActionResult()> job, std::function<void(const KeyActionResult&)> done);
  void _key_set_busy(bool busy);
  void _fill_profile_form(const Json& profile);
  void _style_sidebar();
  void _fill_cameras(const SettingsEnv::CameraList& cameras);
  bool _english() const;

  SettingsEnv _env;
  std::vector<SettingsPage> _pages;  // sidebar order
  QString _saved_text;
  int _scans_started = 0;
  std::optional<int> _stored_camera_index;
  struct Link;
  std::shared_ptr<Link> _link;
  bool _key_busy = false;
  bool _key_state_known = false;
  KeyPageState _key_state;
};

}  // namespace orvel
