// The wake-word listener with stand-in helper programs (shell scripts) and with the real helper on
// the real libvosk without a usable model: which lines count, restarts, giving up, stopping.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

#include "core/logging.h"
#include "support/test_support.h"
#include "tray/wake_test_util.h"
#include "tray/wake_word.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Checks how the listener treats its helper process, with shell scripts in the helper's place and
// the real program in the last test. use_helper() writes a script and names it in the environment,
// make() builds a listener whose hooks read the fixture's flags and whose signals feed its
// counters, and start() launches the helper. Lines, restarts and signals arrive through the event
// loop, so tests have to turn it with wait_until() or pump(). The environment must be set before
// start().
class WakeListener : public ::testing::Test {
 protected:
  void SetUp() override {
    test::core_app();
    ASSERT_TRUE(dir.isValid());
  }
  void TearDown() override {
    // The listener's connections write to pids, start_times and clock, which are declared after it
    // and so destroyed before it. Resetting it here keeps a late signal from reaching them.
    listener.reset();
    qunsetenv("ORVEL_WAKE_WORD_HELPER");
    qunsetenv("ORVEL_WAKE_WORD_MODEL");
  }
  // The file name is fixed, so a second call replaces the script, and the next start() runs the
  // new one.
  void use_helper(const QByteArray& body) {
    qputenv("ORVEL_WAKE_WORD_HELPER", test::write_script(dir, QStringLiteral("helper.sh"), body).toLocal8Bit());
  }
  WakeWordListener& make() {
    WakeWordHooks hooks;
    // The hooks read the flags when they are called, so a test can change them while the helper is
    // running.
    hooks.continuous_listening = [this] { return continuous; };
    hooks.window_visible = [this] { return visible; };
    // A second make() in the same test replaces the listener, but the counters and recorded pids
    // carry on.
    listener = std::make_unique<WakeWordListener>(hooks);
    QObject::connect(listener.get(), &WakeWordListener::detected, [this] { ++detections; });
    QObject::connect(listener.get(), &WakeWordListener::helper_started, [this](qint64 pid) {
      pids.push_back(pid);
      start_times.push_back(clock.elapsed());
    });
    clock.start();
    return *listener;
  }
  // The condition never holds, so the event loop runs for the full time. Used to show that
  // something does not happen.
  void pump(std::chrono::milliseconds d) { test::wait_until([] { return false; }, d); }

  QTemporaryDir dir;
  std::unique_ptr<WakeWordListener> listener;
  bool continuous = false;
  bool visible = false;
  int detections = 0;
  std::vector<qint64> pids;
  std::vector<qint64> start_times;
  QElapsedTimer clock;
};

TEST_F(WakeListener, OnlyAnExactFirstWordCountsAndOnlyWhileHidden) {
  // Of these lines only the last counts: its first word is exactly DETECTED, in capitals. exec
  // replaces the shell with cat, which stays alive until stdin closes and keeps the pid that the
  // listener was given.
  use_helper("echo READY; echo UNDETECTED; echo detected; echo 'NOT DETECTED'; echo 'DETECTED now'; exec cat\n");
  WakeWordListener& l = make();
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return detections == 1; }));
  EXPECT_TRUE(l.ready());
  // Leaves time for a second, wrong detection to arrive.
  pump(200ms);
  EXPECT_EQ(detections, 1);
}

TEST_F(WakeListener, VisibleWindowOrContinuousListeningDropsLines) {
  // One DETECTED every 100 ms; the hooks decide.
  use_helper("while :; do echo DETECTED; sleep 0.1; done\n");
  WakeWordListener& l = make();
  // Set before start(), so that not even the first line finds the window hidden. At one line every
  // 100 ms, about five fall into each pause of 500 ms.
  visible = true;
  l.start();
  pump(500ms);
  EXPECT_EQ(detections, 0);
  visible = false;
  continuous = true;
  pump(500ms);
  EXPECT_EQ(detections, 0);
  continuous = false;
  const int before = detections;
  ASSERT_TRUE(test::wait_until([&] { return detections > before; }));
  EXPECT_EQ(before, 0) << "lines of the paused time were not kept for later";
}

TEST_F(WakeListener, FloodAndGarbageStayHarmless) {
  // 1 MB without a line break, non-UTF-8, then a flood of detections.
  use_helper("head -c 1048576 /dev/zero | tr '\\0' x; printf '\\377\\376\\n'; "
             "i=0; while [ $i -lt 1000 ]; do echo DETECTED; i=$((i+1)); done; exec cat\n");
  WakeWordListener& l = make();
  // Runs within the first detection. The other 999 lines, many of them probably already read, must
  // then be dropped, which works only if the hook is asked again for each line.
  QObject::connect(&l, &WakeWordListener::detected, [this] { visible = true; });  // the window came back
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return detections >= 1; }));
  pump(300ms);
  EXPECT_EQ(detections, 1);
}

TEST_F(WakeListener, CrashRestartsAfterOneSecond) {
  // The helper has reported READY before it fails; that must not keep the listener from starting
  // it again.
  use_helper("echo READY; exit 3\n");
  WakeWordListener& l = make();
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return pids.size() >= 3; }, 10s));
  for (size_t i = 1; i < start_times.size(); ++i) {
    // Each start is measured against the one before it. The 5 ms of slack allow for timer and
    // clock rounding.
    EXPECT_GE(start_times[i] - start_times[i - 1], WAKE_RESTART_MS - 5) << i;
  }
  l.stop();
}

