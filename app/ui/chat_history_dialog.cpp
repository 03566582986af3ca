/*
 * Shows the archived chat sessions of one folder in a list, previews the current one, and saves,
 * clears or deletes sessions on request. refresh() raises a generation number, empties the list
 * and starts a detached thread that loads and summarizes the files. The thread never touches the
 * widgets: it hands batches to Link, which queues them for the dialog's own thread, where
 * _add_batch drops those of an older generation. The destructor closes Link, so a thread still
 * reading finds no target and stops.
 */
#include "ui/chat_history_dialog.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"

namespace orvel {

namespace {

constexpr int FONT_MIN = 12;
constexpr int FONT_MAX = 26;
constexpr int ITEM_TITLE_MAX = 70;
// A batch goes out as soon as one of the two limits is reached. The time is checked after each
// file, so at 4 ms a file the fourth ends the batch at 16 ms.
constexpr auto BATCH_TIME = std::chrono::milliseconds(15);
constexpr int BATCH_MAX = 200;

QString list_style(int size) {
  return QStringLiteral(
             "QListWidget{background:rgba(255,255,255,0.04);color:white;border:1px solid %1;border-radius:10px;"
             "font-size:%2px;outline:none;}"
             "QListWidget::item{padding:8px 10px;border-bottom:1px solid rgba(255,255,255,0.06);}"
             "QListWidget::item:selected{background:rgba(0,180,255,0.20);}")
      .arg(C_CARD_BORDER)
      .arg(size);
}

QString preview_style(int size) {
  return QStringLiteral(
             "QPlainTextEdit{background:rgba(255,255,255,0.04);color:white;border:1px solid %1;border-radius:10px;"
             "font-size:%2px;padding:8px;}")
      .arg(C_CARD_BORDER)
      .arg(size);
}

QLabel* heading(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  l->setTextFormat(Qt::PlainText);
  l->setStyleSheet(QStringLiteral("color:%1;font-size:18px;font-weight:700;background:transparent;").arg(C_TEXT));
  return l;
}

}  // namespace

// Numeric strings count as numbers too. The value is clamped and then cut to a whole number, so
// 18.9 gives 18, 3 gives 12 and the string "30" gives 26.
int history_font_size(const Json& cfg) {
  if (!cfg.is_object() || !cfg.contains("chat_history_font_size")) return 22;
  const Json& v = cfg["chat_history_font_size"];
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    bool ok = false;
    d = qstr(v.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) return 17;
  } else {
    return 17;
  }
  if (!std::isfinite(d)) return 17;
  return int(std::clamp(d, double(FONT_MIN), double(FONT_MAX)));
}

// The worker's way back: calls are dropped once the dialog is gone.
struct ChatHistoryDialog::Link {
  // Guards target between post() on the worker and close() in the dialog's destructor.
  std::mutex mutex;
  QObject* target = nullptr;
  // Returns false after close(), which tells the worker to give up. The queued connection runs fn
  // later on the target's thread, outside this lock, and Qt discards calls still queued when the
  // target is destroyed.
  bool post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!target) return false;
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
    return true;
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex);
    target = nullptr;
  }
};

