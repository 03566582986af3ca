#pragma once
// The avatar picker: the avatar list with first-frame thumbnails, the video transition, delete,
// rename, add, and the download list of catalogue avatars.
//
// Thumbnails never decode on the GUI thread: a fill takes cached icons at once and hands the misses
// to a small pool; each result comes back queued with the fill's generation, so a result of an older
// fill is dropped, and closing the dialog never waits for a decode.
#include <QComboBox>
#include <QLabel>
#include <QHash>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QThread>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "avatars/avatar_catalogue.h"
#include "avatars/avatar_files.h"
#include "avatars/avatar_manage.h"
#include "ui/message_dialogs.h"

namespace orvel {

// The five transitions, in selector order: label key, fade steps, black (true) or cross fade.
struct FadeModeInfo {
  const char* label_key;
  int steps;
  bool black;
};
const FadeModeInfo& fade_mode_info(int index);  // clamped into 0..4
inline constexpr int FADE_MODE_COUNT = 5;

// How the dialogs ask and tell; tests replace them to answer without a modal loop.
struct PickerPrompts {
  std::function<bool(QWidget*, const QString& title, const QString& text)> confirm = _orvel_confirm;
  std::function<void(QWidget*, const QString& title, const QString& text)> info = _orvel_info;
  // The new name for old_name, or nothing when cancelled.
  std::function<std::optional<QString>(QWidget*, const QString& old_name)> rename;
  // A file the user picks (any file; its folder is what counts), or empty when cancelled.
  std::function<QString(QWidget*, const QString& title, const QString& start_dir)> choose_file;
};

class RenameAvatarDialog : public FramelessDialog {
  Q_OBJECT
 public:
  RenameAvatarDialog(QWidget* parent, const QString& old_name);
  QString new_name() const { return edit->text().trimmed(); }
  QLineEdit* edit = nullptr;
};

class AddAvatarDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit AddAvatarDialog(QWidget* parent);
  QString idle_path() const { return _idle; }
  QString talk_path() const { return _talk; }
  QString avatar_name() const { return name_edit->text().trimmed(); }
  void set_paths(const QString& idle, const QString& talk);  // the file choosers' result
  QLineEdit* name_edit = nullptr;
  QPushButton* idle_btn = nullptr;
  QPushButton* talk_btn = nullptr;
  QPushButton* add_btn = nullptr;

 private:
  QString _idle, _talk;
};

// The avatars on the blacklist, one row per family with a thumbnail and "✔ Aktivieren".
class DeactivatedAvatarsDialog : public FramelessDialog {
  Q_OBJECT
 public:
  DeactivatedAvatarsDialog(QWidget* parent, std::vector<DeactivatedAvatar> avatars);

  struct Row {
    QLabel* name = nullptr;
    QLabel* thumb = nullptr;
    QPushButton* button = nullptr;
  };
  const std::vector<Row>& rows() const { return _rows; }
  void activate(int row);

 signals:
  void reactivated(const QString& family);

 private:
  std::vector<DeactivatedAvatar> _avatars;
  std::vector<Row> _rows;
};

// The download list of catalogue avatars. Closing it cancels its downloads.
class StandardAvatarsDialog : public FramelessDialog {
  Q_OBJECT
 public:
  explicit StandardAvatarsDialog(QWidget* parent);
  ~StandardAvatarsDialog() override;

  void fetch();  // (again) the catalogue, on a worker
  void start_download(int row);
  void cancel_download(int row);
  void cancel_all();

  struct Row {
    CatalogueAvatar avatar;
    QWidget* frame = nullptr;
    QLabel* status = nullptr;
    QPushButton* button = nullptr;
    CancelFlag cancel;  // set while a download runs
  };
  const std::vector<Row>& rows() const { return _rows; }

  QLabel* status_lbl = nullptr;
  QPushButton* reload_btn = nullptr;
  QPushButton* close_btn = nullptr;
  // Tests shorten the limits.
  FetchLimits video_limits{AVATAR_VIDEO_MAX_BYTES, 0, AVATAR_VIDEO_IDLE_MS};

 signals:
  void avatar_installed(const QString& id);
  void catalogue_shown();  // rows (or the error) are on screen

 protected:
  void done(int r) override;

 private:
  void _show_catalogue(long long serial, const CatalogueFetch& result);
  void _on_progress(int row, int percent);
  void _on_download_done(int row, const AvatarInstallResult& result);
  void _set_idle_button(Row& r);

  QWidget* _rows_box = nullptr;
  QVBoxLayout* _rows_layout = nullptr;
  std::vector<Row> _rows;
  long long _fetch_serial = 0;
  CancelFlag _fetch_cancel;
  QList<QPointer<QThread>> _threads;  // this list's workers; cancelled and awaited on going away
};

class AvatarPickerDialog : public FramelessDialog {
  Q_OBJECT
 public:
  AvatarPickerDialog(QWidget* parent, const QStringList& avatars, const QString& current_path);
  ~AvatarPickerDialog() override;

  QString selected_path() const;
  std::optional<AvatarProfileEntry> selected_profile_data() const;
  int selected_fade_mode() const { return fade_combo->currentIndex(); }

  void refresh_videos();
  void _delete_avatar();
  void _rename_avatar();
  void _add_avatar();
  // The blacklisted avatars (modal unless the caller shows it itself; null when there are none and
  // the user was told so).
  DeactivatedAvatarsDialog* _show_deactivated(bool modal = true);
  // The base folder, chosen by picking any file in it.
  void _choose_folder();
  // Opens the download list (modal unless the caller shows it itself); returns it for tests.
  StandardAvatarsDialog* _load_standard_avatars(bool modal = true);
  void _show_context_menu(const QPoint& pos);

  // The entries shown, in display order, and the item of each.
  const std::vector<AvatarProfileEntry>& shown_entries() const { return _shown; }
  int pending_thumbnails() const { return _thumbs_pending; }

  PickerPrompts prompts;
  // Hand-added avatars' file choice (tests set it; empty opens AddAvatarDialog's own choosers).
  std::function<bool(AddAvatarDialog&)> run_add_dialog;

  QListWidget* list = nullptr;
  QComboBox* fade_combo = nullptr;
  QPushButton* delete_btn = nullptr;
  QPushButton* download_btn = nullptr;
  QPushButton* add_btn = nullptr;
  QPushButton* deactivated_btn = nullptr;
  QPushButton* folder_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* cancel_btn = nullptr;
  QPushButton* apply_btn = nullptr;

 signals:
  void fade_mode_changed(int index);
  void thumbnails_done();

 protected:
  void done(int r) override;

 private:
  void _rebuild(const QStringList& avatars, const QString& select_path);
  void _populate_items(const QString& current_path);
  void _start_thumb_loading();
  void _on_thumb(long long generation, const QString& family, const QImage& image);
  void _sync_selected();

  std::vector<AvatarProfileEntry> _all;
  std::vector<AvatarProfileEntry> _shown;
  QHash<QString, QListWidgetItem*> _item_by_family;
  QString _selected_path;
  long long _fill_gen = 0;
  int _thumbs_pending = 0;
  std::shared_ptr<std::atomic<long long>> _live_gen = std::make_shared<std::atomic<long long>>(0);
};

}  // namespace orvel
