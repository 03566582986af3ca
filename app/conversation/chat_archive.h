#pragma once
// The conversation history of the running program and its archive: session files in the folder
// "chat_history" of the configuration folder (one ordered JSON object each, indented by two blanks),
// their names, the text renderings shown in previews, listing, loading and deleting.
//
// Nothing here touches a widget. Writing is split in two: the snapshot (messages and the bubble's text)
// is taken where the history lives, the write may run on any thread.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

#include "core/config_store.h"

namespace orvel {

// ---- The running conversation -----------------------------------------------------------------

// The two message lists of the application object: `full` keeps everything said in this run,
// `history` is what a text request sends (it may be shortened by the relay). Workers add to them, so
// every access goes through the lock inside.
class ConversationHistory {
 public:
  // Both lists become one system message.
  void reset(const QString& system_text);
  // Appends to the full history only (the realtime session's turns), or to both lists.
  void add_full(const QString& role, const Json& content);
  void add_both(const QString& role, const Json& content);
  // Appends one message to both lists, with a content of its own for each (the chat relay sends the
  // picture itself, the full history keeps its path).
  void add_split(const QString& role, const Json& history_content, const Json& full_content);
  // Replaces the short history by fn(short history), under the lock.
  void edit_history(const std::function<Json(const Json&)>& fn);
  // New instructions: a list whose first message is a system message gets them as its content.
  void replace_system(const QString& system_text);
  Json full() const;
  Json history() const;
  // What an archive takes: the full history when it holds anything, else the short one.
  Json archive_source() const;

 private:
  mutable std::mutex _lock;
  Json _full_history = Json::array();
  Json _history = Json::array();
};

// ---- Renderings -------------------------------------------------------------------------------

// A file-name piece made of letters, digits, "_", "-" and German umlauts; "chat" when nothing is left.
QString _safe_filename_fragment(const QString& text, int limit = 36);
// A message content (text or list of parts) as plain text; pictures give a leading "[Bild] ".
QString _content_to_str(const Json& content);
// "Du: ..." / "ORVEL: ..." lines, separated by blank lines; system messages left out.
QString _history_to_plain_text(const Json& messages);
// The first user message with content, rendered; empty when there is none.
QString _message_snippet(const Json& messages);
// Whether any user message has content.
bool has_user_message(const Json& messages);
// The messages as a session file keeps them: role and content only, lists reduced to their "text"
// and "image" parts with the keys type, text and path; entries that are no map are dropped.
Json reduce_session_messages(const Json& messages);

// ---- Session files ----------------------------------------------------------------------------

inline constexpr qint64 CHAT_SESSION_MAX_BYTES = 16 * 1024 * 1024;

QString chat_history_dir();
// Creates the folder when missing; empty (and `error` set) when it cannot be had, e.g. because a
// file of that name is in the way.
QString _ensure_chat_history_dir(QString* error = nullptr);

// What an archive writes, taken at one moment.
struct ChatSessionSnapshot {
  Json messages = Json::array();  // reduced
  QString transcript;
  QString reason;
  QDateTime when;
};
// The snapshot of a history and the bubble's plain text (trimmed; when empty, the rendering of the
// messages). `when` defaults to now.
ChatSessionSnapshot make_chat_session_snapshot(const Json& messages, const QString& bubble_text,
                                               const QString& reason, const QDateTime& when = QDateTime());
// "2026-03-15_14-03-27_manuell_Wie_wird_das_Wetter_morgen_i.json"
QString chat_session_file_name(const Json& messages, const QString& reason, const QDateTime& when);
// The folder's path for a new session file (the plain name; a clash is resolved when writing).
QString _chat_session_path(const Json& messages, const QString& reason, const QDateTime& when = QDateTime());
// The file's text: saved_at, reason, messages, transcript; UTF-8 as is, indented by two blanks.
QByteArray chat_session_bytes(const ChatSessionSnapshot& snapshot);

struct ArchiveResult {
  enum class Outcome { Nothing, Written, Failed };
  Outcome outcome = Outcome::Nothing;
  QString path;   // Written
  QString error;  // Failed
  bool written() const { return outcome == Outcome::Written; }
  bool failed() const { return outcome == Outcome::Failed; }
};
// Writes the snapshot as a new file (temporary file, flushed, renamed; an existing file is never
// replaced: the name gets "_2", "_3", ...). Nothing is written when the snapshot has no user message.
// `dir` empty: chat_history_dir(). Any thread.
ArchiveResult _write_chat_session(const ChatSessionSnapshot& snapshot, const QString& dir = QString());

// Regular files ending in ".json" (any case), newest first, equal times by name descending. Symbolic
// links, folders and other special files are not listed.
QStringList _list_chat_session_files(const QString& dir = QString());

struct ChatSessionLoad {
  bool ok = false;
  Json data = Json::object();
  QString error;  // when not ok: why the file cannot be shown
};
// Reads one session file: only a regular file (no link followed), at most CHAT_SESSION_MAX_BYTES,
// UTF-8, a JSON object. Never throws.
ChatSessionLoad _load_chat_session(const QString& path);

// The list item of a file: first line and the second line ("saved_at | reason").
struct ChatSessionSummary {
  QString path;
  QString file_name;
  bool ok = false;
  QString error;
  QString title;     // first transcript line cut to 70 characters, else the file name
  QString subtitle;  // saved_at and reason joined by " | " (only those present)
};
ChatSessionSummary summarize_chat_session(const QString& path, const ChatSessionLoad& load);
// The preview: the four header lines and the transcript (else the messages' rendering, else
// "Dieser Verlauf ist leer."); a damaged file gives "Fehler beim Laden:" and the error.
QString chat_session_preview(const QString& path, const ChatSessionLoad& load);

// Removes one listed file; false with `error` set when it could not be removed.
bool delete_chat_session_file(const QString& path, QString* error = nullptr);

}  // namespace orvel