ChatHistoryDialog::ChatHistoryDialog(QWidget* parent, ChatHistoryActions actions, const QString& dir)
    : FramelessDialog(parent, TR(QStringLiteral("history_title"))),
      _actions(std::move(actions)),
      _dir(dir.isEmpty() ? chat_history_dir() : dir),
      _link(std::make_shared<Link>()) {
  _link->target = this;
  resize(1100, 780);

  auto* body = new QWidget(this);
  auto* col = new QVBoxLayout(body);
  col->setContentsMargins(24, 16, 24, 16);
  col->setSpacing(12);

  auto* sub = new QLabel(TR(QStringLiteral("history_sub")), body);
  sub->setTextFormat(Qt::PlainText);
  sub->setStyleSheet(QStringLiteral("color:%1;font-size:17px;background:transparent;").arg(C_SUBTEXT));
  col->addWidget(sub);

  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  top->addWidget(heading(TR(QStringLiteral("history_fontsize")), body));
  font_spin = new QSpinBox(body);
  font_spin->setRange(FONT_MIN, FONT_MAX);
  // Read and set before valueChanged is connected, so opening the dialog neither writes the config
  // nor calls apply_font_size.
  _font_size = history_font_size(_load_config());
  font_spin->setValue(_font_size);
  font_spin->setStyleSheet(QStringLiteral("QSpinBox{background:rgba(255,255,255,0.07);color:white;border:1px solid %1;"
                                          "border-radius:8px;padding:4px 8px;font-size:17px;}")
                               .arg(C_CARD_BORDER));
  top->addWidget(font_spin);
  top->addStretch(1);
  save_current_btn = new QPushButton(TR(QStringLiteral("history_save_current")), body);
  save_current_btn->setStyleSheet(_styled_btn());
  delete_current_btn = new QPushButton(TR(QStringLiteral("history_delete_current")), body);
  delete_current_btn->setStyleSheet(_styled_btn());
  top->addWidget(save_current_btn);
  top->addWidget(delete_current_btn);
  col->addLayout(top);

  auto* columns = new QHBoxLayout;
  columns->setSpacing(16);
  auto* left = new QVBoxLayout;
  left->addWidget(heading(TR(QStringLiteral("history_saved")), body));
  select_all = new QCheckBox(TR(QStringLiteral("history_select_all")), body);
  // The middle state stands for a partial selection. A click steps through it as well, so the
  // click handler goes by the selection and not by the state of the box.
  select_all->setTristate(true);
  select_all->setStyleSheet(
      QStringLiteral("QCheckBox{color:%1;font-size:16px;spacing:8px;background:transparent;}"
                     "QCheckBox::indicator{width:18px;height:18px;border-radius:5px;border:2px solid %2;"
                     "background:rgba(255,255,255,0.06);}"
                     "QCheckBox::indicator:checked{background:%2;}"
                     "QCheckBox::indicator:indeterminate{background:rgba(0,180,216,0.45);}")
          .arg(C_TEXT, C_ACCENT));
  left->addWidget(select_all);
  list = new QListWidget(body);
  list->setSelectionMode(QAbstractItemView::ExtendedSelection);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setTextElideMode(Qt::ElideRight);
  list->setWordWrap(false);
  list->setUniformItemSizes(true);
  left->addWidget(list, 1);
  columns->addLayout(left, 1);

  auto* right = new QVBoxLayout;
  right->addWidget(heading(TR(QStringLiteral("history_preview")), body));
  preview = new QPlainTextEdit(body);
  preview->setReadOnly(true);
  preview->setPlaceholderText(QStringLiteral("Links einen Verlauf wählen."));
  right->addWidget(preview, 1);
  columns->addLayout(right, 1);
  col->addLayout(columns, 1);
  root_layout()->addWidget(body, 1);

  QWidget* bar = make_button_bar(this);
  delete_selected_btn = add_bar_button(bar, TR(QStringLiteral("history_delete_selected")));
  refresh_btn = add_bar_button(bar, TR(QStringLiteral("btn_refresh")));
  close_btn = add_bar_button(bar, TR(QStringLiteral("close")), true);
  root_layout()->addWidget(bar);

  _apply_font(_font_size);
  connect(font_spin, qOverload<int>(&QSpinBox::valueChanged), this, [this](int size) {
    _apply_font(size);
    if (_actions.apply_font_size) _actions.apply_font_size(size);
    try_update_config([size](Json& cfg) { cfg["chat_history_font_size"] = size; });
  });
  connect(save_current_btn, &QPushButton::clicked, this, &ChatHistoryDialog::_save_current);
  connect(delete_current_btn, &QPushButton::clicked, this, &ChatHistoryDialog::_delete_current);
  connect(delete_selected_btn, &QPushButton::clicked, this, &ChatHistoryDialog::_delete_selected);
  connect(refresh_btn, &QPushButton::clicked, this, &ChatHistoryDialog::refresh);
  connect(close_btn, &QPushButton::clicked, this, &QDialog::accept);
  connect(select_all, &QCheckBox::clicked, this, &ChatHistoryDialog::_on_select_all_clicked);
  connect(list, &QListWidget::itemSelectionChanged, this, &ChatHistoryDialog::_sync_select_all);
  // The preview follows the current item, which can differ from the selected ones that deletion
  // uses.
  connect(list, &QListWidget::currentItemChanged, this, &ChatHistoryDialog::_show_preview);

  refresh();
}

