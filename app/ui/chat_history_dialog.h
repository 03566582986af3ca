#pragma once
// The chat history dialog: the archived sessions of the folder "chat_history", listed newest first
// (damaged files marked, never touched unless the user deletes them), a plain-text preview, and the
// buttons that save or clear the current conversation and delete archived ones.
//
// The files are read on a worker and handed to the list in batches, so a large folder never freezes
// the window. What the dialog does to the running conversation goes through ChatHistoryActions.
#include <QString>

#include <functional>
#include <memory>

#include "conversation/chat_archive.h"
#include "ui/message_dialogs.h"

class QCheckBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace orvel {

struct ChatHistoryActions {
  std::function<ArchiveResult()> save_current;  // archive with reason "manuell"
  std::function<void()> delete_current;         // clear without archiving
  std::function<void(int)> apply_font_size;     // the main window's bubble and input (stores it)
};

// The start value of the font box: key absent 22, a number clamped to 12..26, anything else 17.
int history_font_size(const Json& cfg);

class ChatHistoryDialog : public FramelessDialog {
  Q_OBJECT

 public:
  ChatHistoryDialog(QWidget* parent, ChatHistoryActions actions, const QString& dir = QString());
  ~ChatHistoryDialog() override;

  // Re-reads the folder (on a worker); the list fills in batches.
  void refresh();
  // Whether the last refresh has delivered every file.
  bool filled() const { return _filled; }

  void _save_current();
  void _delete_current();
  void _delete_selected();
  void _on_select_all_clicked();
  void _sync_select_all();
  void _show_preview();
  void _apply_font(int size);

  QSpinBox* font_spin = nullptr;
  QPushButton* save_current_btn = nullptr;
  QPushButton* delete_current_btn = nullptr;
  QCheckBox* select_all = nullptr;
  QListWidget* list = nullptr;
  QPlainTextEdit* preview = nullptr;
  QPushButton* delete_selected_btn = nullptr;
  QPushButton* refresh_btn = nullptr;
  QPushButton* close_btn = nullptr;

 signals:
  void list_filled();

 private:
  struct Link;
  void _add_batch(long long gen, const std::vector<ChatSessionSummary>& batch, bool last);

  ChatHistoryActions _actions;
  QString _dir;
  std::shared_ptr<Link> _link;
  long long _gen = 0;
  bool _filled = false;
  int _font_size = 22;
};

}  // namespace orvel
