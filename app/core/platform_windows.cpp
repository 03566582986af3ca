// Windows implementation of the platform layer.
#include "core/platform.h"
#include "core/platform_child.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
#include <tlhelp32.h>
// clang-format on

#include <QDir>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#ifdef _MSC_VER
#pragma comment(lib, "dbghelp.lib")
#endif

namespace orvel::platform {

QString roaming_config_base() {
  const QString appdata = qEnvironmentVariable("APPDATA");
  if (!appdata.isEmpty()) return appdata;
  return QDir::homePath();
}

QString executable_path() {
  // The buffer holds 32768 characters, the longest path Windows accepts, so long installation
  // folders work as well.
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, DWORD(std::size(buf)));
  // When the path does not fit, GetModuleFileNameW returns the buffer size itself, so that value
  // counts as a failure just like 0. Both give an empty string.
  if (n == 0 || n >= std::size(buf)) return {};
  return QDir::fromNativeSeparators(QString::fromWCharArray(buf, int(n)));
}

namespace {
HANDLE g_instance_mutex = nullptr;
}  // namespace

bool acquire_single_instance(const QString& name) {
  // The handle stays open for the life of the process; Windows closes it at exit.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, reinterpret_cast<LPCWSTR>(name.utf16()));
  // Read directly after CreateMutexW, because the next API call may overwrite the last error. An
  // existing name still yields a valid handle; only the error code tells the two cases apart.
  const bool first = GetLastError() != ERROR_ALREADY_EXISTS;  // 183
  if (first) {
    g_instance_mutex = mutex;
  } else if (mutex) {
    // A handle kept here would hold the name alive after the first instance has gone.
    CloseHandle(mutex);
  }
  return first;
}

void release_single_instance() {
  if (!g_instance_mutex) return;
  // Closing the last handle removes the named mutex, so the next process to create it counts as
  // the first. Clearing the variable makes a second call do nothing.
  CloseHandle(g_instance_mutex);
  g_instance_mutex = nullptr;
}

QString system_ui_language() {
  // Primary language of the user-interface language; 7 is LANG_GERMAN (also Austria, Switzerland).
  const LANGID id = GetUserDefaultUILanguage();
  // The low ten bits hold the primary language, the bits above them the region: 0x0407 (Germany)
  // and 0x0C07 (Austria) both mask to 7.
  return (id & 0x3FF) == 7 ? QStringLiteral("de") : QStringLiteral("en");
}

// QProcess runs the modifier while it creates the child, so this has to be called before start().
// The flags are or-ed in to keep those QProcess has set.
void hide_child_window(QProcess& p) {
  p.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
    a->flags |= CREATE_NO_WINDOW;  // 0x08000000
    a->startupInfo->dwFlags |= STARTF_USESHOWWINDOW;
    a->startupInfo->wShowWindow = SW_HIDE;
  });
}

// ---- fatal-fault handler ------------------------------------------------------------------------

