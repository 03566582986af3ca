// A spoken turn against the fake realtime service, then Ctrl+Delete: the turn is archived (system
// message, transcript, answer), the bubble says the memory was reset, and the session starts afresh
// on a new connection without greeting again, so the service forgets too.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTest>

#include <chrono>
#include <memory>

#include "conversation/chat_archive.h"
#include "core/orvel_app.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_http_server.h"
#include "fakes/fake_microphone.h"
#include "fakes/fake_realtime_server.h"
#include "realtime/orvel_realtime_qwen.h"
#include "support/app_peer.h"
#include "support/test_support.h"
#include "ui/chat_bubble.h"
#include "support/widget_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;
using test::FakeJson;

// Drives an ORVELApp window through a spoken turn and a memory reset, with local fakes in place of
// the realtime service, the HTTP service and the microphone. SetUp points the environment at the
// fakes before it creates the app, then installs the microphone hook before the window is shown.
// The test plays the service's side through server and reads the outcome from the chat bubble, the
// conversation history and the archive file. The server's connection and message counts run on
// across the reset, which is how the second connection is told from the first.
class ArchiveSession : public ::testing::Test {
 public:
  void SetUp() override {
    // A skip here leaves mic and app null, and TearDown still runs, which is why it tests mic
    // first.
    if (qgetenv("ALSA_CONFIG_PATH").isEmpty()) GTEST_SKIP() << "needs the virtual sound devices (scripts/test.sh)";
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    data = std::make_unique<test::ScopedAppData>();
    data->write_file(QStringLiteral("config.json"), QByteArray::fromStdString(test::unattended_config()));
    qputenv("DASHSCOPE_API_KEY", "test-key");
    qputenv("ORVEL_DASHSCOPE_WS_URL", server.url().toString().toUtf8());
    qputenv("ORVEL_DASHSCOPE_HTTP_URL", (http.base_url() + QStringLiteral("/compatible-mode/v1")).toUtf8());
    http.route("POST", "/compatible-mode/v1/chat/completions",
               test::FakeHttpResponse::json(test::completion_body("NICHTS")));
    mic = test::FakeMicrophone::create();
    // A block holds 1024 samples, which at 16 kHz last 64 ms, so the fake microphone delivers at
    // real-time speed.
    mic->start_paced(64ms, [](int) { return test::mic_block(); });
    app = std::make_unique<ORVELApp>();
    app->_realtime_client_options = [this](RealtimeQwenOptions& o) { o.audio_source = mic->factory(); };
    app->resize(700, 714);
    app->show();
  }
  void TearDown() override {
    // The app goes first, so its session is no longer using the microphone when the paced blocks
    // stop.
    app.reset();
    if (mic) mic->stop_paced();
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(pred, timeout);
  }
  bool wait_connected(int connection) {
    // The counts are totals, so connection 2 needs a second session.update. _audio_sent is read
    // from the current session, which shows that microphone audio has flowed there and not just on
    // an earlier one.
    return wait([&] {
      return server.connections() >= connection && server.count("session.update") >= connection &&
             peer(*app)._realtime_session.load() && peer(*app)._realtime_session.load()->_audio_sent;
    });
  }
  QString chat() const { return app->chat->toPlainText(); }

  QApplication* gui = test::gui_app();
  test::FakeRealtimeServer server;
  test::FakeHttpServer http;
  std::unique_ptr<test::ScopedAppData> data;
  std::shared_ptr<test::FakeMicrophone> mic;
  std::unique_ptr<ORVELApp> app;
};

TEST_F(ArchiveSession, CtrlDeleteArchivesTheSpokenTurnAndRestartsTheSessionWithoutGreeting) {
  ASSERT_TRUE(wait_connected(1));
  ASSERT_TRUE(wait([&] { return server.count("response.create") >= 1; }));  // the greeting request
  // Taken before the spoken turn as the baseline for the check after the reset: an equal count
  // then means no new greeting text was sent.
  const size_t greetings = test::item_texts(server).size();

  server.speech_started();
  server.user_transcript(FakeJson("Wie wird das Wetter morgen?"));
  server.speech_stopped();
  // With two pieces the 22 characters split into "Morgen wird" and " es sonnig.", so the bubble
  // shows the whole sentence only once both deltas have been joined.
  for (const FakeJson& e : test::answer_events(QStringLiteral("Morgen wird es sonnig."), test::answer_pcm(0.3), 2)) {
    server.send_event(e);
  }
  ASSERT_TRUE(wait([&] { return chat().contains(QStringLiteral("Morgen wird es sonnig.")); }));
  // The bubble can show the answer before the history holds the turn. Three messages are the least
  // that fits system, user and answer, and pressing the keys earlier could archive an incomplete
  // turn.
  ASSERT_TRUE(wait([&] {
    return has_user_message(app->conversation_history().full()) && app->conversation_history().full().size() >= 3;
  }));

  app->activateWindow();
  QTest::keyClick(app.get(), Qt::Key_Delete, Qt::ControlModifier);

  // There is no wait here: keyClick delivers the key before it returns, so the archive must be
  // written while the key is handled.
  const QStringList files = _list_chat_session_files();
  ASSERT_EQ(files.size(), 1);
  const ChatSessionLoad load = _load_chat_session(files.front());
  ASSERT_TRUE(load.ok) << load.error.toStdString();
  EXPECT_EQ(load.data["reason"], "ctrl_del");
  const Json& messages = load.data["messages"];
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0]["role"], "system");
  Json user, answer;
  for (const Json& m : messages) {
    if (m["role"] == "user") user = m;
    if (m["role"] == "assistant" && m["content"] == "Morgen wird es sonnig.") answer = m;
  }
  EXPECT_EQ(user["content"], "Wie wird das Wetter morgen?");
  EXPECT_FALSE(answer.is_null());
  const QString transcript = qstr(load.data["transcript"]);
  EXPECT_TRUE(transcript.contains(QStringLiteral("Wie wird das Wetter morgen?")));
  EXPECT_TRUE(transcript.contains(QStringLiteral("Morgen wird es sonnig.")));
  EXPECT_TRUE(chat().contains(QStringLiteral("Gedächtnis zurückgesetzt.")));
  EXPECT_FALSE(chat().contains(QStringLiteral("sonnig")));

  // A new connection, and no second greeting on it.
  ASSERT_TRUE(wait_connected(2));
  // The predicate is never true, so this lasts the full 1.5 seconds and gives a late greeting time
  // to show up.
  test::wait_until([] { return false; }, 1500ms);
  EXPECT_EQ(test::item_texts(server).size(), greetings);
  // The key set in SetUp must not end up in the archive file.
  EXPECT_FALSE(test::read_all(files.front()).contains("test-key"));
}

}  // namespace
}  // namespace orvel
