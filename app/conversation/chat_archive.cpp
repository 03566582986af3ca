/*
 * Holds the two message lists of the running conversation behind one mutex, renders messages as
 * plain text, and stores sessions as JSON files that can be listed, loaded, previewed and deleted.
 * On the way out, a message list is reduced to a snapshot, serialised, written to a temporary file
 * and renamed to its final name. On the way back, a path from the listing goes through a
 * size-limited read and a parse, and the load result feeds both the list entry and the preview.
 * Only the conversation object is shared state guarded by the lock; the session functions work on
 * the values handed to them.
 */
#include "conversation/chat_archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/files.h"
#include "core/paths.h"

namespace orvel {

// ---- ConversationHistory ----------------------------------------------------------------------

namespace {

Json message(const QString& role, const Json& content) {
  Json m = Json::object();
  m["role"] = jstr(role);
  m["content"] = content;
  return m;
}

// Gives an empty string for any other type, because get<std::string>() would throw there. Callers
// pass Json() as the default for a missing key, so a missing field and one of the wrong type look
// the same to them.
QString json_text(const Json& v) {
  if (v.is_string()) return qstr(v.get<std::string>());
  return {};
}

}  // namespace

// The list is built before the lock is taken, so other threads wait only for the two assignments.
// Each member gets its own copy and the two can diverge afterwards.
void ConversationHistory::reset(const QString& system_text) {
  Json list = Json::array();
  list.push_back(message(QStringLiteral("system"), jstr(system_text)));
  std::lock_guard<std::mutex> lock(_lock);
  _full_history = list;
  _history = list;
}

void ConversationHistory::add_full(const QString& role, const Json& content) {
  std::lock_guard<std::mutex> lock(_lock);
  _full_history.push_back(message(role, content));
}

// Both appends happen under one lock, so edit_history() cannot run between them and see a message
// that only one list has.
void ConversationHistory::add_both(const QString& role, const Json& content) {
  std::lock_guard<std::mutex> lock(_lock);
  _full_history.push_back(message(role, content));
  _history.push_back(message(role, content));
}

void ConversationHistory::add_split(const QString& role, const Json& history_content, const Json& full_content) {
  std::lock_guard<std::mutex> lock(_lock);
  _full_history.push_back(message(role, full_content));
  _history.push_back(message(role, history_content));
}

// fn runs with the lock held and the mutex is not recursive, so fn must not call back into this
// object. If fn throws, the assignment never happens and the old list stays.
void ConversationHistory::edit_history(const std::function<Json(const Json&)>& fn) {
  std::lock_guard<std::mutex> lock(_lock);
  _history = fn(_history);
}

void ConversationHistory::replace_system(const QString& system_text) {
  std::lock_guard<std::mutex> lock(_lock);
  for (Json* list : {&_history, &_full_history}) {
    // The order of the tests matters: on an empty list [0] would append a null element, and
    // value() throws on anything but an object. A list without a leading system message is left
    // alone; none is inserted.
    if (list->empty() || !(*list)[0].is_object() || (*list)[0].value("role", std::string()) != "system") continue;
    (*list)[0]["content"] = jstr(system_text);
  }
}

// Returns a copy, so the caller can walk the messages without the lock while workers keep
// appending.
Json ConversationHistory::full() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _full_history;
}

Json ConversationHistory::history() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _history;
}

Json ConversationHistory::archive_source() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _full_history.empty() ? _history : _full_history;
}

// ---- Renderings -------------------------------------------------------------------------------

namespace {

bool fragment_char_kept(char32_t c) {
  if (c == U'_' || c == U'-' || c == U' ') return true;
  if (QChar::isSpace(c)) return true;
  return QChar::isLetterOrNumber(c);  // umlauts and ß are letters too
}

QString from_ucs4(const std::vector<char32_t>& cps) {
  return QString::fromUcs4(reinterpret_cast<const uint*>(cps.data()), int(cps.size()));
}

}  // namespace

