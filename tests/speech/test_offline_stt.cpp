// The offline transcription channel: the library left closed without a model, the real libvosk
// without a usable model, and the loop on a scripted recogniser (partial, final, stop phrase, muted,
// bad results, the stop detaching it).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "speech/offline_stt.h"
#include "speech/vosk_library.h"
#include "support/test_support.h"

using namespace orvel;
using namespace std::chrono_literals;

namespace {

// The result is null when an application object exists already, so it serves only to create one
// and callers ignore it. The static pointer makes later calls do nothing.
QCoreApplication* ensure_app() {
  // QCoreApplication takes argc by reference and requires argc and argv to live as long as it
  // does, hence the statics.
  static int argc = 1;
  static char arg0[] = "test_offline_stt";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
  return a;
}

// The build puts libvosk.so at the top of the build folder; the tests live two folders below it.
QString built_libvosk() {
  // ORVEL_BUILD_DIR wins when it is set. The fallback asks for the folder of the running program,
  // which needs the application object, so ensure_app() has to come first.
  const QString env = qEnvironmentVariable("ORVEL_BUILD_DIR");
  const QString dir = env.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/../..") : env;
  return QDir(dir).absoluteFilePath(QStringLiteral("libvosk.so"));
}

// The application's side, recorded.
struct Sink {
  // Guards the four containers below, which the channel's hooks fill or drain while the test reads
  // them. The flags and the counter are atomics and need no lock.
  std::mutex m;
  std::vector<QString> logs;
  std::vector<std::pair<QString, bool>> interims;
  std::vector<QString> sent;
  std::deque<QByteArray> blocks;
  std::atomic<bool> muted{false};
  std::atomic<bool> session{true};
  std::atomic<bool> have_client{true};
  // Set by the test once stop() has returned. From then on each hook that calls note() is counted
  // as a late call.
  std::atomic<bool> detached{false};
  std::atomic<int> calls_after_stop{0};

  // The lambdas keep a pointer to this Sink, so it must outlive the channel. The tests declare it
  // before the channel, which is therefore destroyed first.
  OfflineSttHooks hooks() {
    OfflineSttHooks h;
    h.log = [this](const QString& l) {
      std::lock_guard<std::mutex> lock(m);
      logs.push_back(l);
    };
    h.session_active = [this] {
      note();
      return session.load();
    };
    // Answers -1 without a client, 0 with an empty queue and 1 with a block in b. The wait time is
    // ignored: an empty queue answers at once instead of blocking, so the loop under test gets
    // quick turns.
    h.take_block = [this](QByteArray& b, std::chrono::milliseconds) {
      note();
      if (!have_client) return -1;
      std::lock_guard<std::mutex> lock(m);
      if (blocks.empty()) return 0;
      b = blocks.front();
      blocks.pop_front();
      return 1;
    };
    h.muted = [this] {
      note();
      return muted.load();
    };
    // The whole text has to match, whatever its case: "Stopp" is the command, "stopp bitte" would
    // be ordinary speech.
    h.is_stop_command = [](const QString& t) { return t.compare(QStringLiteral("stopp"), Qt::CaseInsensitive) == 0; };
    h.interim = [this](const QString& t, bool f) {
      note();
      std::lock_guard<std::mutex> lock(m);
      interims.emplace_back(t, f);
    };
    h.final_text = [this](const QString& t) {
      note();
      std::lock_guard<std::mutex> lock(m);
      sent.push_back(t);
    };
    return h;
  }
  void note() {
    if (detached) ++calls_after_stop;
  }
  void push(const QByteArray& b) {
    std::lock_guard<std::mutex> lock(m);
    blocks.push_back(b);
  }
  // Compares only the start, because some messages go on with paths that differ from run to run.
  bool has_log(const QString& start) {
    std::lock_guard<std::mutex> lock(m);
    for (const QString& l : logs)
      if (l.startsWith(start)) return true;
    return false;
  }
  QString all_logs() {
    std::lock_guard<std::mutex> lock(m);
    QStringList l;
    for (const QString& s : logs) l << s;
    return l.join(QLatin1Char('\n'));
  }
};

// Each block carries its scripted answer: "F:<json>" final, "P:<json>" partial, "E" error.
class ScriptedRecogniser : public SpeechRecogniser {
 public:
  // The counter belongs to the test and must outlive the recogniser. Being outside, it can still
  // be read when the channel has taken ownership of the recogniser.
  explicit ScriptedRecogniser(std::atomic<int>* fed) : _fed(fed) {}
  int accept(const QByteArray& pcm) override {
    // Counted before the answer is chosen, so a block that leads to an error or to the exception
    // counts as fed too. The waits on the counter depend on that.
    ++*_fed;
    if (pcm.startsWith("F:")) {
      _result = QString::fromUtf8(pcm.mid(2));
      return 1;
    }
    if (pcm.startsWith("P:")) {
      _partial = QString::fromUtf8(pcm.mid(2));
      return 0;
    }
    // "T" throws instead of answering, to show whether the loop survives a fault in the
    // recogniser. Whatever matches no case, such as "E", ends at -1.
    if (pcm == "T") throw std::runtime_error("recogniser fault");
    return -1;
  }
  QString result_json() override { return _result; }
  QString partial_json() override { return _partial; }

