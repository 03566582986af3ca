// RealtimeQwen on the wire against the fake realtime service on 127.0.0.1.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QUrlQuery>

#include "realtime/qwen_protocol.h"
#include "realtime_harness.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// The first content part's text of a conversation item.
std::string item_text(const ClientMessage& m) {
  // The text is read from the last part, because a prompt with a camera picture has the picture at
  // index 0 and its text behind it. Empty content or a part without a text field gives an empty
  // string.
  const auto& content = m.json["item"]["content"];
  return content.empty() ? std::string() : content.back().value("text", std::string());
}

// Checks the type of the parts one by one, so the position of the picture does not matter. A part
// without a type does not count as a picture.
bool item_has_picture(const ClientMessage& m) {
  for (const auto& part : m.json["item"]["content"]) {
    if (part.value("type", std::string()) == "input_image") return true;
  }
  return false;
}

// After this returns, everything the client had queued before has reached the server: the cancel
// travels the same socket behind it.
void barrier(SessionHarness& s, FakeRealtimeServer& server) {
  // Earlier cancels stay on record, so the wait is for one more than before. The ASSERT macros
  // return from this helper alone: a failed barrier marks the test as failed, but the caller
  // carries on with its next statement.
  const int before = server.count("response.cancel");
  ASSERT_TRUE(s.client->_loop.post([c = s.client] { c->cancel_response(); }));
  ASSERT_TRUE(server.wait_for("response.cancel", before + 1));
}

// The same without a cancel (which would end an active answer): one append, which arrives behind
// everything the client sent before.
void send_barrier(SessionHarness& s, FakeRealtimeServer& server) {
  // The zero block goes straight into send_audio() and not through the fake microphone. It adds
  // one append to the server's record, which a test that counts or indexes appends has to allow
  // for.
  const int before = server.count("input_audio_buffer.append");
  ASSERT_TRUE(s.client->_loop.post([c = s.client] { c->send_audio(pcm_block(0)); }));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append", before + 1));
}

// Sends a speech start and waits until the client has handled it (and its picture step is queued).
void speech_start(SessionHarness& s, FakeRealtimeServer& server) {
  // The counter is compared with its earlier value and not with a fixed number, so the helper can
  // be used many times in one session.
  const int before = s.read([&] { return s.speech_started; });
  server.speech_started();
  ASSERT_TRUE(s.wait([&] { return s.speech_started > before; }));
  // This runs once the event's handling has returned, so its picture step is queued ahead of what
  // the test posts next.
  ASSERT_TRUE(s.on_loop([] {}));
}

// Server events are handled in order: once speech_stopped has been seen, every earlier frame was read.
void receive_barrier(SessionHarness& s, FakeRealtimeServer& server) {
  // The marker is a real event: it raises speech_stopped by one per call, so a test that checks
  // that counter itself cannot use this barrier freely.
  const int before = s.read([&] { return s.speech_stopped; });
  server.speech_stopped();
  ASSERT_TRUE(s.wait([&] { return s.speech_stopped > before; }));
}

struct Connected {
  // Returns with the session announced and the microphone open. EXPECT is used because the ASSERT
  // macros contain a return that a constructor does not accept, so a failed connection is recorded
  // and the test still runs on. The server is held by the session, so a test declares it before
  // this object and it is destroyed after it.
  explicit Connected(FakeRealtimeServer& server, SessionHarness::Setup setup = SessionHarness::Setup{})
      : session(server, std::move(setup)) {
    session.start();
    EXPECT_TRUE(server.wait_for("session.update"));
    EXPECT_TRUE(session.mic->wait_open());
  }
  SessionHarness session;
};

}  // namespace

TEST(RealtimeQwenWire, ConnectsWithBearerKeyAndSendsSessionUpdateFirst) {
  FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  LogCapture log;
  SessionHarness::Setup setup;
  // Applied to the client before the session starts, which is early enough for the voice to appear
  // in the first session.update.
  setup.before_start = [](RealtimeQwen& c) { c.voice = QStringLiteral("Ethan"); };
  SessionHarness s(server, setup);
  // Building the harness does not start anything; the flag turns true in the course of the
  // session.
  EXPECT_FALSE(s.client->running);
  s.start();
  ASSERT_TRUE(server.wait_for("session.update"));
  ASSERT_TRUE(s.mic->wait_open());

  const auto hs = server.handshakes();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].authorization, QByteArray("Bearer test-key"));
  // The model travels in the query of the target and the key in the authorization header.
  // Comparing the whole target also shows that nothing else, such as the key, has slipped into the
  // address.
  EXPECT_EQ(hs[0].target, QByteArray("/api-ws/v1/realtime?model=qwen3.5-omni-flash-realtime-2026-03-15"));

  const auto all = server.messages();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, "session.update");
  const auto& session = all.front().json["session"];
  EXPECT_EQ(session["voice"], "Ethan");
  // The setup gives no prompt, so the built-in one has to be used; the next test covers a prompt
  // given by the owner.
  EXPECT_EQ(QString::fromStdString(session["instructions"].get<std::string>()), qwen::default_system_prompt());
  EXPECT_EQ(session["turn_detection"]["type"], "semantic_vad");
  EXPECT_EQ(session["input_audio_transcription"]["model"], "whisper-1");

  EXPECT_TRUE(log.wait_for(QStringLiteral("✅ Qwen Realtime WebSocket verbunden")));
  EXPECT_TRUE(s.client->running);
  EXPECT_EQ(s.mic->sample_rate(), 16000);
  EXPECT_EQ(s.mic->channels(), 1);
  // 1024 frames of one channel with 16-bit samples are the 2048 bytes that the tests below expect
  // in an append.
  EXPECT_EQ(s.mic->frames_per_block(), 1024u);
  // The key stays out of every log line.
  for (const auto& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("test-key"))) << line.toStdString();
}

TEST(RealtimeQwenWire, ModelAndPromptFromTheOwnerAndEndpointFromTheSettings) {
  FakeRealtimeServer server;
  ScopedAppData app;
  // The file has to be in place before the harness is made, because with endpoint_from_settings
  // the address of the fake reaches the client through this file alone.
  app.write_file(QStringLiteral("config.json"),
                 QByteArray("{\"dashscope_ws_url\": \"") + server.url().toString().toUtf8() + "\"}");
  SessionHarness::Setup setup;
  setup.endpoint_from_settings = true;
  setup.model = QStringLiteral("qwen3.5-omni-plus-realtime-2026-03-15");
  setup.prompt = QStringLiteral("Heute ist der 2026-01-01. Du bist hilfreich.");
  SessionHarness s(server, setup);
  s.start();
  ASSERT_TRUE(server.wait_for("session.update"));
  EXPECT_EQ(server.handshakes().at(0).target, QByteArray("/api-ws/v1/realtime?model=qwen3.5-omni-plus-realtime-2026-03-15"));
  EXPECT_EQ(server.messages("session.update").at(0).json["session"]["instructions"], "Heute ist der 2026-01-01. Du bist hilfreich.");
}

