// The fatal-fault handler, tried on a helper process (crash_probe) that runs three named worker
// threads and then fails: every thread's stack must be in the fault log, written by that thread,
// and the process must still die of the original signal.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

#include "core/child_process_util.h"
#include "core/platform.h"

using namespace orvel;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log and an empty one look
// the same to the tests that use the result.
QString read_text(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.readAll());
}

struct Section {
  QString header;  // e.g. Thread 123 "probe-worker-1":
  QString body;
};

// Splits a fault log into its thread sections.
QList<Section> thread_sections(const QString& log) {
  QList<Section> out;
  // The multiline option lets ^ and $ match at each line of the log, not just at its two ends. The
  // part after the quoted name takes additions such as " (faulting thread)", but the line must end
  // in a colon; a line with text after its last colon opens no section.
  static const QRegularExpression header(QStringLiteral("^Thread \\d+ \"[^\"]*\"[^\\n]*:$"),
                                         QRegularExpression::MultilineOption);
  auto it = header.globalMatch(log);
  QList<QRegularExpressionMatch> matches;
  while (it.hasNext()) matches << it.next();
  for (int i = 0; i < matches.size(); ++i) {
    const int start = matches[i].capturedEnd();
    // A body runs from the end of its header to the start of the next one. The last body runs to
    // the end of the log, so it also holds the closing lines of the report. Text before the first
    // header belongs to no section.
    const int end = i + 1 < matches.size() ? matches[i + 1].capturedStart() : log.size();
    out << Section{matches[i].captured(), log.mid(start, end - start)};
  }
  return out;
}

struct ProbeRun {
  // Stays -1 when the probe does not end in time. The glibc status macros count -1 neither as an
  // exit nor as a death by signal, so the ASSERT on WIFSIGNALED or WIFEXITED that follows a run
  // fails for it.
  int status = -1;
  QString log;
  QString exception_log;
};

// Runs the probe once in a folder of its own. Both logs are read into strings before the function
// returns, because the folder is deleted with dir.
ProbeRun run_probe(const char* mode) {
  QTemporaryDir dir;
  const QString log = dir.filePath(QStringLiteral("crash_log.txt"));
  const QString exlog = dir.filePath(QStringLiteral("orvel.log"));
  const pid_t pid = test::spawn_process(CRASH_PROBE, {mode, log.toStdString(), exlog.toStdString()}, {},
                                        dir.filePath(QStringLiteral("out.txt")).toStdString());
  EXPECT_GT(pid, 0);
  test::ChildGuard guard(pid);
  ProbeRun run;
  // The limit turns a handler that hangs into a failed expectation instead of a test run that
  // never ends.
  const auto status = test::wait_for_exit(pid, std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value()) << mode << ": probe did not end";
  if (status) {
    // Once a child has been waited for, the system may give its pid to another process, so the
    // guard lets go of the pid exactly when a status has arrived. On a timeout it keeps it.
    guard.release();
    run.status = *status;
  }
  // Read after the wait, when a probe that ended has finished writing. After a timeout the logs
  // are still read, so that they can appear in the failure messages.
  run.log = read_text(log);
  run.exception_log = read_text(exlog);
  return run;
}

}  // namespace

struct FaultCase {
  const char* mode;
  int signal;
  const char* signal_name;
  // The main thread goes by the name of the program. Linux keeps at most 15 characters of a thread
  // name; "probe-worker-2" has 14 and so arrives whole.
  const char* faulting_thread;  // name of the thread that failed
  const char* fault_frame;      // function that must be on the faulting thread's stack
};

TEST(FatalFaultHandler, WritesEveryThreadsStackAndDiesOfTheSignal) {
  // The overflow row expects SIGSEGV with probe_recurse on the stack. A thread that has used up
  // its stack can run a signal handler only on an alternate signal stack, so this row fails if the
  // handler is installed without one.
  const FaultCase cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", "crash_probe", "probe_crash_segv"},
      {"segv-worker", SIGSEGV, "SIGSEGV", "probe-worker-2", "probe_crash_segv"},
      {"abort", SIGABRT, "SIGABRT", "crash_probe", "probe_crash_abort"},
      {"fpe", SIGFPE, "SIGFPE", "crash_probe", "probe_crash_fpe"},
      {"ill", SIGILL, "SIGILL", "crash_probe", "probe_crash_ill"},
      {"overflow", SIGSEGV, "SIGSEGV", "crash_probe", "probe_recurse"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.mode);
    const ProbeRun run = run_probe(c.mode);
    // WTERMSIG has a meaning only for a process that died of a signal, so this has to be an
    // ASSERT. It also ends the loop: the modes after a failing one are not tried.
    ASSERT_TRUE(WIFSIGNALED(run.status)) << test::describe_status(run.status);
    EXPECT_EQ(WTERMSIG(run.status), c.signal);

    EXPECT_TRUE(run.log.startsWith(QStringLiteral("ORVEL fatal fault: ") + QLatin1String(c.signal_name))) << run.log.left(200).toStdString();
    // Four threads are the main thread and the three workers.
    EXPECT_TRUE(run.log.contains(QStringLiteral(", 4 threads\n"))) << run.log.left(300).toStdString();
    // The closing line shows that the handler got through the whole report before the process
    // died.
    EXPECT_TRUE(run.log.contains(QStringLiteral("\nEnd of report\n")));

    const QList<Section> sections = thread_sections(run.log);
    // An ASSERT, because sections[0] is read next and would be out of range in an empty list.
    ASSERT_EQ(sections.size(), 4) << run.log.toStdString();
    // The faulting thread comes first and carries the failing function.
    EXPECT_TRUE(sections[0].header.contains(QStringLiteral("\"%1\" (faulting thread)").arg(QLatin1String(c.faulting_thread))))
        << sections[0].header.toStdString();
    EXPECT_TRUE(sections[0].body.contains(QLatin1String(c.fault_frame))) << sections[0].body.toStdString();
    // Every other thread wrote its own stack: the waiting function of that thread is on it.
    QStringList names;
    for (const Section& s : sections) {
      // Takes the text between the first and the second quotation mark: Thread 123
      // "probe-worker-1": gives probe-worker-1.
      names << s.header.section(QLatin1Char('"'), 1, 1);
      // Stack frames end in their address in brackets, as in (main+0x1a) [0x55d0], so this fails
      // for a header without frames below it.
      EXPECT_TRUE(s.body.contains(QStringLiteral("[0x"))) << s.header.toStdString();
    }
    // Starts at 1 because the faulting thread is in the failing function and not in its wait. In
    // the segv-worker case the main thread is among the others and must show probe_main_wait; in
    // the other cases the rest are the three workers.
    for (int i = 1; i < sections.size(); ++i) {
      const bool worker = sections[i].header.contains(QStringLiteral("probe-worker-"));
      EXPECT_TRUE(sections[i].body.contains(QLatin1String(worker ? "probe_worker_wait" : "probe_main_wait")))
          << sections[i].header.toStdString() << sections[i].body.toStdString();
    }
    // The order of the sections after the first is not part of the contract, so the names are
    // sorted before they are compared.
    names.sort();
    EXPECT_EQ(names, (QStringList{"crash_probe", "probe-worker-1", "probe-worker-2", "probe-worker-3"}));
  }
}