 private:
  std::atomic<int>* _fed;
  QString _result, _partial;
};

// Whether this process has the file mapped, as a loaded library is.
bool mapped(const QString& file) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  // The kernel lists mapped files by their resolved path, so links are resolved before the search.
  // A file that does not exist gives an empty path, which every text contains, hence the early
  // false.
  const QString path = QFileInfo(file).canonicalFilePath();
  if (path.isEmpty() || !maps.open(QIODevice::ReadOnly)) return false;
  return QString::fromLocal8Bit(maps.readAll()).contains(path);
}

// Polls every 2 ms and gives false at the timeout. The condition is tested before the clock, so
// one that holds already costs no sleep. No lock is held here, so conditions may take the sink's
// mutex themselves.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace

// First in the file: a loaded library is kept for the process.
TEST(OfflineStt, NoLibraryCostsOneLine) {
  ensure_app();
  test::ScopedAppData data;
  qputenv("ORVEL_VOSK_LIBRARY", QFile::encodeName(QDir::temp().filePath(QStringLiteral("no-such-libvosk.so"))));
  Sink sink;
  OfflineSttChannel ch(make_vosk_recogniser, sink.hooks());
  ch.start();
  // The variable is removed only after the channel has finished, so the missing path is in force
  // for as long as the channel could look it up.
  ASSERT_TRUE(ch.wait_finished(10s));
  qunsetenv("ORVEL_VOSK_LIBRARY");
  EXPECT_TRUE(sink.has_log(QStringLiteral("⚠ Vosk nicht installiert"))) << sink.all_logs().toStdString();
  EXPECT_FALSE(ch.active());
}

// Before any test that loads the real library: a loaded one answers for every later call.
// The stand-in cannot load, so a run that opened it without a model would say "nicht installiert".
TEST(OfflineStt, TheLibraryIsOnlyOpenedForAModel) {
  ensure_app();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString stand_in = dir.filePath(QStringLiteral("libvosk.so"));
  {
    // The inner scope closes the file, so its text is on disk before a case tries to load it.
    QFile f(stand_in);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a shared library\n");
  }
  const QString folder = dir.filePath(QStringLiteral("lib-folder"));
  ASSERT_TRUE(QDir().mkpath(folder));
  const QString none = dir.filePath(QStringLiteral("no-such-libvosk.so"));
  struct Case {
    const char* name;
    QString library;
    bool model;
    const char* line;
  };
  const Case cases[] = {
      {"no library, no model", none, false, "⚠ Vosk nicht installiert"},
      {"no library, a model", none, true, "⚠ Vosk nicht installiert"},
      {"a library file, no model", stand_in, false, "⚠ Vosk Modell nicht gefunden: "},
      {"a folder for the library, no model", folder, false, "⚠ Vosk nicht installiert"},
      {"a library file that does not load, a model", stand_in, true, "⚠ Vosk nicht installiert"},
  };
  for (const Case& c : cases) {
    // New for each case: the second case creates a model folder and the third expects to find
    // none.
    test::ScopedAppData data;
    qputenv("ORVEL_VOSK_LIBRARY", QFile::encodeName(c.library));
    // Asked after the application data has been set up, so that the folder made below and the
    // paths expected in the message are the ones this case uses.
    const QStringList models = vosk_model_candidates();
    if (c.model) {
      ASSERT_TRUE(QDir().mkpath(models.front())) << c.name;
    }
    QStringList logs;
    EXPECT_EQ(make_vosk_recogniser([&logs](const QString& l) { logs << l; }), nullptr) << c.name;
    qunsetenv("ORVEL_VOSK_LIBRARY");
    QString want = QString::fromUtf8(c.line);
    // An expected line ending in ": " stands for a message listing the candidate paths, joined by
    // " | ". The comparison below is exact over the whole log, so a second line would fail as
    // well.
    if (want.endsWith(QStringLiteral(": "))) want += models.join(QStringLiteral(" | "));
    EXPECT_EQ(logs.join(QLatin1Char('\n')).toStdString(), want.toStdString()) << c.name;
  }
}

