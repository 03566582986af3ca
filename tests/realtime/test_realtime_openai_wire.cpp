// RealtimeORVEL on its own thread against the OpenAI flavour of the fake service: prompts with the
// camera picture, the cancel, the callbacks, the error lines and how the session ends.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include "realtime/orvel_realtime.h"
#include "realtime_harness.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// Starts from the fake's defaults and switches nothing but the flavour, so the tests below differ
// from the Qwen ones by this one flag.
FakeRealtimeServerOptions openai_service() {
  FakeRealtimeServerOptions o;
  o.openai = true;
  return o;
}

// One client on its own thread, with what it reports recorded for the test thread.
struct OpenAIHarness {
  // Wires the callbacks through record(), moves the client to a worker thread and starts it. The
  // constructor returns without waiting for the connection, so a test has to wait for
  // session.update before it relies on an open session.
  explicit OpenAIHarness(FakeRealtimeServer& server) {
    mic = FakeMicrophone::create();
    RealtimeTransportOptions o;
    o.endpoint = server.url();
    o.audio_source = mic->factory();
    client = new RealtimeORVEL(
        QStringLiteral("test-key"), [this](const QByteArray& pcm) { record([&] { audio += pcm; }); },
        [this](const QString& t) { record([&] { texts.push_back(t); }); }, [this] { record([&] { ++done; }); },
        [this] { record([&] { ++speech_started; }); }, [this] { record([&] { ++speech_stopped; }); },
        camera.getter(), QString(), std::move(o));
    // Set before thread->start(), so an early event on the worker cannot find the hook missing or
    // half assigned.
    client->debug_log = [this](const QString& html) { record([&] { debug_lines.push_back(html); }); };
    thread = QThread::create([this] {
      // exec_session() blocks until the session is over. The result is stored before ended turns
      // true, under one lock, so a waiter that sees ended can read result.
      const SessionResult r = client->exec_session();
      record([&] {
        result = r;
        ended = true;
      });
    });
    // Qt lets an object be pushed away just from the thread it lives in, so this happens here in
    // the constructing thread and before the worker starts.
    client->moveToThread(thread);
    thread->start();
  }
  // The order matters: stop() makes exec_session() return, the wait gives the worker up to 10 s,
  // and then thread and client are deleted. The callbacks write into this object's members, so the
  // worker has to be done before those go.
  ~OpenAIHarness() {
    client->stop();
    thread->wait(10000);
    delete thread;
    delete client;
  }
  // Runs f under the mutex and notifies after releasing it, so the woken test thread can take the
  // lock at once. f must not call record(), read() or wait(), because the mutex is not recursive.
  template <typename F>
  void record(F f) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      f();
    }
    cv.notify_all();
  }
  // Plain auto drops references, so the caller gets a copy made under the lock and may inspect it
  // while the worker goes on.
  template <typename F>
  auto read(F f) {
    std::lock_guard<std::mutex> lock(mutex);
    return f();
  }
  // The predicate runs with the mutex held and therefore reads the fields directly; a read()
  // inside it would lock twice. Returns false when the time runs out with the predicate still
  // false.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }

  std::shared_ptr<FakeMicrophone> mic;
  FakeCamera camera;
  RealtimeORVEL* client = nullptr;
  QThread* thread = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  QByteArray audio;
  std::vector<QString> texts, debug_lines;
  int done = 0, speech_started = 0, speech_stopped = 0;
  bool ended = false;
  SessionResult result;
};

// Keeps the order of the remaining messages, so a test can address them by index however many
// audio appends fall in between.
std::vector<ClientMessage> without_audio(const FakeRealtimeServer& server) {
  std::vector<ClientMessage> out;
  for (const ClientMessage& m : server.messages()) {
    if (m.type != "input_audio_buffer.append") out.push_back(m);
  }
  return out;
}

}  // namespace

