/*
 * Writes diagnostics to two places, each behind its own mutex: console lines go to stderr and then
 * to the registered sinks, while exception entries are appended to a log file that is opened anew
 * for each write. run_guarded passes what a function throws to log_exception, whose overload for a
 * caught exception builds the report text for the one that writes.
 */
#include "core/logging.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <map>
#include <mutex>
#include <typeinfo>

#include "core/platform.h"

namespace orvel {

namespace {
// Guards the stderr output, the sink map and g_next_sink.
std::mutex g_console_mutex;
std::map<int, LogSink>& sinks() {
  static std::map<int, LogSink> s;
  return s;
}
int g_next_sink = 1;

std::mutex g_exlog_mutex;
QString& exlog_path() {
  static QString p;
  return p;
}
// The first max_chars characters (never half a surrogate pair) and a note of what was left out.
QString cut(const QString& text, int max_chars) {
  if (max_chars < 1) max_chars = 1;
  if (text.size() <= max_chars) return text;
  int n = max_chars;
  // With a limit of 10 and a surrogate pair at indexes 9 and 10, nine characters stay and the note
  // counts the rest from there.
  if (text.at(n - 1).isHighSurrogate()) --n;
  return text.left(n) + QStringLiteral(" … [+%1 Zeichen]").arg(text.size() - n);
}
}  // namespace

// The cut comes first and its note is added on top, so the result can be longer than max_chars.
// Line breaks become blanks too, which keeps a log entry on one line.
QString outside_text(const QString& text, int max_chars) {
  QString s = cut(text, max_chars);
  for (QChar& c : s) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) c = QLatin1Char(' ');
  }
  return s;
}

void console(const QString& whole_line) {
  const QString line = cut(whole_line, CONSOLE_LINE_MAX);
  std::map<int, LogSink> copy;
  {
    std::lock_guard<std::mutex> lock(g_console_mutex);
    const QByteArray utf8 = line.toUtf8();
    std::fwrite(utf8.constData(), 1, size_t(utf8.size()), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    // Sinks are called from this copy after the lock is released: the mutex is not recursive, and
    // a sink may itself add or remove sinks.
    copy = sinks();
  }
  for (auto& [id, sink] : copy) {
    // A sink that throws must neither keep the line from the remaining sinks nor disturb the
    // caller.
    try {
      sink(line);
    } catch (...) {
    }
  }
}

int add_log_sink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  const int id = g_next_sink++;
  sinks()[id] = std::move(sink);
  return id;
}

void remove_log_sink(int id) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  sinks().erase(id);
}

void set_exception_log_path(const QString& path) {
  std::lock_guard<std::mutex> lock(g_exlog_mutex);
  exlog_path() = path;
}

QString exception_log_path() {
  std::lock_guard<std::mutex> lock(g_exlog_mutex);
  if (exlog_path().isEmpty()) {
    return QDir(QFileInfo(platform::executable_path()).absolutePath()).filePath(QStringLiteral("orvel_crash.log"));
  }
  return exlog_path();
}

void log_exception(const QString& report) {
  // Fetched before locking, because exception_log_path takes the same non-recursive mutex and
  // would deadlock below.
  const QString path = exception_log_path();
  std::lock_guard<std::mutex> lock(g_exlog_mutex);
  QFile f(path);
  if (!f.open(QIODevice::Append | QIODevice::Text)) return;
  const QDateTime now = QDateTime::currentDateTime();
  // Microseconds: Qt keeps milliseconds only, so the last three digits are zero.
  const QString stamp = now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) + QStringLiteral("000");
  QString entry = QStringLiteral("\n") + QString(60, QLatin1Char('=')) + QStringLiteral("\n") + stamp +
                  QStringLiteral("\n") + report;
  if (!entry.endsWith(QLatin1Char('\n'))) entry += QLatin1Char('\n');
  f.write(entry.toUtf8());
}

bool append_log_text(const QString& text) {
  const QString path = exception_log_path();
  std::lock_guard<std::mutex> lock(g_exlog_mutex);
  QFile f(path);
  if (!f.open(QIODevice::Append)) return false;
  const QByteArray bytes = text.toUtf8();
  return f.write(bytes) == bytes.size() && f.flush();
}

void log_exception(const char* where, const std::exception& e) {
  log_exception(QStringLiteral("%1: %2: %3")
                    .arg(QString::fromUtf8(where), QString::fromUtf8(typeid(e).name()), QString::fromUtf8(e.what())));
}

QString exception_text(std::exception_ptr p) {
  try {
    // p must hold an exception; rethrowing a null pointer is undefined behaviour.
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unbekannter Fehler");
  }
}

void run_guarded(const char* where, const std::function<void()>& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    log_exception(where, e);
  } catch (...) {
    log_exception(QStringLiteral("%1: unknown exception").arg(QString::fromUtf8(where)));
  }
}

}  // namespace orvel