TEST(OfflineStt, RealLibraryWithoutAUsableModel) {
  ensure_app();
  if (!QFile::exists(built_libvosk())) GTEST_SKIP() << "libvosk.so was not fetched by scripts/install-deps.sh";
  qputenv("ORVEL_VOSK_LIBRARY", QFile::encodeName(built_libvosk()));
  struct Case {
    const char* name;
    int kind;  // 0 no model, 1 a file in its place, 2 an empty folder, 3 a folder of junk
    const char* line;
  };
  const Case cases[] = {{"missing", 0, "⚠ Vosk Modell nicht gefunden: "},
                        {"a file", 1, "⚠ Vosk Modell nicht gefunden: "},
                        {"empty", 2, "⚠ Vosk Modell konnte nicht geladen werden: "},
                        {"junk", 3, "⚠ Vosk Modell konnte nicht geladen werden: "}};
  for (const Case& c : cases) {
    test::ScopedAppData data;
    const QString model = vosk_model_candidates().front();
    // Only the parent is made here. The model path itself stays free, so that a plain file can
    // take its place in the second case.
    QDir().mkpath(QFileInfo(model).path());
    if (c.kind == 1) {
      QFile f(model);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    } else if (c.kind >= 2) {
      // The subfolder makes the model folder exist although it holds no file, which is enough to
      // get past the search and on to loading.
      ASSERT_TRUE(QDir().mkpath(model + QStringLiteral("/am")));
      if (c.kind == 3) {
        QFile f(model + QStringLiteral("/am/final.mdl"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, '\x5a'));
      }
    }
    // A loaded library stays mapped for the process. If something before this case loaded it, the
    // check that it is not mapped would say nothing about this case and is left out.
    const bool was_mapped = mapped(built_libvosk());
    Sink sink;
    OfflineSttChannel ch(make_vosk_recogniser, sink.hooks());
    ch.start();
    ASSERT_TRUE(ch.wait_finished(30s)) << c.name;
    // Without a model folder the library is not worth mapping.
    if (c.kind <= 1 && !was_mapped) {
      EXPECT_FALSE(mapped(built_libvosk())) << c.name;
    } else if (c.kind >= 2) {
      EXPECT_TRUE(mapped(built_libvosk())) << c.name;
    }
    EXPECT_TRUE(sink.has_log(QString::fromUtf8(c.line))) << c.name << "\n" << sink.all_logs().toStdString();
    if (c.kind != 0 && c.kind != 1) EXPECT_TRUE(sink.all_logs().contains(model)) << c.name;
    if (c.kind == 0) EXPECT_TRUE(sink.all_logs().contains(model)) << c.name;
    EXPECT_FALSE(sink.has_log(QStringLiteral("🎙 Vosk geladen"))) << c.name;
    EXPECT_TRUE(sink.interims.empty());
  }
  qunsetenv("ORVEL_VOSK_LIBRARY");
}