TEST(RealtimeOpenAIWire, PromptsCarryTheCameraPictureFirstAndCancelGoesOut) {
  FakeRealtimeServer server(openai_service());
  OpenAIHarness s(server);
  ASSERT_TRUE(server.wait_for("session.update"));
  ASSERT_TRUE(s.mic->wait_open());
  EXPECT_EQ(s.mic->sample_rate(), 24000);
  // Removes session.update from the record, so that m[0] below is the first prompt's item and the
  // wait counts start from zero.
  server.clear_messages();

  s.camera.set(QStringLiteral("QUJD"));
  ASSERT_TRUE(s.client->_loop.post([c = s.client] { c->send_spontan_prompt(QStringLiteral("Was siehst du?")); }));
  ASSERT_TRUE(server.wait_for("response.create"));
  // A camera that fails leaves the picture out; no picture either: the prompt alone.
  s.camera.throw_error = true;
  ASSERT_TRUE(s.client->_loop.post([c = s.client] { c->send_spontan_prompt(QStringLiteral("Und jetzt?")); }));
  ASSERT_TRUE(server.wait_for("response.create", 2));
  s.camera.throw_error = false;
  s.camera.set(std::nullopt);
  ASSERT_TRUE(s.client->_loop.post([c = s.client] {
    // Adds no message without a picture. The cancel in the same closure goes out behind it, so
    // once the cancel has arrived a stray message would already be in the list.
    c->send_camera_with_speech();  // nothing to send
    c->cancel_response();
  }));
  ASSERT_TRUE(server.wait_for("response.cancel"));

  const std::vector<ClientMessage> m = without_audio(server);
  // Two prompts give an item and a request each, and the cancel makes it 2 * 2 + 1 = 5.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].json["item"]["content"],
            FakeJson::array({FakeJson{{"type", "input_image"}, {"image_url", "data:image/jpeg;base64,QUJD"}},
                             FakeJson{{"type", "input_text"}, {"text", "Was siehst du?"}}}));
  EXPECT_EQ(m[1].type, "response.create");
  EXPECT_EQ(m[2].json["item"]["content"], FakeJson::array({FakeJson{{"type", "input_text"}, {"text", "Und jetzt?"}}}));
  EXPECT_EQ(m[3].type, "response.create");
  EXPECT_EQ(m[4].type, "response.cancel");
}

TEST(RealtimeOpenAIWire, EventsReachTheCallbacksAndErrorsAreLogged) {
  LogCapture log;
  FakeRealtimeServer server(openai_service());
  OpenAIHarness s(server);
  ASSERT_TRUE(server.wait_for("session.update"));
  const QByteArray pcm = pcm_block(1200, 960);
  server.speech_started();
  server.send_response(QStringLiteral("Hallo du"), pcm, 2);
  server.send_error(QStringLiteral("<b>Kaputt</b>"));
  server.send_event({{"type", "error"}, {"error", {{"code", "x"}}}});
  // Sent last as a marker: events are handled in order, so its callback means the answer and both
  // errors have been dealt with.
  server.speech_stopped();
  ASSERT_TRUE(s.wait([&] { return s.speech_stopped == 1; }));
  EXPECT_EQ(s.read([&] { return s.speech_started; }), 1);
  EXPECT_EQ(s.read([&] { return s.audio; }), pcm);
  // The eight characters are cut into two deltas of four, and each reaches the callback as a piece
  // of its own.
  EXPECT_EQ(s.read([&] { return s.texts; }), (std::vector<QString>{QStringLiteral("Hall"), QStringLiteral("o du")}));
  EXPECT_EQ(s.read([&] { return s.done; }), 1);
  // The log keeps the service's text raw, while the debug line is HTML and carries the same text
  // escaped.
  EXPECT_EQ(log.count(QStringLiteral("❌ Fehler: <b>Kaputt</b>")), 1);
  EXPECT_EQ(log.count(QStringLiteral("❌ Fehler: ?")), 1);
  const std::vector<QString> debug = s.read([&] { return s.debug_lines; });
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].contains(QStringLiteral("❌ Fehler: &lt;b&gt;Kaputt&lt;/b&gt;"))) << debug[0].toStdString();
  EXPECT_TRUE(s.client->running);
}

TEST(RealtimeOpenAIWire, TheServiceClosingEndsTheSessionAndTheUploadStops) {
  FakeRealtimeServer server(openai_service());
  OpenAIHarness s(server);
  ASSERT_TRUE(server.wait_for("session.update"));
  ASSERT_TRUE(s.mic->wait_open());
  ASSERT_TRUE(s.mic->feed(pcm_block(5)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
  server.close_connection(1001, QStringLiteral("Your session hit the maximum duration of 60 minutes."));
  ASSERT_TRUE(s.wait([&] { return s.ended; }));
  EXPECT_FALSE(s.client->running);
  EXPECT_TRUE(s.read([&] { return s.result.connected; }));
  EXPECT_FALSE(s.mic->is_open()) << "the microphone closes with the session";
  EXPECT_FALSE(s.client->_loop.is_running());
}

TEST(RealtimeOpenAIWire, StopClosesNormally) {
  FakeRealtimeServer server(openai_service());
  OpenAIHarness s(server);
  ASSERT_TRUE(server.wait_for("session.update"));
  s.client->stop();
  ASSERT_TRUE(s.wait([&] { return s.ended; }));
  ASSERT_TRUE(server.wait_for_disconnect());
  // Read after the disconnect, so the close frame is already on record.
  ASSERT_EQ(server.closes().size(), 1u);
  EXPECT_EQ(server.closes().front().code, 1000);
  EXPECT_EQ(server.closes().front().reason, QStringLiteral("User stopped"));
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