TEST_F(WakeListener, FinalErrorSaysSoOnceAndStaysOff) {
  use_helper("echo 'ERROR no-model'; exit 1\n");
  WakeWordListener& l = make();
  QStringList lines;
  QStringList reasons;
  // The sink holds a reference to the local list, so it has to come off before that list goes out
  // of scope.
  const int sink = add_log_sink([&](const QString& s) { lines << s; });
  QObject::connect(&l, &WakeWordListener::unavailable, [&](const QString& r) { reasons << r; });
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return !l.unavailable_reason().isEmpty(); }));
  // Meant to outlast the restart delay: a respawned helper would add a second pid by then.
  pump(1500ms);
  l.start();  // a later start changes nothing
  pump(200ms);
  remove_log_sink(sink);
  EXPECT_EQ(pids.size(), 1u) << "no respawning";
  EXPECT_FALSE(l.active());
  EXPECT_EQ(reasons.size(), 1);
  EXPECT_EQ(lines.filter(QStringLiteral("Wake-Word nicht verfügbar")).size(), 1);
}

TEST_F(WakeListener, MissingHelperStaysOff) {
  // Nothing exists at this path, so no helper runs and no ERROR line can arrive. The listener has
  // to derive its reason from the failed start.
  qputenv("ORVEL_WAKE_WORD_HELPER", dir.filePath(QStringLiteral("nope")).toLocal8Bit());
  WakeWordListener& l = make();
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return !l.unavailable_reason().isEmpty(); }));
  EXPECT_FALSE(l.active());
}

TEST_F(WakeListener, StopEndsTheHelperAtOnceAndAStubbornOneIsKilled) {
  use_helper("echo READY; exec cat\n");
  WakeWordListener& l = make();
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return l.ready(); }));
  // Copied before stop(), because helper_pid() is 0 right afterwards while the process may still
  // be ending.
  const qint64 pid = pids.back();
  QElapsedTimer t;
  t.start();
  l.stop();
  EXPECT_LT(t.elapsed(), 100) << "stop does not wait";
  EXPECT_EQ(l.helper_pid(), 0);
  ASSERT_TRUE(test::wait_until([&] { return !test::process_exists(pid); }, 2s));

  // Ignores SIGTERM and never reads stdin, so neither a polite signal nor a closed pipe ends it.
  // It has to survive the first 500 ms and be gone within the next 5 s, which takes a forced kill.
  use_helper("trap '' TERM; echo READY; while :; do sleep 0.05; done\n");
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return l.ready(); }));
  const qint64 stubborn = pids.back();
  l.stop();
  pump(500ms);
  EXPECT_TRUE(test::process_exists(stubborn)) << "it ignores SIGTERM";
  ASSERT_TRUE(test::wait_until([&] { return !test::process_exists(stubborn); }, 5s));
}

TEST_F(WakeListener, OnOffRaceLeavesExactlyOneHelper) {
  use_helper("echo READY; exec cat\n");
  WakeWordListener& l = make();
  // Five quick pairs without turning the event loop in between, so each start() meets whatever the
  // stop() before it has left unfinished.
  for (int i = 0; i < 5; ++i) {
    l.start();
    l.stop();
  }
  l.start();
  ASSERT_TRUE(test::wait_until([&] { return l.ready(); }));
  ASSERT_TRUE(test::wait_until([&] {
    // Counts over all pids ever reported, so a helper that the listener has lost track of is found
    // too.
    int alive = 0;
    for (qint64 p : pids) alive += test::process_exists(p) ? 1 : 0;
    return alive == 1;
  }, 5s));
  EXPECT_TRUE(test::process_exists(l.helper_pid()));
  // Gives a restart left over from one of the stopped runs time to show itself as a second
  // process.
  pump(1200ms);
  int alive = 0;
  for (qint64 p : pids) alive += test::process_exists(p) ? 1 : 0;
  EXPECT_EQ(alive, 1);
}

// The real helper on the real libvosk: a missing and a broken model both switch the listener off.
TEST_F(WakeListener, RealHelperWithoutUsableModelTurnsOff) {
  const QString helper = QDir(test::build_dir()).filePath(QStringLiteral("orvel_wakeword"));
  if (!QFileInfo::exists(helper)) GTEST_SKIP() << "orvel_wakeword not built";
  qputenv("ORVEL_WAKE_WORD_HELPER", helper.toLocal8Bit());
  QDir(dir.path()).mkpath(QStringLiteral("broken"));
  QFile junk(dir.filePath(QStringLiteral("broken/am.bin")));
  junk.open(QIODevice::WriteOnly);
  junk.write("garbage");
  junk.close();
  struct Case {
    QString model;
    QString reason;
  };
  const Case cases[] = {{dir.filePath(QStringLiteral("missing")), wake_error_text(QStringLiteral("no-model"))},
                        {dir.filePath(QStringLiteral("broken")), wake_error_text(QStringLiteral("model"))}};
  const bool have_library = QFileInfo::exists(QDir(test::build_dir()).filePath(QStringLiteral("libvosk.so")));
  for (const Case& c : cases) {
    qputenv("ORVEL_WAKE_WORD_MODEL", c.model.toLocal8Bit());
    // Each row needs a new listener, since one that has met a final error stays off.
    WakeWordListener& l = make();
    l.start();
    ASSERT_TRUE(test::wait_until([&] { return !l.unavailable_reason().isEmpty(); }, 20s)) << c.model.toStdString();
    EXPECT_FALSE(l.active());
    // Without libvosk the missing model is still reported as such, because that is noticed first.
    // The broken one cannot be tried at all, and the reason is then the library.
    if (have_library || c.reason == wake_error_text(QStringLiteral("no-model"))) {
      EXPECT_EQ(l.unavailable_reason(), c.reason) << c.model.toStdString();
    } else {
      EXPECT_EQ(l.unavailable_reason(), wake_error_text(QStringLiteral("library")));
    }
  }
}

}  // namespace
}  // namespace orvel