// Works on whole code points, not UTF-16 units, so cutting at the limit cannot split a surrogate
// pair. For example "a, b" becomes "a_b": the comma and the blank form one run and give a single
// underscore.
QString _safe_filename_fragment(const QString& text, int limit) {
  const QVector<uint> in = text.trimmed().toUcs4();
  // Runs of other characters become one blank; white space collapses to single blanks.
  std::vector<char32_t> out;
  // The underscore is owed here and written only before the next kept character. That is how a run
  // shrinks to one and a run at the end leaves nothing behind.
  bool pending_blank = false;
  for (const uint u : in) {
    const char32_t c = char32_t(u);
    const bool kept = fragment_char_kept(c);
    if (!kept || QChar::isSpace(c)) {
      pending_blank = true;
      continue;
    }
    // With nothing written yet the owed underscore is dropped, so a text starting with "(" or "?"
    // gets no leading one.
    if (pending_blank && !out.empty()) out.push_back(U'_');
    pending_blank = false;
    out.push_back(c);
  }
  // A negative limit means no cut. The cut may land right behind an underscore, which the trimming
  // below removes: "Wie wird" with limit 4 is cut to "Wie_" and ends as "Wie".
  if (limit >= 0 && int(out.size()) > limit) out.resize(size_t(limit));
  QString s = from_ucs4(out);
  if (s.isEmpty()) return QStringLiteral("chat");
  while (s.startsWith(QLatin1Char('_'))) s.remove(0, 1);
  while (s.endsWith(QLatin1Char('_'))) s.chop(1);
  // The second emptiness test is needed because underscores in the input are kept characters:
  // "___" passes the first test and is empty only after the trimming.
  return s.isEmpty() ? QStringLiteral("chat") : s;
}

QString _content_to_str(const Json& content) {
  if (content.is_array()) {
    QStringList texts;
    bool image = false;
    for (const Json& part : content) {
      if (!part.is_object()) continue;
      const QString type = json_text(part.value("type", Json()));
      if (type == QLatin1String("text")) {
        // Empty texts are skipped so that the join does not produce doubled blanks.
        const QString t = json_text(part.value("text", Json()));
        if (!t.isEmpty()) texts << t;
      } else if (type == QLatin1String("image") || type == QLatin1String("image_url")) {
        image = true;
      }
    }
    QString s = texts.join(QLatin1Char(' '));
    // The marker appears once and in front, wherever the pictures stand and however many there
    // are. A message with only a picture becomes "[Bild]" after trimming, so it counts as having
    // content.
    if (image) s = QStringLiteral("[Bild] ") + s;
    return s.trimmed();
  }
  // Null is handled before the dump below, which would otherwise render it as the word "null".
  if (content.is_null()) return {};
  if (content.is_string()) return json_text(content).trimmed();
  // Numbers, booleans and objects come out as compact JSON. The replace handler puts a substitute
  // character for invalid UTF-8, where dump() would otherwise throw.
  return qstr(content.dump(-1, ' ', false, Json::error_handler_t::replace)).trimmed();
}

QString _history_to_plain_text(const Json& messages) {
  if (!messages.is_array()) return {};
  QStringList lines;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    const QString role = json_text(m.value("role", Json()));
    if (role == QLatin1String("system")) continue;
    const QString text = _content_to_str(m.value("content", Json()));
    // A message that renders to nothing is left out, so no label stands alone in the transcript.
    if (text.isEmpty()) continue;
    QString label;
    if (role == QLatin1String("user")) {
      label = QStringLiteral("Du");
    } else if (role == QLatin1String("assistant")) {
      label = QStringLiteral("ORVEL");
    } else if (role.isEmpty()) {
      label = QStringLiteral("Unbekannt");
    } else {
      // Other roles are shown under their own name with a capital first letter, "tool" as "Tool".
      label = role.left(1).toUpper() + role.mid(1);
    }
    lines << label + QStringLiteral(": ") + text;
  }
  return lines.join(QStringLiteral("\n\n")).trimmed();
}

// Returns the whole text of that message; shortening is up to the caller, as
// chat_session_file_name() does with its limit of 28.
QString _message_snippet(const Json& messages) {
  if (!messages.is_array()) return {};
  for (const Json& m : messages) {
    if (!m.is_object() || json_text(m.value("role", Json())) != QLatin1String("user")) continue;
    const QString text = _content_to_str(m.value("content", Json()));
    if (!text.isEmpty()) return text;
  }
  return {};
}

