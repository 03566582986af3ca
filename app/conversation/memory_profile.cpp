/*
 * Manages two files in the configuration folder, free-form notes about the user in memory.txt and
 * a fixed set of fields in profile.json, and has a language model add new notes from a
 * conversation. An extraction reads the known notes, puts them into a request with the user's and
 * the assistant's text, posts it, keeps the answer lines that start with a dash and appends them
 * under a date. The memory mutex is held only while the notes are read again, extended and
 * written, not during the network call. The asynchronous variant does all this on a detached
 * thread and reports through a callback and a future.
 */
#include "conversation/memory_profile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>
#include <thread>

#include "conversation/prompts.h"
#include "core/endpoints.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

namespace {

const char* const MEMORY_REQUEST_INTRO =
    "Analysiere dieses Gespraech und extrahiere NUR wirklich wichtige persoenliche Informationen ueber den Nutzer"
    " (Name, Beruf, Wohnort, Familie, Hobbys, konkrete Probleme, Vorlieben, Zukunftsplaene).";

const char* const MEMORY_REQUEST_KNOWN = "Bereits bekannt:";
// The dash asked for here is what memory_fact_lines() looks for; lines without it are thrown away.
const char* const MEMORY_REQUEST_FORMAT = "Antworte NUR mit neuen Stichpunkten die noch nicht bekannt sind, Format '- Info'.";
// run_memory_extraction() compares the answer with the literal word "NICHTS", so the two have to
// change together.
const char* const MEMORY_REQUEST_NOTHING = "Wenn nichts Neues dabei ist: NICHTS";

const char* const MEMORY_MODEL = "qwen-plus";
constexpr int MEMORY_MAX_TOKENS = 200;

// Line splitting that treats "\r\n", "\r" and "\n" alike; a final line break adds no empty line.
QStringList split_lines(const QString& text) {
  // For "a\r\n\r\nb\n" the result is "a", "" and "b": blank lines inside the text are kept, and
  // only the final break adds nothing.
  QStringList out;
  int start = 0;
  const int n = text.size();
  for (int i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
      out << text.mid(start, i - start);
      // Steps over the second half of "\r\n", which would otherwise count as another, empty line.
      if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n')) ++i;
      start = i + 1;
    }
  }
  if (start < n) out << text.mid(start);
  return out;
}

bool read_text_file(const QString& path, QString* text) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  *text = QString::fromUtf8(f.readAll());
  return true;
}

bool write_config_file(const QString& path, const QByteArray& bytes) {
  return ensure_config_dir() && write_file_atomically(path, bytes);
}

// A memory.txt that is not UTF-8 (or cannot be read) may hold notes in another encoding: it is moved
// aside before it is replaced. Runs under memory_file_mutex().
bool write_memory_lines_locked(const QStringList& lines) {
  const QString path = memory_file_path();
  bool damaged = false;
  if (QFileInfo(path).isFile()) {
    QFile f(path);  // closed before the move: Windows renames no open file
    // A file that cannot be opened counts as damaged without being read. A missing file does not
    // get here and is simply created.
    damaged = !f.open(QIODevice::ReadOnly) || !is_valid_utf8(f.readAll());
  }
  // If the old file cannot be moved aside, nothing is written, so the notes in it are not lost.
  if (damaged && keep_damaged_file(path).isEmpty()) return false;
  return write_config_file(path, lines.join(QLatin1Char('\n')).toUtf8());
}

// Numbers are accepted beside strings, so an age stored as 42 reads as "42". Null, booleans, lists
// and objects count as empty.
QString field_text(const Json& profile, const char* key) {
  if (!profile.is_object()) return {};
  auto it = profile.find(key);
  if (it == profile.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  if (it->is_number()) return QString::fromStdString(it->dump());
  return {};
}

MemoryExtractionResult failed(const QString& why) {
  MemoryExtractionResult r;
  r.outcome = MemoryExtractionOutcome::Failed;
  r.error = why;
  return r;
}

// A header value must stay on its line.
bool header_safe(const QString& value) {
  for (const QChar c : value)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return false;
  return true;
}

// Trailing slashes are removed first, so the paths "/v1" and "/v1/" both become
// "/v1/chat/completions".
QUrl completions_url(const QUrl& base) {
  QUrl url = base;
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QStringLiteral("/chat/completions"));
  return url;
}

struct HttpAnswer {
  bool ok = false;
  QByteArray body;
  QString error;
};

// A reply body larger than this counts as a failed request. It is read as it arrives and the request
// is aborted as soon as the limit is passed, so a huge or never-ending reply is never held whole.
constexpr qint64 HTTP_REPLY_MAX_BYTES = 1 << 20;

