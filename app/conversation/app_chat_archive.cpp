// ORVELApp members of the conversation history and its archive: the start-up history, the realtime
// session's turns, archiving and clearing the current chat (Ctrl+Delete), the chat history dialog.
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QShortcut>

#include "conversation/chat_archive.h"
#include "conversation/prompts.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "ui/chat_bubble.h"
#include "ui/chat_history_dialog.h"
#include "ui/message_dialogs.h"

namespace orvel {

namespace {

const char* const NOTE_MEMORY_RESET = "Gedächtnis zurückgesetzt.";
const char* const ARCHIVE_FAILED = "Chatverlauf konnte nicht gespeichert werden.";

// The speech voice of construction step 5: anything but the edge back end, or no voice, falls back
// to the app language's default voice.
QString startup_voice_name() {
  const auto [backend, voice] = _load_tts_voice_selection();
  const QString fallback = app_language() == QLatin1String("de") ? QStringLiteral("de-DE-KatjaNeural")
                                                                 : QStringLiteral("en-US-JennyNeural");
  if (backend != QLatin1String("edge") || voice.isEmpty()) return fallback;
  return voice;
}

}  // namespace

void ORVELApp::_init_conversation_history() { _conversation.reset(startup_history_prompt(startup_voice_name())); }

void ORVELApp::_setup_chat_archive() {
  connect(this, &ORVELApp::chat_history_requested, this, &ORVELApp::_open_chat_history_manager, Qt::QueuedConnection);
  // Once per press; inside the text input the input keeps the key (it deletes a word there).
  auto* clear = new QShortcut(QKeySequence(Qt::CTRL + Qt::Key_Delete), this);
  clear->setAutoRepeat(false);
  connect(clear, &QShortcut::activated, this, &ORVELApp::_on_ctrl_delete);
  add_app_event_filter([](QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Delete || !(key->modifiers() & Qt::ControlModifier)) return false;
    const auto* plain = qobject_cast<QPlainTextEdit*>(watched);
    const auto* rich = qobject_cast<QTextEdit*>(watched);
    const auto* line = qobject_cast<QLineEdit*>(watched);
    const bool editable = (plain && !plain->isReadOnly()) || (rich && !rich->isReadOnly()) || (line && !line->isReadOnly());
    if (!editable) return false;
    key->accept();  // the text field takes the key: it deletes the next word
    return true;
  });

  // Typed texts of the realtime modes go to the session through these hooks: they join the history.
  ConversationHooks& h = conversation_hooks;
  for (std::function<void(const QString&)>* hook : {&h.post_text, &h.post_text_when_ready, &h.start_session_with_text}) {
    if (!*hook) continue;
    *hook = [this, inner = *hook](const QString& text) {
      _history_add_user_text(text);
      inner(text);
    };
  }
}

void ORVELApp::_history_add_user_text(const QString& text) {
  if (!text.trimmed().isEmpty()) _conversation.add_full(QStringLiteral("user"), jstr(text.trimmed()));
}

void ORVELApp::_history_add_answer(const QString& text) {
  if (!text.trimmed().isEmpty()) _conversation.add_full(QStringLiteral("assistant"), jstr(text.trimmed()));
}

ChatSessionSnapshot ORVELApp::_chat_session_snapshot(const QString& reason) {
  return make_chat_session_snapshot(_conversation.archive_source(), chat ? chat->toPlainText() : QString(), reason);
}

ArchiveResult ORVELApp::_archive_current_chat_session(const QString& reason) {
  const ArchiveResult r = _write_chat_session(_chat_session_snapshot(reason));
  if (r.written()) {
    console(QStringLiteral("💾 Chatverlauf gespeichert: ") + r.path);
  } else if (r.failed()) {
    console(QStringLiteral("⚠️ ") + QString::fromUtf8(ARCHIVE_FAILED) + QStringLiteral(" ") + r.error);
  }
  return r;
}

bool ORVELApp::_clear_current_chat_session(bool archive_first, const QString& reason) {
  if (archive_first) {
    const ArchiveResult r = _archive_current_chat_session(reason);
    if (r.failed()) {
      auto* box = new MessageDialog(this, QStringLiteral("Fehler"),
                                    QString::fromUtf8(ARCHIVE_FAILED) + QStringLiteral("\n") + r.error,
                                    MessageDialog::Kind::Info);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->center_over_parent();
      box->open();
      return false;
    }
  }
  _interrupt_current_response();
  _conversation.reset(new_chat_prompt());
  if (chat) {
    chat->clear();
    _ui_append_html(italic_note_html(QString::fromUtf8(NOTE_MEMORY_RESET), QLatin1String(NOTE_GREY)));
  }
  _update_chat_visibility();
  // The service keeps its own memory of the conversation: a running session starts afresh (the
  // greeting belongs to the first session only).
  _restart_faster_talk();
  return true;
}

void ORVELApp::_on_ctrl_delete() { _clear_current_chat_session(true, QStringLiteral("ctrl_del")); }

void ORVELApp::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Delete && (event->modifiers() & Qt::ControlModifier)) {
    if (!event->isAutoRepeat()) _on_ctrl_delete();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void ORVELApp::_open_chat_history_manager() {
  if (_chat_history_dialog) {
    _chat_history_dialog->raise();
    _chat_history_dialog->activateWindow();
    return;
  }
  ChatHistoryActions actions;
  actions.save_current = [this] { return _archive_current_chat_session(QStringLiteral("manuell")); };
  actions.delete_current = [this] { _clear_current_chat_session(false, QStringLiteral("manuell")); };
  actions.apply_font_size = [this](int size) { _apply_chat_font_size(size, true); };
  auto* dlg = new ChatHistoryDialog(this, std::move(actions));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  _chat_history_dialog = dlg;
  dlg->center_over_parent();
  dlg->exec();
}

ChatHistoryDialog* ORVELApp::_chat_history_dialog_open() const { return _chat_history_dialog.data(); }

}  // namespace orvel