TEST(RealtimeQwenWire, EveryMicrophoneBlockBecomesOneAppend) {
  const struct {
    const char* name;
    bool muted;
    bool stt_only;
  } cases[] = {{"microphone", false, false}, {"muted", true, false}, {"transcription only", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    Connected conn(server);
    SessionHarness& s = conn.session;
    // Both flags are set before the first block is fed, so no block is uploaded under the previous
    // state.
    s.client->muted = c.muted;
    s.client->stt_only_mode = c.stt_only;
    // 60 blocks are more than the 50 that the transcription queue keeps, so the same run also
    // shows what a full queue does.
    const int n = 60;
    std::vector<QByteArray> blocks;
    for (int i = 0; i < n; ++i) {
      blocks.push_back(pcm_block(int16_t(100 + i)));
      ASSERT_TRUE(s.mic->feed(blocks.back()));
    }
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append", n));
    const auto appends = server.messages("input_audio_buffer.append");
    ASSERT_EQ(int(appends.size()), n);
    // Muting and transcription only have the same effect on the wire: the number and the size of
    // the appends stay as they are and the samples become zero.
    const bool silent = c.muted || c.stt_only;
    for (int i = 0; i < n; ++i) {
      const QByteArray pcm = decode_audio(appends[i]);
      ASSERT_EQ(pcm.size(), 2048) << i;
      EXPECT_EQ(pcm, silent ? QByteArray(2048, '\0') : blocks[i]) << i;
    }
    // Silent blocks count as uploaded audio too, so a muted session also opens the gate for
    // pictures.
    EXPECT_TRUE(s.client->_audio_sent);
    EXPECT_EQ(s.client->_sending_real_audio.load(), silent ? 0 : 1);
    // The transcription copy holds the microphone's own blocks, at most 50 of them.
    EXPECT_EQ(s.client->vosk_queue.size(), 50u);
    // After 60 blocks the oldest entry is still blocks[0], so a full queue refuses the newest
    // block and does not push out the oldest one, which would leave blocks[10] in front. The entry
    // holds the real samples even where the upload was silent.
    EXPECT_EQ(s.client->vosk_queue.try_pop().value(), blocks[0]);
    // A block of one constant value has that value as its RMS. The last block holds 100 + 60 - 1 =
    // 159, so the level is 159 / 32767, about 0.00485. It is measured from the microphone's
    // samples, also when muted.
    EXPECT_NEAR(s.client->_mic_rms.load(), (100.0 + n - 1) / 32767.0, 1e-4);
  }
}

TEST(RealtimeQwenWire, MutedStreamStillSendsSilenceAtTheMicrophonePace) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  s.client->muted = true;
  // 1024 samples at 16000 per second last 64 ms, so this is the real pace, 1000 / 64 = 15.6 blocks
  // per second. The blocks are not zero, so the silence seen on the wire comes from muting.
  s.mic->start_paced(std::chrono::milliseconds(64), [](int i) { return pcm_block(int16_t(3000 + i)); });
  // 35 blocks take about 35 * 64 ms = 2.2 s. The window below begins with the sixth, at roughly
  // 0.3 s, and so ends well inside the recorded stretch.
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append", 35, 20s));
  s.mic->stop_paced();
  const auto appends = server.messages("input_audio_buffer.append");
  // Over the second of the stream: about 15.6 messages; the bounds only catch a stalled or bursting sender.
  const double t0 = appends[5].t;
  int in_window = 0;
  for (const auto& m : appends) {
    if (m.t >= t0 && m.t < t0 + 1.0) ++in_window;
    EXPECT_EQ(decode_audio(m), QByteArray(2048, '\0'));
  }
  EXPECT_GE(in_window, 6);
  EXPECT_LE(in_window, 30);
}

TEST(RealtimeQwenWire, PicturesWaitForTheFirstAppendButAUserPictureGoesAnyway) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  const QString camera = jpeg_b64(64, 48, 200, 10, 10);
  // The camera has a good picture from the start, so the zero image count further down is due to
  // the closed gate and not to a missing picture.
  s.camera.set(camera);

  // No audio uploaded yet: neither speech start nor a prompt carries a picture.
  speech_start(s, server);
  ASSERT_TRUE(s.on_loop([c = s.client] { c->send_spontan_prompt(QStringLiteral("Was siehst du?")); }));
  barrier(s, server);
  EXPECT_EQ(server.count("input_image_buffer.append"), 0);
  // The closed gate costs the prompt its picture but not its delivery: the text item and the
  // request for an answer still go out.
  ASSERT_EQ(server.count("conversation.item.create"), 1);
  EXPECT_FALSE(item_has_picture(server.messages("conversation.item.create")[0]));
  EXPECT_EQ(server.count("response.create"), 1);

  // A picture the user gave is sent at once, then the prompt as the response's instructions.
  const QString user_picture = jpeg_b64(80, 60, 10, 10, 200);
  // Taken before the second prompt, to show later that a prompt with its own picture adds no
  // conversation item; its text travels inside response.create.
  const int items_before = server.count("conversation.item.create");
  ASSERT_TRUE(s.on_loop([c = s.client, user_picture] {
    c->send_spontan_prompt(QStringLiteral("Beschreibe das Bild"), true, user_picture);
  }));
  ASSERT_TRUE(server.wait_for("response.create", 2));
  const auto images = server.messages("input_image_buffer.append");
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(QString::fromStdString(images[0].json["image"].get<std::string>()), user_picture);
  const auto creates = server.messages("response.create");
  // Index 0 is the request of the first prompt, so the one with the instructions is index 1.
  EXPECT_EQ(creates[1].json["response"]["instructions"], "Beschreibe das Bild");
  EXPECT_GE(creates[1].t - images[0].t, 0.15);  // the short pause between picture and request
  EXPECT_EQ(server.count("conversation.item.create"), items_before);
  // Sending the user's picture does not open the gate for camera pictures. That takes an audio
  // block, such as the one fed below.
  EXPECT_FALSE(s.client->_audio_sent);

  // After the first block the gates are open.
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
  EXPECT_TRUE(s.client->_audio_sent);
}