bool has_user_message(const Json& messages) { return !_message_snippet(messages).isEmpty(); }

// Content that is not a list is copied unchanged, whatever its type. The result holds new objects,
// so the input stays as it was.
Json reduce_session_messages(const Json& messages) {
  Json out = Json::array();
  if (!messages.is_array()) return out;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    Json content = m.value("content", Json());
    if (content.is_array()) {
      Json parts = Json::array();
      for (const Json& part : content) {
        if (!part.is_object()) continue;
        const QString type = json_text(part.value("type", Json()));
        // Parts of type "image_url" are dropped here although _content_to_str() recognises them. A
        // message made of nothing else keeps an empty list and then renders as empty text.
        if (type != QLatin1String("text") && type != QLatin1String("image")) continue;
        Json p = Json::object();
        for (const char* key : {"type", "text", "path"}) {
          // The contains() test is required: [] with a missing key on a const object is undefined
          // behaviour.
          if (part.contains(key)) p[key] = part[key];
        }
        parts.push_back(p);
      }
      content = parts;
    }
    Json r = Json::object();
    r["role"] = m.value("role", Json(""));
    r["content"] = content;
    out.push_back(r);
  }
  return out;
}

// ---- Session files ----------------------------------------------------------------------------

QString chat_history_dir() { return config_path(QStringLiteral("chat_history")); }

QString _ensure_chat_history_dir(QString* error) {
  const QString dir = chat_history_dir();
  const QFileInfo info(dir);
  // isDir() follows links, so a link to a folder passes that test and has to be refused by
  // isSymLink().
  if (info.exists() && (!info.isDir() || info.isSymLink())) {
    if (error) *error = QStringLiteral("\"%1\" ist kein Ordner").arg(QDir::toNativeSeparators(dir));
    return {};
  }
  // mkpath() also succeeds when the folder is already there, so no separate branch is needed for
  // that case.
  if (!QDir().mkpath(dir)) {
    if (error) *error = QStringLiteral("Ordner \"%1\" kann nicht angelegt werden").arg(QDir::toNativeSeparators(dir));
    return {};
  }
  return dir;
}

ChatSessionSnapshot make_chat_session_snapshot(const Json& messages, const QString& bubble_text, const QString& reason,
                                               const QDateTime& when) {
  ChatSessionSnapshot s;
  s.messages = reduce_session_messages(messages);
  s.transcript = bubble_text.trimmed();
  // The fallback renders the reduced messages, not the original ones, so the transcript matches
  // what the file stores.
  if (s.transcript.isEmpty()) s.transcript = _history_to_plain_text(s.messages);
  s.reason = reason;
  s.when = when.isValid() ? when : QDateTime::currentDateTime();
  return s;
}

// The fixed-width time comes first, so names sort by time, and it uses "-" because Windows allows
// no colon in file names. The length is bounded: 19 for the time, 18 and 28 for the fragments, two
// underscores and 5 for ".json" make at most 72 characters. `when` must be valid, since an invalid
// one renders as empty text.
QString chat_session_file_name(const Json& messages, const QString& reason, const QDateTime& when) {
  return when.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss")) + QLatin1Char('_') + _safe_filename_fragment(reason, 18) +
         QLatin1Char('_') + _safe_filename_fragment(_message_snippet(messages), 28) + QStringLiteral(".json");
}

QString _chat_session_path(const Json& messages, const QString& reason, const QDateTime& when) {
  return chat_history_dir() + QLatin1Char('/') +
         chat_session_file_name(messages, reason, when.isValid() ? when : QDateTime::currentDateTime());
}