// Blocks the calling thread in an event loop of its own, so it also works on a plain std::thread
// that runs no loop. The manager is created here because Qt network objects belong to the thread
// that made them.
HttpAnswer post_json(const QUrl& url, const QString& api_key, const QByteArray& body, int timeout_ms) {
  HttpAnswer answer;
  QNetworkAccessManager nam;
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
  req.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + api_key.toUtf8());
  req.setSslConfiguration(tls_configuration());
  QNetworkReply* reply = nam.post(req, body);
  reply->setReadBufferSize(64 * 1024);  // the network thread reads no further ahead than this
  QEventLoop loop;
  QTimer timer;
  timer.setSingleShot(true);
  QByteArray received;
  bool too_big = false;
  const auto over_limit = [&] {
    // Set before abort(), whose signals may run these handlers again; the flag makes such repeated
    // calls return at once.
    if (too_big) return;
    too_big = true;
    reply->abort();  // emits finished, which ends the loop
  };
  // A declared length over the limit fails before any of the body is read.
  QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > HTTP_REPLY_MAX_BYTES) over_limit();
  });
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    if (too_big) return;
    const qint64 room = HTTP_REPLY_MAX_BYTES - received.size();
    // Reading one byte beyond the room is how an excess shows. With 1048000 bytes received the
    // room is 576; if 577 arrive, the total is 1048577 and over the limit of 1048576.
    received += reply->read(room + 1);
    if (received.size() > HTTP_REPLY_MAX_BYTES) over_limit();
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
  // A reply that has already finished may have emitted its signal before the connections existed,
  // and the loop would then wait for nothing.
  if (!reply->isFinished()) {
    // The timer is not restarted when data arrives, so the limit covers the whole exchange and a
    // slow trickle cannot extend it.
    timer.start(timeout_ms);
    loop.exec();
  }
  // Tested first because the abort also leaves the reply finished with an error, which would hide
  // the real reason.
  if (too_big) {
    answer.error = QStringLiteral("Antwort größer als 1 MB");
  } else if (!reply->isFinished()) {
    reply->abort();
    answer.error = QStringLiteral("Zeitüberschreitung");
  } else if (reply->error() != QNetworkReply::NoError &&
             reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 0) {
    answer.error = outside_text(reply->errorString());
  } else {
    // Qt reports statuses such as 404 as reply errors too. They arrive here because a status is
    // known, and are shown as "HTTP 404"; the branch above takes only failures without any HTTP
    // status.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status < 200 || status > 299) {
      answer.error = QStringLiteral("HTTP %1").arg(status);
    } else {
      // Picks up what is still buffered after the last readyRead, again with one byte to spare for
      // the limit check.
      received += reply->read(HTTP_REPLY_MAX_BYTES + 1 - received.size());
      if (received.size() > HTTP_REPLY_MAX_BYTES) {
        answer.error = QStringLiteral("Antwort größer als 1 MB");
      } else {
        answer.ok = true;
        answer.body = received;
      }
    }
  }
  // The handlers hold references to local variables, so they are disconnected before the reply is
  // destroyed.
  QObject::disconnect(reply, nullptr, &loop, nullptr);
  delete reply;
  return answer;
}

}  // namespace

// ---- memory.txt -------------------------------------------------------------------------------

QString memory_file_path() { return config_path(QStringLiteral("memory.txt")); }

// Created on first use, which C++ makes thread-safe, so it does not depend on the order in which
// globals are set up.
std::mutex& memory_file_mutex() {
  static std::mutex m;
  return m;
}

QString _load_memory() {
  QString text;
  if (!read_text_file(memory_file_path(), &text)) return {};
  return text.trimmed();
}

// Takes no lock, because run_memory_extraction() calls it while holding memory_file_mutex() and
// locking again would deadlock.
QStringList _load_memory_lines() {
  QString text;
  if (!read_text_file(memory_file_path(), &text)) return {};
  return split_lines(text);
}

// Takes the mutex itself, so it must not be called by code that already holds it.
void _save_memory_lines(const QStringList& lines) {
  std::lock_guard<std::mutex> lock(memory_file_mutex());
  write_memory_lines_locked(lines);
}

// Padded with zeros, so day 5 of month 3 starts as "[05.03.".
QString memory_date_line(const QDate& day) {
  return QString::asprintf("[%02d.%02d.%04d]", day.day(), day.month(), day.year());
}