TEST(RealtimeQwenWire, AttachmentReplacesTheCameraForSixtySeconds) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  const QString camera = jpeg_b64(64, 48, 200, 10, 10);
  const QString user_picture = jpeg_b64(80, 60, 10, 10, 200);
  s.camera.set(camera);
  // Opens the gate for camera pictures; without a first append none would go out and the
  // comparisons below would fail for the wrong reason.
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));

  // The latest picture on the wire. Before the first one it gives an empty string, so a missing
  // picture fails the comparison and does not read past the end of an empty list.
  auto last_image = [&] {
    const auto images = server.messages("input_image_buffer.append");
    return images.empty() ? QString() : QString::fromStdString(images.back().json["image"].get<std::string>());
  };
  auto last_item = [&] { return server.messages("conversation.item.create").back(); };

  // Camera first.
  speech_start(s, server);
  barrier(s, server);
  EXPECT_EQ(last_image(), camera);

  s.client->set_attachment(user_picture);
  const struct {
    double after_s;
    bool attachment;
  } steps[] = {{0.0, true}, {59.0, true}, {60.5, false}};
  // The harness clock is set by the test, so a minute passes without waiting. The steps are
  // offsets from this moment and not from one another: 59.0 is still inside the sixty seconds and
  // 60.5 is past them.
  const double given = s.clock.load();
  for (const auto& step : steps) {
    SCOPED_TRACE(step.after_s);
    s.clock = given + step.after_s;
    EXPECT_EQ(s.client->_attachment_active(), step.attachment);
    speech_start(s, server);
    barrier(s, server);
    // The speech start sends whichever picture is in force at the set time, so one check covers
    // both the attachment's hold and the return to the camera.
    EXPECT_EQ(last_image(), step.attachment ? user_picture : camera);
    ASSERT_TRUE(s.on_loop([c = s.client] { c->send_spontan_prompt(QStringLiteral("Und jetzt?")); }));
    barrier(s, server);
    const ClientMessage item = last_item();
    // While the attachment is active the prompt item has no picture part, since the user's picture
    // goes through the image buffer. Once it has lapsed, the camera picture is part 0 of the item
    // again and the text follows it.
    EXPECT_EQ(item_has_picture(item), !step.attachment);
    if (!step.attachment) {
      EXPECT_EQ(QString::fromStdString(item.json["item"]["content"][0]["image"].get<std::string>()), camera);
    }
    EXPECT_EQ(item_text(item), "Und jetzt?");
  }
  // A prompt that asks for no picture carries none.
  ASSERT_TRUE(s.on_loop([c = s.client] { c->send_spontan_prompt(QStringLiteral("Ohne Bild"), false); }));
  barrier(s, server);
  EXPECT_FALSE(item_has_picture(last_item()));
}

TEST(RealtimeQwenWire, SpeechStartPictureIsTakenAfterTheCallbackReturned) {
  FakeRealtimeServer server;
  // Shared, because the hook is stored as a std::function, which needs a copyable closure, and an
  // atomic cannot be copied. The copies all write to the same value.
  auto returned = std::make_shared<std::atomic<long long>>(0);
  SessionHarness::Setup setup;
  setup.on_speech_started = [returned] {
    // The pause makes the order visible: a picture taken before or during the callback would carry
    // a time up to 150 ms earlier than the stamp stored at its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    returned->store(std::chrono::steady_clock::now().time_since_epoch().count());
  };
  Connected conn(server, setup);
  SessionHarness& s = conn.session;
  s.camera.set(jpeg_b64(64, 48, 1, 100, 1));
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
  server.speech_started();
  ASSERT_TRUE(server.wait_for("input_image_buffer.append"));
  std::lock_guard<std::mutex> lock(s.camera.mutex);
  EXPECT_EQ(s.camera.calls, 1);
  // Both sides are raw tick counts, so they can be compared just as long as the camera stamps its
  // calls with the steady clock too.
  EXPECT_GT(s.camera.last_call.time_since_epoch().count(), returned->load());
}

TEST(RealtimeQwenWire, BrokenCameraPicturesAreNeverSent) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));

  QByteArray cut = QByteArray::fromBase64(jpeg_b64(64, 48, 5, 5, 5).toLatin1());
  // A JPEG ends with the two-byte marker FF D9. Chopping two bytes leaves a correct beginning
  // without an end, like a picture cut off in transfer.
  cut.chop(2);
  // 500001 bytes with the JPEG start marker FF D8 and the end marker FF D9 in place, so a check of
  // the markers alone would let it pass.
  QByteArray oversize(500001, 'z');
  oversize[0] = char(0xFF);
  oversize[1] = char(0xD8);
  oversize[500001 - 2] = char(0xFF);
  oversize[500001 - 1] = char(0xD9);
  // The eight bytes are the PNG signature: a real picture format, but not the JPEG that the
  // service is sent.
  const QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(300, 'p');
  const struct {
    const char* name;
    std::optional<QString> picture;
  } cases[] = {
      {"cut off", QString::fromLatin1(cut.toBase64())},
      {"oversize", QString::fromLatin1(oversize.toBase64())},
      {"png", QString::fromLatin1(png.toBase64())},
      {"not base64", QStringLiteral("*** kein Bild ***")},
      {"nothing", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.camera.set(c.picture);
    speech_start(s, server);
    // The picture is tried on both paths, at the speech start and inside a prompt. The prompt has
    // to arrive all the same, as text without a picture part.
    ASSERT_TRUE(s.on_loop([cl = s.client] { cl->send_spontan_prompt(QStringLiteral("Schau mal")); }));
    barrier(s, server);
    // The cases share one connection, so the count stays at zero over the whole loop and a picture
    // that slipped out late in one case would still be caught in the next.
    EXPECT_EQ(server.count("input_image_buffer.append"), 0);
    EXPECT_FALSE(item_has_picture(server.messages("conversation.item.create").back()));
  }
  // A failing camera is logged and skipped.
  LogCapture log;
  // The exception from the camera must not leave the session thread: the speech start is handled
  // to its end, and the barrier shows that the client still sends.
  s.camera.throw_error = true;
  speech_start(s, server);
  barrier(s, server);
  EXPECT_TRUE(log.wait_for(QStringLiteral("Qwen single image error: camera unplugged")));
  s.camera.throw_error = false;
  // And a good picture does go out.
  s.camera.set(jpeg_b64(64, 48, 5, 5, 5));
  speech_start(s, server);
  EXPECT_TRUE(server.wait_for("input_image_buffer.append"));
}

TEST(RealtimeQwenWire, GreetingFollowsOneSecondAfterConnecting) {
  const struct {
    const char* language;
    const char* tail;
  } cases[] = {
      {"", "Was kann ich für dich tun?"},
      {"English", "Was kann ich für dich tun? Sprich dabei ausschließlich in der Sprache English und übersetze den Satz dafür sinngemäß."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    FakeRealtimeServer server;
    SessionHarness::Setup setup;
    // Both values are set before the start, because the greeting is sent by the session itself
    // without a further call from the test.
    setup.before_start = [&c](RealtimeQwen& q) {
      q.startup_greeting = true;
      q.greeting_language = QString::fromUtf8(c.language);
    };
    Connected conn(server, setup);
    ASSERT_TRUE(server.wait_for("response.create"));
    const auto items = server.messages("conversation.item.create");
    ASSERT_EQ(items.size(), 1u);
    const QString text = QString::fromStdString(item_text(items[0]));
    EXPECT_TRUE(text.startsWith(QStringLiteral("Begrüße den Nutzer einmalig beim Start herzlich mit seinem Namen.")));
    EXPECT_TRUE(text.endsWith(QString::fromUtf8(c.tail))) << text.toStdString();
    // Measured between two arrivals at the server, where one second can come out slightly short.
    // The wide upper bound leaves room for a loaded machine.
    const double delay = items[0].t - server.messages("session.update")[0].t;
    EXPECT_GE(delay, 0.9);
    EXPECT_LT(delay, 8.0);
    // The words of the greeting are in the conversation item, so the request that follows carries
    // no instructions of its own.
    EXPECT_FALSE(server.messages("response.create")[0].json.contains("response"));
  }
}

TEST(RealtimeQwenWire, SpeakTextAndCancel) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  ASSERT_TRUE(s.client->_loop.post([c = s.client] { c->speak_text(QStringLiteral("Guten Morgen!")); }));
  ASSERT_TRUE(server.wait_for("response.create"));
  // The sentence is wrapped in an instruction to say it word for word, so the model reads it out
  // and does not answer it.
  EXPECT_EQ(item_text(server.messages("conversation.item.create").at(0)),
            "Sage genau diesen Satz auf Deutsch, wörtlich und ohne Ergänzungen: Guten Morgen!");
  barrier(s, server);
  // Compares the whole message, so an additional field in the cancel would fail as well.
  EXPECT_EQ(server.messages("response.cancel").at(0).json, Json::parse(R"({"type":"response.cancel"})"));
}