// The worker is detached and not waited for. close() waits at most for a post() in progress, and
// the worker ends at its next one.
ChatHistoryDialog::~ChatHistoryDialog() { _link->close(); }

void ChatHistoryDialog::_apply_font(int size) {
  _font_size = size;
  list->setStyleSheet(list_style(size));
  preview->setStyleSheet(preview_style(size));
}

// Earlier workers are not stopped: they read on, but their batches carry an older number and are
// dropped. Two quick calls leave just the second run's files in the list.
void ChatHistoryDialog::refresh() {
  const long long gen = ++_gen;
  _filled = false;
  {
    // Signals are held back while the rows go; the two calls after the block bring preview and
    // check box up to date.
    const QSignalBlocker block(list);
    list->clear();
  }
  _show_preview();
  _sync_select_all();
  // Captures copies and not this, so the thread may outlive the dialog. The shared pointer keeps
  // Link alive as long as the thread or a queued call needs it.
  std::thread([link = _link, dir = _dir, gen] {
    run_guarded("chat history list", [&] {
      const QStringList files = _list_chat_session_files(dir);
      std::vector<ChatSessionSummary> batch;
      auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < files.size(); ++i) {
        batch.push_back(summarize_chat_session(files[i], _load_chat_session(files[i])));
        // The last file closes a batch whatever its size or age. 450 files that stay within the
        // time limit go out as 200, 200 and 50, the 50 with last set.
        const bool last = i + 1 == files.size();
        if (last || int(batch.size()) >= BATCH_MAX || std::chrono::steady_clock::now() - started >= BATCH_TIME) {
          if (!link->post([link, gen, b = std::move(batch), last]() mutable {
                // Runs on the dialog's thread, the one that also clears target, so it is read here
                // without the lock.
                auto* dlg = static_cast<ChatHistoryDialog*>(link->target);
                if (dlg) dlg->_add_batch(gen, b, last);
              })) {
            return;
          }
          // A moved-from vector has no guaranteed content, so it is emptied before reuse.
          batch.clear();
          started = std::chrono::steady_clock::now();
        }
      }
      // With no files the loop posts nothing. Without this empty final batch filled() would stay
      // false and list_filled would not be emitted.
      if (files.isEmpty()) {
        link->post([link, gen] {
          auto* dlg = static_cast<ChatHistoryDialog*>(link->target);
          if (dlg) dlg->_add_batch(gen, {}, true);
        });
      }
    });
  }).detach();
}

// If refresh() has raised _gen to 2, waiting batches marked 1 are ignored along with their last
// flag, so an old run cannot report the new list as complete.
void ChatHistoryDialog::_add_batch(long long gen, const std::vector<ChatSessionSummary>& batch, bool last) {
  if (gen != _gen) return;  // an older refresh
  {
    const QSignalBlocker block(list);
    for (const ChatSessionSummary& s : batch) {
      // Only the title is cut: one of 90 characters keeps its first 70. Without a subtitle the
      // line break is left out too.
      const QString text = s.title.left(ITEM_TITLE_MAX) + (s.subtitle.isEmpty() ? QString() : QLatin1Char('\n') + s.subtitle);
      auto* item = new QListWidgetItem(text);
      item->setData(Qt::UserRole, s.path);
      item->setData(Qt::UserRole + 1, s.ok);
      item->setToolTip(s.ok ? s.file_name : s.file_name + QStringLiteral("\n") + s.error);
      if (!s.ok) item->setForeground(QColor(QStringLiteral("#ff6b6b")));
      list->addItem(item);
    }
  }
  // NoUpdate makes the first row current without selecting it: the preview has something to show,
  // while deletion still needs a choice by the user.
  if (!list->currentItem() && list->count() > 0) list->setCurrentRow(0, QItemSelectionModel::NoUpdate);
  _show_preview();
  _sync_select_all();
  if (last) {
    // Set before the signal, so that a slot asking filled() gets true.
    _filled = true;
    emit list_filled();
  }
}