TEST(OfflineStt, ScriptedRecogniserPartialFinalAndWhatIsLeftOut) {
  ensure_app();
  std::atomic<int> fed{0};
  Sink sink;
  // The factory ignores the log function it is given. The counter is declared first, so it
  // outlives the channel and its recogniser.
  OfflineSttChannel ch([&fed](const auto&) { return std::make_unique<ScriptedRecogniser>(&fed); }, sink.hooks());
  // Before a client exists the loop waits and feeds nothing.
  sink.have_client = false;
  ch.start();
  EXPECT_TRUE(ch.active());
  std::this_thread::yield();
  sink.have_client = true;
  // Ten blocks, of which three may reach the application: the first partial, "hallo welt" with its
  // blanks trimmed, and the last one with its markup untouched. The blank partial, bad JSON, stop
  // phrase, number, array, error and exception must leave no trace, and the last block proves that
  // the loop goes on after them.
  const QByteArray script[] = {
      "P:{\"partial\": \"hallo\"}",
      "P:{\"partial\": \"  \"}",
      "P:not json",
      "F:{\"text\": \" hallo welt \"}",
      "F:{\"text\": \"Stopp\"}",
      "F:{\"text\": 42}",
      "F:[1,2]",
      "E",
      "T",
      "F:{\"text\": \"<b>noch</b> eins\"}",
  };
  for (const QByteArray& b : script) sink.push(b);
  ASSERT_TRUE(wait_for([&] { return fed.load() == int(std::size(script)); }));
  // The counter rises before an answer is handled, so fed == 10 does not yet mean that the last
  // text was delivered. Comparing interims next also relies on a final reaching interim() before
  // final_text().
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.sent.size() == 2;
  }));
  {
    std::lock_guard<std::mutex> lock(sink.m);
    const std::vector<std::pair<QString, bool>> want = {
        {QStringLiteral("hallo"), false}, {QStringLiteral("hallo welt"), true}, {QStringLiteral("<b>noch</b> eins"), true}};
    EXPECT_EQ(sink.interims, want);
    EXPECT_EQ(sink.sent, (std::vector<QString>{QStringLiteral("hallo welt"), QStringLiteral("<b>noch</b> eins")}));
  }
  // Muted: blocks are taken and dropped, not fed.
  sink.muted = true;
  // Ten at this point. Only "wieder da" may add to it, so 11 is expected at the end; 12 would mean
  // that the muted block had been fed.
  const int before = fed.load();
  sink.push("F:{\"text\": \"geheim\"}");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.blocks.empty();
  }));
  sink.muted = false;
  sink.push("F:{\"text\": \"wieder da\"}");
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.sent.size() == 3;
  }));
  EXPECT_EQ(fed.load(), before + 1);
  EXPECT_EQ(sink.sent.back(), QStringLiteral("wieder da"));

  // The session ends: the loop ends by itself.
  sink.session = false;
  EXPECT_TRUE(ch.wait_finished(5s));
  EXPECT_FALSE(ch.active());
}

TEST(OfflineStt, NoHookRunsAfterTheStop) {
  ensure_app();
  std::atomic<int> fed{0};
  // Repeated because the stop races with the loop. Each round has its own Sink, so late calls are
  // counted per round.
  for (int round = 0; round < 20; ++round) {
    Sink sink;
    auto ch = std::make_unique<OfflineSttChannel>(
        [&fed](const auto&) { return std::make_unique<ScriptedRecogniser>(&fed); }, sink.hooks());
    // Partials and finals take turns, 15 of each, so that the stop can fall into either path
    // through the hooks.
    for (int i = 0; i < 30; ++i) sink.push(i % 2 ? "F:{\"text\": \"a\"}" : "P:{\"partial\": \"b\"}");
    ch->start();
    if (round % 2) wait_for([&] { return fed.load() > 0; });
    // The order matters: stop() has to return with no hook running or still to come, the flag
    // follows at once, and waiting for the loop's end gives a late call time to be counted.
    ch->stop();
    sink.detached = true;  // the client may be gone now
    EXPECT_TRUE(ch->wait_finished(5s));
    EXPECT_EQ(sink.calls_after_stop.load(), 0) << round;
    ch.reset();
  }
}

TEST(OfflineStt, RecogniserText) {
  struct Case {
    const char* json;
    const char* field;
    const char* want;
  } cases[] = {{"{\"text\": \" a b \"}", "text", "a b"},
               {"{\"partial\": \"x\"}", "partial", "x"},
               {"{\"text\": null}", "text", ""},
               {"{\"text\": {}}", "text", ""},
               {"", "text", ""},
               {"{\"text\": \"unterminated", "text", ""},
               {"\"text\"", "text", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(recogniser_text(QString::fromUtf8(c.json), c.field), QString::fromUtf8(c.want)) << c.json;
  // 1 << 20 is 1048576 characters: a long text must come back whole.
  const QString big(1 << 20, QLatin1Char('w'));
  EXPECT_EQ(recogniser_text(QStringLiteral("{\"text\": \"%1\"}").arg(big), "text"), big);
}