QByteArray chat_session_bytes(const ChatSessionSnapshot& snapshot) {
  Json doc = Json::object();
  doc["saved_at"] = jstr(snapshot.when.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")));
  doc["reason"] = jstr(snapshot.reason);
  doc["messages"] = snapshot.messages;
  doc["transcript"] = jstr(snapshot.transcript);
  return QByteArray::fromStdString(doc.dump(2, ' ', false, Json::error_handler_t::replace));
}

namespace {

// Atomic because sessions may be written from several threads at once; each call takes its own
// number.
std::atomic<unsigned> temp_serial{0};

// Writes a new temporary file in `dir`, flushed to the disk; its path, or empty with `error` set.
QString write_temp(const QString& dir, const QByteArray& bytes, QString* error) {
  // The process id keeps two running programs apart and the serial two threads, for example
  // ".chat-4711-0.tmp". The ending keeps a leftover out of _list_chat_session_files().
  const QString tmp = QStringLiteral("%1/.chat-%2-%3.tmp")
                          .arg(dir)
                          .arg(QCoreApplication::applicationPid())
                          .arg(temp_serial.fetch_add(1));
  QFile f(tmp);
  // NewOnly makes the open fail when the name already exists, so another file is not truncated.
  if (!f.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
    *error = f.errorString();
    return {};
  }
  // A short write counts as a failure. flush() hands Qt's own buffer to the system and has to come
  // before fsync(), which knows nothing of that buffer.
  bool ok = f.write(bytes) == bytes.size() && f.flush();
#ifndef _WIN32
  ok = ok && ::fsync(f.handle()) == 0;
#endif
  // The message is taken before close(), which may reset the error state.
  if (!ok) *error = f.errorString().isEmpty() ? QStringLiteral("Schreibfehler") : f.errorString();
  f.close();
  // close() can report an error of its own. In either case the partial file is removed, so the
  // caller has nothing to clean up when it gets an empty path.
  if (!ok || f.error() != QFile::NoError) {
    if (error->isEmpty()) *error = f.errorString();
    QFile::remove(tmp);
    return {};
  }
  return tmp;
}

}  // namespace

ArchiveResult _write_chat_session(const ChatSessionSnapshot& snapshot, const QString& dir_in) {
  ArchiveResult r;
  // Leaves the default outcome Nothing with no error, so a caller can tell an empty conversation
  // from a failed write.
  if (!has_user_message(snapshot.messages)) return r;
  QString error;
  QString dir = dir_in;
  if (dir.isEmpty()) {
    dir = _ensure_chat_history_dir(&error);
  } else if (!QDir().mkpath(dir)) {
    error = QStringLiteral("Ordner \"%1\" kann nicht angelegt werden").arg(dir);
    dir.clear();
  }
  if (dir.isEmpty()) {
    r.outcome = ArchiveResult::Outcome::Failed;
    r.error = error;
    return r;
  }
  // All bytes are written under the temporary name first, so a half-written file does not appear
  // under a ".json" name.
  const QString tmp = write_temp(dir, chat_session_bytes(snapshot), &error);
  if (tmp.isEmpty()) {
    r.outcome = ArchiveResult::Outcome::Failed;
    r.error = error;
    return r;
  }
  QString name = chat_session_file_name(snapshot.messages, snapshot.reason, snapshot.when);
  // 5 is the length of ".json", which chat_session_file_name() appends.
  const QString stem = name.left(name.size() - 5);
  // Tries the plain name, then "_2" up to "_999". If "x.json" and "x_2.json" exist, the session
  // ends up in "x_3.json".
  for (int n = 1; n < 1000; ++n) {
    const QString candidate =
        dir + QLatin1Char('/') + (n == 1 ? name : stem + QStringLiteral("_%1.json").arg(n));
    // rename never replaces an existing file: a clash tries the next name.
    if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) continue;
    // A new QFile for each attempt, so the error text read below belongs to this rename.
    QFile f(tmp);
    if (f.rename(candidate)) {
      r.outcome = ArchiveResult::Outcome::Written;
      r.path = candidate;
      return r;
    }
    // If the name is taken now, another writer got it between the check and the rename, and the
    // next number is tried. Otherwise the rename failed for a reason that another name would not
    // cure, so the loop ends.
    if (QFileInfo::exists(candidate) || QFileInfo(candidate).isSymLink()) continue;
    error = f.errorString();
    break;
  }
  // Reached after a real rename error or when all 999 names are taken. In the second case `error`
  // is still empty and the fixed text is used.
  QFile::remove(tmp);
  r.outcome = ArchiveResult::Outcome::Failed;
  r.error = error.isEmpty() ? QStringLiteral("kein freier Dateiname") : error;
  return r;
}

