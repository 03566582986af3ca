/*
 * Lets the user pick an avatar and manage the clips behind it: rename, delete, add, reactivate,
 * change the folder or download from the server catalogue. The picker turns a list of video files
 * into profile entries, sorts them into a list widget and fills in thumbnails from a small worker
 * pool. Changes to the avatars end in _rebuild, which replaces the entries and starts a new fill
 * generation. Slow work runs on threads that hold copies and a QPointer, and hands results back
 * through queued calls on the GUI thread. A generation or serial number travels with that work, so
 * results for an older list are dropped. Closing a dialog cancels or disowns what is still
 * running.
 */
#include "ui/avatar_picker_dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QDir>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <cstdlib>

#include "avatars/avatar_manage.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"

namespace orvel {

namespace {

// The position in this table is the value stored as "fade_mode" and also the index in the picker's
// combo box, so reordering the rows would change the meaning of saved settings.
constexpr FadeModeInfo kFadeModes[FADE_MODE_COUNT] = {
    {"fade_none", 0, false}, {"fade_soft", 8, false}, {"fade_medium", 16, false},
    {"fade_slow", 28, false}, {"fade_black", 16, true},
};

const QSize kIconSize(200, 112);
// Larger than the icon size, so icons are scaled down and not up. The cache lookups and the decode
// in the picker must pass this same size, or a finished thumbnail would not be found again.
const QSize kThumbSize(240, 135);

QIcon placeholder_icon() {
  QPixmap p(160, 90);
  p.fill(Qt::black);
  return QIcon(p);
}

// Thumbnail decodes: two workers shared by every picker; nobody waits for them on closing.
QThreadPool& thumb_pool() {
  // Allocated once and not deleted, so no static destructor can tear the pool down while a decode
  // is running; the exit handler below does the orderly stop. Idle workers end after five seconds.
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool;
    p->setMaxThreadCount(2);
    p->setExpiryTimeout(5000);
    // At process exit the few decodes still queued are dropped and the running ones finish first,
    // so no worker outlives the libraries it uses.
    std::atexit([] {
      // clear() has to come first: waitForDone() alone would work through the whole queue before
      // the process could exit.
      thumb_pool().clear();
      thumb_pool().waitForDone();
    });
    return p;
  }();
  return *pool;
}

QLabel* plain_label(const QString& text, QWidget* parent, const QString& style) {
  auto* l = new QLabel(parent);
  l->setTextFormat(Qt::PlainText);  // names from the catalogue are shown as they are
  l->setText(text);
  l->setStyleSheet(style);
  return l;
}

QString list_style() {
  return QStringLiteral(
             "QListWidget{background:rgba(0,0,0,0.3);border:1px solid %1;border-radius:14px;padding:8px;color:white;"
             "font-size:17px;}"
             "QListWidget::item{background:rgba(255,255,255,0.05);border:1px solid rgba(255,255,255,0.08);"
             "border-radius:10px;padding:6px;margin:4px;}"
             "QListWidget::item:selected{border:1px solid %2;background:rgba(0,180,255,0.12);}"
             "QListWidget::item:hover{background:rgba(255,255,255,0.09);}"
             "QScrollBar:vertical{width:8px;background:transparent;}"
             "QScrollBar::handle:vertical{background:rgba(255,255,255,0.18);border-radius:4px;}")
      .arg(C_CARD_BORDER, C_ACCENT);
}

// Sort key for the list. An entry without a label sorts as "avatar", which matches the text
// "Avatar" that the list shows for it.
QString lower_label(const AvatarProfileEntry& e) { return (e.label.isEmpty() ? QStringLiteral("Avatar") : e.label).toLower(); }

}  // namespace

// Takes an index straight from the configuration or a combo box: out-of-range values are pulled to
// the nearest end, so -1 gives the first mode and 99 the last.
const FadeModeInfo& fade_mode_info(int index) { return kFadeModes[std::clamp(index, 0, FADE_MODE_COUNT - 1)]; }

// ---- RenameAvatarDialog -------------------------------------------------------------------------

RenameAvatarDialog::RenameAvatarDialog(QWidget* parent, const QString& old_name)
    : FramelessDialog(parent, QStringLiteral("Avatar umbenennen")) {
  resize(500, 200);
  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  col->addWidget(plain_label(QStringLiteral("Neuer Name für '%1':").arg(old_name), body,
                             QStringLiteral("color:white;font-size:21px;font-weight:600;")));
  edit = new QLineEdit(old_name, body);
  // The old name starts selected, so typing replaces it and Enter at once keeps it.
  edit->selectAll();
  col->addWidget(edit);
  root_layout()->addWidget(body, 1);
  QWidget* bar = make_button_bar(this);
  auto* cancel = new QPushButton(TR(QStringLiteral("cancel")), bar);
  cancel->setStyleSheet(_styled_btn());
  auto* ok = new QPushButton(QStringLiteral("✔ Umbenennen"), bar);
  ok->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  bar->layout()->addWidget(cancel);
  bar->layout()->addWidget(ok);
  root_layout()->addWidget(bar);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  connect(edit, &QLineEdit::returnPressed, this, &QDialog::accept);
  // Focus is set shortly after the dialog is up, since setting it in the constructor would come
  // before the window is shown. The line edit is the timer's context, so the callback is dropped
  // if the dialog is gone by then.
  QTimer::singleShot(50, edit, [e = edit] { e->setFocus(); });
}

// ---- DeactivatedAvatarsDialog -------------------------------------------------------------------