TEST(RealtimeQwenWire, ServiceEventsReachTheCallbacksOnTheSessionThread) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  QByteArray pcm(9600, '\0');
  // The values repeat every 256 bytes while a delta has 9600 / 4 = 2400, so the four pieces begin
  // with 0, 160, 64 and 224 as byte values. A lost or swapped piece therefore changes the result.
  for (int i = 0; i < pcm.size(); ++i) pcm[i] = char(i * 7);
  const QString transcript = QStringLiteral("Hallo, ich bin ORVEL – schön dich zu sehen.");
  server.speech_started();
  // The transcript comes as a plain string or as an object with a transcript field. It is trimmed,
  // and one of blanks alone is not reported, so these three events give two texts.
  server.user_transcript(Json(" Wie geht es dir? "));
  server.user_transcript(Json{{"transcript", "Im Kreis"}});
  server.user_transcript(Json("   "));
  server.speech_stopped();
  // Sent last, so the done callback that the test waits for comes after the callbacks of the
  // events above.
  server.send_response(transcript, pcm, 4);
  ASSERT_TRUE(s.wait([&] { return !s.done.empty(); }));
  // The checks run under the harness lock, so a callback cannot change the lists while they are
  // compared.
  s.read([&] {
    EXPECT_EQ(s.speech_started, 1);
    EXPECT_EQ(s.speech_stopped, 1);
    EXPECT_EQ(s.user_texts, (std::vector<QString>{QStringLiteral("Wie geht es dir?"), QStringLiteral("Im Kreis")}));
    EXPECT_EQ(s.audio, pcm);
    QString joined;
    for (const auto& t : s.texts) joined += t;
    EXPECT_EQ(joined, transcript);
    EXPECT_EQ(s.texts.size(), 4u);
    EXPECT_EQ(s.done.size(), 1u);
    EXPECT_EQ(s.done[0]["response"]["status"], "completed");
    // Callbacks that all run on the session's thread cannot overlap one another; an owner that
    // touches its own data in them has just that one thread to guard against.
    for (QThread* t : s.callback_threads) EXPECT_EQ(t, s.session_thread.load());
    return 0;
  });
}

TEST(RealtimeQwenWire, BadInputIsLoggedOnceAndTheSessionGoesOn) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  LogCapture log;
  QByteArray deep;
  // 200000 open brackets: a parser that goes one call deeper per level could run out of stack, so
  // the depth has to be limited before or during parsing.
  for (int i = 0; i < 200000; ++i) deep += "[";
  // Well-formed JSON with a valid Base64 length, so size is the one thing that can get it refused.
  const QByteArray ten_mb = R"({"type":"response.audio.delta","delta":")" + QByteArray(10 * 1024 * 1024, 'A') + R"("})";
  // The length is given explicitly, because the first byte is zero and a constructor that looks
  // for the terminator would produce an empty array.
  const QByteArray binary("\x00\x01\x02", 3);
  const struct {
    const char* name;
    QByteArray frame;
    bool binary;
    const char* line;
  } cases[] = {
      {"malformed", R"({"type": "response.audio.delta", "delta": "AAAA")", false, "⚠️ Qwen: Ereignis verworfen: kein gültiges JSON"},
      {"not an object", R"(["response.audio.delta"])", false, "⚠️ Qwen: Ereignis verworfen: JSON ist kein Objekt"},
      {"binary", binary, true, "⚠️ Qwen: Binärnachricht (3 Bytes) verworfen"},
      {"unknown type", R"({"type":"response.mystery"})", false, "ℹ️ Qwen: unbekanntes Ereignis ignoriert: response.mystery"},
      {"missing type", R"({"delta":"AAAA"})", false, "⚠️ Qwen: Ereignis verworfen: Ereignis ohne type"},
      {"missing delta", R"({"type":"response.audio.delta"})", false, "Feld delta fehlt"},
      {"mistyped delta", R"({"type":"response.audio_transcript.delta","delta":5})", false, "Feld delta hat den Typ number"},
      {"delta not base64", R"({"type":"response.audio.delta","delta":"!!!"})", false, "delta ist kein Base64"},
      {"transcript map without text", R"({"type":"conversation.item.input_audio_transcription.completed","transcript":{}})",
       false, "transcript-Objekt ohne Text"},
      {"error event", R"({"type":"error","error":{"message":"Error append image before append audio."}})", false,
       "❌ Qwen Fehler: Error append image before append audio."},
      {"error without message", R"({"type":"error"})", false, "❌ Qwen Fehler: ?"},
      {"deep nesting", deep, false, "JSON zu tief verschachtelt"},
      {"10 MB frame", ten_mb, false, "zu groß"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Remembers where the log stands, so that the lines after it belong to this frame. The barrier
    // below makes sure that the frame has been handled before they are counted.
    const size_t from = log.size();
    if (c.binary) server.send_binary(c.frame);
    else server.send_text(c.frame);
    receive_barrier(s, server);
    const auto lines = log.since(from);
    // Exactly one line per bad frame: none would hide the problem, and a second would let a
    // misbehaving service flood the log.
    ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? std::string() : lines.back().toStdString());
    EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.line))) << lines[0].toStdString();
  }
  // An unknown type is reported the first time only.
  const size_t from = log.size();
  // The table has already sent this type on the same connection, so the client has reported it
  // once.
  server.send_text(R"({"type":"response.mystery"})");
  receive_barrier(s, server);
  EXPECT_EQ(log.since(from).size(), 0u);
  // The service's errors also reach the debug window, escaped.
  server.send_error(QStringLiteral("<b>kaputt</b>"));
  receive_barrier(s, server);
  s.read([&] {
    // The debug window takes HTML. Escaped, the service's text is shown as it came and cannot act
    // as markup.
    EXPECT_EQ(s.debug_lines.back(), QStringLiteral("<span style='color:#f44'>❌ Fehler: &lt;b&gt;kaputt&lt;/b&gt;</span>"));
    // Nothing from the refused frames may have reached the audio or the user texts, not even in
    // part.
    EXPECT_TRUE(s.audio.isEmpty());
    EXPECT_TRUE(s.user_texts.empty());
    return 0;
  });
  // Still streaming and answering.
  EXPECT_TRUE(s.client->running);
  ASSERT_TRUE(s.mic->feed(pcm_block(9)));
  EXPECT_TRUE(server.wait_for("input_audio_buffer.append"));
  server.send_response(QStringLiteral("Noch da."), pcm_block(5, 960), 1);
  // A single done and exactly these samples: the new answer works, and no remains of the earlier
  // frames are mixed into it.
  EXPECT_TRUE(s.wait([&] { return s.done.size() == 1 && s.audio == pcm_block(5, 960); }));
}