QStringList _list_chat_session_files(const QString& dir_in) {
  const QString dir = dir_in.isEmpty() ? chat_history_dir() : dir_in;
  const QFileInfoList infos = QDir(dir).entryInfoList(QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
  std::vector<QFileInfo> files;
  for (const QFileInfo& i : infos) {
    if (i.fileName().endsWith(QLatin1String(".json"), Qt::CaseInsensitive) && i.isFile() && !i.isSymLink()) {
      files.push_back(i);
    }
  }
  // Each time is read once and kept as the sort key, so the comparator works on fixed values and
  // does not query the files.
  std::vector<std::pair<qint64, QString>> keyed;
  keyed.reserve(files.size());
  for (const QFileInfo& i : files) keyed.emplace_back(i.lastModified().toMSecsSinceEpoch(), i.absoluteFilePath());
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    // Names start with the time, so descending order keeps newer ones in front. A numbered clash
    // also comes before the plain name, as "_" in "x_2.json" sorts above "." in "x.json".
    return QFileInfo(a.second).fileName() > QFileInfo(b.second).fileName();
  });
  QStringList out;
  for (const auto& k : keyed) out << k.second;
  return out;
}

namespace {

QString size_text(qint64 bytes) { return QStringLiteral("%1 MiB").arg(double(bytes) / (1024.0 * 1024.0), 0, 'f', 1); }

// The whole file when it is a regular file of at most the limit; false with `error` otherwise.
bool read_regular_file(const QString& path, QByteArray* out, QString* error) {
  const QString too_big = QStringLiteral("Datei zu groß (%1, höchstens 16 MiB)");
#ifndef _WIN32
  const QByteArray native = QFile::encodeName(path);
  // O_NOFOLLOW makes a link in the last path component fail with ELOOP. O_NONBLOCK keeps the open
  // from waiting on a named pipe without a writer, which the check below then rejects.
  const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because later calls may overwrite errno.
    const int e = errno;
    *error = e == ELOOP ? QStringLiteral("keine reguläre Datei (Verknüpfung)") : QString::fromLocal8Bit(strerror(e));
    return false;
  }
  struct stat st {};
  // fstat() looks at the opened descriptor, not the path, so the file that is checked is the one
  // that is read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = QStringLiteral("keine reguläre Datei");
    return false;
  }
  if (st.st_size > CHAT_SESSION_MAX_BYTES) {
    ::close(fd);
    *error = too_big.arg(size_text(st.st_size));
    return false;
  }
  QByteArray bytes;
  // The spare byte reveals growth. A 100-byte file gets a buffer of 101; unchanged, it fills 100
  // and the next read returns 0. A file of exactly the limit that grew reaches one byte more and
  // is refused below.
  bytes.resize(int(st.st_size) + 1);
  qint64 got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
    // A signal interrupted the read before any data came; this is no error and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      *error = QString::fromLocal8Bit(strerror(e));
      return false;
    }
    if (n == 0) break;
    got += n;
    if (got > CHAT_SESSION_MAX_BYTES) break;  // the file grew meanwhile
  }
  ::close(fd);
  if (got > CHAT_SESSION_MAX_BYTES) {
    *error = too_big.arg(size_text(got));
    return false;
  }
  // Drops the spare byte, and the unused rest if the file shrank after fstat().
  bytes.resize(int(got));
  *out = bytes;
  return true;
#else
  const QFileInfo info(path);
  if (info.isSymLink() || !info.isFile()) {
    *error = QStringLiteral("keine reguläre Datei");
    return false;
  }
  if (info.size() > CHAT_SESSION_MAX_BYTES) {
    *error = too_big.arg(size_text(info.size()));
    return false;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = f.errorString();
    return false;
  }
  *out = f.read(CHAT_SESSION_MAX_BYTES + 1);
  // The read asks for one byte more than allowed, so a file that grew after the size check is
  // still noticed.
  if (out->size() > CHAT_SESSION_MAX_BYTES) {
    *error = too_big.arg(size_text(out->size()));
    return false;
  }
  return true;
