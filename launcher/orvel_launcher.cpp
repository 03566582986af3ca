// orvel_launcher: the program the user's shortcut starts. It finds the main program beside itself, ends stray
// instances of it, starts it and waits; a clean exit (0) ends the launcher too, anything else is followed by a
// restart. It has no window of its own and shows a message box only when it cannot go on.
#include "orvel_launcher.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#ifdef _WIN32
#undef UNICODE
#undef _UNICODE
#include <windows.h>
#include <tlhelp32.h>
#else
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace orvel {

std::string dir_of(const std::string& path) {
  const auto pos = path.rfind(PATH_SEP);
  return pos == std::string::npos ? path : path.substr(0, pos);
}

// The order is part of the contract: choose_main_program() takes the first match, and run() names
// entry [1], the path inside the program folder, in the not-found message.
std::vector<std::string> main_program_candidates(const std::string& own_dir) {
  const std::string sep(1, PATH_SEP);
  return {own_dir + sep + MAIN_PROGRAM_NAME, own_dir + sep + MAIN_PROGRAM_FOLDER + sep + MAIN_PROGRAM_NAME};
}

std::optional<std::string> choose_main_program(const std::string& own_dir,
                                               const std::function<bool(const std::string&)>& is_file) {
  for (const auto& candidate : main_program_candidates(own_dir)) {
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

bool same_image_name(const std::string& a, const std::string& b) {
  // The size test has to come first, because std::equal reads as many characters from b as a has.
  // The casts matter too: std::tolower is undefined for a negative char, which a non-ASCII byte
  // can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string image_name_of(const std::string& exe_target, const std::string& comm) {
  if (!exe_target.empty()) {
    std::string name = exe_target.substr(exe_target.rfind('/') + 1);  // npos + 1 == 0
    static const std::string deleted = " (deleted)";
    // Strictly longer, so a file called just " (deleted)" keeps its name. "/opt/ORVEL (deleted)"
    // gives the 15-character name "ORVEL (deleted)", which is cut by 10 to "ORVEL".
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    return name;
  }
  // The kernel ends /proc/<pid>/comm with a newline, which would make every comparison with a
  // plain name fail.
  std::string name = comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

std::string not_found_text(const std::string& expected_path) {
  return std::string(MAIN_PROGRAM_NAME) + " wurde nicht gefunden!\n\nErwartet in:\n" + expected_path +
         "\n\nBitte stelle sicher dass ORVEL korrekt installiert ist.";
}

std::string start_failed_text(unsigned long error_code) {
  return "ORVEL konnte nicht gestartet werden!\n\nFehlercode: " + std::to_string(error_code);
}

static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

#ifdef _WIN32

void kill_stale_process(const std::string& name) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32 entry{};
  // Process32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL ok = Process32First(snap, &entry); ok; ok = Process32Next(snap, &entry)) {
    if (entry.th32ProcessID == self || !same_image_name(entry.szExeFile, name)) continue;
    // Other users' processes cannot be opened; they stay running.
    HANDLE proc = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    if (proc) {
      // Termination is only requested here and may finish after the call returns; the pause in
      // run() gives it time.
      TerminateProcess(proc, 1);
      CloseHandle(proc);
    }
  }
  CloseHandle(snap);
}

static int fatal(const std::string& text) {
  MessageBoxA(nullptr, text.c_str(), ERROR_TITLE, MB_OK | MB_ICONERROR);
  return 1;
}

[[maybe_unused]] static int run() {
  char own_path[MAX_PATH] = {};
  GetModuleFileNameA(nullptr, own_path, MAX_PATH);
  const std::string own_dir = dir_of(own_path);
  // Any existing entry counts, even a directory. The program folder has no ".exe" in its name, so
  // it is not mistaken for the program.
  const auto program = choose_main_program(
      own_dir, [](const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; });
  if (!program) return fatal(not_found_text(main_program_candidates(own_dir)[1]));
  const std::string work_dir = dir_of(*program);

  for (;;) {
    // This runs before restarts as well as before the first start, so an instance left over from
    // the previous round is ended too.
    kill_stale_process(MAIN_PROGRAM_NAME);
    sleep_ms(PAUSE_BEFORE_START_MS);

    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    // Without this flag Windows ignores wShowWindow.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // No application name is passed, so Windows takes the program from the command line; the
    // quotes keep a path with spaces in one piece.
    std::string command = "\"" + *program + "\"";
    // CreateProcess takes a writable, null-terminated command line, hence the copy into a vector.
    std::vector<char> command_line(command.begin(), command.end());
    command_line.push_back('\0');
    if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, work_dir.c_str(),
                        &startup, &info))
      return fatal(start_failed_text(GetLastError()));
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    // An unreadable exit code counts as a clean exit, so the launcher ends instead of restarting.
    if (!GetExitCodeProcess(info.hProcess, &code)) code = 0;
    CloseHandle(info.hProcess);
    if (code == 0) return 0;
    sleep_ms(PAUSE_BEFORE_RESTART_MS);
  }
}

#else  // Linux

int exit_code_from_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The result is never 0 for a killed child, so a crash leads to a restart: SIGSEGV (11) becomes
  // 139.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

static std::string read_link(const std::string& path) {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    // readlink() cuts a long target without an error and adds no terminator. A completely filled
    // buffer may therefore hold a shortened path, so the call is repeated with twice the room,
    // 4096 bytes first, then 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

static std::string read_small_file(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

std::vector<int> processes_named(const std::string& name) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only purely numeric entries are processes: "self" converts to 0, and a name with trailing
    // letters leaves end before the terminator.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    const std::string exe = read_link(base + "/exe");
    // The short name is read only when the exe link gave nothing, as happens for kernel threads
    // and processes of other users.
    const std::string image = image_name_of(exe, exe.empty() ? read_small_file(base + "/comm") : std::string());
    if (same_image_name(image, name)) found.push_back(static_cast<int>(pid));
  }
  closedir(proc);
  return found;
}

