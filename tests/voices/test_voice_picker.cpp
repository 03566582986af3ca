// The voice picker window offscreen: tabs, the current voice, clicks, and previews of samples served
// by a stand-in web server and played on the mixer (SDL's dummy driver).
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <SDL.h>
#include <SDL_mixer.h>

#include "core/config_store.h"
#include "fakes/fake_http_server.h"
#include "speech/mixer_stream.h"
#include "speech/speech_test_util.h"
#include "support/test_support.h"
#include "ui/voice_picker_dialog.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpResponse;

// A WAV sample: a tone of the given length.
QByteArray sample_wav(double seconds) {
  // Declared before the file, so the file is closed before the directory is deleted. The bytes are
  // read into memory, and nothing on disk is needed after the return.
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("s.wav"));
  const QString filter = QStringLiteral("sine=frequency=330:sample_rate=24000:duration=%1").arg(seconds);
  // An empty array reports that ffmpeg could not produce the tone, so callers can tell this from a
  // failed preview.
  if (!test::run_tool(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-f", "lavfi", "-i", filter, path})) return {};
  QFile f(path);
  f.open(QIODevice::ReadOnly);
  return f.readAll();
}

// Gives each test its own application data and holds the open dialog, so that a test can fail at
// an ASSERT and TearDown still closes the window and stops the sound.
class VoicePicker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SDL picks its audio driver when audio is initialised, so this has to be set before the mixer
    // is first opened. The dummy driver needs no sound hardware.
    qputenv("SDL_AUDIODRIVER", "dummy");
    test::gui_app();
  }
  void SetUp() override {
    data_ = std::make_unique<test::ScopedAppData>();
    // These variables belong to the process, and a test that ends early at an ASSERT skips its own
    // qunsetenv. Clearing them here keeps its server address out of the next test.
    qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
    qunsetenv("ORVEL_DASHSCOPE_TTS_URL");
  }
  void TearDown() override {
    // The order matters: close the dialog, let previews still running finish, then silence the
    // mixer. Otherwise work begun in one test could still be going on when the next one starts.
    dlg_.reset();
    EXPECT_TRUE(test::wait_until([] { return VoicePickerDialog::running_previews() == 0; }, 5s));
    MixerStream::instance().stop_all();
  }
  // Write the configuration before open(), because the starting tab and the marked row are
  // expected to follow from it.
  void config(const char* json) { data_->write_file(QStringLiteral("config.json"), json); }
  // Builds and shows a dialog with the given hooks. The reference is valid until the next open()
  // or TearDown, since dlg_ owns the window and is replaced here.
  VoicePickerDialog& open(VoicePickerDialog::Hooks hooks = {}) {
    // Overrides the caller's value. At 1.5 s a sample that never arrives fails well inside the 8 s
    // waits used below.
    hooks.preview.timeout_ms = 1500;
    // The speech voice passed here is not the one the tests expect to be marked; that comes from
    // qwen_realtime_voice in the configuration.
    dlg_ = std::make_unique<VoicePickerDialog>(nullptr, QStringLiteral("edge"), QStringLiteral("de-DE-KatjaNeural"),
                                               QStringList{}, std::move(hooks));
    dlg_->show();
    return *dlg_;
  }
  QString status() const { return dlg_->status_label()->text(); }

  std::unique_ptr<test::ScopedAppData> data_;
  std::unique_ptr<VoicePickerDialog> dlg_;
};