TEST(RealtimeQwenWire, HowTheConnectionEndsDecidesTheLogLines) {
  const struct {
    const char* name;
    // Gets the server and the session, because some of the endings come from the service and
    // others from the client.
    std::function<void(FakeRealtimeServer&, SessionHarness&)> end;
    // False for the codes 1000 and 1001 and for a stop by the user; true for other codes and for a
    // connection that breaks without a close.
    bool listen_error;
    const char* close_line;
  } cases[] = {
      {"service closes normally", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(1000, QStringLiteral("bye")); },
       false, "ℹ️ Qwen WebSocket: close_code=1000, close_reason=bye"},
      {"service closes with an error", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(1011, QStringLiteral("boom")); },
       true, "ℹ️ Qwen WebSocket: close_code=1011, close_reason=boom"},
      // The code decides, not the words of the reason.
      {"error code, reason naming 1000", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(1011, QStringLiteral("1000 closed")); },
       true, "ℹ️ Qwen WebSocket: close_code=1011, close_reason=1000 closed"},
      {"own code, reason naming 1000", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(4000, QStringLiteral("code 1000")); },
       true, "ℹ️ Qwen WebSocket: close_code=4000, close_reason=code 1000"},
      {"normal code, reason naming an error", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(1000, QStringLiteral("1011 boom")); },
       false, "ℹ️ Qwen WebSocket: close_code=1000, close_reason=1011 boom"},
      {"service going away", [](FakeRealtimeServer& srv, SessionHarness&) { srv.close_connection(1001, QStringLiteral("restart")); },
       false, "ℹ️ Qwen WebSocket: close_code=1001, close_reason=restart"},
      {"connection drops", [](FakeRealtimeServer& srv, SessionHarness&) { srv.drop_connection(); }, true,
       "ℹ️ Qwen WebSocket: close_code=1006"},
      {"user stops", [](FakeRealtimeServer&, SessionHarness& s) { s.client->stop(); }, false,
       "ℹ️ Qwen WebSocket: close_code=1000"},
      {"user stops, service stalls", [](FakeRealtimeServer& srv, SessionHarness& s) {
         // The stalled service leaves the close handshake unanswered, so the session has to end
         // through the time-out set below. The code in the close line is left open here.
         srv.stall();
         s.client->stop();
       }, false, "ℹ️ Qwen WebSocket: close_code="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    LogCapture log;
    SessionHarness::Setup setup;
    // Shortens the wait for the service's answer to a close, so the stalled case ends after about
    // 300 ms.
    setup.options = [](RealtimeQwenOptions& o) { o.stop_close_timeout_ms = 300; };
    Connected conn(server, setup);
    SessionHarness& s = conn.session;
    ASSERT_TRUE(s.mic->feed(pcm_block(1)));
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
    c.end(server, s);
    ASSERT_TRUE(s.wait_ended());
    // For each of these endings the session did exist, so connected stays true and error stays
    // empty. How it ended is told by the log lines.
    EXPECT_TRUE(s.result.connected);
    EXPECT_TRUE(s.result.error.isEmpty()) << s.result.error.toStdString();
    EXPECT_FALSE(s.client->running);
    EXPECT_FALSE(s.client->_loop.is_running());
    EXPECT_FALSE(s.mic->is_open());
    // A normal end is no error: only the close line; any other end says how and is a listen error.
    EXPECT_EQ(log.count(QStringLiteral("ℹ️ Qwen Verbindung beendet: ")), c.listen_error ? 1 : 0);
    EXPECT_EQ(log.count(QStringLiteral("❌ Qwen Realtime listen error: ")), c.listen_error ? 1 : 0);
    // The expected text may be the beginning of a line: the stalled case gives no code and the
    // dropped one no reason.
    EXPECT_EQ(log.count(QString::fromUtf8(c.close_line)), 1);
    // Operations after the end do nothing and the loop takes no more work.
    EXPECT_FALSE(s.client->_loop.post([] {}));
    // A stop after the end has to be harmless, because an owner cannot know whether the session
    // has just finished by itself.
    s.client->stop();
  }
}

TEST(RealtimeQwenWire, UserStopSendsCloseOneThousand) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  // stop() may be called from a thread other than the session's. The join guarantees that the call
  // has returned before the test goes on.
  std::thread([c = s.client] { c->stop(); }).join();  // from a thread of its own
  ASSERT_TRUE(s.wait_ended());
  ASSERT_TRUE(server.wait_for_disconnect());
  const auto closes = server.closes();
  // One close frame for one stop: the ending session must not send a second.
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].code, 1000);
  EXPECT_EQ(closes[0].reason, QStringLiteral("User stopped"));
}

TEST(RealtimeQwenWire, StopBeforeStartConnectsNothing) {
  FakeRealtimeServer server;
  SessionHarness s(server);
  // The stop has to be remembered: start() then ends at once with an error, without a handshake
  // and without opening the microphone.
  s.client->stop();
  s.client->stop_recording();
  s.start();
  ASSERT_TRUE(s.wait_ended());
  EXPECT_FALSE(s.result.connected);
  EXPECT_FALSE(s.result.error.isEmpty());
  EXPECT_EQ(server.handshakes().size(), 0u);
  EXPECT_EQ(s.mic->opens(), 0);
}

