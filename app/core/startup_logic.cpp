/*
 * Sets up the process before the interface and handles what a crash leaves behind. An uncaught C++
 * exception ends in on_terminate, which logs its type, message and stack and then aborts, so that
 * the platform's fault handler can add its own report to the crash log. The next start copies that
 * log aside before a new one is opened; the offer then reads the copy, builds the mail link and
 * deletes the file. The configuration resets at the end write through save_or_report, which turns
 * a failed save into a console message.
 */
#include "core/startup_logic.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ORVEL_HAVE_CXXABI 1
#endif

#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform.h"

namespace orvel {

void set_process_environment() {
  // OpenCV treats priority 0 as disabled, which leaves FFmpeg ahead of the other two back-ends.
  // The variables must be set before OpenCV and SDL first read them.
  qputenv("OPENCV_VIDEOIO_PRIORITY_MSMF", "0");
  qputenv("OPENCV_VIDEOIO_PRIORITY_FFMPEG", "100");
  qputenv("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "0");
  qputenv("SDL_VIDEODRIVER", "dummy");
}

// ---- exception log ---------------------------------------------------------------------------

namespace {

// Turns a compiler's type name into a readable one, for example "St13runtime_error" into
// "std::runtime_error". Where that fails or is not available, the raw name is returned.
QString demangle(const char* name) {
  if (!name) return QStringLiteral("unknown type");
#ifdef ORVEL_HAVE_CXXABI
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && readable) {
    const QString out = QString::fromUtf8(readable);
    // __cxa_demangle allocates the result with malloc, so it is released with free and only after
    // the text has been copied.
    std::free(readable);
    return out;
  }
  std::free(readable);
#endif
  return QString::fromUtf8(name);
}

QString current_thread_label() {
  QThread* t = QThread::currentThread();
  const QString name = t ? t->objectName() : QString();
  const QString id = QString::number(quintptr(QThread::currentThreadId()), 16);
  return name.isEmpty() ? QStringLiteral("thread 0x") + id : QStringLiteral("thread \"%1\" (0x%2)").arg(name, id);
}

[[noreturn]] void on_terminate() noexcept {
  static std::atomic_flag reporting = ATOMIC_FLAG_INIT;
  // Only the first caller writes a report. A second terminate, also one caused by the reporting
  // itself, goes straight to the abort.
  if (!reporting.test_and_set()) {
    const std::exception_ptr e = std::current_exception();
    const QString where = e ? QStringLiteral("uncaught exception in ") + current_thread_label()
                            : QStringLiteral("std::terminate without an active exception in ") + current_thread_label();
    // Without a handler the stack is not unwound yet, so this is the stack of the throw site.
    _exception_handler(e, where, platform::current_stack());
  }
  std::abort();
}

}  // namespace

QString describe_exception(const std::exception_ptr& e) {
  if (!e) return QStringLiteral("unknown exception");
  try {
    // An exception_ptr does not reveal its type, so the exception is thrown again and sorted by
    // the catch clauses.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return demangle(typeid(ex).name()) + QStringLiteral(": ") + QString::fromUtf8(ex.what());
  } catch (...) {
#ifdef ORVEL_HAVE_CXXABI
    // Names types that do not derive from std::exception as well: a thrown 42 becomes "int: (no
    // message)".
    const std::type_info* type = abi::__cxa_current_exception_type();
    return (type ? demangle(type->name()) : QStringLiteral("unknown type")) + QStringLiteral(": (no message)");
#else
    return QStringLiteral("unknown exception: (no message)");
#endif
  }
}

void _exception_handler(const std::exception_ptr& e, const QString& where, const QStringList& stack) noexcept {
  // An exception leaving this noexcept function would call std::terminate, possibly while
  // on_terminate is already running.
  try {
    QString report = QStringLiteral("Uncaught exception (%1)\n").arg(where);
    if (!stack.isEmpty()) {
      report += QStringLiteral("Stack (most recent call first):\n");
      for (const QString& frame : stack) report += QStringLiteral("  ") + frame + QLatin1Char('\n');
    }
    report += describe_exception(e) + QLatin1Char('\n');
    log_exception(report);
  } catch (...) {
    // Nothing more can be done about a failing log.
  }
}

void install_terminate_handler() { std::set_terminate(on_terminate); }

// ---- fault log ---------------------------------------------------------------------------------

QString crash_log_path() { return config_path(QStringLiteral("crash_log.txt")); }
QString crash_log_prev_path() { return config_path(QStringLiteral("crash_log_prev.txt")); }

bool rotate_crash_log(const QString& log, const QString& prev) {
  const QFileInfo src(log);
  if (!src.isFile()) return false;
  // Both times are taken before the copy, since reading the source can change its access time.
  const QDateTime modified = src.lastModified();
  const QDateTime accessed = src.lastRead();
  // QFile::copy refuses to overwrite, so the old copy has to go first. When there is no log, the
  // function has already returned and the old copy stays.
  QFile::remove(prev);
  if (!QFile::copy(log, prev)) return false;
  QFile copy(prev);
  if (copy.open(QIODevice::ReadWrite)) {
    copy.setFileTime(modified, QFileDevice::FileModificationTime);
    copy.setFileTime(accessed, QFileDevice::FileAccessTime);
  }
  return true;
}

bool _setup_fault_log() {
  ensure_config_dir();
  // The order matters: installing the handler empties crash_log.txt. The result is ignored,
  // because on a first start there is nothing to copy.
  rotate_crash_log(crash_log_path(), crash_log_prev_path());
  if (platform::install_fatal_fault_handler(crash_log_path())) return true;
  console(QStringLiteral("⚠️ Fehlerprotokoll nicht verfügbar: ") + crash_log_path());
  return false;
}

// ---- crash report offer -----------------------------------------------------------------------

QString read_crash_report(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  // A run without a fault leaves an empty log, which trims to an empty string and so leads to no
  // offer.
  return QString::fromUtf8(f.readAll()).trimmed();
}

QString mail_percent_encode(const QString& text) {
  static const char HEX[] = "0123456789ABCDEF";
  const QByteArray utf8 = text.toUtf8();
  QString out;
  out.reserve(utf8.size() * 3);
  for (const char ch : utf8) {
    // Plain char may be signed; without the cast a byte from 0x80 upwards would give a negative
    // index into HEX. "ä" is the bytes C3 A4 and becomes "%C3%A4".
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~' || c == '/';
    if (keep) {
      out += QLatin1Char(char(c));
    } else {
      out += QLatin1Char('%');
      out += QLatin1Char(HEX[c >> 4]);
      out += QLatin1Char(HEX[c & 0xF]);
    }
  }
  return out;
}

QString support_email() {
  const QString configured = cfg_str(_load_config(), "support_email");
  // A plain address only: anything that could add headers or recipients to the link is refused.
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._+-]+@[A-Za-z0-9.-]+\\.[A-Za-z]{2,}$"));
  if (!configured.isEmpty() && plain.match(configured).hasMatch()) return configured;
  return QString::fromLatin1(DEFAULT_SUPPORT_EMAIL);
}

