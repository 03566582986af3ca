/*
 * Exercises the configuration store through real files: a test sets up its own data folder, puts
 * bytes into config.json, calls loaders or savers and compares values or the exact bytes left
 * behind. A save reads the current file, changes the object and writes it back as one line, so
 * members it does not touch survive. Content that is not a JSON object reads as empty, and the
 * next save first sets it aside as a ".damaged-" copy. The folder object has to exist before the
 * first call, since the store finds its file through it. Separate cases cover parallel updates, a
 * folder that cannot be created and the text form itself.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <mutex>
#include <thread>
#include <vector>

#include "core/config_store.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::ScopedAppData;

TEST(ConfigStore, WritesOneAsciiLineWithSpacedSeparatorsInReadOrder) {
  ScopedAppData app;
  // Members as read: "b" before "a"; a new key is appended after them.
  app.write_file("config.json", R"({"b":1,"a":{"x":[1,2.5,true,null]}})");
  update_config([](Json& c) {
    c["voice"] = jstr(QStringLiteral("Männlich"));
    c["emoji"] = jstr(QStringLiteral("hi 😀"));
    c["ctl"] = "tab\there \"q\" \\ \x01";
  });
  const QByteArray expected =
      R"({"b": 1, "a": {"x": [1, 2.5, true, null]}, "voice": "M\u00e4nnlich", "emoji": "hi \ud83d\ude00", )"
      R"("ctl": "tab\there \"q\" \\ \u0001"})";
  EXPECT_EQ(app.read_file("config.json"), expected);
  // And it reads back to the same text.
  EXPECT_EQ(cfg_str(_load_config(), "voice"), QStringLiteral("Männlich"));
  EXPECT_EQ(cfg_str(_load_config(), "emoji"), QStringLiteral("hi 😀"));
}

TEST(ConfigStore, BadFilesReadAsEmptyAndTheNextSaveWritesAnObject) {
  const QByteArray ten_mb(10 * 1024 * 1024, 'x');
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"empty", ""},
      {"list", "[1, 2, 3]"},
      {"garbage", "{\"a\": 1,,, nope"},
      {"not utf-8", "{\"a\": \"\xff\xfe\"}"},
      {"string", "\"hello\""},
      {"10 MB of garbage", ten_mb},
  };
  for (const auto& c : cases) {
    // A new folder for each row keeps the file and the damaged copy of one row out of the next.
    ScopedAppData app;
    app.write_file("config.json", c.bytes);
    EXPECT_TRUE(_load_config().empty()) << c.name;
    EXPECT_TRUE(_load_camera_config().enabled) << c.name;
    EXPECT_EQ(_load_spontan_modus(), QStringLiteral("5min")) << c.name;
    _save_wake_word_enabled(true);
    // The save starts from an empty object, so the result holds the new member and nothing from
    // the bad content.
    EXPECT_EQ(app.read_file("config.json"), QByteArray(R"({"wake_word_enabled": true})")) << c.name;
  }
}

TEST(ConfigStore, MissingFileGivesDefaults) {
  ScopedAppData app;
  EXPECT_TRUE(_is_first_start());
  const auto cam = _load_camera_config();
  EXPECT_TRUE(cam.enabled);
  EXPECT_EQ(cam.index, -1);
  const auto f = _load_features_config();
  EXPECT_FALSE(f.gesture);
  EXPECT_TRUE(f.face_recognition);
  EXPECT_TRUE(f.voice_gender);
  const auto tray = _load_tray_settings();
  EXPECT_FALSE(tray.tray_enabled);
  EXPECT_FALSE(tray.autostart_enabled);
  EXPECT_FALSE(_load_wake_word_enabled());
  // Has to come after the loaders, because it checks that none of them wrote its defaults to disk.
  EXPECT_FALSE(QFileInfo::exists(config_file_path())) << "loading must not create the file";
}

// Values of the wrong type are converted rather than rejected: 0, an empty list and an empty
// string count as false, and " 3 " is trimmed and read as 3. An unknown "spontan_modus" falls back
// to "5min".
TEST(ConfigStore, TypedLoadersConvertDefensively) {
  ScopedAppData app;
  app.write_file("config.json",
                 R"({"camera_enabled": 0, "camera_index": " 3 ", "spontan_modus": "sometimes", )"
                 R"("tts_backend": " Edge ", "tts_voice_name": "  de-DE-KatjaNeural ", "app_lang": " DE ", )"
                 R"("tray_enabled": "yes", "autostart_enabled": [], "feature_face_recognition": ""})");
  const auto cam = _load_camera_config();
  EXPECT_FALSE(cam.enabled);
  EXPECT_EQ(cam.index, 3);
  EXPECT_EQ(_load_spontan_modus(), QStringLiteral("5min"));
  EXPECT_EQ(_load_tts_voice_selection(), std::make_pair(QStringLiteral("edge"), QStringLiteral("de-DE-KatjaNeural")));
  EXPECT_EQ(_load_app_lang(), QStringLiteral("de"));
  EXPECT_TRUE(_load_tray_settings().tray_enabled);  // a non-empty string is true
  EXPECT_FALSE(_load_tray_settings().autostart_enabled);
  EXPECT_FALSE(_load_features_config().face_recognition);

  // A backend name that is not accepted comes back as an empty string instead of being passed on.
  app.write_file("config.json", R"({"tts_backend": "sapi", "tts_voice_name": "x"})");
  EXPECT_EQ(_load_tts_voice_selection().first, QString());
}

// The false rows override a file that says true, after trimming and ignoring case. The rows that
// expect true agree with the file, so the second half sets the file to false and shows that "on"
// wins as well.
TEST(ConfigStore, DebugModeEnvironmentDecidesFirst) {
  ScopedAppData app;
  app.write_file("config.json", R"({"debug_mode": true})");
  const struct {
    const char* env;
    bool expected;
  } cases[] = {{"Off", false}, {" NO ", false}, {"0", false}, {"yes", true}, {"TRUE", true}, {"maybe", true}, {"", true}};
  for (const auto& c : cases) {
    qputenv("ORVEL_DEBUG", c.env);
    EXPECT_EQ(_load_debug_mode(), c.expected) << c.env;
  }
  app.write_file("config.json", R"({"debug_mode": false})");
  qputenv("ORVEL_DEBUG", "on");
  EXPECT_TRUE(_load_debug_mode());
  // With the variable removed, not merely empty, the file decides again.
  qunsetenv("ORVEL_DEBUG");
  EXPECT_FALSE(_load_debug_mode());
}

// Both switches are off here, yet the marker is still written as true: saving at all ends the
// first start, not switching something on.
TEST(ConfigStore, TraySaveAlwaysMarksFirstStartDone) {
  ScopedAppData app;
  _save_tray_settings(false, false);
  EXPECT_FALSE(_is_first_start());
  EXPECT_EQ(app.read_file("config.json"),
            QByteArray(R"({"tray_enabled": false, "autostart_enabled": false, "tray_first_start_done": true})"));
}

// Each thread raises its own counter, but all 1600 cycles rewrite the same file. If reading,
// changing and writing were not one locked unit, a thread could write back a stale copy of the
// others' counters and some would end below 200.
TEST(ConfigStore, ConcurrentCyclesLoseNoUpdate) {
  ScopedAppData app;
  constexpr int kThreads = 8;
  constexpr int kCycles = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      const std::string key = "counter_" + std::to_string(t);
      for (int i = 0; i < kCycles; ++i) {
        update_config([&](Json& c) { c[key] = cfg_int(c, key.c_str(), 0) + 1; });
      }
    });
  }
  for (auto& th : threads) th.join();
  const Json cfg = _load_config();
  for (int t = 0; t < kThreads; ++t) {
    const std::string key = "counter_" + std::to_string(t);
    EXPECT_EQ(cfg_int(cfg, key.c_str(), -1), kCycles) << key;
  }
}

// The same obstacle gives an exception from _save_config() and a plain false from
// try_update_config(). Loading still yields an empty object.
TEST(ConfigStore, UnwritableFolderFailsLoudlyOrQuietlyAsAsked) {
  ScopedAppData app;
  // A plain file where the ORVEL folder should be: the folder can never be created.
  QFile blocker(app.base() + "/ORVEL");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_THROW(_save_config(Json::object()), std::runtime_error);
  EXPECT_FALSE(try_update_config([](Json& c) { c["a"] = 1; }));
  EXPECT_TRUE(_load_config().empty());
}

// The two forms differ beyond letters: 0x7f is escaped in the ASCII form but stays raw in the
// UTF-8 form, while 0x1f is escaped in both. That literal is split before "b" because b is a hex
// digit and would become part of the \x7f escape.
TEST(ConfigStore, SpacedJsonTextWithAndWithoutAsciiEscapes) {
  const struct {
    Json value;
    const char* ascii;
    const char* utf8;
  } cases[] = {
      {Json{{"k", "Zoë"}}, R"({"k": "Zo\u00eb"})", "{\"k\": \"Zo\xc3\xab\"}"},
      {Json{{"ö", Json::array({1, "😀", Json::object()})}}, R"({"\u00f6": [1, "\ud83d\ude00", {}]})",
       "{\"\xc3\xb6\": [1, \"\xf0\x9f\x98\x80\", {}]}"},
      {Json::array(), "[]", "[]"},
      {Json("a\x7f" "b\x1f"), R"("a\u007fb\u001f")", "\"a\x7f" "b\\u001f\""},
      // Bytes that are no UTF-8 never reach the file as they are.
      {Json(std::string("x\xff" "y")), R"("x\ufffdy")", "\"x\xef\xbf\xbdy\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dump_spaced_json(c.value, true), c.ascii) << c.ascii;
    EXPECT_EQ(dump_spaced_json(c.value, false), c.utf8) << c.ascii;
  }
}

namespace {

QStringList damaged_copies(const ScopedAppData& app, const QString& name = QStringLiteral("config.json")) {
  QStringList names = QDir(app.orvel_dir()).entryList({name + QStringLiteral(".damaged-*")}, QDir::Files);
  // The names carry a timestamp of fixed width, so sorting by name puts the oldest copy first.
  names.sort();
  return names;
}

}  // namespace

// "[]" and "\"hello\"" are valid JSON but not objects, so they are kept aside like broken text.
TEST(ConfigStore, AFileThatDoesNotParseIsKeptBeforeTheFirstSave) {
  const struct {
    const char* name;
    QByteArray bytes;
  } cases[] = {
      {"stray byte", "{\"camera_index\": 2}x"},
      {"truncated", "{\"camera_index\": 2, \"tts_voice_na"},
      {"closed twice", "{\"a\": 1}}"},
      {"empty list", "[]"},
      {"string", "\"hello\""},
      {"invalid UTF-8", "{\"voice\": \"M\xe4nnlich\"}"},
      {"NUL bytes", QByteArray("{\"a\"\0\0: 1}", 11)},
  };
  for (const auto& c : cases) {
    ScopedAppData app;
    app.write_file("config.json", c.bytes);
    _save_wake_word_enabled(true);
    EXPECT_EQ(app.read_file("config.json"), QByteArray(R"({"wake_word_enabled": true})")) << c.name;
    const QStringList kept = damaged_copies(app);
    // Stops the test here if there is no copy, because kept[0] is read next.
    ASSERT_EQ(kept.size(), 1) << c.name;
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^config\.json\.damaged-\d{8}T\d{6}\.\d{3}Z$)")).match(kept[0]).hasMatch())
        << kept[0].toStdString();
    EXPECT_EQ(app.read_file(kept[0]), c.bytes) << c.name;
    // The new file is sound: later saves move nothing more.
    _save_camera_config(false, 1);
    EXPECT_EQ(damaged_copies(app), kept) << c.name;
    // Three members: the wake word switch plus the two that the camera save adds, so the second
    // save kept what the first had written.
    EXPECT_EQ(_load_config().size(), 3u) << c.name;
  }
}

// An empty or blank file holds nothing worth keeping, so it is simply replaced. A byte order mark
// does not make a file damaged: its members are read, and the mark is missing from the file
// written next.
TEST(ConfigStore, AnEmptyOrSoundFileIsNeverMovedAside) {
  const struct {
    const char* name;
    QByteArray bytes;
    QByteArray after;
  } cases[] = {
      {"0 bytes", "", R"({"wake_word_enabled": true})"},
      {"blank", " \r\n\t", R"({"wake_word_enabled": true})"},
      {"sound", R"({"app_lang": "de"})", R"({"app_lang": "de", "wake_word_enabled": true})"},
      {"byte order mark", "\xef\xbb\xbf{\"app_lang\": \"de\"}", R"({"app_lang": "de", "wake_word_enabled": true})"},
  };
  for (const auto& c : cases) {
    ScopedAppData app;
    app.write_file("config.json", c.bytes);
    _save_wake_word_enabled(true);
    EXPECT_EQ(app.read_file("config.json"), c.after) << c.name;
    EXPECT_TRUE(damaged_copies(app).isEmpty()) << c.name;
  }
}

TEST(ConfigStore, TheNewestThreeDamagedFilesAreKeptAndNamedInTheLog) {
  ScopedAppData app;
  QStringList lines;
  std::mutex lines_lock;
  // The sink and the polling check below share the list, so both take the lock.
  const int sink = add_log_sink([&](const QString& line) {
    std::lock_guard<std::mutex> lock(lines_lock);
    lines << line;
  });
  // Each save leaves a sound file behind, so the file has to be broken again to cause the next
  // move.
  for (int i = 1; i <= 5; ++i) {
    app.write_file("config.json", QByteArray("broken ") + QByteArray::number(i));
    _save_wake_word_enabled(true);
  }
  const QStringList kept = damaged_copies(app);
  ASSERT_EQ(kept.size(), 3);
  // Of five copies the first two are gone: kept[0] holds "broken 3" and kept[2] holds "broken 5".
  for (int k = 0; k < 3; ++k) EXPECT_EQ(app.read_file(kept[k]), QByteArray("broken ") + QByteArray::number(k + 3));
  // Each of the five moves must be logged, also those whose copy was deleted later, and the newest
  // copy must be named exactly once by its full path with native separators.
  const auto logged = [&] {
    std::lock_guard<std::mutex> lock(lines_lock);
    return lines.filter(QStringLiteral(".damaged-")).size() == 5 &&
           lines.filter(QDir::toNativeSeparators(QDir(app.orvel_dir()).filePath(kept.last()))).size() == 1;
  };
  EXPECT_TRUE(orvel::test::wait_until(logged)) << lines.join('\n').toStdString();
  remove_log_sink(sink);
}

// The first cycle to get the lock moves the file and writes a sound one, which the other 159 must
// then find. Judging the file outside the lock could produce a second copy or drop counters
// already saved.
TEST(ConfigStore, ConcurrentCyclesMoveADamagedFileOnceAndLoseNoUpdate) {
  ScopedAppData app;
  app.write_file("config.json", "{\"a\": 1,,");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string key = "k" + std::to_string(t);
      for (int i = 0; i < 20; ++i) update_config([&](Json& c) { c[key] = cfg_int(c, key.c_str(), 0) + 1; });
    });
  }
  for (auto& th : threads) th.join();
  const QStringList kept = damaged_copies(app);
  ASSERT_EQ(kept.size(), 1);
  EXPECT_EQ(app.read_file(kept[0]), QByteArray("{\"a\": 1,,"));
  const Json cfg = _load_config();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(cfg_int(cfg, ("k" + std::to_string(t)).c_str(), -1), 20);
}