TEST(RealtimeQwenWire, FailedConnectionsEndStartWithAReason) {
  FakeRealtimeServerOptions stalled;
  // Takes the connection but leaves the handshake unanswered, so the client's own time-out has to
  // end the attempt.
  stalled.stall_handshakes = true;
  FakeRealtimeServerOptions strict;
  strict.api_key = QStringLiteral("the-right-key");
  const struct {
    const char* name;
    FakeRealtimeServerOptions server;
    QString key;
    const char* endpoint;  // "" = the fake
    const char* error_part;
    // The number of handshakes the fake must have seen. The rejected key gets that far; a missing
    // key or a refused address has to stop the client before it sends a request.
    int handshakes;
  } cases[] = {
      {"handshake time-out", stalled, QStringLiteral("test-key"), "", "Zeitüberschreitung beim Verbindungsaufbau", 0},
      {"key rejected", strict, QStringLiteral("wrong-key"), "", "abgelehnt (HTTP 401)", 1},
      {"no key", strict, QString(), "", "Kein API-Schlüssel", 0},
      {"plain ws to a remote host", strict, QStringLiteral("k"), "ws://192.0.2.1:9/api-ws/v1/realtime", "Unverschlüsselte Verbindung abgelehnt", 0},
      {"nobody listening", strict, QStringLiteral("k"), "ws://127.0.0.1:1/api-ws/v1/realtime", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server(c.server);
    LogCapture log;
    SessionHarness::Setup setup;
    setup.key = c.key;
    setup.options = [&c](RealtimeQwenOptions& o) {
      // Keeps the case with the unanswered handshake short. The error text then has to name the
      // time-out.
      o.handshake_timeout_ms = 400;
      if (*c.endpoint) o.endpoint = QUrl(QString::fromLatin1(c.endpoint));
    };
    SessionHarness s(server, setup);
    s.start();
    ASSERT_TRUE(s.wait_ended());
    EXPECT_FALSE(s.result.connected);
    EXPECT_FALSE(s.result.error.isEmpty());
    EXPECT_TRUE(s.result.error.contains(QString::fromUtf8(c.error_part))) << s.result.error.toStdString();
    EXPECT_EQ(int(server.handshakes().size()), c.handshakes);
    if (c.handshakes) {
      // The refused request is recorded with its header, which shows that the key was really sent
      // and turned down by the service.
      EXPECT_EQ(server.handshakes()[0].authorization, QByteArray("Bearer wrong-key"));
    }
    // The microphone is opened after a successful connection, so a failed attempt must not touch
    // the device.
    EXPECT_EQ(s.mic->opens(), 0);
    EXPECT_FALSE(s.client->running);
    // Only a refusal at the handshake counts as a refused key.
    EXPECT_EQ(s.client->key_refused_status.load(), c.handshakes ? 401 : 0);
    EXPECT_EQ(log.count(QStringLiteral("❌ Qwen Verbindung fehlgeschlagen: ")), 1);
    for (const auto& line : log.lines()) EXPECT_FALSE(line.contains(QStringLiteral("wrong-key")));
  }
}

TEST(RealtimeQwenWire, AMicrophoneThatWillNotOpenEndsTheSession) {
  FakeRealtimeServer server;
  SessionHarness s(server);
  s.mic->fail_next_open(QStringLiteral("Gerät belegt"));
  s.start();
  ASSERT_TRUE(s.wait_ended());
  // The connection is made before the microphone is opened, so this is the case where connected is
  // true and error is filled at the same time.
  EXPECT_TRUE(s.result.connected);
  EXPECT_TRUE(s.result.error.contains(QStringLiteral("Gerät belegt")));
  ASSERT_TRUE(server.wait_for_disconnect());
  // The failure is local, so the client takes leave of the service with the normal code.
  EXPECT_EQ(server.closes().at(0).code, 1000);
}

TEST(RealtimeQwenWire, SecureConnectionWithTheTestCaFromTheSettings) {
  FakeRealtimeServerOptions tls;
  tls.tls = true;
  FakeRealtimeServer server(tls);
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  ASSERT_EQ(server.url().scheme(), QStringLiteral("wss"));
  const struct {
    const char* name;
    bool give_ca;
  } cases[] = {{"with the test CA", true}, {"without it", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New settings for each case, so the CA file given in the first cannot carry over into the
    // second.
    ScopedAppData app;
    QByteArray config = "{\"dashscope_ws_url\": \"" + server.url().toString().toUtf8() + "\"";
    // The fake's certificate is signed by its own test CA. Without this entry the client has
    // nothing to verify it against, and the connection has to fail with a TLS error.
    if (c.give_ca) config += ", \"tls_ca_file\": \"" + server.ca_file().toUtf8() + "\"";
    // The closing brace is added here, after the optional field, so the file is valid JSON in both
    // cases.
    app.write_file(QStringLiteral("config.json"), config + "}");
    SessionHarness::Setup setup;
    setup.endpoint_from_settings = true;
    SessionHarness s(server, setup);
    s.start();
    if (!c.give_ca) {
      ASSERT_TRUE(s.wait_ended());
      EXPECT_FALSE(s.result.connected);
      EXPECT_TRUE(s.result.error.contains(QStringLiteral("TLS"))) << s.result.error.toStdString();
      continue;
    }
    ASSERT_TRUE(server.wait_for("session.update"));
    ASSERT_TRUE(s.mic->wait_open());
    ASSERT_TRUE(s.mic->feed(pcm_block(77)));
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
    // Different samples go up and come down, 77 here and 3 in the answer, so the encrypted
    // connection is checked in both directions.
    EXPECT_EQ(decode_audio(server.messages("input_audio_buffer.append")[0]), pcm_block(77));
    server.send_response(QStringLiteral("Sicher."), pcm_block(3, 480), 1);
    EXPECT_TRUE(s.wait([&] { return s.done.size() == 1; }));
    EXPECT_EQ(s.read([&] { return s.audio; }), pcm_block(3, 480));
  }
}

TEST(RealtimeQwenWire, ContinuousPicturesGoOutWhenTheViewChanges) {
  FakeRealtimeServer server;
  SessionHarness::Setup setup;
  setup.options = [](RealtimeQwenOptions& o) { o.continuous_images = true; };
  Connected conn(server, setup);
  SessionHarness& s = conn.session;
  // Evenly coloured pictures with the levels 10, 14 and 240. The step of 4 has to count as the
  // same view and the step to 240 as a new one.
  const QString dark = jpeg_b64(64, 48, 10, 10, 10);
  const QString nearly_dark = jpeg_b64(64, 48, 14, 14, 14);
  const QString bright = jpeg_b64(64, 48, 240, 240, 240);
  s.camera.set(dark);
  // The first append opens the gate. The first picture then goes out, as there is no earlier one
  // to compare it with.
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_image_buffer.append", 1));
  s.camera.set(nearly_dark);
  // Read in a lambda called on the spot, so the camera's lock is released before the wait below
  // takes it again.
  const int calls = [&] {
    std::lock_guard<std::mutex> lock(s.camera.mutex);
    return s.camera.calls;
  }();
  // A few cycles with a nearly equal picture send nothing.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lock(s.camera.mutex);
    // Counting camera calls and not time shows that the nearly equal picture was really fetched
    // several times and held back.
    return s.camera.calls >= calls + 3;
  }));
  s.camera.set(bright);
  ASSERT_TRUE(server.wait_for("input_image_buffer.append", 2));
  const auto images = server.messages("input_image_buffer.append");
  EXPECT_EQ(QString::fromStdString(images[0].json["image"].get<std::string>()), dark);
  // Had nearly_dark been sent, it would stand at index 1 in place of the bright picture.
  EXPECT_EQ(QString::fromStdString(images[1].json["image"].get<std::string>()), bright);
}

namespace {

// Short liveness intervals: a ping every 100 ms, dropped after 600 ms without a sign of life.
SessionHarness::Setup fast_liveness(int silence_ms = 600, qint64 max_unsent = 1024 * 1024) {
  SessionHarness::Setup setup;
  // Captures by value, because the function is called after fast_liveness() has returned.
  setup.options = [silence_ms, max_unsent](RealtimeQwenOptions& o) {
    o.ping_interval_ms = 100;
    // By default six ping intervals fit into the limit, so a single late pong does not end the
    // session.
    o.silence_limit_ms = silence_ms;
    o.max_unsent_bytes = max_unsent;
  };
  return setup;
}

}  // namespace

