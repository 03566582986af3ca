// Helper program for the fault-handler tests: installs the fatal-fault handler on the given file,
// starts three named worker threads and then fails in the way the first argument names.
//   crash_probe <mode> <crash_log> [<exception_log>]
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/logging.h"
#include "core/platform.h"
#include "core/startup_logic.h"

int* volatile g_null_target = nullptr;
volatile int g_zero = 0;
volatile int g_one = 1;
// Called through a pointer, so the compiler keeps a return address inside the calling function.
void (*volatile g_abort)() = std::abort;
std::atomic<int> g_started{0};
std::string g_mode;

// The faults are the point: the sanitizer build must let them reach the fault handler.
#define PROBE_FAULT __attribute__((noinline, no_sanitize("undefined")))

PROBE_FAULT void probe_crash_segv() { *g_null_target = 1; }
__attribute__((noinline)) void probe_crash_abort() {
  g_abort();
  g_zero = 0;  // keeps the call from becoming a jump
}
PROBE_FAULT int probe_crash_fpe() { return g_one / g_zero; }
__attribute__((noinline)) void probe_crash_ill() { __builtin_trap(); }
// Recurses until the stack is gone (the depth limit is never reached).
__attribute__((noinline)) int probe_recurse(int depth) {
  volatile char pad[2048];
  pad[0] = char(depth);
  if (depth == -1) return 0;
  return probe_recurse(depth + 1) + pad[0];
}
__attribute__((noinline)) void probe_throw() { throw std::runtime_error("probe failure"); }

__attribute__((noinline)) void probe_worker_wait(int index) {
  ++g_started;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

std::atomic<bool> g_main_waiting{false};

__attribute__((noinline)) void probe_main_wait() {
  g_main_waiting = true;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void worker(int index) {
  char name[16];
  std::snprintf(name, sizeof(name), "probe-worker-%d", index);
  pthread_setname_np(pthread_self(), name);
  if (index == 3 && g_mode == "blocked-thread") {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
  }
  if (index == 2 && g_mode == "segv-worker") {
    // Crash only once the main thread sits in its own wait, so its stack shows it.
    while (g_started < 2 || !g_main_waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe_crash_segv();
  }
  if (index == 2 && g_mode == "throw-worker") {
    while (g_started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    probe_throw();
  }
  probe_worker_wait(index);
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_mode = argv[1];
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (argc > 3) orvel::set_exception_log_path(QString::fromLocal8Bit(argv[3]));
  orvel::install_terminate_handler();
  if (!orvel::platform::install_fatal_fault_handler(QString::fromLocal8Bit(argv[2]))) return 3;

  for (int i = 1; i <= 3; ++i) std::thread(worker, i).detach();
  const bool worker_fails = g_mode == "segv-worker" || g_mode == "throw-worker";
  while (g_started < (worker_fails ? 2 : 3)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  if (g_mode == "exit") return 0;
  if (g_mode == "segv" || g_mode == "blocked-thread") probe_crash_segv();
  if (g_mode == "abort") probe_crash_abort();
  if (g_mode == "fpe") return probe_crash_fpe();
  if (g_mode == "ill") probe_crash_ill();
  if (g_mode == "overflow") return probe_recurse(0);
  probe_main_wait();
  return 4;
}
