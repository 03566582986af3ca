#pragma once
// Process start-up without widgets: process-wide settings, the exception report, the fault-log
// files and the crash-report mail, and the configuration resets every start makes.
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>

namespace orvel {

// Name of the single-instance guard.
inline constexpr const char* SINGLE_INSTANCE_NAME = "ORVELAppSingleInstance_v1";
// Support address for crash reports when the configuration names none (key `support_email`).
inline constexpr const char* DEFAULT_SUPPORT_EMAIL = "support@orvel.app";
// At most this many characters of a crash report go into the mail body: a mailto link is one
// command-line argument for the mail handler and must stay well below the system's limit.
inline constexpr int MAX_MAIL_REPORT_CHARS = 8000;

// The video and audio libraries' environment: OpenCV back-end priorities, SDL without a window.
void set_process_environment();

// ---- exception log ---------------------------------------------------------------------------

// "type: what" for an exception (the dynamic type, demangled where the compiler allows it).
QString describe_exception(const std::exception_ptr& e);
// Appends the report of an exception nobody caught to the exception log (orvel.log): where it was
// caught, its type and message and, when given, the stack at that point. Never throws.
void _exception_handler(const std::exception_ptr& e, const QString& where, const QStringList& stack = {}) noexcept;
// std::terminate handler: writes the current exception (type, what() and the stack of the throw
// site) to the exception log, then aborts, so the fatal-fault log records the stacks as well.
void install_terminate_handler();

// ---- fault log ---------------------------------------------------------------------------------

QString crash_log_path();       // "crash_log.txt" in the configuration folder
QString crash_log_prev_path();  // "crash_log_prev.txt" in the configuration folder

// Copies `log` over `prev` keeping its modification and access times. Returns whether `log` existed
// and was copied; failures are not reported otherwise.
bool rotate_crash_log(const QString& log, const QString& prev);
// Creates the configuration folder, rotates crash_log.txt to crash_log_prev.txt and installs the
// fatal-fault handler on a fresh crash_log.txt. Returns whether the fault log is active.
bool _setup_fault_log();

// ---- crash report offer -----------------------------------------------------------------------

// The text of a report file: UTF-8 with undecodable bytes replaced, trimmed; empty when missing.
QString read_crash_report(const QString& path);
// Percent-encoding for mailto subject and body: the text as UTF-8, where only ASCII letters,
// digits, "_", ".", "-", "~" and "/" stay as they are; everything else becomes %XX.
QString mail_percent_encode(const QString& text);
// Support address: config `support_email` when it is a plain address, else DEFAULT_SUPPORT_EMAIL.
QString support_email();
// The mail body around a report (lines joined by single line feeds).
QString crash_report_mail_body(const QString& report);
// mailto:<address>?subject=...&body=..., the report shortened to MAX_MAIL_REPORT_CHARS.
QUrl crash_report_mailto(const QString& address, const QString& report);
// The main text of the crash report box.
QString crash_report_box_text(const QString& address);

struct CrashReportOutcome {
  bool shown = false;  // a report was there and the user was asked
  bool sent = false;   // the user chose to send it and the mail link was handed on
};
// The offer at start-up: if `prev` holds a non-empty report, `ask` shows it and returns whether to
// send it; on yes `open` receives the mailto link. `prev` is deleted afterwards whatever happened.
// Errors (also from the callbacks) are swallowed.
CrashReportOutcome offer_previous_crash_report(const QString& prev, const QString& address,
                                               const std::function<bool(const QString& report)>& ask,
                                               const std::function<void(const QUrl& url)>& open) noexcept;

// ---- configuration resets ----------------------------------------------------------------------

// The interface language for this run: app_language = _load_app_lang().
void apply_app_language();
// Every start begins in the standard realtime mode: `gpt_mode` becomes "qwen_realtime" unless it is.
// Returns whether the file was changed. A failing save is reported on the console only.
bool _reset_gpt_mode();
// Gestures start switched off once: when `gesture_initialized` is not true, `feature_gesture` = false
// and `gesture_initialized` = true. Returns whether the file was changed.
bool _reset_gesture_once();

}  // namespace orvel