// Loads the file anew on the dialog's thread at each call. With no current item, as after
// refresh() until the first batch arrives, it shows the text for an empty history.
void ChatHistoryDialog::_show_preview() {
  QListWidgetItem* item = list->currentItem();
  if (!item) {
    preview->setPlainText(TR(QStringLiteral("history_empty")));
    return;
  }
  const QString path = item->data(Qt::UserRole).toString();
  preview->setPlainText(chat_session_preview(path, _load_chat_session(path)));
}

// Decides by the selection alone: with 3 of 10 selected it selects all, with 10 of 10 it clears.
void ChatHistoryDialog::_on_select_all_clicked() {
  const int n = list->count();
  const int selected = list->selectedItems().size();
  if (n > 0 && selected < n) {
    list->selectAll();
  } else {
    list->clearSelection();
  }
  // Needed even if the selection did not change: on an empty list the click has still moved the
  // box, and this sets it back to unchecked.
  _sync_select_all();
}

void ChatHistoryDialog::_sync_select_all() {
  const int n = list->count();
  const int selected = list->selectedItems().size();
  const QSignalBlocker block(select_all);
  // Zero is tested first, because in an empty list selected equals n as well and the box would
  // show checked.
  select_all->setCheckState(selected == 0 ? Qt::Unchecked : (selected == n ? Qt::Checked : Qt::PartiallyChecked));
}

void ChatHistoryDialog::_save_current() {
  const ArchiveResult r = _actions.save_current ? _actions.save_current() : ArchiveResult{};
  if (r.written()) {
    // The list is re-read only if something was written.
    refresh();
    _orvel_info(this, QStringLiteral("Gespeichert"), QStringLiteral("Chatverlauf gespeichert."));
  } else if (r.failed()) {
    _orvel_warning(this, QStringLiteral("Fehler"),
                   QStringLiteral("Chatverlauf konnte nicht gespeichert werden.\n") + r.error);
  } else {
    _orvel_info(this, QStringLiteral("Hinweis"), QStringLiteral("Kein Verlauf zum Speichern."));
  }
}

void ChatHistoryDialog::_delete_current() {
  if (!_orvel_confirm(this, QStringLiteral("Verlauf löschen"), QStringLiteral("Aktuellen Verlauf wirklich löschen?"))) {
    return;
  }
  if (_actions.delete_current) _actions.delete_current();
  refresh();
}

// Copies the paths out of the items first, so the later steps do not depend on items that a
// refresh would delete. Files that vanished since the listing are left out of the count in the
// question.
void ChatHistoryDialog::_delete_selected() {
  QStringList paths;
  for (QListWidgetItem* item : list->selectedItems()) {
    const QString path = item->data(Qt::UserRole).toString();
    const QFileInfo info(path);
    // exists() follows a link and is false for a broken one; isSymLink() lets that link be deleted
    // all the same.
    if (info.exists() || info.isSymLink()) paths << path;
  }
  if (paths.isEmpty()) {
    _orvel_info(this, QStringLiteral("Kein Verlauf"), QStringLiteral("Bitte zuerst einen Verlauf auswählen."));
    return;
  }
  if (!_orvel_confirm(this, TR(QStringLiteral("dlg_delete")),
                      QString::number(paths.size()) + QLatin1Char(' ') + TR(QStringLiteral("dlg_delete_history")))) {
    return;
  }
  QStringList errors;
  for (const QString& path : paths) {
    QString error;
    // A failure does not end the loop: if one of three files cannot be deleted, the others are
    // still tried and one warning lists the error.
    if (!delete_chat_session_file(path, &error)) errors << error;
  }
  if (!errors.isEmpty()) {
    _orvel_warning(this, QStringLiteral("Fehler"),
                   QStringLiteral("Einige Dateien konnten nicht gelöscht werden:\n") + errors.join(QLatin1Char('\n')));
  }
  refresh();
}

}  // namespace orvel
