// The helper program orvel_wakeword as a process: the scripted recogniser on a WAV input (the
// confidence threshold), the real libvosk with missing, broken and file-instead-of-folder models, a
// broken library, the end of stdin, and the microphone of the virtual sound devices.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "support/test_support.h"
#include "tray/wake_test_util.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

// Runs the orvel_wakeword program from the build directory and judges it by its output lines and
// exit code. Environment variables choose the recogniser, model, library and sound input. Tests
// that need the complete output go through run_helper(), while those that act on a live process
// drive QProcess themselves. The fixture supplies a temporary folder and a silent WAV, and tests
// skip where the program, a model or the sound server is absent.
QString helper_path() { return QDir(test::build_dir()).filePath(QStringLiteral("orvel_wakeword")); }

// A code of -1 with no lines means the helper did not start or did not finish in time. As -1 also
// satisfies a check for a non-zero code, failure tests compare the lines as well.
struct HelperRun {
  int code = -1;
  QStringList lines;
};

// Runs the helper to its end with the given environment; stdin stays open until it ends.
HelperRun run_helper(const QStringList& env, int timeout_ms = 30000) {
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // Splits at the first equals sign only, so a value such as a path may contain more of them.
  for (const QString& kv : env) e.insert(kv.section(QLatin1Char('='), 0, 0), kv.section(QLatin1Char('='), 1));
  p.setProcessEnvironment(e);
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start(helper_path(), QStringList());
  HelperRun r;
  if (!p.waitForFinished(timeout_ms)) {
    // The second wait collects the killed process before QProcess is destroyed. Output read up to
    // then is dropped.
    p.kill();
    p.waitForFinished();
    return r;
  }
  r.code = p.exitCode();
  r.lines = QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  return r;
}

class WakeHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    test::core_app();
    if (!QFileInfo::exists(helper_path())) GTEST_SKIP() << "orvel_wakeword not built";
    ASSERT_TRUE(dir.isValid());
    // Silence is enough for the scripted recogniser, which reports its phrase after a set amount
    // of sound, whatever the sound is. 1.2 s is long enough for it to do so.
    wav = test::write_silent_wav(dir, 1.2);
  }
  QTemporaryDir dir;
  QString wav;
};

TEST_F(WakeHelper, ScriptedConfidenceThreshold) {
  struct Case {
    const char* standin;
    bool detected;
  };
  // The threshold includes its border: 0.59 is too low and 0.6 passes. A phrase that is not on the
  // list stays undetected even at 1.0.
  const Case cases[] = {{"hallo orvel:0.59", false}, {"hallo orvel:0.6", true}, {"orvel:1.0", true},
                        {"hallo welt:1.0", false},   {"chat öffnen:0.61", true}};
  for (const Case& c : cases) {
    const HelperRun r = run_helper({QStringLiteral("ORVEL_WAKE_WORD_STANDIN=") + QString::fromUtf8(c.standin),
                              QStringLiteral("ORVEL_WAKE_WORD_WAV=") + wav});
    EXPECT_EQ(r.code, 0) << c.standin;
    // Stops here on empty output, because first() must not be called on an empty list.
    ASSERT_FALSE(r.lines.isEmpty()) << c.standin;
    EXPECT_EQ(r.lines.first(), QStringLiteral("READY")) << c.standin;
    EXPECT_EQ(r.lines.contains(QStringLiteral("DETECTED")), c.detected) << c.standin;
  }
}

TEST_F(WakeHelper, WavInputMustBe16kMono) {
  // The rate is right and the two channels alone are wrong. The error must be the sole line, so
  // READY may not come before the input has been checked.
  const QString stereo = test::write_silent_wav(dir, 0.5, 16000, 2);
  const HelperRun r = run_helper({QStringLiteral("ORVEL_WAKE_WORD_STANDIN=orvel:1"), QStringLiteral("ORVEL_WAKE_WORD_WAV=") + stereo});
  EXPECT_EQ(r.lines, QStringList{QStringLiteral("ERROR no-microphone")});
  EXPECT_NE(r.code, 0);
}

TEST_F(WakeHelper, RealLibraryModelErrors) {
  // A folder that exists but holds 4096 junk bytes as its model file. It gets past the check for a
  // missing model and has to fail while loading.
  QDir(dir.path()).mkpath(QStringLiteral("garbage"));
  QFile junk(dir.filePath(QStringLiteral("garbage/final.mdl")));
  junk.open(QIODevice::WriteOnly);
  junk.write(QByteArray(4096, 'z'));
  junk.close();
  QFile file_model(dir.filePath(QStringLiteral("a_file")));
  file_model.open(QIODevice::WriteOnly);
  file_model.write("x");
  file_model.close();
  // Exists under the right name but cannot be loaded; the row with nowhere.so covers a path that
  // does not exist. Both must give the same error.
  QFile bad_lib(dir.filePath(QStringLiteral("libvosk.so")));
  bad_lib.open(QIODevice::WriteOnly);
  bad_lib.write("not a library");
  bad_lib.close();

  const bool have_library = QFileInfo::exists(QDir(test::build_dir()).filePath(QStringLiteral("libvosk.so")));
  struct Case {
    QString model;
    QString library;  // empty: the one beside the helper
    const char* line;
    bool needs_library;
  };
  // The row with the missing folder also runs without libvosk, so the helper has to notice the
  // absent model before it needs the library. The two middle rows reach the model loader and
  // therefore need the real library.
  const Case cases[] = {
      {dir.filePath(QStringLiteral("missing")), {}, "ERROR no-model", false},
      {dir.filePath(QStringLiteral("garbage")), {}, "ERROR model", true},
      {dir.filePath(QStringLiteral("a_file")), {}, "ERROR model", true},
      {dir.filePath(QStringLiteral("garbage")), dir.filePath(QStringLiteral("libvosk.so")), "ERROR library", false},
      {dir.filePath(QStringLiteral("garbage")), dir.filePath(QStringLiteral("nowhere.so")), "ERROR library", false},
  };
  for (const Case& c : cases) {
    if (c.needs_library && !have_library) continue;
    QStringList env = {QStringLiteral("ORVEL_WAKE_WORD_MODEL=") + c.model, QStringLiteral("ORVEL_WAKE_WORD_WAV=") + wav};
    if (!c.library.isEmpty()) env << QStringLiteral("ORVEL_VOSK_LIBRARY=") + c.library;
    const HelperRun r = run_helper(env);
    // Compares the whole output: one error line and no READY before it.
    EXPECT_EQ(r.lines, QStringList{QString::fromLatin1(c.line)}) << c.model.toStdString() << " " << c.library.toStdString();
    EXPECT_NE(r.code, 0);
  }
  // Skips only after the rows that need no library have run; a failure among them still fails the
  // test.
  if (!have_library) GTEST_SKIP() << "libvosk.so not beside the programs (scripts/install-deps.sh fetches it)";
}