DeactivatedAvatarsDialog::DeactivatedAvatarsDialog(QWidget* parent, std::vector<DeactivatedAvatar> avatars)
    : FramelessDialog(parent, QStringLiteral("🚫 Deaktivierte Avatare")), _avatars(std::move(avatars)) {
  // The height grows with the number of rows up to a limit: two avatars give 160 + 96 * 2 = 352
  // pixels, while five would give exactly 640, and beyond that the area scrolls.
  resize(620, std::min(160 + 96 * int(_avatars.size()), 640));
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;}"));
  auto* body = new QWidget(scroll);
  body->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  col->setSpacing(10);
  for (int i = 0; i < int(_avatars.size()); ++i) {
    // _rows and _avatars are filled in step, so one index addresses both. The click handler
    // captures that index and not a reference to the row, because _rows may move its elements
    // while it grows.
    const DeactivatedAvatar& a = _avatars[size_t(i)];
    auto* line = new QHBoxLayout;
    Row r;
    r.thumb = new QLabel(body);
    r.thumb->setFixedSize(128, 72);
    r.thumb->setAlignment(Qt::AlignCenter);
    r.thumb->setStyleSheet(QStringLiteral("background:#111;border-radius:8px;"));
    // Few rows, small images: decoded here rather than on a worker.
    const QImage img = a.sample_clip.isEmpty() ? QImage() : _video_thumbnail(a.sample_clip, QSize(128, 72));
    if (!img.isNull()) r.thumb->setPixmap(QPixmap::fromImage(img).scaled(128, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    r.name = plain_label(a.display_name, body, QStringLiteral("color:white;font-size:20px;"));
    r.button = new QPushButton(QStringLiteral("✔ Aktivieren"), body);
    r.button->setStyleSheet(_styled_btn());
    line->addWidget(r.thumb);
    line->addWidget(r.name, 1);
    line->addWidget(r.button);
    col->addLayout(line);
    connect(r.button, &QPushButton::clicked, this, [this, i] { activate(i); });
    _rows.push_back(r);
  }
  col->addStretch(1);
  scroll->setWidget(body);
  root_layout()->addWidget(scroll, 1);
  QWidget* bar = make_button_bar(this);
  add_ok_button(bar);
  root_layout()->addWidget(bar);
}

// Also guards direct calls: a bad index or a row already activated is ignored, so one avatar is
// not reactivated twice from here. The row stays visible with a disabled button, which keeps the
// indices of the others valid.
void DeactivatedAvatarsDialog::activate(int row) {
  if (row < 0 || row >= int(_rows.size()) || !_rows[size_t(row)].button->isEnabled()) return;
  reactivate_avatar(_avatars[size_t(row)]);
  _rows[size_t(row)].button->setEnabled(false);
  _rows[size_t(row)].button->setText(QStringLiteral("✔ Aktiviert"));
  // Sent last, when the row already shows its final state. The picker listens to this and rebuilds
  // its list behind the open dialog.
  emit reactivated(_avatars[size_t(row)].family);
}

// ---- AddAvatarDialog ----------------------------------------------------------------------------

AddAvatarDialog::AddAvatarDialog(QWidget* parent) : FramelessDialog(parent, QStringLiteral("➕ Avatar hinzufügen")) {
  resize(560, 300);
  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  name_edit = new QLineEdit(body);
  name_edit->setPlaceholderText(QStringLiteral("z.B. Mein Avatar"));
  col->addWidget(name_edit);
  idle_btn = new QPushButton(QStringLiteral("📂 Idle wählen"), body);
  talk_btn = new QPushButton(QStringLiteral("📂 Talk wählen"), body);
  idle_btn->setStyleSheet(_styled_btn());
  talk_btn->setStyleSheet(_styled_btn());
  col->addWidget(idle_btn);
  col->addWidget(talk_btn);
  root_layout()->addWidget(body, 1);
  QWidget* bar = make_button_bar(this);
  add_btn = new QPushButton(QStringLiteral("✔ Hinzufügen"), bar);
  add_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  bar->layout()->addWidget(add_btn);
  root_layout()->addWidget(bar);
  const QString filter = QStringLiteral("Video (*.mp4 *.avi *.mov *.mkv *.webm)");
  // Both file handlers replace their own path and hand the other back unchanged. Cancelling the
  // file dialog returns an empty string, which is ignored so that an earlier choice survives.
  connect(idle_btn, &QPushButton::clicked, this, [this, filter] {
    const QString p = QFileDialog::getOpenFileName(this, QStringLiteral("📂 Idle wählen"), QString(), filter);
    if (!p.isEmpty()) set_paths(p, _talk);
  });
  connect(talk_btn, &QPushButton::clicked, this, [this, filter] {
    const QString p = QFileDialog::getOpenFileName(this, QStringLiteral("📂 Talk wählen"), QString(), filter);
    if (!p.isEmpty()) set_paths(_idle, p);
  });
  // Accepts without looking at the fields. An empty name or a missing clip goes on to
  // add_manual_avatar, whose error text the picker shows.
  connect(add_btn, &QPushButton::clicked, this, &QDialog::accept);
}

// Sets both paths together and derives the button texts from them. An empty path brings back the
// prompt text; otherwise the bare file name is shown, so "/v/idle.mp4" appears as "idle.mp4".
void AddAvatarDialog::set_paths(const QString& idle, const QString& talk) {
  _idle = idle;
  _talk = talk;
  idle_btn->setText(idle.isEmpty() ? QStringLiteral("📂 Idle wählen") : QStringLiteral("📂 ") + QFileInfo(idle).fileName());
  talk_btn->setText(talk.isEmpty() ? QStringLiteral("📂 Talk wählen") : QStringLiteral("📂 ") + QFileInfo(talk).fileName());
}

// ---- StandardAvatarsDialog ----------------------------------------------------------------------

StandardAvatarsDialog::StandardAvatarsDialog(QWidget* parent)
    : FramelessDialog(parent, QStringLiteral("⬇️ Standard Avatare laden")) {
  setWindowTitle(QStringLiteral("Standard Avatare laden"));
  resize(1000, 850);
  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  col->addWidget(plain_label(QStringLiteral("Hier kannst du alle verfügbaren Avatare herunterladen.\n"
                                            "Bereits installierte Avatare werden angezeigt."),
                             body, QStringLiteral("color:%1;font-size:19px;").arg(C_SUBTEXT)));
  status_lbl = plain_label(QString(), body, QStringLiteral("color:%1;font-size:17px;").arg(C_ACCENT));
  status_lbl->setWordWrap(true);
  col->addWidget(status_lbl);
  auto* scroll = new QScrollArea(body);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea{background:transparent;border:none;}"));
  _rows_box = new QWidget(scroll);
  _rows_box->setStyleSheet(QStringLiteral("background:transparent;"));
  _rows_layout = new QVBoxLayout(_rows_box);
  _rows_layout->setSpacing(8);
  // The stretch stays the last item of the layout and pushes the rows to the top; _show_catalogue
  // inserts its rows in front of it.
  _rows_layout->addStretch(1);
  scroll->setWidget(_rows_box);
  col->addWidget(scroll, 1);
  reload_btn = new QPushButton(QStringLiteral("🔄 Neu laden"), body);
  reload_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  reload_btn->setFixedHeight(38);
  col->addWidget(reload_btn);
  root_layout()->addWidget(body, 1);
  QWidget* bar = make_button_bar(this);
  close_btn = new QPushButton(QStringLiteral("Schließen"), bar);
  close_btn->setStyleSheet(_styled_btn());
  bar->layout()->addWidget(close_btn);
  root_layout()->addWidget(bar);
  connect(reload_btn, &QPushButton::clicked, this, &StandardAvatarsDialog::fetch);
  connect(close_btn, &QPushButton::clicked, this, &QDialog::reject);
  // The first fetch waits for the event loop, so the constructor returns and callers can still
  // connect their signals. With the dialog as context, nothing is fetched if it is destroyed
  // before that.
  QTimer::singleShot(0, this, &StandardAvatarsDialog::fetch);
}

// Cancels before waiting, or the wait could last as long as a whole transfer. Threads that
// finished earlier have deleted themselves and their QPointer is null. The wait is limited to five
// seconds per thread, so a stuck one cannot hold the program for good.
StandardAvatarsDialog::~StandardAvatarsDialog() {
  cancel_all();
  // Cancelled transfers stop within milliseconds; none may outlive the program's libraries.
  for (const QPointer<QThread>& t : _threads)
    if (t) t->wait(5000);
}

// Runs for accept, reject and close alike, so transfers begin to stop as soon as the dialog closes
// and not first in the destructor.
void StandardAvatarsDialog::done(int r) {
  cancel_all();
  FramelessDialog::done(r);
}

// Sets the shared flags and returns at once; the workers notice them on their own. The flags are
// not reset here, because a row counts as busy until its result has come back.
void StandardAvatarsDialog::cancel_all() {
  if (_fetch_cancel) _fetch_cancel->store(true);
  for (Row& r : _rows)
    if (r.cancel) r.cancel->store(true);
}

// Starts over with an empty list. Downloads from the old rows are cancelled first, and since the
// serial number goes up, their late progress and results no longer match and cannot reach a new
// row that happens to have the same index.
void StandardAvatarsDialog::fetch() {
  for (Row& r : _rows) {
    if (r.cancel) r.cancel->store(true);
    delete r.frame;
  }
  _rows.clear();
  if (_fetch_cancel) _fetch_cancel->store(true);
  // A new flag for this fetch: setting the old one back to false could revive the worker that was
  // just told to stop.
  _fetch_cancel = make_cancel_flag();
  reload_btn->setEnabled(false);
  status_lbl->setText(QStringLiteral("⏳ Verbinde mit ORVEL-Server..."));
  const long long serial = ++_fetch_serial;
  // The worker copies the QPointer but does not look behind it. The test and the call both happen
  // in the queued function on the GUI thread, where the dialog is also destroyed, so it cannot
  // vanish between the two.
  QPointer<StandardAvatarsDialog> self(this);
  CancelFlag cancel = _fetch_cancel;
  QThread* t = QThread::create([self, serial, cancel] {
    CatalogueFetch result;
    run_guarded("avatar catalogue list", [&] { result = fetch_avatar_catalogue(AVATAR_CATALOGUE_REFRESH_MS, cancel); });
    QMetaObject::invokeMethod(qApp, [self, serial, result] {
      if (self) self->_show_catalogue(serial, result);
    }, Qt::QueuedConnection);
  });
  // The thread object frees itself when it ends, which is why _threads keeps QPointers and not
  // plain pointers.
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  _threads << QPointer<QThread>(t);
  t->start();
}

// Runs on the GUI thread. If reload was pressed twice, serial 1 may arrive after serial 2 was
// issued; it is ignored here and the reload button stays disabled until the answer to serial 2.
// catalogue_shown is sent on failure as well as on success.
void StandardAvatarsDialog::_show_catalogue(long long serial, const CatalogueFetch& result) {
  if (serial != _fetch_serial) return;
  reload_btn->setEnabled(true);
  if (!result.ok) {
    status_lbl->setText(QStringLiteral("❌ Server nicht erreichbar.\n(%1)").arg(result.error));
    emit catalogue_shown();
    return;
  }
  status_lbl->setText(QStringLiteral("✅ %1 Avatare gefunden").arg(result.parse.entries.size()));
  // A fresh catalogue takes effect at once (names in the picker) and is kept for offline starts.
  if (!result.parse.entries.empty()) {
    _save_avatar_specs_cache(result.parse.avatars);
    _apply_server_avatars_to_specs(result.parse.entries);
  }
  for (const CatalogueAvatar& a : result.parse.entries) {
    Row r;
    r.avatar = a;
    r.frame = new QFrame(_rows_box);
    r.frame->setObjectName(QStringLiteral("avatarRow"));
    r.frame->setStyleSheet(QStringLiteral("QFrame#avatarRow{background:rgba(255,255,255,0.05);border:1px solid %1;"
                                          "border-radius:12px;}")
                               .arg(C_CARD_BORDER));
    auto* row = new QHBoxLayout(r.frame);
    row->setContentsMargins(16, 10, 16, 10);
    row->addWidget(plain_label(a.label.isEmpty() ? QStringLiteral("?") : a.label, r.frame,
                               QStringLiteral("color:white;font-size:17px;font-weight:bold;")),
                   1);
    const bool installed = is_catalogue_avatar_installed(a.id);
    r.status = plain_label(installed ? QStringLiteral("✅ Installiert") : QStringLiteral("❌ Nicht installiert"), r.frame,
                           QStringLiteral("color:%1;font-size:16px;").arg(installed ? "#00c864" : "#ff6b6b"));
    row->addWidget(r.status);
    r.button = new QPushButton(QStringLiteral("⬇️ Laden"), r.frame);
    r.button->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
    r.button->setFixedHeight(36);
    r.button->setMinimumWidth(120);
    r.button->setVisible(!installed);
    row->addWidget(r.button);
    // Taken before the push_back below, so it is the position this row is about to get. The click
    // handler looks the row up again by index, since references into _rows do not survive its
    // growth or a reload.
    const int index = int(_rows.size());
    connect(r.button, &QPushButton::clicked, this, [this, index] {
      if (index >= int(_rows.size())) return;
      // One button serves both actions. The row's cancel flag tells them apart: set while a
      // download is running, null when idle.
      if (_rows[size_t(index)].cancel) cancel_download(index);
      else start_download(index);
    });
    _rows_layout->insertWidget(_rows_layout->count() - 1, r.frame);
    _rows.push_back(r);
  }
  emit catalogue_shown();
}

// Does nothing for a bad index or a row that is already busy. The cancel flag is created before
// the thread starts, which marks the row as busy and makes a second start impossible until
// _on_download_done clears it.
void StandardAvatarsDialog::start_download(int index) {
  if (index < 0 || index >= int(_rows.size())) return;
  Row& r = _rows[size_t(index)];
  if (r.cancel) return;
  r.cancel = make_cancel_flag();
  r.button->setText(QStringLiteral("✖ Abbrechen"));
  r.status->setText(QStringLiteral("⏳ Wird geladen..."));
  QPointer<StandardAvatarsDialog> self(this);
  // Everything the worker needs is copied here, because a reload empties _rows while the download
  // may still be running. The shared flag is the one link that remains, and it is how fetch and
  // cancel_all reach the worker.
  const long long serial = _fetch_serial;
  const CatalogueAvatar avatar = r.avatar;
  const CancelFlag cancel = r.cancel;
  const FetchLimits limits = video_limits;
  QThread* t = QThread::create([self, serial, index, avatar, cancel, limits] {
    AvatarInstallResult result;
    run_guarded("avatar download", [&] {
      result = download_catalogue_avatar(
          avatar,
          [self, serial, index](int percent) {
            // Progress is reported from the worker, so it is posted to the GUI thread. The serial
            // is compared there, at delivery, because a reload can happen while the call sits in
            // the queue.
            QMetaObject::invokeMethod(qApp, [self, serial, index, percent] {
              if (self && self->_fetch_serial == serial) self->_on_progress(index, percent);
            }, Qt::QueuedConnection);
          },
          cancel, limits);
    });
    QMetaObject::invokeMethod(qApp, [self, serial, index, result] {
      if (self && self->_fetch_serial == serial) self->_on_download_done(index, result);
    }, Qt::QueuedConnection);
  });
  connect(t, &QThread::finished, t, &QObject::deleteLater);
  _threads << QPointer<QThread>(t);
  t->start();
}

// Only asks the worker to stop. The button and status change when the result arrives in
// _on_download_done; further clicks until then just set the same flag again.
void StandardAvatarsDialog::cancel_download(int index) {
  if (index < 0 || index >= int(_rows.size())) return;
  if (_rows[size_t(index)].cancel) _rows[size_t(index)].cancel->store(true);
}

void StandardAvatarsDialog::_on_progress(int index, int percent) {
  // Without a cancel flag the row is idle, so a late percentage cannot overwrite the final status
  // text.
  if (index >= int(_rows.size()) || !_rows[size_t(index)].cancel) return;
  _rows[size_t(index)].status->setText(QStringLiteral("⏳ Wird geladen... %1 %").arg(percent));
}

// Dropping the flag is what makes the row idle again. Without it start_download would refuse the
// next attempt and the button would keep acting as a cancel button.
void StandardAvatarsDialog::_set_idle_button(Row& r) {
  r.cancel.reset();
  r.button->setText(QStringLiteral("⬇️ Laden"));
  r.button->setEnabled(true);
}

// Brings the row back to idle first, whatever the outcome, so a failed or cancelled download can
// be tried again with the same button. After a success the button is hidden, and avatar_installed
// lets the picker rescan its folder.
void StandardAvatarsDialog::_on_download_done(int index, const AvatarInstallResult& result) {
  if (index >= int(_rows.size())) return;
  Row& r = _rows[size_t(index)];
  _set_idle_button(r);
  if (result.ok) {
    r.status->setText(QStringLiteral("✅ Installiert"));
    r.status->setStyleSheet(QStringLiteral("color:#00c864;font-size:16px;"));
    r.button->hide();
    emit avatar_installed(r.avatar.id);
  } else if (result.cancelled) {
    r.status->setText(QStringLiteral("❌ Abgebrochen"));
  } else {
    r.status->setText(QStringLiteral("❌ ") + result.error);
  }
}

// ---- AvatarPickerDialog -------------------------------------------------------------------------

AvatarPickerDialog::AvatarPickerDialog(QWidget* parent, const QStringList& avatars, const QString& current_path)
    : FramelessDialog(parent, TR(QStringLiteral("dlg_avatar"))) {
  resize(1100, 880);
  // The default rename prompt; being a replaceable function, it can be swapped without touching
  // _rename_avatar. No value means the user cancelled, which is different from an empty name.
  prompts.rename = [](QWidget* parent_widget, const QString& old_name) -> std::optional<QString> {
    RenameAvatarDialog dlg(parent_widget, old_name);
    dlg.center_over_parent();
    if (dlg.exec() != QDialog::Accepted) return std::nullopt;
    return dlg.new_name();
  };
  // Fallback for selected_path(): it keeps the caller's avatar as the answer even if the list
  // turns out empty or has no usable entry.
  _selected_path = current_path;

  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  col->setSpacing(12);
  col->addWidget(plain_label(TR(QStringLiteral("avatar_title")), body,
                             QStringLiteral("color:white;font-size:26px;font-weight:bold;")));

  list = new QListWidget(body);
  list->setViewMode(QListView::IconMode);
  list->setFlow(QListView::LeftToRight);
  list->setWrapping(true);
  list->setResizeMode(QListView::Adjust);
  list->setMovement(QListView::Static);
  list->setUniformItemSizes(true);
  list->setIconSize(kIconSize);
  list->setGridSize(QSize(220, 180));
  list->setSpacing(8);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setContextMenuPolicy(Qt::CustomContextMenu);
  list->setStyleSheet(list_style());
  col->addWidget(list, 1);
  connect(list, &QListWidget::currentItemChanged, this, [this] { _sync_selected(); });
  connect(list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
    // Makes the clicked item current before accepting, because callers read the choice through
    // selected_path().
    list->setCurrentItem(item);
    accept();
  });
  connect(list, &QListWidget::customContextMenuRequested, this, &AvatarPickerDialog::_show_context_menu);

  auto* fade_row = new QHBoxLayout;
  fade_row->addWidget(plain_label(TR(QStringLiteral("avatar_transition")), body, QStringLiteral("color:white;font-size:21px;")));
  fade_combo = new QComboBox(body);
  for (const FadeModeInfo& m : kFadeModes) fade_combo->addItem(TR(QString::fromLatin1(m.label_key)));
  fade_combo->setMinimumWidth(220);
  fade_combo->setStyleSheet(QStringLiteral("QComboBox{background:rgba(255,255,255,0.07);border:1px solid %1;"
                                           "border-radius:10px;font-size:21px;color:white;padding:4px 10px;}")
                                .arg(C_CARD_BORDER));
  // A missing setting gives mode 1, and a stored value outside the table is clamped, so 9 selects
  // the last mode. The index is set before the signal is connected, so opening the picker does not
  // report a change of mode.
  fade_combo->setCurrentIndex(int(std::clamp<long long>(cfg_int(_load_config(), "fade_mode", 1), 0, FADE_MODE_COUNT - 1)));
  fade_row->addWidget(fade_combo);
  fade_row->addStretch(1);
  col->addLayout(fade_row);
  connect(fade_combo, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &AvatarPickerDialog::fade_mode_changed);

  auto* manage = new QHBoxLayout;
  delete_btn = new QPushButton(TR(QStringLiteral("avatar_disable")), body);
  download_btn = new QPushButton(TR(QStringLiteral("avatar_disabled_list")), body);
  add_btn = new QPushButton(QStringLiteral("➕ Avatar hinzufügen"), body);
  for (QPushButton* b : {delete_btn, download_btn, add_btn}) {
    b->setStyleSheet(_styled_btn());
    manage->addWidget(b);
  }
  manage->addStretch(1);
  col->addLayout(manage);
  connect(delete_btn, &QPushButton::clicked, this, &AvatarPickerDialog::_delete_avatar);
  connect(download_btn, &QPushButton::clicked, this, [this] { _load_standard_avatars(true); });
  connect(add_btn, &QPushButton::clicked, this, &AvatarPickerDialog::_add_avatar);
  connect(deactivated_btn, &QPushButton::clicked, this, [this] { _show_deactivated(true); });
  connect(folder_btn, &QPushButton::clicked, this, &AvatarPickerDialog::_choose_folder);
  root_layout()->addWidget(body, 1);

  QWidget* bar = make_button_bar(this);
  refresh_btn = new QPushButton(TR(QStringLiteral("btn_refresh")), bar);
  cancel_btn = new QPushButton(TR(QStringLiteral("cancel")), bar);
  apply_btn = new QPushButton(TR(QStringLiteral("btn_apply")), bar);
  refresh_btn->setStyleSheet(_styled_btn());
  cancel_btn->setStyleSheet(_styled_btn());
  apply_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  for (QPushButton* b : {refresh_btn, cancel_btn, apply_btn}) bar->layout()->addWidget(b);
  // The rarely used two on the left of the bar.
  deactivated_btn = new QPushButton(QStringLiteral("🚫 Deaktivierte"), bar);
  folder_btn = new QPushButton(QStringLiteral("📂 Ordner"), bar);
  // Both go in at position 0, so the second pushes the first along: from the left the bar starts
  // with the deactivated button, then the folder button. The cast relies on make_button_bar giving
  // the bar a horizontal layout.
  for (QPushButton* b : {folder_btn, deactivated_btn}) {
    b->setStyleSheet(_styled_btn());
    static_cast<QHBoxLayout*>(bar->layout())->insertWidget(0, b);
  }
  root_layout()->addWidget(bar);
  connect(refresh_btn, &QPushButton::clicked, this, &AvatarPickerDialog::refresh_videos);
  connect(cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
  connect(apply_btn, &QPushButton::clicked, this, &QDialog::accept);

  // Comes last because filling the list uses the widgets made above, and selecting an item already
  // calls _sync_selected.
  _rebuild(avatars, current_path);
}

// Covers a picker destroyed without passing through done(). The number is shared with the workers
// and outlives the dialog, so queued decodes can still read it and skip their work.
AvatarPickerDialog::~AvatarPickerDialog() { _live_gen->store(-1); }

void AvatarPickerDialog::done(int r) {
  // Read before the base class closes the dialog, while the window still has the geometry the user
  // gave it.
  try_update_config([this](Json& cfg) { cfg["avatar_picker_geometry"] = saveGeometry().toBase64().toStdString(); });
  _live_gen->store(-1);  // pending decodes hand nothing back
  FramelessDialog::done(r);
}

// The idle clip of the current entry, or the last one remembered if nothing is current or the
// entry has no idle clip. An entry with only other clips therefore gives the previous choice and
// not an empty path.
QString AvatarPickerDialog::selected_path() const {
  QListWidgetItem* item = list->currentItem();
  if (item) {
    const int index = item->data(Qt::UserRole).toInt();
    if (index >= 0 && index < int(_shown.size()) && !_shown[size_t(index)].idle_path.isEmpty())
      return _shown[size_t(index)].idle_path;
  }
  return _selected_path;
}

// Returns a copy, so callers can keep using the entry after _rebuild has replaced _shown. Empty
// when no item is current.
std::optional<AvatarProfileEntry> AvatarPickerDialog::selected_profile_data() const {
  QListWidgetItem* item = list->currentItem();
  if (!item) return std::nullopt;
  const int index = item->data(Qt::UserRole).toInt();
  if (index < 0 || index >= int(_shown.size())) return std::nullopt;
  return _shown[size_t(index)];
}

// Runs when the current item changes. During a refill the list is briefly without a current item;
// the old path is then left as it is, which keeps selected_path() usable in between.
void AvatarPickerDialog::_sync_selected() {
  if (auto e = selected_profile_data(); e && !e->idle_path.isEmpty()) _selected_path = e->idle_path;
}

// The common end of changes to the avatars: builds the entries, fills the list at once with cached
// thumbnails or black icons, and leaves the decoding for the next turn of the event loop, so the
// list can appear without waiting for it.
void AvatarPickerDialog::_rebuild(const QStringList& avatars, const QString& select_path) {
  _all = _build_avatar_profile_entries(avatars);
  _populate_items(select_path);
  QTimer::singleShot(0, this, &AvatarPickerDialog::_start_thumb_loading);
}

void AvatarPickerDialog::_populate_items(const QString& current_path) {
  // The new number makes earlier fills stale in two places: _fill_gen is compared on the GUI
  // thread when a result arrives, and its shared copy in _live_gen is read by workers before they
  // decode.
  ++_fill_gen;
  _live_gen->store(_fill_gen);
  std::vector<AvatarProfileEntry> sorted = _all;
  // Sorts without regard to case, so "anna" comes before "Bella". Entries with equal labels keep
  // the order they were built in, so they do not swap places on a refresh.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const AvatarProfileEntry& a, const AvatarProfileEntry& b) { return lower_label(a) < lower_label(b); });
  // The items and their lookup go away together, since the lookup holds raw pointers to items that
  // clear() deletes. _shown is replaced only afterwards, so signals sent while clearing still find
  // the entries that the old items refer to.
  list->clear();
  _item_by_family.clear();
  _shown = sorted;
  // The selection is matched by family and not by full path, so a path to another clip of the same
  // avatar still finds its entry.
  const QString current_family = _avatar_family_key(current_path);
  QListWidgetItem* to_select = nullptr;
  for (size_t i = 0; i < _shown.size(); ++i) {
    const AvatarProfileEntry& e = _shown[i];
    auto* item = new QListWidgetItem(e.label.isEmpty() ? QStringLiteral("Avatar") : e.label);
    // The item carries its position in _shown, which is how a selected item leads back to its
    // entry. _shown must therefore not be reordered without refilling the list.
    item->setData(Qt::UserRole, int(i));
    item->setSizeHint(QSize(220, 180));
    item->setTextAlignment(Qt::AlignHCenter | Qt::AlignTop);
    const QImage cached = _cached_video_thumbnail(e.preview_path, kThumbSize);
    item->setIcon(cached.isNull() ? placeholder_icon() : QIcon(QPixmap::fromImage(cached)));
    list->addItem(item);
    _item_by_family.insert(e.family, item);
    if (!current_family.isEmpty() && e.family == current_family) to_select = item;
  }
  if (to_select) {
    list->setCurrentItem(to_select);
    to_select->setSelected(true);
  }
  // If the wanted avatar is not there, for instance after it was deleted, the first entry becomes
  // current, so a list that is not empty has a selection.
  if (list->count() > 0 && !list->currentItem()) list->setCurrentRow(0);
}

// Queues one decode per entry whose thumbnail is not cached and counts them in _thumbs_pending.
// With ten entries of which seven are cached, three are queued and thumbnails_done follows the
// third result; with nothing to decode it is sent right away.
void AvatarPickerDialog::_start_thumb_loading() {
  const long long gen = _fill_gen;
  QPointer<AvatarPickerDialog> self(this);
  // A shared copy, because a worker may read the number after the dialog has been deleted; reading
  // a member through self would not be possible there.
  std::shared_ptr<std::atomic<long long>> live = _live_gen;
  _thumbs_pending = 0;
  for (const AvatarProfileEntry& e : _shown) {
    if (!_item_by_family.contains(e.family)) continue;
    if (!_cached_video_thumbnail(e.preview_path, kThumbSize).isNull()) continue;
    ++_thumbs_pending;
    const QString path = e.preview_path;
    const QString family = e.family;
    thumb_pool().start([self, live, gen, path, family] {
      if (live->load() != gen) {  // an older fill or a closed dialog: skip the decode
        // The skipped decode still reports back with an empty image. After done() the fill number
        // itself is unchanged, so these reports go on counting down as long as the dialog exists.
        QMetaObject::invokeMethod(qApp, [self, gen, family] {
          if (self) self->_on_thumb(gen, family, QImage());
        }, Qt::QueuedConnection);
        return;
      }
      // Decoded to a QImage, which may be used on a worker thread. The number was checked once
      // before, so a decode already running finishes even if it is outdated, and _on_thumb then
      // drops its result.
      QImage image = _video_thumbnail(path, kThumbSize);
      QMetaObject::invokeMethod(qApp, [self, gen, family, image] {
        if (self) self->_on_thumb(gen, family, image);
      }, Qt::QueuedConnection);
    });
  }
  if (_thumbs_pending == 0) emit thumbnails_done();
}

void AvatarPickerDialog::_on_thumb(long long generation, const QString& family, const QImage& image) {
  // Results of an older fill must leave before the countdown below, since _thumbs_pending now
  // counts the decodes of the newer fill.
  if (generation != _fill_gen) return;
  if (QListWidgetItem* item = _item_by_family.value(family))
    if (!image.isNull()) item->setIcon(QIcon(QPixmap::fromImage(image)));  // pixmaps on the GUI thread only
  // Counts failed decodes too, so one broken clip does not hold back thumbnails_done; its item
  // keeps the black icon.
  if (--_thumbs_pending == 0) emit thumbnails_done();
}

void AvatarPickerDialog::refresh_videos() {
  const QString keep = refresh_btn->styleSheet();
  refresh_btn->setStyleSheet(_styled_btn(QString(), QString(APP_PANEL), QString(APP_BORDER), true));
  QTimer::singleShot(600, refresh_btn, [b = refresh_btn, keep] { b->setStyleSheet(keep); });
  // Read before the rebuild, which clears the list, so the same avatar is selected again if it
  // still exists.
  const QString remembered = selected_path();
  const QStringList scan = _scan_avatar_video_files();
  // Storing the scan is only a shortcut for later starts. If it fails, the error is swallowed and
  // the list is still rebuilt from the scan just made.
  try {
    _save_cached_avatar_video_list(scan);
  } catch (...) {
  }
  _rebuild(scan, remembered);
}

void AvatarPickerDialog::_delete_avatar() {
  // A copy of the entry, needed after the rebuild below has replaced the list it came from.
  const auto entry = selected_profile_data();
  if (!entry) {
    prompts.info(this, QStringLiteral("Kein Avatar gewählt"), QStringLiteral("Bitte zuerst einen Avatar in der Liste auswählen."));
    return;
  }
  const QString label = entry->label.isEmpty() ? entry->family : entry->label;
  QString files_info;
  // The files are named before the question is asked, so the user confirms the concrete list. The
  // message afterwards uses the names that delete_avatar reports back, which can differ from this
  // list.
  for (const QString& p : avatar_files_to_delete(*entry)) files_info += QStringLiteral("\n  • ") + QFileInfo(p).fileName();
  const QString text = QStringLiteral("Avatar '%1' wirklich löschen?\n\nFolgende Dateien werden dauerhaft von der Platte gelöscht:%2"
                                      "\n\nDieser Vorgang kann nicht rückgängig gemacht werden!")
                           .arg(label, files_info);
  if (!prompts.confirm(this, TR(QStringLiteral("avatar_disable")), text)) return;
  const AvatarDeleteResult r = delete_avatar(*entry);
  // Rescans the folder instead of taking the entry out of the list, so the picker shows what is
  // really on disk.
  _rebuild(_scan_avatar_video_files(), QString());
  QStringList lines;
  for (const QString& name : r.deleted) lines << QStringLiteral("  • ") + name;
  prompts.info(this, QStringLiteral("Gelöscht"),
               QStringLiteral("Avatar '%1' wurde gelöscht.\n\nEntfernte Dateien:\n%2")
                   .arg(label, lines.isEmpty() ? QStringLiteral("  (keine Dateien gefunden)") : lines.join(QLatin1Char('\n'))));
}

void AvatarPickerDialog::_rename_avatar() {
  const auto entry = selected_profile_data();
  if (!entry) {
    prompts.info(this, QStringLiteral("Kein Avatar gewählt"), QStringLiteral("Bitte zuerst einen Avatar in der Liste auswählen."));
    return;
  }
  const std::optional<QString> answer = prompts.rename(this, entry->label);
  // Cancelling ends here without a message. The trimmed name goes to rename_avatar, and if that
  // declines it, the list also stays as it is.
  if (!answer) return;
  const QString new_label = answer->trimmed();
  if (!rename_avatar(*entry, new_label)) return;
  // The idle path is passed on so the renamed avatar stays selected although its place in the
  // sorted list may have moved: "Zoe" renamed to "Anna" goes from the end towards the front.
  _rebuild(_scan_avatar_video_files(), entry->idle_path);
  prompts.info(this, QStringLiteral("Umbenannt"),
               QStringLiteral("Avatar wurde umbenannt:\n'%1' → '%2'").arg(entry->label, new_label));
}

void AvatarPickerDialog::_add_avatar() {
  AddAvatarDialog dlg(this);
  dlg.center_over_parent();
  // The run_add_dialog hook, when set, answers in place of the modal dialog. The dialog lives on
  // the stack, so its name and paths can be read after it has closed.
  const bool accepted = run_add_dialog ? run_add_dialog(dlg) : dlg.exec() == QDialog::Accepted;
  if (!accepted) return;
  // An empty text means success. On an error the list is not rebuilt and the user has to open the
  // dialog again.
  const QString error = add_manual_avatar(dlg.avatar_name(), dlg.idle_path(), dlg.talk_path());
  if (!error.isEmpty()) {
    prompts.info(this, QStringLiteral("Fehler"), error);
    return;
  }
  _rebuild(_scan_avatar_video_files(), dlg.idle_path());
  prompts.info(this, QStringLiteral("Avatar hinzugefügt"),
               QStringLiteral("Avatar '%1' wurde hinzugefügt!\n\nFrames kannst du im Entwickler-Fenster (Ctrl+Alt+D) einstellen.")
                   .arg(dlg.avatar_name()));
}

// With no deactivated avatars it shows a message and returns null instead of an empty dialog.
// Shown without blocking, it returns the open dialog, which deletes itself on closing, so callers
// should not keep the pointer beyond that.
DeactivatedAvatarsDialog* AvatarPickerDialog::_show_deactivated(bool modal) {
  std::vector<DeactivatedAvatar> avatars = deactivated_avatars();
  if (avatars.empty()) {
    prompts.info(this, QStringLiteral("Deaktivierte Avatare"), QStringLiteral("Keine deaktivierten Avatare vorhanden."));
    return nullptr;
  }
  auto* dlg = new DeactivatedAvatarsDialog(this, std::move(avatars));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  // The current selection is handed to the rebuild, so the avatar chosen in the picker stays
  // chosen while others come back.
  connect(dlg, &DeactivatedAvatarsDialog::reactivated, this, [this] { _rebuild(_scan_avatar_video_files(), selected_path()); });
  dlg->center_over_parent();
  if (modal) {
    // The dialog is deleted when exec() returns, so the plain pointer would dangle. The guard
    // turns null instead, and that is what a modal call returns.
    QPointer<DeactivatedAvatarsDialog> guard(dlg);
    dlg->exec();
    return guard;
  }
  dlg->show();
  return dlg;
}

// The folder is chosen by clicking a file inside it: "/videos/anna.mp4" sets "/videos". Should the
// prompt return a folder, that folder itself is taken. Cancelling changes nothing.
void AvatarPickerDialog::_choose_folder() {
  const QString title = QStringLiteral("Eine Datei im gewünschten Ordner anklicken");
  const QString start = _avatar_video_base_dir();
  const QString file = prompts.choose_file ? prompts.choose_file(this, title, start)
                                           : QFileDialog::getOpenFileName(this, title, start);
  if (file.isEmpty()) return;
  const QFileInfo info(file);
  const QString folder = QDir::toNativeSeparators(info.isDir() ? info.absoluteFilePath() : info.absolutePath());
  // Saved before the scan, which takes no folder argument and so depends on the stored setting.
  _save_avatar_video_base_dir(folder);
  _rebuild(_scan_avatar_video_files(), selected_path());
  prompts.info(this, QStringLiteral("Ordner gesetzt"), QStringLiteral("Avatar-Ordner:\n") + folder);
}

// Downloads run while the catalogue dialog is open, and each finished one rebuilds the list behind
// it. Lifetime and return value follow _show_deactivated: null after a modal run, otherwise the
// open dialog.
StandardAvatarsDialog* AvatarPickerDialog::_load_standard_avatars(bool modal) {
  auto* dlg = new StandardAvatarsDialog(this);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &StandardAvatarsDialog::avatar_installed, this, [this] { _rebuild(_scan_avatar_video_files(), QString()); });
  dlg->center_over_parent();
  if (modal) {
    QPointer<StandardAvatarsDialog> guard(dlg);
    dlg->exec();
    return guard;
  }
  dlg->show();
  return dlg;
}

