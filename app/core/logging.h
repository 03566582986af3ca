#pragma once
// Console diagnostics and the exception log.
#include <QString>

#include <exception>
#include <functional>

namespace orvel {

// One diagnostic line on the console (stderr, UTF-8), e.g. "❌ Qwen Session Fehler: ...", cut to
// CONSOLE_LINE_MAX characters. Thread-safe. Also handed to every registered log sink (the realtime debug window listens here).
void console(const QString& line);

// Text from outside (a service's error message, a reply, a close reason) for a log line or a message:
// control characters become blanks and what goes past max_chars is cut off, with a note of how much.
inline constexpr int OUTSIDE_TEXT_MAX = 300;
QString outside_text(const QString& text, int max_chars = OUTSIDE_TEXT_MAX);
// console() cuts every line to this many characters, whatever it carries.
inline constexpr int CONSOLE_LINE_MAX = 2000;

using LogSink = std::function<void(const QString&)>;
// Registers a sink; returns an id for remove_log_sink. Sinks are called on the logging thread.
int add_log_sink(LogSink sink);
void remove_log_sink(int id);

// Path of the exception log. Until set_exception_log_path is called it is "orvel_crash.log" beside
// the executable; start-up points it to "orvel.log" in the configuration folder.
void set_exception_log_path(const QString& path);
QString exception_log_path();

// Appends one entry to the exception log: a line break, 60 "=", the local time
// (yyyy-MM-dd hh:mm:ss.zzzzzz) and the report text. Errors while writing are ignored.
void log_exception(const QString& report);
// Appends text as it is to the exception log under the same lock as log_exception, so lines of
// several threads never interleave. False when the log cannot be written.
bool append_log_text(const QString& text);
// Report text for a caught exception: "<where>: <type>: <what>".
void log_exception(const char* where, const std::exception& e);

// The message of a caught exception for a console line ("unbekannter Fehler" for non-standard ones).
QString exception_text(std::exception_ptr p);

// Runs fn and records any exception it throws in the exception log instead of letting it end the
// process. Every worker thread's entry runs through this.
void run_guarded(const char* where, const std::function<void()>& fn) noexcept;

}  // namespace orvel