void kill_stale_process(const std::string& name) {
  // kill() refuses other users' processes (EPERM); those stay running and the start goes ahead.
  for (const int pid : processes_named(name)) kill(pid, SIGKILL);
}

static bool is_regular_file(const std::string& path) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a regular file is accepted as well.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

static void mark_inherited_fds_cloexec() {
  // Descriptors from 3 up are marked rather than closed, because the child still needs the report
  // pipe if chdir or exec fails. The loop below does the same one by one where the kernel refuses
  // this call.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  const long max_fd = std::min(sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < max_fd; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

// Starts program in work_dir with no arguments. Returns the child's pid, or -errno when it could not start
// (the child reports a failed chdir or exec through a close-on-exec pipe).
static pid_t start_program(const std::string& program, const std::string& work_dir) {
  int report[2];
  // Close-on-exec makes success visible: a successful exec closes the child's write end, and the
  // parent reads end of file.
  if (pipe2(report, O_CLOEXEC) != 0) return -errno;
  const pid_t pid = fork();
  if (pid < 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return -err;
  }
  if (pid == 0) {
    mark_inherited_fds_cloexec();
    int err = 0;
    if (chdir(work_dir.c_str()) != 0) {
      err = errno;
    } else {
      char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
      execv(program.c_str(), argv);
      // Reached only when execv() failed; on success it does not return.
      err = errno;
    }
    [[maybe_unused]] const ssize_t written = write(report[1], &err, sizeof(err));
    // _exit() skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = read(report[0], &err, sizeof(err));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A whole int means the start failed. For a missing work_dir the child sends ENOENT (2), this
  // function returns -2, and run() shows error code 2.
  if (n == static_cast<ssize_t>(sizeof(err))) {
    // Collects the failed child so that it does not remain as a zombie.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Returning 0 would look like a valid pid to run(), which tests for negative values, so EIO
    // stands in for a zero error.
    return -(err ? err : EIO);
  }
  return pid;
}

static int wait_for_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, 0) == pid) return exit_code_from_status(status);
    // run() takes this 0 for a clean end and does not restart.
    if (errno != EINTR) return 0;  // the exit code cannot be read
  }
}

static void (*previous_handler)(QtMsgType, const QMessageLogContext&, const QString&) = nullptr;

// Qt ends the process when no platform can be created; the text is already on stderr by then, so leave
// with the launcher's own error code instead of an abort.
static void fatal_guard(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) std::_Exit(1);
  if (previous_handler) previous_handler(type, context, message);
}

static bool has_display() {
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    // A variable that is set but empty counts as no display.
    const char* value = std::getenv(var);
    if (value && *value) return true;
  }
  return false;
}

static int fatal(const std::string& text, const std::string& own_dir, int argc, char** argv) {
  // Written before Qt is touched, so the text is out even if Qt then ends the process or there is
  // no display.
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  if (has_display()) {
    previous_handler = qInstallMessageHandler(fatal_guard);
    // QApplication keeps a reference to the count and uses the array, so both must outlive app.
    int qt_argc = 1;  // the launcher's own arguments mean nothing, not even to Qt
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("orvel_launcher"), nullptr};
    QApplication app(qt_argc, qt_argv);
    app.setWindowIcon(QIcon(QString::fromStdString(own_dir + "/assets/orvel.ico")));
    QMessageBox box(QMessageBox::Critical, QString::fromUtf8(ERROR_TITLE), QString::fromUtf8(text.c_str()),
                    QMessageBox::Ok);
    box.exec();
  }
  return 1;
}

static std::string own_executable(const char* argv0) {
  std::string path = read_link("/proc/self/exe");
  if (path.empty() && argv0) {
    // realpath() allocates the result, which has to be freed here. If this fails too, the path
    // stays empty.
    if (char* resolved = realpath(argv0, nullptr)) {
      path = resolved;
      std::free(resolved);
    }
  }
  return path;
}

[[maybe_unused]] static int run(int argc, char** argv) {
  const std::string own_dir = dir_of(own_executable(argc > 0 ? argv[0] : nullptr));
  // A folder named like the program sits beside it on Linux, so only a regular file counts.
  const auto program = choose_main_program(own_dir, is_regular_file);
  if (!program) return fatal(not_found_text(main_program_candidates(own_dir)[1]), own_dir, argc, argv);
  const std::string work_dir = dir_of(*program);

  for (;;) {
    kill_stale_process(MAIN_PROGRAM_NAME);
    sleep_ms(PAUSE_BEFORE_START_MS);
    const pid_t pid = start_program(*program, work_dir);
    // start_program() returns a negated errno, so the sign is turned back for the message.
    if (pid < 0) return fatal(start_failed_text(static_cast<unsigned long>(-pid)), own_dir, argc, argv);
    if (wait_for_exit(pid) == 0) return 0;
    // Together with the pause before the start, a crashed program comes back after about 2.5
    // seconds, which also keeps one that fails at once from restarting in a tight loop.
    sleep_ms(PAUSE_BEFORE_RESTART_MS);
  }
}

#endif

}  // namespace orvel

#ifndef ORVEL_LAUNCHER_NO_MAIN
#ifdef _WIN32
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) { return orvel::run(); }
#else
// The process exit code is 0 after a clean end of the main program and 1 after a fatal error.
int main(int argc, char** argv) { return orvel::run(argc, argv); }
#endif
#endif