void AvatarPickerDialog::_show_context_menu(const QPoint& pos) {
  // A click on empty space between the items opens no menu.
  QListWidgetItem* item = list->itemAt(pos);
  if (!item) return;
  // The menu actions work on the current item and not on the clicked one, so the two are made the
  // same first.
  list->setCurrentItem(item);
  QMenu menu(this);
  menu.setStyleSheet(QStringLiteral("QMenu{background:%1;color:white;font-size:20px;border:1px solid %2;border-radius:12px;"
                                    "padding:6px;}QMenu::item{padding:10px 24px;border-radius:8px;}"
                                    "QMenu::item:selected{background:%3;}QMenu::separator{height:1px;background:%4;"
                                    "margin:4px 10px;}")
                         .arg(C_CARD_TOP, C_CARD_BORDER, C_MENU_SELECTED, C_MENU_SEPARATOR));
  QAction* rename = menu.addAction(QStringLiteral("✏️  Umbenennen"));
  menu.addSeparator();
  QAction* remove = menu.addAction(QStringLiteral("🚫  Deaktivieren"));
  // For a scrolling view the position is relative to the viewport and not to the widget with its
  // frame, hence the mapping. Closing the menu without a choice gives null, which matches neither
  // action.
  QAction* chosen = menu.exec(list->viewport()->mapToGlobal(pos));
  if (chosen == rename) _rename_avatar();
  else if (chosen == remove) _delete_avatar();
}

}  // namespace orvel