TEST(FatalFaultHandler, ThreadWithBlockedSignalsDoesNotHoldUpTheReport) {
  // If the report waited for the blocked thread without a limit, the probe would run into the 30 s
  // of run_probe and its status would stay -1.
  const ProbeRun run = run_probe("blocked-thread");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << test::describe_status(run.status);
  EXPECT_EQ(WTERMSIG(run.status), SIGSEGV);
  const QList<Section> sections = thread_sections(run.log);
  ASSERT_EQ(sections.size(), 3) << run.log.toStdString();  // main and the two workers that answer
  // The thread without an answer has this text after its colon, so thread_sections does not count
  // it. That is why three sections are expected although a fourth thread is named in the log.
  EXPECT_TRUE(run.log.contains(QStringLiteral(": no answer (signals blocked or thread stuck)")));
  EXPECT_TRUE(run.log.contains(QStringLiteral("\nEnd of report\n")));
}

TEST(FatalFaultHandler, NormalExitLeavesAnEmptyLog) {
  const ProbeRun run = run_probe("exit");
  ASSERT_TRUE(WIFEXITED(run.status)) << test::describe_status(run.status);
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  EXPECT_TRUE(run.log.isEmpty()) << run.log.toStdString();
}

TEST(FatalFaultHandler, UncaughtExceptionIsLoggedWithTypeMessageAndThrowSite) {
  const ProbeRun run = run_probe("throw-worker");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << test::describe_status(run.status);
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT);
  // The exception log entry: separator, time stamp, where, the throw site's stack, type and message.
  const QStringList lines = run.exception_log.split(QLatin1Char('\n'));
  // Guards the indexes below: split() on an empty log gives a single element.
  ASSERT_GE(lines.size(), 5) << run.exception_log.toStdString();
  // An entry begins with a line break, which leaves an empty first element when the log is split.
  EXPECT_EQ(lines[0], QString());
  EXPECT_EQ(lines[1], QString(60, QLatin1Char('=')));
  // Date and time with six digits for the fraction of a second, as in 2024-03-01 10:20:30.123456.
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6}$")).match(lines[2]).hasMatch())
      << lines[2].toStdString();
  EXPECT_TRUE(lines[3].startsWith(QStringLiteral("Uncaught exception (uncaught exception in thread")))
      << lines[3].toStdString();
  EXPECT_TRUE(run.exception_log.contains(QStringLiteral("probe_throw"))) << run.exception_log.toStdString();
  EXPECT_TRUE(run.exception_log.contains(QStringLiteral("\nstd::runtime_error: probe failure\n")))
      << run.exception_log.toStdString();
  // ... and the abort that follows leaves the fault log of the thread that threw.
  const QList<Section> sections = thread_sections(run.log);
  ASSERT_FALSE(sections.isEmpty()) << run.log.toStdString();
  EXPECT_TRUE(run.log.startsWith(QStringLiteral("ORVEL fatal fault: SIGABRT")));
  // The abort has to come from the thread that threw. If it were raised on another thread, the
  // report would put that thread first.
  EXPECT_TRUE(sections[0].header.contains(QStringLiteral("\"probe-worker-2\" (faulting thread)")));
}

TEST(FatalFaultHandler, UnopenableLogIsReported) {
  QTemporaryDir dir;
  // Called in the test process itself, without a probe. The temporary folder exists but
  // missing/folder inside it does not, so the log cannot be created and the call must say so by
  // returning false.
  EXPECT_FALSE(platform::install_fatal_fault_handler(dir.filePath(QStringLiteral("missing/folder/crash_log.txt"))));
}
