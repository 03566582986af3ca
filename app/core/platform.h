#pragma once
// The operating-system services ORVEL needs, one interface for every platform. platform_linux.cpp
// and platform_windows.cpp implement it (platform_child.cpp holds what both share); no other file
// tests for the platform.
#include <QString>
#include <QStringList>

namespace orvel::platform {

// Base folder for roaming settings: $APPDATA when set; otherwise $XDG_CONFIG_HOME or ~/.config
// on Linux (the user's home folder on Windows).
QString roaming_config_base();

// Absolute path of the running executable (works before QCoreApplication exists).
QString executable_path();

// Takes the process-wide single-instance guard called `name`. Returns false when another process
// already holds it. The guard is held until the process ends.
bool acquire_single_instance(const QString& name);
// Gives the guard up (a restart hands it to the new process); acquire_single_instance takes it again.
void release_single_instance();

// "de" when the user interface language of the system is German, else "en".
QString system_ui_language();

struct ChildResult {
  bool started = false;
  bool timed_out = false;
  int exit_code = -1;
  QString output;  // stdout decoded as UTF-8, undecodable bytes replaced
  QString error;   // stderr, likewise
};
// Runs a child process hidden (no console window), waits at most timeout_ms.
ChildResult run_child(const QString& program, const QStringList& args, int timeout_ms = 30000,
                      const QByteArray& input = {});

// Installs the fatal-fault handler: on SEGV, BUS, ILL, FPE or ABRT (access violations on Windows) the
// stacks of all threads are written to the file at crash_log_path, which is opened (truncated) now.
// Returns false when the file cannot be opened; the process then runs without a fault log.
bool install_fatal_fault_handler(const QString& crash_log_path);

// Process-wide settings this platform needs before any library starts. On Linux: QtWebEngine's
// sandbox cannot run as root, so for root (and only then) it is switched off.
void prepare_process();

// Around the QApplication's construction. The program draws nothing with OpenGL and the hidden web
// page needs no GPU, yet the web engine makes a shared OpenGL context at start-up, which loads the
// whole graphics driver (Mesa with LLVM: about 50 MiB resident). On Linux the window system's
// OpenGL is therefore left unloaded for this process, unless the user chose an integration in
// QT_XCB_GL_INTEGRATION; graphics_started takes the setting out of the environment again so that
// programs started from here do not inherit it.
void prepare_graphics();
void graphics_started();

// The calling thread's stack, most recent call first, one frame per entry (for exception reports).
QStringList current_stack();

}  // namespace orvel::platform