TEST_F(VoicePicker, TheWindow) {
  config(R"({"qwen_realtime_voice": "Tina"})");
  VoicePickerDialog& d = open();
  EXPECT_EQ(d.windowTitle(), QStringLiteral("Stimmen"));
  EXPECT_EQ(d.title_bar()->title_lbl->text(), QStringLiteral("Stimme wählen"));
  EXPECT_FALSE(d.isModal());
  EXPECT_EQ(d.width(), 1050);
  EXPECT_EQ(d.minimumWidth(), 1050);
  // Equal minimum and maximum widths mean that the user cannot change the width.
  EXPECT_EQ(d.maximumWidth(), 1050);
  EXPECT_EQ(d.current_tab(), QStringLiteral("weiblich"));
  // The 27 rows here and the 20 on the male tab match the gender counts pinned by the catalogue
  // test.
  EXPECT_EQ(d.list()->count(), 27);
  EXPECT_EQ(d.list()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(d.row_label(QStringLiteral("Tina"))->text(),
            QStringLiteral("🎙️ Tina  –  sanft, warm, gelassen   • aktuell"));
  EXPECT_TRUE(d.row_label(QStringLiteral("Tina"))->styleSheet().contains(QStringLiteral("#60A5FA")));
  EXPECT_EQ(d.row_label(QStringLiteral("Jennifer"))->text(), QStringLiteral("🎙️ Jennifer  –  amerikanisch, hochwertig"));
  EXPECT_EQ(d.row_button(QStringLiteral("Jennifer"))->text(), QStringLiteral("Hören"));
  // The row carries its backend in a map under Qt::UserRole, while its plain name sits under
  // Qt::UserRole + 1.
  EXPECT_EQ(d.row_of(QStringLiteral("Tina"))->data(Qt::UserRole).toMap().value(QStringLiteral("backend")).toString(),
            QStringLiteral("qwen_realtime"));
  EXPECT_EQ(d.cancel_button()->text(), QStringLiteral("Abbrechen"));
  EXPECT_EQ(d.save_button()->text(), QStringLiteral("Speichern"));
  QTest::mouseClick(d.male_tab(), Qt::LeftButton);
  EXPECT_EQ(d.current_tab(), QStringLiteral("männlich"));
  EXPECT_EQ(d.list()->count(), 20);
  EXPECT_TRUE(d.male_tab()->styleSheet().contains(QStringLiteral("#3B82F6")));
  EXPECT_TRUE(d.female_tab()->styleSheet().contains(QStringLiteral("#2A2D3A")));
}

TEST_F(VoicePicker, MaleVoiceOpensTheMaleTabScrolledToIt) {
  config(R"({"qwen_realtime_voice": "Raymond"})");
  VoicePickerDialog& d = open();
  EXPECT_EQ(d.current_tab(), QStringLiteral("männlich"));
  EXPECT_TRUE(d.row_label(QStringLiteral("Raymond"))->text().endsWith(QStringLiteral("   • aktuell")));
  EXPECT_EQ(d.list()->currentItem(), d.row_of(QStringLiteral("Raymond")));
  EXPECT_EQ(d.selected_voice(), QStringLiteral("Raymond"));
  EXPECT_EQ(d.selected_backend(), QStringLiteral("qwen_realtime"));
  // The item near the top left corner of the viewport is the first visible row, so Raymond has to
  // be scrolled to the top and not merely into view. This is polled because the position may
  // settle only after events have run.
  ASSERT_TRUE(test::wait_until([&] {
    return d.list()->itemAt(QPoint(5, 5)) == d.row_of(QStringLiteral("Raymond"));
  }, 3s));
}

// Covers a name that is not marked in the list and a known name under another gpt_mode. Both open
// the male tab at its first row. Ethan is the first male in the catalogue, so the row number alone
// would not tell "selected" from "fallback"; the loop over the labels does.
TEST_F(VoicePicker, UnknownVoiceOrOtherModeMarksNothing) {
  const char* configs[] = {R"({"qwen_realtime_voice": "Cherry"})",
                           R"({"qwen_realtime_voice": "Ethan", "gpt_mode": "nano"})"};
  for (const char* c : configs) {
    config(c);
    VoicePickerDialog& d = open();
    EXPECT_EQ(d.current_tab(), QStringLiteral("männlich")) << c;
    EXPECT_EQ(d.list()->currentRow(), 0) << c;
    for (int i = 0; i < d.list()->count(); ++i) {
      const QString name = d.list()->item(i)->data(Qt::UserRole + 1).toString();
      EXPECT_FALSE(d.row_label(name)->text().contains(QStringLiteral("aktuell"))) << c;
    }
  }
  // A missing voice is treated differently from an unknown one: nothing configured opens the
  // female tab, whereas "Cherry" opens the male one.
  config(R"({})");
  EXPECT_EQ(open().current_tab(), QStringLiteral("weiblich"));  // empty: female
}

TEST_F(VoicePicker, AClickStoresTheVoiceAtOnce) {
  config(R"({"qwen_realtime_voice": "Jennifer"})");
  std::vector<std::pair<QString, QString>> chosen;
  VoicePickerDialog::Hooks hooks;
  // Records the old and new name of each change. The second pair starts with Mia, which shows that
  // the first click really replaced the current voice.
  hooks.voice_chosen = [&](const QString& o, const QString& n) { chosen.emplace_back(o, n); };
  VoicePickerDialog& d = open(hooks);
  d._on_voice_clicked(d.row_of(QStringLiteral("Mia")));
  // Read straight after the click with no wait, so the choice must be written before the handler
  // returns, without pressing "Speichern".
  EXPECT_EQ(cfg_str(_load_config(), "qwen_realtime_voice"), QStringLiteral("Mia"));
  EXPECT_EQ(status(), QStringLiteral("✓ Qwen Realtime Stimme: Mia"));
  EXPECT_TRUE(d.row_label(QStringLiteral("Mia"))->text().endsWith(QStringLiteral(" ✓")));
  d._on_voice_clicked(d.row_of(QStringLiteral("Tina")));
  // The tick moves with the choice, so the row chosen before has to lose it.
  EXPECT_FALSE(d.row_label(QStringLiteral("Mia"))->text().endsWith(QStringLiteral(" ✓")));
  EXPECT_TRUE(d.row_label(QStringLiteral("Tina"))->text().endsWith(QStringLiteral(" ✓")));
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], std::make_pair(QStringLiteral("Jennifer"), QStringLiteral("Mia")));
  EXPECT_EQ(chosen[1], std::make_pair(QStringLiteral("Mia"), QStringLiteral("Tina")));
  // A second message replaces the first one later, which is why this check waits and the one above
  // does not.
  EXPECT_TRUE(test::wait_until([&] { return status() == QStringLiteral("✓ Stimme aktiv: Tina"); }, 3s));
}