QString crash_report_mail_body(const QString& report) {
  return QStringList{QStringLiteral("Hallo ORVEL-Team,"), QString(),
                     QStringLiteral("ORVEL ist bei mir abgestürzt. Hier ist der automatische Absturzbericht:"),
                     QString(), report, QString(), QStringLiteral("Viele Grüße")}
      .join(QLatin1Char('\n'));
}

QUrl crash_report_mailto(const QString& address, const QString& report) {
  QString text = report;
  if (text.size() > MAX_MAIL_REPORT_CHARS) {
    // Counted in UTF-16 units before encoding: a high surrogate at index 7999 lowers the cut from
    // 8000 to 7999.
    int cut = MAX_MAIL_REPORT_CHARS;
    if (text.at(cut - 1).isHighSurrogate()) --cut;  // never split a character in two
    text = text.left(cut) + QStringLiteral("\n[…]");
  }
  const QString url = QStringLiteral("mailto:") + address + QStringLiteral("?subject=") +
                      mail_percent_encode(QStringLiteral("ORVEL Absturzbericht")) + QStringLiteral("&body=") +
                      mail_percent_encode(crash_report_mail_body(text));
  // The text is already percent-encoded, so it is parsed as such; otherwise each "%" could be
  // encoded a second time.
  return QUrl::fromEncoded(url.toLatin1(), QUrl::StrictMode);
}

QString crash_report_box_text(const QString& address) {
  return QStringLiteral("Beim letzten Start ist ORVEL abgestürzt.\n\nMöchtest du den Absturzbericht an %1 senden?\n"
                        "Das hilft uns den Fehler zu beheben.")
      .arg(address);
}

CrashReportOutcome offer_previous_crash_report(const QString& prev, const QString& address,
                                               const std::function<bool(const QString&)>& ask,
                                               const std::function<void(const QUrl&)>& open) noexcept {
  CrashReportOutcome outcome;
  try {
    const QString report = read_crash_report(prev);
    if (!report.isEmpty()) {
      outcome.shown = true;
      if (ask && ask(report)) {
        if (open) open(crash_report_mailto(address, report));
        // Set after the call, so an exception from `open` leaves `sent` false while `shown` stays
        // true.
        outcome.sent = true;
      }
    }
  } catch (...) {
  }
  // A separate block, so that an error while reading, asking or opening cannot skip the deletion,
  // which would bring the same offer back at the next start.
  try {
    QFile::remove(prev);
  } catch (...) {
  }
  return outcome;
}

// ---- configuration resets ----------------------------------------------------------------------

void apply_app_language() { set_app_language(_load_app_lang()); }

namespace {
bool save_or_report(const std::function<void(Json&)>& change) {
  try {
    update_config(change);
    return true;
  } catch (const std::exception& e) {
    console(QStringLiteral("⚠️ Konfiguration konnte nicht gespeichert werden: ") + QString::fromUtf8(e.what()));
    return false;
  }
}
}  // namespace

bool _reset_gpt_mode() {
  const Json cfg = _load_config();
  const auto it = cfg.find("gpt_mode");
  // The type is tested before get, which throws for a value that is not a string. A missing key or
  // another type leads to a write.
  if (it != cfg.end() && it->is_string() && it->get<std::string>() == "qwen_realtime") return false;
  return save_or_report([](Json& c) { c["gpt_mode"] = "qwen_realtime"; });
}

bool _reset_gesture_once() {
  if (cfg_bool(_load_config(), "gesture_initialized", false)) return false;
  // Both keys change in one update. Later starts return above, so a user who switches gestures on
  // keeps them.
  return save_or_report([](Json& c) {
    c["feature_gesture"] = false;
    c["gesture_initialized"] = true;
  });
}

}  // namespace orvel
