// The microphone path on the real default input device (PortAudio).
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "realtime/audio_input.h"
#include "realtime_harness.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;

namespace {

// scripts/test.sh provides the virtual devices and sets ORVEL_TEST_TMP; elsewhere a machine without
// an input device skips instead of failing.
bool devices_promised() { return qEnvironmentVariableIsSet("ORVEL_TEST_TMP"); }

}  // namespace

// Whatever pieces the device delivers (10 ms periods, a whole block, more than a block, odd sizes),
// the blocks come out whole, in order, each in the call that brought its last sample.
TEST(BlockAssembler, BlocksLeaveWithTheirLastSampleWhateverThePieces) {
  const struct {
    const char* name;
    std::vector<unsigned long> pieces;
  } cases[] = {
      {"10 ms periods", std::vector<unsigned long>(32, 160)},
      {"a device that keeps to whole blocks", {1024, 1024, 1024}},
      {"two blocks at once", {2048, 2048}},
      {"odd sizes", {1, 1000, 47, 1024, 3000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> got;
    std::vector<size_t> emitted_in;  // the piece during which each block came out
    size_t piece = 0;
    BlockAssembler blocks(1024, 1, [&](const int16_t* samples, unsigned long frames) {
      EXPECT_EQ(frames, 1024u);
      got.insert(got.end(), samples, samples + frames);
      emitted_in.push_back(piece);
    });
    std::vector<int16_t> sent;
    size_t total = 0;
    std::vector<size_t> ends;  // running total after each piece
    for (unsigned long n : c.pieces) {
      std::vector<int16_t> p(n);
      for (size_t i = 0; i < n; ++i) p[i] = int16_t((total + i) % 30000);
      sent.insert(sent.end(), p.begin(), p.end());
      blocks.push(p.data(), n);
      total += n;
      ends.push_back(total);
      ++piece;
    }
    ASSERT_EQ(got.size(), total / 1024 * 1024);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
    EXPECT_EQ(blocks.buffered(), total % 1024);
    for (size_t b = 0; b < emitted_in.size(); ++b) {
      const size_t last_sample = (b + 1) * 1024;  // running count of the block's last sample
      const size_t p = emitted_in[b];
      EXPECT_GE(ends[p], last_sample);
      EXPECT_TRUE(p == 0 || ends[p - 1] < last_sample) << "block " << b << " waited for a later piece";
    }
  }
}

TEST(RealtimeMicrophone, PortAudioDeliversBlocksOfTheRequestedSize) {
  PortAudioInput input;
  std::mutex m;
  std::vector<unsigned long> sizes;
  const QString error = input.open(16000, 1, 1024, [&](const int16_t*, unsigned long frames) {
    std::lock_guard<std::mutex> lock(m);
    sizes.push_back(frames);
  });
  if (!error.isEmpty() && !devices_promised()) GTEST_SKIP() << "no input device: " << error.toStdString();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  auto snapshot = [&] {
    std::lock_guard<std::mutex> lock(m);
    return sizes;
  };
  ASSERT_TRUE(wait_until([&] { return snapshot().size() >= 8; }));
  input.close();
  const auto at_close = snapshot();
  for (unsigned long frames : at_close) EXPECT_EQ(frames, 1024u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(snapshot().size(), at_close.size());  // nothing arrives once close() returned
  input.close();                         // twice is harmless
}

TEST(RealtimeMicrophone, SessionUploadsTheDefaultInputAtItsPace) {
  FakeRealtimeServer server;
  SessionSetup setup;
  setup.use_fake_mic = false;
  SessionHarness s(server, setup);
  s.start();
  ASSERT_TRUE(server.wait_for("session.update"));
  auto ended = [&] { return s.read([&] { return s.ended; }); };
  ASSERT_TRUE(wait_until([&] { return server.count("input_audio_buffer.append") >= 40 || ended(); }, std::chrono::seconds(20)));
  if (ended() && !devices_promised()) GTEST_SKIP() << "no input device: " << s.result.error.toStdString();
  ASSERT_FALSE(ended()) << s.result.error.toStdString();
  EXPECT_TRUE(s.client->running);
  const auto appends = server.messages("input_audio_buffer.append");
  for (const auto& m : appends) EXPECT_EQ(decode_audio(m).size(), 2048);
  // 15.6 blocks per second from the device; the bounds only catch a stalled or bursting stream.
  const double t0 = appends[10].t;
  int in_window = 0;
  for (const auto& m : appends) in_window += (m.t >= t0 && m.t < t0 + 1.0) ? 1 : 0;
  EXPECT_GE(in_window, 6);
  EXPECT_LE(in_window, 30);
  EXPECT_EQ(s.client->_sending_real_audio.load(), 1);

  s.client->muted = true;
  const size_t seen = appends.size();
  ASSERT_TRUE(server.wait_for("input_audio_buffer.append", int(seen) + 5));
  EXPECT_EQ(decode_audio(server.messages("input_audio_buffer.append").back()), QByteArray(2048, '\0'));
  EXPECT_EQ(s.client->_sending_real_audio.load(), 0);

  s.client->stop();
  ASSERT_TRUE(s.wait_ended());
  EXPECT_TRUE(s.result.error.isEmpty()) << s.result.error.toStdString();
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