TEST_F(VoicePicker, PreviewPlaysTogglesAndStops) {
  test::FakeHttpServer http;
  // Three seconds keep the tone playing while the test clicks on, so a stop seen below comes from
  // the click and not from the end of the sample.
  const QByteArray wav = sample_wav(3.0);
  ASSERT_FALSE(wav.isEmpty());
  http.route("GET", "/samples/Tina.wav", FakeHttpResponse::text(wav, 200, "audio/wav"));
  http.route("GET", "/samples/Mia.wav", FakeHttpResponse::text(wav, 200, "audio/wav"));
  // The route uses the encoded path, because the space in the name is requested as %20.
  http.route("GET", "/samples/Liora%20Mira.wav", FakeHttpResponse::text(sample_wav(0.4), 200, "audio/wav"));
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", (http.base_url() + QStringLiteral("/samples")).toUtf8());
  config(R"({"qwen_realtime_voice": "Tina"})");
  VoicePickerDialog& d = open();
  QTest::mouseClick(d.row_button(QStringLiteral("Tina")), Qt::LeftButton);
  // The row counts as previewing as soon as it is clicked, before the sample has been fetched;
  // sound follows later and is waited for.
  EXPECT_EQ(d.previewing(), QStringLiteral("Tina"));
  EXPECT_EQ(d.row_button(QStringLiteral("Tina"))->text(), QStringLiteral("■ Stop"));
  EXPECT_TRUE(d.row_button(QStringLiteral("Tina"))->styleSheet().contains(QStringLiteral("#22C55E")));
  ASSERT_TRUE(test::wait_until([] { return MixerStream::instance().playing_any(); }, 5s));
  // Another row stops the first and starts the second.
  QTest::mouseClick(d.row_button(QStringLiteral("Mia")), Qt::LeftButton);
  EXPECT_EQ(d.previewing(), QStringLiteral("Mia"));
  EXPECT_EQ(d.row_button(QStringLiteral("Tina"))->text(), QStringLiteral("Hören"));
  // playing_any() does not say which sample is heard, so the request for Mia is awaited first to
  // show that her sample was fetched.
  ASSERT_TRUE(test::wait_until([&] { return http.requests_to("/samples/Mia.wav").size() == 1; }, 5s));
  ASSERT_TRUE(test::wait_until([] { return MixerStream::instance().playing_any(); }, 5s));
  // The same row again stops it.
  QTest::mouseClick(d.row_button(QStringLiteral("Mia")), Qt::LeftButton);
  EXPECT_TRUE(d.previewing().isEmpty());
  // Checked without waiting: the second click must have silenced the mixer by the time it returns.
  EXPECT_FALSE(MixerStream::instance().playing_any());
  // A tab switch stops a running preview.
  QTest::mouseClick(d.row_button(QStringLiteral("Tina")), Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([] { return MixerStream::instance().playing_any(); }, 5s));
  QTest::mouseClick(d.male_tab(), Qt::LeftButton);
  EXPECT_TRUE(d.previewing().isEmpty());
  EXPECT_FALSE(MixerStream::instance().playing_any());
  // A short sample ends by itself and the row returns to "Hören".
  QTest::mouseClick(d.female_tab(), Qt::LeftButton);
  QTest::mouseClick(d.row_button(QStringLiteral("Liora Mira")), Qt::LeftButton);
  ASSERT_TRUE(test::wait_until([&] { return d.previewing().isEmpty(); }, 5s));
  EXPECT_EQ(d.row_button(QStringLiteral("Liora Mira"))->text(), QStringLiteral("Hören"));
  // A failed preview also clears previewing(), so the absence of the warning is what shows that
  // the sample ended normally.
  EXPECT_FALSE(status().startsWith(QStringLiteral("⚠️")));
  qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
}