TEST(RealtimeQwenWire, AServiceThatStopsAnsweringCountsAsADroppedConnection) {
  const QByteArray pcm = pcm_block(7, 4800);
  const struct {
    const char* name;
    std::function<void(FakeRealtimeServer&)> stall;
    const char* reason;
  } cases[] = {
      {"stalls after session.updated", [](FakeRealtimeServer& srv) { srv.stall(); }, "kein Lebenszeichen vom Dienst seit 0.6 s"},
      {"stalls half-way through an answer",
       [&pcm](FakeRealtimeServer& srv) {
         // The answer is begun and gets audio but no response.done, so the session has to end even
         // with an answer still open.
         srv.send_event({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}});
         srv.send_event({{"type", "response.audio.delta"}, {"delta", pcm.toBase64().toStdString()}});
         srv.stall();
       },
       "kein Lebenszeichen vom Dienst seit 0.6 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRealtimeServer server;
    LogCapture log;
    Connected conn(server, fast_liveness());
    SessionHarness& s = conn.session;
    ASSERT_TRUE(s.mic->feed(pcm_block(1)));
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
    // Two pongs first, so the check is known to have worked before the stall and the end cannot
    // come from a service that did not answer from the beginning.
    ASSERT_TRUE(wait_until([&] { return s.client->_pongs.load() >= 2; })) << "pings are answered while the service lives";
    c.stall(server);
    ASSERT_TRUE(s.wait_ended());
    // The drop path: a connected session that ended without an error, the socket closed by the client.
    EXPECT_TRUE(s.result.connected);
    EXPECT_TRUE(s.result.error.isEmpty()) << s.result.error.toStdString();
    EXPECT_FALSE(s.client->running);
    EXPECT_FALSE(s.mic->is_open());
    EXPECT_TRUE(server.wait_for_disconnect());
    EXPECT_EQ(log.count(QStringLiteral("⚠️ Qwen: Dienst antwortet nicht, Verbindung gilt als getrennt: ") +
                        QString::fromUtf8(c.reason)),
              1);
    EXPECT_EQ(log.count(QStringLiteral("❌ Qwen Realtime listen error: ConnectionLost")), 1);
    EXPECT_TRUE(s.result.end_reason.contains(QString::fromUtf8(c.reason))) << s.result.end_reason.toStdString();
  }
}

TEST(RealtimeQwenWire, UnsentAudioPilingUpCountsAsADroppedConnection) {
  FakeRealtimeServer server;
  LogCapture log;
  // Silence alone would take a minute here: the backlog decides.
  Connected conn(server, fast_liveness(60000, 256 * 1024));
  SessionHarness& s = conn.session;
  ASSERT_TRUE(s.mic->feed(pcm_block(1)));
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append"));
  server.stall_transport();
  // Blocks until the client gives up; the kernel's buffers take some megabytes first.
  // Large blocks, in bursts well below the limit, each sent before the next comes.
  int fed = 0;
  // The cap makes a client that does not give up fail at wait_ended() and not loop on: 4000 blocks
  // of 32768 bytes are 125 MiB of samples.
  while (!s.read([&] { return s.ended; }) && fed < 4000) {
    if (!s.mic->feed(pcm_block(int16_t(fed), 32768))) break;
    ++fed;
    // Four blocks are 131072 bytes of samples and about 175000 as Base64, which is below the limit
    // of 262144. One burst alone therefore cannot end the session; it takes data left over from
    // earlier ones.
    if (fed % 4 != 0) continue;
    // The loop may end before it runs this: then the session's end stops the wait.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    if (!s.client->_loop.post([sent] { *sent = true; })) break;
    ASSERT_TRUE(wait_until([&] { return sent->load() || s.read([&] { return s.ended; }); }));
  }
  ASSERT_TRUE(s.wait_ended()) << fed << " blocks fed";
  EXPECT_TRUE(s.result.connected);
  EXPECT_TRUE(s.result.error.isEmpty());
  EXPECT_EQ(log.count(QStringLiteral("⚠️ Qwen: Dienst antwortet nicht, Verbindung gilt als getrennt: ")), 1);
  EXPECT_TRUE(s.result.end_reason.contains(QStringLiteral("Bytes warten auf das Senden"))) << s.result.end_reason.toStdString();
  // Makes sure that the backlog ended the session and the silence limit played no part.
  EXPECT_EQ(log.count(QStringLiteral("kein Lebenszeichen")), 0);
}

TEST(RealtimeQwenWire, AQuietServiceThatAnswersPingsStaysConnected) {
  FakeRealtimeServer server;
  LogCapture log;
  Connected conn(server, fast_liveness());
  SessionHarness& s = conn.session;
  // No events at all, but the socket answers pings: ten pongs span more than the 600 ms limit.
  server.hold_events();
  // Counted from here, so pongs that came in during the connection do not shorten the quiet
  // stretch.
  const int pongs = s.client->_pongs.load();
  ASSERT_TRUE(wait_until([&] { return s.client->_pongs.load() >= pongs + 10; }));
  EXPECT_TRUE(s.client->running);
  // Only the pongs can have kept the session alive, as the events are held back; so a pong has to
  // count as a sign of life just like a message.
  EXPECT_FALSE(s.read([&] { return s.ended; }));
  EXPECT_EQ(log.count(QStringLiteral("Dienst antwortet nicht")), 0);
  // And it still works as ever.
  server.release_events();
  server.send_response(QStringLiteral("Noch da."), pcm_block(5, 960), 1);
  EXPECT_TRUE(s.wait([&] { return s.done.size() == 1; }));
  EXPECT_TRUE(server.client_connected());
}