QStringList append_memory_facts(const QStringList& existing, const QDate& day, const QStringList& facts) {
  QStringList lines = existing;
  lines << memory_date_line(day);
  lines << facts;
  // The oldest lines go first. With a full file and two new facts there are three lines too many,
  // counting the date, and the first three are dropped. That can remove a date line while notes
  // below it stay.
  if (lines.size() > MEMORY_MAX_LINES) lines = lines.mid(lines.size() - MEMORY_MAX_LINES);
  return lines;
}

// ---- profile.json -----------------------------------------------------------------------------

QString profile_file_path() { return config_path(QStringLiteral("profile.json")); }

Json _load_profile() {
  QFile f(profile_file_path());
  if (!f.open(QIODevice::ReadOnly)) return Json::object();
  const QByteArray bytes = f.readAll();
  Json j = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  // A missing, malformed or non-object file gives an empty object, so callers can look up keys
  // without checking the type.
  if (j.is_discarded() || !j.is_object()) return Json::object();
  return j;
}

void _save_profile(const Json& profile) {
  write_config_file(profile_file_path(), QByteArray::fromStdString(dump_spaced_json(profile, false)));
}

void _clear_profile() { QFile::remove(profile_file_path()); }

Json make_profile_record(const QString& name, const QString& age, const QString& gender, const QString& language,
                         const QString& job, const QString& hobbies, bool consent) {
  const QString a = age.trimmed();
  // PROFILE_AGE_MAX limits the number of characters, not the age. The loop accepts only ASCII 0 to
  // 9; a single other character such as "-" makes the whole age empty.
  bool digits = !a.isEmpty() && a.size() <= PROFILE_AGE_MAX;
  for (const QChar c : a) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
  const QString g = gender.trimmed();
  const bool known_gender =
      g == QLatin1String("female") || g == QLatin1String("male") || g == QLatin1String("diverse");
  const QString l = language.trimmed();
  Json p = Json::object();
  // The second trim removes a blank that the cut may have left at the end.
  p["name"] = jstr(name.trimmed().left(PROFILE_NAME_MAX).trimmed());
  p["age"] = jstr(digits ? a : QString());
  // An unknown gender, like an invalid age or language, is stored as an empty string and not
  // refused, so the record has the same seven keys each time.
  p["gender"] = jstr(known_gender ? g : QString());
  p["language"] = jstr(is_profile_language(l) ? l : QString());
  p["job"] = jstr(job.trimmed().left(PROFILE_JOB_MAX).trimmed());
  p["hobbies"] = jstr(hobbies.trimmed().left(PROFILE_HOBBIES_MAX).trimmed());
  p["consent"] = consent;
  return p;
}

bool profile_has_data(const Json& profile) {
  // Consent is not among these keys, so a record that holds nothing but consent counts as empty.
  for (const char* key : {"name", "age", "gender", "language", "job", "hobbies"})
    if (!field_text(profile, key).isEmpty()) return true;
  return false;
}

bool profile_may_be_saved(const Json& profile) {
  // An empty profile needs no consent, so a user can blank all fields without agreeing to
  // anything. A value that is no object also ends here, as field_text() finds nothing in it.
  if (!profile_has_data(profile)) return true;
  auto it = profile.is_object() ? profile.find("consent") : profile.end();
  return profile.is_object() && it != profile.end() && json_truthy(*it);
}

// ---- extraction -------------------------------------------------------------------------------

QString memory_request_text(const QString& user_text, const QString& assistant_text, const QString& memory) {
  QString t = QString::fromUtf8(MEMORY_REQUEST_INTRO) + QStringLiteral("\n\n");
  t += QStringLiteral("Nutzer: ") + user_text + QLatin1Char('\n');
  t += QStringLiteral("ORVEL: ") + assistant_text + QStringLiteral("\n\n");
  // Left out when nothing is known yet, so the model does not see a heading with nothing below it.
  if (!memory.isEmpty()) t += QString::fromUtf8(MEMORY_REQUEST_KNOWN) + QLatin1Char('\n') + memory + QStringLiteral("\n\n");
  t += QString::fromUtf8(MEMORY_REQUEST_FORMAT) + QLatin1Char('\n') + QString::fromUtf8(MEMORY_REQUEST_NOTHING);
  return t;
}