// Runs five kinds of bad answer through one dialog: a 404, a web page with status 200, an
// oversized body, a redirect and a stalled reply. Each must give the same message and free its
// row, and a good sample must still play afterwards.
TEST_F(VoicePicker, FailedPreviewsAreShownAndTheNextOneWorks) {
  test::FakeHttpServer http;
  const QByteArray wav = sample_wav(0.3);
  FakeHttpResponse redirect = FakeHttpResponse::with_status(302);
  redirect.headers = {{"Location", "http://192.0.2.1/x.wav"}};
  // This is 52,428,800 bytes of the letter a; the type says audio, but the content is no WAV.
  FakeHttpResponse huge = FakeHttpResponse::text(QByteArray(50 * 1024 * 1024, 'a'), 200, "audio/wav");
  http.route("GET", "/s/Tina.wav", FakeHttpResponse::with_status(404));
  http.route("GET", "/s/Jennifer.wav", FakeHttpResponse::text("<html><body>Hallo</body></html>", 200, "text/html"));
  http.route("GET", "/s/Katerina.wav", huge);
  http.route("GET", "/s/Serena.wav", redirect);
  http.route("GET", "/s/Maia.wav", FakeHttpResponse::stalled());
  http.route("GET", "/s/Cindy.wav", FakeHttpResponse::text(wav, 200, "audio/wav"));
  qputenv("ORVEL_QWEN_VOICE_SAMPLES_URL", (http.base_url() + QStringLiteral("/s")).toUtf8());
  config(R"({"qwen_realtime_voice": "Tina"})");
  VoicePickerDialog& d = open();
  for (const char* v : {"Tina", "Jennifer", "Katerina", "Serena", "Maia"}) {
    const QString name = QString::fromUtf8(v);
    d._toggle_preview(name);
    // Waiting for the row to become idle keeps the cases apart, because toggling another row would
    // stop this preview before it could fail.
    ASSERT_TRUE(test::wait_until([&] { return d.previewing().isEmpty(); }, 8s)) << v;
    // The message ends with the voice name, so text left over from the previous case cannot pass.
    EXPECT_EQ(status(), QStringLiteral("⚠️ Hörprobe nicht verfügbar: ") + name) << v;
    EXPECT_EQ(d.row_button(name)->text(), QStringLiteral("Hören")) << v;
  }
  d._toggle_preview(QStringLiteral("Cindy"));
  ASSERT_TRUE(test::wait_until([] { return MixerStream::instance().playing_any(); }, 5s));
  ASSERT_TRUE(test::wait_until([&] { return d.previewing().isEmpty(); }, 5s));
  qunsetenv("ORVEL_QWEN_VOICE_SAMPLES_URL");
}