#endif
}

}  // namespace

ChatSessionLoad _load_chat_session(const QString& path) {
  ChatSessionLoad r;
  QByteArray bytes;
  if (!read_regular_file(path, &bytes, &r.error)) return r;
  // Tested on its own because the parser would report an empty file as malformed JSON, which is
  // less helpful to the user.
  if (bytes.trimmed().isEmpty()) {
    r.error = QStringLiteral("Datei ist leer");
    return r;
  }
  // The parser refuses bad UTF-8 too; the extra pass only names the reason.
  Json doc = Json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  // With exceptions switched off, a parse error comes back as a discarded value.
  if (doc.is_discarded()) {
    r.error = is_valid_utf8(bytes) ? QStringLiteral("kein gültiges JSON (abgeschnitten oder fehlerhaft)")
                                   : QStringLiteral("kein gültiges UTF-8");
    return r;
  }
  // The summary and the preview call value() on the data, which throws on anything but an object.
  if (!doc.is_object()) {
    r.error = QStringLiteral("kein JSON-Objekt");
    return r;
  }
  r.ok = true;
  r.data = std::move(doc);
  return r;
}

ChatSessionSummary summarize_chat_session(const QString& path, const ChatSessionLoad& load) {
  ChatSessionSummary s;
  s.path = path;
  s.file_name = QFileInfo(path).fileName();
  s.ok = load.ok;
  s.error = load.error;
  // A damaged file still gets a list entry, titled with its name and with the reason below.
  if (!load.ok) {
    s.title = QStringLiteral("⚠ beschädigt: ") + s.file_name;
    s.subtitle = load.error;
    return s;
  }
  const QString transcript = json_text(load.data.value("transcript", Json()));
  // The trim comes before the split; otherwise a transcript starting with a line break would give
  // an empty title.
  QString first = transcript.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
  if (first.isEmpty()) first = s.file_name;
  s.title = first.left(70);
  QStringList sub;
  for (const char* key : {"saved_at", "reason"}) {
    const QString v = json_text(load.data.value(key, Json()));
    if (!v.isEmpty()) sub << v;
  }
  s.subtitle = sub.join(QStringLiteral(" | "));
  return s;
}

QString chat_session_preview(const QString& path, const ChatSessionLoad& load) {
  if (!load.ok) return QStringLiteral("Fehler beim Laden:\n") + load.error;
  const auto or_dash = [](const QString& v) { return v.isEmpty() ? QStringLiteral("-") : v; };
  QString body = json_text(load.data.value("transcript", Json())).trimmed();
  // Without a stored transcript the text is rendered from the messages. A missing list arrives as
  // null, for which the rendering is empty, and the fixed sentence below takes over.
  if (body.isEmpty()) body = _history_to_plain_text(load.data.value("messages", Json()));
  if (body.isEmpty()) body = QStringLiteral("Dieser Verlauf ist leer.");
  return QStringLiteral("Datei: ") + QFileInfo(path).fileName() + QStringLiteral("\nGespeichert: ") +
         or_dash(json_text(load.data.value("saved_at", Json()))) + QStringLiteral("\nGrund: ") +
         or_dash(json_text(load.data.value("reason", Json()))) + QStringLiteral("\n\n") + body;
}

bool delete_chat_session_file(const QString& path, QString* error) {
  const QFileInfo info(path);
  // isDir() follows links, so the second test lets a link to a folder through. On Unix, remove()
  // then deletes the link and leaves the folder alone.
  if (info.isDir() && !info.isSymLink()) {
    if (error) *error = QFileInfo(path).fileName() + QStringLiteral(": ist ein Ordner");
    return false;
  }
  QFile f(path);
  if (!f.remove()) {
    if (error) *error = info.fileName() + QStringLiteral(": ") + f.errorString();
    return false;
  }
  return true;
}

}  // namespace orvel
