// Process-level services of the Linux platform layer: the fatal-fault handler that writes the stacks
// of all threads into the fault log, the stack of the calling thread for exception reports, and the
// process environment QtWebEngine needs.
//
// Everything that runs inside a signal handler is async-signal-safe: no allocation, no locks, no
// stdio. The file is opened when the handler is installed; the unwinder is loaded then as well.
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QFile>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/platform.h"

namespace orvel::platform {

namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int MAX_FRAMES = 64;
constexpr int MAX_THREADS = 512;
constexpr long PER_THREAD_WAIT_MS = 2000;
constexpr long TOTAL_WAIT_MS = 10000;
constexpr size_t ALT_STACK_SIZE = 256 * 1024;

std::atomic<int> g_fd{-1};
std::atomic<pid_t> g_reporting_tid{0};  // thread that writes the report
std::atomic<pid_t> g_asked_tid{0};      // thread asked to write its own stack
std::atomic<int> g_asked_done{0};
int g_dump_signal = 0;
bool g_installed = false;

pid_t current_tid() { return pid_t(::syscall(SYS_gettid)); }

// A small fixed buffer for building lines without allocating.
class Line {
 public:
  Line& str(const char* s) {
    while (*s && n_ < sizeof(buf_)) buf_[n_++] = *s++;
    return *this;
  }
  Line& num(unsigned long long v, unsigned base = 10, int width = 0) {
    char tmp[32];
    int len = 0;
    do {
      tmp[len++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v && len < int(sizeof(tmp)));
    while (len < width && len < int(sizeof(tmp))) tmp[len++] = '0';
    while (len > 0 && n_ < sizeof(buf_)) buf_[n_++] = tmp[--len];
    return *this;
  }
  Line& snum(long long v) {
    if (v < 0) {
      str("-");
      return num((unsigned long long)(-(v + 1)) + 1);
    }
    return num((unsigned long long)v);
  }
  void write(int fd) {
    size_t off = 0;
    while (off < n_) {
      const ssize_t w = ::write(fd, buf_ + off, n_ - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += size_t(w);
    }
    n_ = 0;
  }

 private:
  char buf_[512];
  size_t n_ = 0;
};

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGABRT: return "SIGABRT (abort)";
    default: return "signal";
  }
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

long monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// UTC date and time from the epoch by plain arithmetic (gmtime is not async-signal-safe).
void put_utc_time(Line& line) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long secs = ts.tv_sec;
  long long days = secs / 86400;
  long long rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long year = yoe + era * 400;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  line.num(year, 10, 4).str("-").num(month, 10, 2).str("-").num(day, 10, 2).str(" ");
  line.num(rem / 3600, 10, 2).str(":").num(rem / 60 % 60, 10, 2).str(":").num(rem % 60, 10, 2).str(" UTC");
}

// The calling thread's stack, headed by its id and name.
void write_own_stack(int fd, const char* note) {
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  Line line;
  line.str("\nThread ").num(current_tid()).str(" \"").str(name).str("\"").str(note).str(":\n");
  line.write(fd);
  void* frames[MAX_FRAMES];
  const int n = ::backtrace(frames, MAX_FRAMES);
  ::backtrace_symbols_fd(frames, n, fd);
}

// The ids of all threads of the process, read from /proc/self/task without allocating.
int list_threads(pid_t* out, int max) {
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  struct Dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
  };
  alignas(8) char buf[4096];
  int count = 0;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->d_reclen;
      long long tid = 0;
      bool digits = d->d_name[0] != '\0';
      for (const char* p = d->d_name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (digits && count < max) out[count++] = pid_t(tid);
    }
  }
  ::close(dir);
  return count;
}

[[noreturn]] void die_with(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), current_tid(), sig);
  ::_exit(128 + sig);
}

void on_dump_signal(int, siginfo_t*, void*) {
  const int saved = errno;
  const int fd = g_fd.load();
  if (fd >= 0 && g_asked_tid.load() == current_tid()) {
    write_own_stack(fd, "");
    g_asked_done.store(1);
  }
  errno = saved;
}