// With no sample address set, a preview takes two steps: a POST asks for speech, and the audio is
// then fetched from the URL in the answer. The cases break this chain at different points: no URL,
// a URL on another host, and an answer that is not JSON.
TEST_F(VoicePicker, SynthesisedPreviewWithoutSampleAddresses) {
  test::FakeHttpServer http;
  const QByteArray wav = sample_wav(0.3);
  http.route("GET", "/audio/ok.wav", FakeHttpResponse::text(wav, 200, "audio/wav"));
  // The server's address is known only at run time, so the good answer is put together here.
  const QByteArray ok_url = (http.base_url() + QStringLiteral("/audio/ok.wav")).toUtf8();
  const struct {
    QByteArray answer;
    bool works;
  } cases[] = {
      {"{\"output\":{\"audio\":{\"url\":\"" + ok_url + "\"}}}", true},
      {"{\"output\":{}}", false},
      {"{\"output\":{\"audio\":{\"url\":\"http://192.0.2.1/a.wav\"}}}", false},
      {"not json", false},
  };
  qputenv("ORVEL_DASHSCOPE_TTS_URL", (http.base_url() + QStringLiteral("/api/v1/services/aigc/multimodal-generation/generation")).toUtf8());
  config(R"({"qwen_realtime_voice": "Tina"})");
  VoicePickerDialog::Hooks hooks;
  hooks.api_key = [] { return QStringLiteral("sk-test"); };
  VoicePickerDialog& d = open(hooks);
  for (const auto& c : cases) {
    // Forgets the requests of the previous case, so that the count of one POST below applies to
    // this case alone.
    http.clear_requests();
    http.route("POST", "/api/v1/services/aigc/multimodal-generation/generation", FakeHttpResponse::json(c.answer));
    // Success leaves the status empty, so a warning from an earlier case has to be cleared before
    // emptiness can mean that the preview worked.
    d._set_status(QString());
    d._toggle_preview(QStringLiteral("Tina"));
    ASSERT_TRUE(test::wait_until([&] { return d.previewing().isEmpty(); }, 8s)) << c.answer.constData();
    EXPECT_EQ(status().isEmpty(), c.works) << c.answer.constData();
    const auto posts = http.requests_to("/api/v1/services/aigc/multimodal-generation/generation");
    // ASSERT is needed here because the next lines read posts[0].
    ASSERT_EQ(posts.size(), 1);
    EXPECT_EQ(posts[0].header("Authorization"), QByteArray("Bearer sk-test"));
    const auto body = nlohmann::json::parse(posts[0].body.toStdString());
    EXPECT_EQ(body["model"], "qwen3-tts-flash");
    EXPECT_EQ(body["input"]["text"], "Hallo, ich bin ORVEL.");
    EXPECT_EQ(body["input"]["voice"], "Tina");
    if (c.works) {
      const auto gets = http.requests_to("/audio/ok.wav");
      ASSERT_EQ(gets.size(), 1);
      EXPECT_FALSE(gets[0].has_header("Authorization"));  // the audio is fetched without the key
    }
  }
  qunsetenv("ORVEL_DASHSCOPE_TTS_URL");
}

}  // namespace
}  // namespace orvel