// The German model is not shipped here; with it in place, a spoken phrase must be recognised.
TEST_F(WakeHelper, RealModelHearsTheWakePhrase) {
  QString model;
  // The loop does not stop at the first hit, so a model in the home folder wins over one in the
  // build directory.
  for (const QString& base : {QDir(test::build_dir()).path(), QDir::home().filePath(QStringLiteral(".config/ORVEL/models"))}) {
    const QString p = QDir(base).filePath(QStringLiteral("vosk-model-small-de-0.15"));
    if (QFileInfo(p).isDir()) model = p;
  }
  if (model.isEmpty()) GTEST_SKIP() << "vosk-model-small-de-0.15 is not installed (no registry here ships it)";
  QProcess tts;
  const QString spoken = dir.filePath(QStringLiteral("spoken.wav"));
  // sox converts the speech to the 16 kHz mono 16-bit format that the helper accepts and adds 0.5
  // s of silence before and 1 s after, so the phrase has a clear end. If either program is
  // missing, the shell returns a non-zero code and the test skips.
  tts.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("espeak-ng -v de -s 130 -w '%1.raw.wav' 'Hallo Orvel' && "
                                                                         "sox '%1.raw.wav' -r 16000 -c 1 -b 16 '%1' pad 0.5 1").arg(spoken)});
  ASSERT_TRUE(tts.waitForFinished(30000));
  if (tts.exitCode() != 0 || !QFileInfo::exists(spoken)) GTEST_SKIP() << "espeak-ng or sox missing";
  const HelperRun r = run_helper({QStringLiteral("ORVEL_WAKE_WORD_MODEL=") + model, QStringLiteral("ORVEL_WAKE_WORD_WAV=") + spoken});
  EXPECT_TRUE(r.lines.contains(QStringLiteral("DETECTED"))) << r.lines.join(QLatin1Char('|')).toStdString();
}

TEST_F(WakeHelper, EndsWithItsStdin) {
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // This phrase is not a wake phrase, so the helper has nothing to report after READY and simply
  // keeps listening.
  e.insert(QStringLiteral("ORVEL_WAKE_WORD_STANDIN"), QStringLiteral("hallo welt:1"));
  e.insert(QStringLiteral("ORVEL_WAKE_WORD_WAV"), test::write_silent_wav(dir, 600.0));  // ten minutes of input
  p.setProcessEnvironment(e);
  p.start(helper_path(), QStringList());
  ASSERT_TRUE(p.waitForStarted());
  // Waits for the first output, so that stdin closes on a helper that is already at work and not
  // on one still starting.
  ASSERT_TRUE(p.waitForReadyRead(10000));
  p.closeWriteChannel();  // as when ORVEL goes
  EXPECT_TRUE(p.waitForFinished(5000));
}

// The default microphone of the virtual sound devices: silence, but the scripted recogniser hears.
TEST_F(WakeHelper, ListensOnTheDefaultMicrophone) {
  if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
  {
    QProcess jack;  // scripts/test.sh goes on when its sound server fails to start
    jack.start(QStringLiteral("jack_wait"), {QStringLiteral("-c")});
    jack.waitForFinished(10000);
    // If jack_wait is not installed the output is empty, which skips the test as well.
    if (QString::fromUtf8(jack.readAllStandardOutput()).trimmed() != QLatin1String("running")) {
      GTEST_SKIP() << "the sound server of scripts/test.sh is not running";
    }
  }
  QProcess p;
  QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
  // No WAV is named here, which is what makes the helper open the default microphone.
  e.insert(QStringLiteral("ORVEL_WAKE_WORD_STANDIN"), QStringLiteral("orvel:0.9"));
  p.setProcessEnvironment(e);
  p.setStandardErrorFile(QProcess::nullDevice());
  p.start(helper_path(), QStringList());
  QByteArray out;
  // Output arrives in pieces, so it is collected and searched as a whole. The wait also ends when
  // the helper dies, and the checks below then show what it printed instead of the test running
  // into its 20 s limit.
  ASSERT_TRUE(test::wait_until([&] {
    p.waitForReadyRead(50);
    out += p.readAllStandardOutput();
    return out.contains("DETECTED\n") || p.state() == QProcess::NotRunning;
  }, 20s));
  EXPECT_TRUE(out.startsWith("READY\n")) << out.toStdString();
  EXPECT_TRUE(out.contains("DETECTED\n")) << out.toStdString();
  // The helper goes on listening after a detection, so it has to be ended here.
  p.kill();
  p.waitForFinished();
}

}  // namespace
}  // namespace orvel