namespace {

HANDLE g_log = INVALID_HANDLE_VALUE;
// Goes from 0 to 1 once and is not reset: the first fault owns the report, and a fault inside the
// reporting itself cannot start another one.
LONG g_reporting = 0;

void put(const char* text) {
  DWORD written = 0;
  WriteFile(g_log, text, DWORD(std::strlen(text)), &written, nullptr);
}

// Walks a stack from `ctx`, which StackWalk64 updates as it goes.
void walk(HANDLE thread, CONTEXT& ctx) {
  STACKFRAME64 frame{};
  DWORD machine = 0;
#if defined(_M_X64)
  machine = IMAGE_FILE_MACHINE_AMD64;
  frame.AddrPC.Offset = ctx.Rip;
  frame.AddrFrame.Offset = ctx.Rbp;
  frame.AddrStack.Offset = ctx.Rsp;
#elif defined(_M_ARM64)
  machine = IMAGE_FILE_MACHINE_ARM64;
  frame.AddrPC.Offset = ctx.Pc;
  frame.AddrFrame.Offset = ctx.Fp;
  frame.AddrStack.Offset = ctx.Sp;
#endif
  frame.AddrPC.Mode = frame.AddrFrame.Mode = frame.AddrStack.Mode = AddrModeFlat;
  const HANDLE process = GetCurrentProcess();
  alignas(SYMBOL_INFO) char symbuf[sizeof(SYMBOL_INFO) + 256];
  // On an architecture without a branch above, `machine` stays 0 and the loop is skipped. The
  // limit of 64 frames keeps a runaway recursion from flooding the log.
  for (int i = 0; i < 64 && machine; ++i) {
    if (!StackWalk64(machine, process, thread, &frame, &ctx, nullptr, SymFunctionTableAccess64, SymGetModuleBase64,
                     nullptr) ||
        frame.AddrPC.Offset == 0) {
      break;
    }
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(symbuf);
    std::memset(symbuf, 0, sizeof(symbuf));
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    // Together with the 256 bytes behind the structure this leaves room for a 255-character name.
    // The longest line is then 255 + 3 + 16 + 4 + 16 + 2 = 296 characters, which fits into `line`.
    sym->MaxNameLen = 255;
    DWORD64 disp = 0;
    char line[400];
    if (SymFromAddr(process, frame.AddrPC.Offset, &disp, sym)) {
      std::snprintf(line, sizeof(line), "%s+0x%llx [0x%llx]\n", sym->Name, (unsigned long long)disp,
                    (unsigned long long)frame.AddrPC.Offset);
    } else {
      std::snprintf(line, sizeof(line), "[0x%llx]\n", (unsigned long long)frame.AddrPC.Offset);
    }
    put(line);
  }
}

void write_report(const char* what, unsigned long code, const void* address, const CONTEXT* faulting) {
  if (InterlockedExchange(&g_reporting, 1) != 0 || g_log == INVALID_HANDLE_VALUE) return;
  char line[256];
  SYSTEMTIME t;
  GetSystemTime(&t);
  std::snprintf(line, sizeof(line), "ORVEL fatal fault: %s, code 0x%08lx, address %p\nTime: %04u-%02u-%02u %02u:%02u:%02u UTC\n",
                what, code, address, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  put(line);

  const DWORD self = GetCurrentThreadId();
  std::snprintf(line, sizeof(line), "\nThread %lu (faulting thread):\n", self);
  put(line);
  CONTEXT own{};
  if (faulting) {
    // A copy, because the walk changes the context while the system still needs the original after
    // the filter returns.
    own = *faulting;
  } else {
    // Without a fault context the walk starts in this function, so an abort report begins with the
    // handler's own frames.
    RtlCaptureContext(&own);
  }
  walk(GetCurrentThread(), own);

  // Every other thread: suspended, its context read and walked, then resumed.
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap != INVALID_HANDLE_VALUE) {
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
      // A thread snapshot covers the whole system, so threads of other processes are filtered out.
      // The reporting thread is left out too: suspending itself would stop the report for good.
      if (te.th32OwnerProcessID != GetCurrentProcessId() || te.th32ThreadID == self) continue;
      const HANDLE th = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                   te.th32ThreadID);
      if (!th) continue;
      std::snprintf(line, sizeof(line), "\nThread %lu:\n", te.th32ThreadID);
      put(line);
      if (SuspendThread(th) != DWORD(-1)) {
        CONTEXT ctx{};
        // GetThreadContext fills only the register groups named here, so the flags must be set
        // before the call.
        ctx.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(th, &ctx)) walk(th, ctx);
        ResumeThread(th);
      }
      CloseHandle(th);
    }
    CloseHandle(snap);
  }
  put("\nEnd of report\n");
  FlushFileBuffers(g_log);
}

// Runs on the faulting thread. The exception code goes into the heading, for example 0xc0000005
// for an access violation.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* rec = info ? info->ExceptionRecord : nullptr;
  write_report("unhandled exception", rec ? rec->ExceptionCode : 0, rec ? rec->ExceptionAddress : nullptr,
               info ? info->ContextRecord : nullptr);
  return EXCEPTION_CONTINUE_SEARCH;  // the process ends with the exception code as usual
}

void on_abort(int sig) {
  write_report("abort", 0, nullptr, nullptr);
  // With the default action restored, the second raise ends the process instead of coming back
  // here.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool install_fatal_fault_handler(const QString& crash_log_path) {
  const QString native = QDir::toNativeSeparators(crash_log_path);
  // CREATE_ALWAYS empties an existing log, so the previous one must have been copied away before.
  // Other programs may read the file while it is held open.
  const HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The old handle is closed only after the new file is open, so a failed call leaves an earlier
  // log in use.
  if (g_log != INVALID_HANDLE_VALUE) CloseHandle(g_log);
  g_log = h;
  // Symbols are loaded now; inside the filter only look-ups happen.
  SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
  SymInitialize(GetCurrentProcess(), nullptr, TRUE);
  SetUnhandledExceptionFilter(on_unhandled_exception);
  std::signal(SIGABRT, on_abort);
  return true;
}

void prepare_process() {}

void prepare_graphics() {}
void graphics_started() {}

QStringList current_stack() {
  void* frames[64];
  // Skips one frame, this function itself, so the list starts with the caller.
  const USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);
  const HANDLE process = GetCurrentProcess();
  static const bool sym_ready = [] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    return SymInitialize(GetCurrentProcess(), nullptr, TRUE) != FALSE;
  }();
  QStringList out;
  alignas(SYMBOL_INFO) char symbuf[sizeof(SYMBOL_INFO) + 256];
  for (USHORT i = 0; i < n; ++i) {
    auto* sym = reinterpret_cast<SYMBOL_INFO*>(symbuf);
    std::memset(symbuf, 0, sizeof(symbuf));
    sym->SizeOfStruct = sizeof(SYMBOL_INFO);
    sym->MaxNameLen = 255;
    DWORD64 disp = 0;
    const auto addr = DWORD64(reinterpret_cast<quintptr>(frames[i]));
    if (sym_ready && SymFromAddr(process, addr, &disp, sym)) {
      out << QStringLiteral("%1+0x%2 [0x%3]")
                 .arg(QString::fromLocal8Bit(sym->Name), QString::number(disp, 16), QString::number(addr, 16));
    } else {
      // A frame without a symbol still gets an entry, so the list keeps one line per captured
      // frame.
      out << QStringLiteral("[0x%1]").arg(QString::number(addr, 16));
    }
  }
  return out;
}

}  // namespace orvel::platform