TEST(RealtimeQwenWire, BargeInCancelsOnlyAnActiveAnswer) {
  FakeRealtimeServer server;
  // The hook is made before the client exists, so it reaches the client through this shared
  // pointer, which before_start fills.
  auto client = std::make_shared<std::atomic<RealtimeQwen*>>(nullptr);
  auto playing = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  SessionHarness::Setup setup;
  // As the session does: decided inside the speech-start callback.
  setup.on_speech_started = [client, playing, cancelled] {
    // The return value tells whether a cancel was sent. Counting it next to the messages on the
    // wire shows that the two agree.
    if (RealtimeQwen* c = client->load(); c && c->cancel_active_response(playing->load())) ++*cancelled;
  };
  setup.before_start = [client](RealtimeQwen& c) { client->store(&c); };
  Connected conn(server, setup);
  SessionHarness& s = conn.session;
  const FakeJson created = {{"type", "response.created"}, {"response", {{"id", "resp_1"}, {"status", "in_progress"}}}};
  const FakeJson done = {{"type", "response.done"}, {"response", {{"id", "resp_1"}, {"status", "completed"}}}};
  // Each step: what the service sends first, whether audio still plays here, whether a cancel goes out.
  const struct {
    const char* name;
    // The steps build on one another in a single session, so their order matters: a created answer
    // stays active until its done event or our own cancel. An answer that is done can still be cut
    // while its audio plays here.
    std::vector<FakeJson> before;
    bool playing;
    bool cancel;
  } steps[] = {
      {"no answer yet", {}, false, false},
      {"answer created", {created}, false, true},
      {"after our cancel", {}, false, false},
      {"answer created again", {created}, false, true},
      {"answer created and done", {created, done}, false, false},
      {"done but still playing", {}, true, true},
      {"done and played", {}, false, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    for (const FakeJson& e : step.before) server.send_event(e);
    // Set before the speech start, because the hook reads it during that event.
    playing->store(step.playing);
    const int before = server.count("response.cancel");
    const int cancelled_before = cancelled->load();
    speech_start(s, server);
    // The barrier without a cancel is needed here; the other one would send a cancel of its own
    // and spoil the count.
    send_barrier(s, server);
    EXPECT_EQ(server.count("response.cancel"), before + (step.cancel ? 1 : 0));
    EXPECT_EQ(cancelled->load(), cancelled_before + (step.cancel ? 1 : 0));
  }

  // A new answer that begins right behind the speech start is not cut: the decision fell before it.
  server.hold_events();
  server.speech_started();
  server.send_event(created);
  const int before = server.count("response.cancel");
  // Read before the release, as the callback may run right after it.
  const int seen = s.read([&] { return s.speech_started; });
  server.release_events();
  ASSERT_TRUE(s.wait([&] { return s.speech_started > seen; }));
  receive_barrier(s, server);
  EXPECT_TRUE(s.client->answer_active());
  // The three cancels come from the steps "answer created", "answer created again" and "done but
  // still playing"; the speech start just sent must not add a fourth.
  EXPECT_EQ(cancelled->load(), 3);
  send_barrier(s, server);
  EXPECT_EQ(server.count("response.cancel"), before);
}

TEST(RealtimeQwenWire, AfterSpeechStartedTheCutAnswersAudioIsDroppedAndTheNextOnePlays) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  const auto created = [](const std::string& id) {
    return FakeJson{{"type", "response.created"}, {"response", {{"id", id}, {"status", "in_progress"}}}};
  };
  // Each delta's samples carry their own value, so what was played shows which deltas got through.
  const auto delta = [](int16_t value, const std::string& id) {
    FakeJson j = {{"type", "response.audio.delta"}, {"delta", pcm_block(value, 960).toBase64().toStdString()}};
    // Without an id the field is left out altogether. Such a delta has to be judged by the state
    // of the session: dropped after a cut, played once a new answer has begun.
    if (!id.empty()) j["response_id"] = id;
    return j;
  };
  const FakeJson speech = {{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 10}};
  const struct {
    const char* name;
    // The cut carries over from step to step, so a late delta of resp_g is still refused after
    // resp_2 has played. An id not seen before begins a new answer even without response.created.
    std::vector<FakeJson> events;
    std::vector<int16_t> played;
  } steps[] = {
      // The greeting is an answer like any other.
      {"greeting plays", {created("resp_g"), delta(1, "resp_g"), delta(2, "")}, {1, 2}},
      {"spoken over: what comes right behind is dropped, with or without its id",
       {speech, delta(3, "resp_g"), delta(4, "")}, {}},
      {"the next answer plays, its id-less deltas too", {created("resp_2"), delta(5, "resp_2"), delta(6, "")}, {5, 6}},
      {"a late delta of the cut answer is still dropped", {delta(7, "resp_g")}, {}},
      {"cut again; an answer announced only by its deltas plays",
       {speech, delta(8, "resp_2"), delta(9, "resp_3"), delta(10, "")}, {9, 10}},
      {"a speech start with nothing playing cuts nothing that follows", {speech, created("resp_4"), delta(11, "resp_4")}, {11}},
  };
  long long dropped = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Cleared under the lock, so that each step compares just its own audio.
    s.record([&] { s.audio.clear(); });
    // The speech start is sent as a plain event and not through speech_start(), which would wait
    // and so separate it from the deltas right behind it.
    for (const FakeJson& e : step.events) server.send_event(e);
    receive_barrier(s, server);
    QByteArray want;
    for (int16_t v : step.played) want += pcm_block(v, 960);
    // Compares the joined samples, so the order of the deltas is checked along with which of them
    // got through.
    EXPECT_EQ(s.read([&] { return s.audio; }), want);
    for (const FakeJson& e : step.events) {
      if (e["type"] == "response.audio.delta") dropped += 960;
    }
    // Bytes sent minus bytes played, summed over the steps. The second step sends 2 * 960 and
    // plays none, giving 1920; the late delta makes it 2880 and the second cut 3840, where it
    // stays.
    dropped -= want.size();
    EXPECT_EQ(s.client->cut_audio_bytes.load(), dropped);
  }
}

TEST(RealtimeQwenWire, WithoutAnswerIdsNothingIsDropped) {
  FakeRealtimeServer server;
  Connected conn(server);
  SessionHarness& s = conn.session;
  // Neither an id on the delta nor a response.created before it, so the client cannot tell which
  // answer a speech start cuts.
  const FakeJson bare = {{"type", "response.audio.delta"}, {"delta", pcm_block(3, 960).toBase64().toStdString()}};
  server.send_event(bare);
  speech_start(s, server);
  server.send_event(bare);
  receive_barrier(s, server);
  // The delta after the speech start plays as well: without an id it might belong to the next
  // answer, and dropping it could silence the service for good.
  EXPECT_EQ(s.read([&] { return s.audio; }), pcm_block(3, 960) + pcm_block(3, 960));
  EXPECT_EQ(s.client->cut_audio_bytes.load(), 0);
}

int main(int argc, char** argv) {
  // Qt's event loops and sockets need the application object, so it is created before the tests
  // run and outlives them.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The macro registers the test during static initialisation, before main() runs, so its place
// behind main() makes no difference.
TEST(RealtimeQwenWire, ContextItemsFollowTheSetUpAndTheOpenIsReportedOnce) {
  FakeRealtimeServer server;
  ASSERT_TRUE(server.ok()) << server.error().toStdString();
  // Declared before the harness and so destroyed after it; the callback that holds a reference to
  // it cannot outlive it.
  std::atomic<int> opened{0};
  SessionHarness::Setup setup;
  setup.before_start = [&](RealtimeQwen& c) {
    // Turns the stored turns into conversation items that the session sends itself, in their order
    // and right behind session.update. A later position would let a first answer begin without the
    // context.
    c.context_items = qwen::context_items(Json::array(
        {Json{{"role", "user"}, {"content", "Ich heiße Tom."}}, Json{{"role", "assistant"}, {"content", "Hallo Tom!"}}}));
    c.on_opened = [&] { ++opened; };
  };
  SessionHarness s(server, setup);
  s.start();
  ASSERT_TRUE(server.wait_for("conversation.item.create", 2));
  ASSERT_TRUE(s.wait([&] { return opened.load() > 0; }));
  const auto all = server.messages();
  // At least three and not exactly three, because other messages may follow the context items.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].type, "session.update");
  EXPECT_EQ(all[1].json["item"]["role"], "user");
  EXPECT_EQ(all[1].json["item"]["content"][0]["text"], "Ich heiße Tom.");
  EXPECT_EQ(all[2].json["item"]["role"], "assistant");
  EXPECT_EQ(all[2].json["item"]["content"][0]["text"], "Hallo Tom!");
  EXPECT_EQ(server.count("response.create"), 0) << "context alone asks for no answer";
  EXPECT_EQ(opened.load(), 1);

  // A microphone that fails on opening is no open session.
  FakeRealtimeServer second;
  std::atomic<int> opened2{0};
  SessionHarness::Setup failing;
  failing.before_start = [&](RealtimeQwen& c) { c.on_opened = [&] { ++opened2; }; };
  SessionHarness f(second, failing);
  // Arranged before the start, so the very first attempt to open the microphone fails while the
  // connection itself succeeds.
  f.mic->fail_next_open(QStringLiteral("Gerät belegt"));
  f.start();
  ASSERT_TRUE(f.wait_ended());
  // The session had connected, so a zero here means that on_opened waits for the microphone and
  // not just for the service.
  EXPECT_EQ(opened2.load(), 0);
}
