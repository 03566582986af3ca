#pragma once
// Long-term memory ("memory.txt") and the user profile ("profile.json") in the configuration folder,
// and the extraction of new facts from a finished exchange through the chat-completions service.
#include <QDate>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <future>
#include <mutex>

#include "core/config_store.h"

namespace orvel {

// ---- memory.txt -------------------------------------------------------------------------------
// Lines joined by single line feeds, no final line feed, at most MEMORY_MAX_LINES lines. Date lines
// "[dd.MM.yyyy]" are followed by the facts ("- ...") extracted on that day.
inline constexpr int MEMORY_MAX_LINES = 40;

QString memory_file_path();
// The whole file trimmed; empty when missing or unreadable.
QString _load_memory();
// The file's raw lines (no lines when it is missing or empty).
QStringList _load_memory_lines();
// Creates the configuration folder and replaces the file with the lines joined by line feeds. Errors
// are ignored. Serialised with the extraction's read-modify-write. A memory.txt that is not valid
// UTF-8 is first moved aside with keep_damaged_file() (and nothing is written when that fails).
void _save_memory_lines(const QStringList& lines);
// Held around every read-modify-write of memory.txt in this process.
std::mutex& memory_file_mutex();

// "[05.03.2026]"
QString memory_date_line(const QDate& day);
// existing + date line + facts, cut to the last MEMORY_MAX_LINES lines.
QStringList append_memory_facts(const QStringList& existing, const QDate& day, const QStringList& facts);

// ---- profile.json -----------------------------------------------------------------------------
// One JSON object with the fields name, age, gender, language, job, hobbies (texts) and consent.
inline constexpr int PROFILE_NAME_MAX = 80;
inline constexpr int PROFILE_AGE_MAX = 3;
inline constexpr int PROFILE_JOB_MAX = 80;
inline constexpr int PROFILE_HOBBIES_MAX = 300;

QString profile_file_path();
// The stored object; an empty object when the file is missing, unreadable or not an object.
Json _load_profile();
// Replaces the file (UTF-8, non-ASCII as is, no indentation). Errors are ignored.
void _save_profile(const Json& profile);
// Removes the file. Errors are ignored.
void _clear_profile();

// The record the profile form stores: texts trimmed and cut to their limits, the age kept only when
// it is 1 to 3 digits, gender and language kept only when they are known values.
Json make_profile_record(const QString& name, const QString& age, const QString& gender, const QString& language,
                         const QString& job, const QString& hobbies, bool consent);
// Whether any of name, age, gender, language, job or hobbies is filled.
bool profile_has_data(const Json& profile);
// A filled profile may only be stored with consent; an empty form may always be stored.
bool profile_may_be_saved(const Json& profile);

// ---- extraction -------------------------------------------------------------------------------
// The question put to the text model about one exchange.
QString memory_request_text(const QString& user_text, const QString& assistant_text, const QString& memory);
// The chat-completions body: model "qwen-plus", one user message, max_tokens 200.
QByteArray memory_request_body(const QString& request_text);
// choices[0].message.content of an answer, trimmed; false when the answer has no such text.
bool parse_completion_content(const QByteArray& body, QString* content);
// The lines of an answer whose trimmed text begins with "-", as written.
QStringList memory_fact_lines(const QString& answer);

enum class MemoryExtractionOutcome {
  Skipped,      // no service key, or an empty side of the exchange
  NothingNew,   // the answer was empty or "NICHTS"
  NoFactLines,  // the answer held no line beginning with "-"
  Saved,        // a date line and the facts were appended
  Failed,       // network error, time-out, HTTP error or unexpected answer; memory unchanged
};

struct MemoryExtractionResult {
  MemoryExtractionOutcome outcome = MemoryExtractionOutcome::Skipped;
  QStringList added;  // lines appended (date line first) when Saved
  QString error;      // short reason when Failed (never contains the key)
};

struct MemoryExtractionOptions {
  QUrl base_url;         // empty: the configured DashScope compatible-mode endpoint
  int timeout_ms = 10000;
  std::function<QDate()> today;  // empty: the current local date
  // Called on the extraction thread when it has finished, whatever the outcome.
  std::function<void(const MemoryExtractionResult&)> on_done;
};

// The whole extraction on the calling thread (any thread; it runs its own event loop for the request).
MemoryExtractionResult run_memory_extraction(const QString& user_text, const QString& assistant_text,
                                             const QString& api_key, const MemoryExtractionOptions& options = {});
// Starts the extraction on a background thread of its own and returns at once. The thread never keeps
// the process alive; the returned future (which may be ignored) becomes ready when it has finished.
std::shared_future<MemoryExtractionResult> _extract_and_save_memory(const QString& user_text,
                                                                    const QString& assistant_text,
                                                                    const QString& api_key,
                                                                    MemoryExtractionOptions options = {});

}  // namespace orvel