void on_fatal_signal(int sig, siginfo_t* info, void*) {
  const pid_t me = current_tid();
  pid_t expected = 0;
  if (!g_reporting_tid.compare_exchange_strong(expected, me)) {
    if (expected == me) die_with(sig);  // a fault while writing the report
    // Another thread is writing the report; it asks this one for its stack and then ends the process.
    for (;;) ::pause();
  }
  const int fd = g_fd.load();
  if (fd >= 0) {
    pid_t tids[MAX_THREADS];
    const int count = list_threads(tids, MAX_THREADS);

    Line line;
    line.str("ORVEL fatal fault: ").str(signal_name(sig)).str(", signal ").num(unsigned(sig));
    if (info) {
      line.str(", code ").snum(info->si_code);
      if (info->si_code <= 0) {
        line.str(", sent by process ").num(unsigned(info->si_pid));
      } else if (sig != SIGABRT) {
        line.str(", address 0x").num(uintptr_t(info->si_addr), 16);
      }
    }
    line.str("\nTime: ");
    put_utc_time(line);
    line.str("\nProcess ").num(unsigned(::getpid())).str(", ").num(unsigned(count)).str(" threads\n");
    line.write(fd);

    // The faulting thread first: it matters most, and it is written even if a later step hangs.
    write_own_stack(fd, " (faulting thread)");

    const long deadline = monotonic_ms() + TOTAL_WAIT_MS;
    for (int i = 0; i < count; ++i) {
      if (tids[i] == me) continue;
      if (monotonic_ms() >= deadline) {
        line.str("\nThread ").num(unsigned(tids[i])).str(": not written (time limit reached)\n");
        line.write(fd);
        continue;
      }
      g_asked_done.store(0);
      g_asked_tid.store(tids[i]);
      if (::syscall(SYS_tgkill, ::getpid(), tids[i], g_dump_signal) != 0) continue;  // thread has ended
      const long until = monotonic_ms() + PER_THREAD_WAIT_MS;
      while (!g_asked_done.load() && monotonic_ms() < until) sleep_ms(1);
      if (!g_asked_done.load()) {
        g_asked_tid.store(0);
        line.str("\nThread ").num(unsigned(tids[i])).str(": no answer (signals blocked or thread stuck)\n");
        line.write(fd);
      }
    }
    g_asked_tid.store(0);
    line.str("\nEnd of report\n");
    line.write(fd);
    ::fsync(fd);
  }
  die_with(sig);
}

void install_alt_stack() {
  // Lets the handler run when the fault is a stack overflow of this (the main) thread.
  void* mem = ::mmap(nullptr, ALT_STACK_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = ALT_STACK_SIZE;
  ss.ss_flags = 0;
  if (::sigaltstack(&ss, nullptr) != 0) ::munmap(mem, ALT_STACK_SIZE);
}

}  // namespace

bool install_fatal_fault_handler(const QString& crash_log_path) {
  const QByteArray path = QFile::encodeName(crash_log_path);
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const int old = g_fd.exchange(fd);
  if (old >= 0) ::close(old);
  if (g_installed) return true;

  // backtrace() loads the unwinder library on first use, which must not happen inside a handler.
  void* warm[4];
  ::backtrace(warm, 4);
  install_alt_stack();

  g_dump_signal = SIGRTMIN + 3;
  struct sigaction dump {};
  dump.sa_sigaction = on_dump_signal;
  dump.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  sigemptyset(&dump.sa_mask);
  ::sigaction(g_dump_signal, &dump, nullptr);

  struct sigaction fatal {};
  fatal.sa_sigaction = on_fatal_signal;
  fatal.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&fatal.sa_mask);
  for (const int sig : FATAL_SIGNALS) sigaddset(&fatal.sa_mask, sig);
  for (const int sig : FATAL_SIGNALS) ::sigaction(sig, &fatal, nullptr);
  g_installed = true;
  return true;
}

QStringList current_stack() {
  void* frames[MAX_FRAMES];
  const int n = ::backtrace(frames, MAX_FRAMES);
  QStringList out;
  char** symbols = ::backtrace_symbols(frames, n);
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    out << (symbols ? QString::fromLocal8Bit(symbols[i])
                    : QStringLiteral("0x") + QString::number(quintptr(frames[i]), 16));
  }
  std::free(symbols);
  return out;
}

void prepare_process() {
  if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
}

}  // namespace orvel::platform