QByteArray memory_request_body(const QString& request_text) {
  Json body = Json::object();
  body["model"] = MEMORY_MODEL;
  // The inner braces form an object, since each pair starts with a string; the explicit array()
  // wraps it into the list of messages, here with a single entry.
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", request_text.toStdString()}}});
  body["max_tokens"] = MEMORY_MAX_TOKENS;
  return QByteArray::fromStdString(body.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Follows choices[0].message.content and checks the type at each step, so an unexpected reply
// gives false instead of an exception. An empty string is still a success, which
// run_memory_extraction() treats as nothing new.
bool parse_completion_content(const QByteArray& body, QString* content) {
  const Json j = Json::parse(body.constData(), body.constData() + body.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto choices = j.find("choices");
  if (choices == j.end() || !choices->is_array() || choices->empty()) return false;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return false;
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return false;
  auto text = message->find("content");
  if (text == message->end() || !text->is_string()) return false;
  *content = QString::fromStdString(text->get<std::string>()).trimmed();
  return true;
}

// Only the test ignores indentation; the line is kept as received. From "Neu:\n- Beruf: Koch" only
// the second line remains.
QStringList memory_fact_lines(const QString& answer) {
  QStringList facts;
  for (const QString& line : split_lines(answer))
    if (line.trimmed().startsWith(QLatin1Char('-'))) facts << line;
  return facts;
}

MemoryExtractionResult run_memory_extraction(const QString& user_text, const QString& assistant_text,
                                             const QString& api_key, const MemoryExtractionOptions& options) {
  // Without a key or with one side of the conversation blank, a default result is returned before
  // any file or network access.
  if (api_key.isEmpty() || user_text.trimmed().isEmpty() || assistant_text.trimmed().isEmpty()) return {};
  if (!header_safe(api_key)) return failed(QStringLiteral("ungültiger Schlüssel"));

  QUrl base = options.base_url;
  // A base address in the options takes precedence, and the configured endpoint is then not looked
  // up.
  if (base.isEmpty()) {
    const EndpointResult ep = dashscope_http_endpoint();
    if (!ep.ok) return failed(ep.error);
    base = ep.url;
  }

  // Read without the lock and used only for the prompt. The lines that are extended later are read
  // afresh.
  const QString memory = _load_memory();
  const QByteArray body = memory_request_body(memory_request_text(user_text, assistant_text, memory));
  const HttpAnswer answer = post_json(completions_url(base), api_key, body, options.timeout_ms);
  // Objects the network stack left for deferred deletion would outlive a worker thread's end.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  if (!answer.ok) return failed(answer.error);

  QString content;
  if (!parse_completion_content(answer.body, &content)) return failed(QStringLiteral("unerwartete Antwort"));
  MemoryExtractionResult r;
  // The content was trimmed while parsing, so an exact comparison is enough. "NICHTS." with a full
  // stop does not match, but has no dash either and ends as NoFactLines.
  if (content.isEmpty() || content == QLatin1String("NICHTS")) {
    r.outcome = MemoryExtractionOutcome::NothingNew;
    return r;
  }
  const QStringList facts = memory_fact_lines(content);
  // Returning here keeps a date line without any facts under it out of the file.
  if (facts.isEmpty()) {
    r.outcome = MemoryExtractionOutcome::NoFactLines;
    return r;
  }
  // Asked for after the reply, so a request running past midnight gets the day on which it was
  // answered.
  const QDate today = options.today ? options.today() : QDate::currentDate();

  // Re-read under the lock: another extraction may have saved while this one waited for the service.
  std::lock_guard<std::mutex> lock(memory_file_mutex());
  const QStringList existing = _load_memory_lines();
  // Uses the variant that expects the lock to be held; _save_memory_lines() would lock the same
  // mutex again and deadlock.
  if (!write_memory_lines_locked(append_memory_facts(existing, today, facts)))
    return failed(QStringLiteral("memory.txt nicht geschrieben"));
  r.outcome = MemoryExtractionOutcome::Saved;
  r.added << memory_date_line(today) << facts;
  return r;
}

std::shared_future<MemoryExtractionResult> _extract_and_save_memory(const QString& user_text,
                                                                    const QString& assistant_text,
                                                                    const QString& api_key,
                                                                    MemoryExtractionOptions options) {
  // Shared so that the promise lives on in the thread after this function has returned.
  auto promise = std::make_shared<std::promise<MemoryExtractionResult>>();
  std::shared_future<MemoryExtractionResult> done = promise->get_future().share();
  // Detached: a pending extraction never holds up the end of the program.
  std::thread([promise, user_text, assistant_text, api_key, options = std::move(options)]() {
    // Starts as a failure: if the extraction throws, the assignment below does not happen and
    // waiting callers receive this result.
    MemoryExtractionResult result = failed(QStringLiteral("Ausnahme"));
    run_guarded("_extract_and_save_memory", [&] { result = run_memory_extraction(user_text, assistant_text, api_key, options); });
    // Runs on the worker thread and before the promise is fulfilled, so once the future is ready
    // the callback has already been called.
    if (options.on_done) run_guarded("_extract_and_save_memory callback", [&] { options.on_done(result); });
    promise->set_value(result);
  }).detach();
  return done;
}

}  // namespace orvel
