// The real ORVEL program on a loopback sound device: a private PulseAudio daemon whose microphone is
// the monitor of its speaker, so the answer the program plays comes straight back as if through a
// room. Against the fake realtime service the test compares what reached the service's
// input_audio_buffer.append with the answer: with echo cancellation off the answer comes back about
// as loud as it went out; with it on it is well down from 2 s into the first answer (while the
// canceller learns the device's delay) and gone in the second; a user talking into the same device
// gets through either way.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "core/child_process_util.h"
#include "e2e/orvel_process.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_realtime_server.h"
#include "support/pulse_loopback.h"
#include "support/test_support.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

QCoreApplication* core_app() {
  static int argc = 1;
  static char arg0[] = "echo_loopback_e2e";
  static char* argv[] = {arg0, nullptr};
  static QCoreApplication* a = QCoreApplication::instance() ? QCoreApplication::instance()
                                                            : new QCoreApplication(argc, argv);
  return a;
}

double energy(const int16_t* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  return e;
}

// Energy and sample count of the appended audio that arrived within [from, to] (server clock).
std::pair<double, size_t> upstream(const test::FakeRealtimeServer& server, double from, double to) {
  double e = 0;
  size_t n = 0;
  for (const test::ClientMessage& m : server.messages("input_audio_buffer.append")) {
    if (m.t < from || m.t > to) continue;
    const QByteArray pcm = QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
    e += energy(reinterpret_cast<const int16_t*>(pcm.constData()), size_t(pcm.size()) / 2);
    n += size_t(pcm.size()) / 2;
  }
  return {e, n};
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

struct Case {
  bool cancel;
  // What came back of an answer from 2 s after it was first heard, upstream RMS ÷ answer RMS (dB):
  // at least, at most in the first answer (the canceller measures the device's delay and converges
  // in those 2 s), at most in the second.
  double first_min_db;
  double first_max_db;
  double second_max_db;
};

TEST(EchoLoopbackE2E, TheAnswerComesBackOnlyWithoutEchoCancellationAndTheUserAlwaysGetsThrough) {
  const QString missing = test::PulseLoopback::missing_tools();
  if (!missing.isEmpty()) GTEST_SKIP() << "no loopback sound device, missing: " << missing.toStdString();
  core_app();
  QTemporaryDir sounds;
  const QString answer_wav = sounds.filePath(QStringLiteral("answer.wav"));
  const QString user_wav = sounds.filePath(QStringLiteral("user.wav"));
  if (!test::write_speech_wav(answer_wav,
                              QStringLiteral("Hello, I am your desktop companion. The weather today is mild with a light "
                                             "breeze from the west, and tomorrow brings some rain in the morning."),
                              24000) ||
      !test::write_speech_wav(user_wav, QStringLiteral("Could you tell me when the train leaves tomorrow?"), 16000,
                              QStringLiteral("en-gb"))) {
    GTEST_SKIP() << "espeak-ng and sox make the speech";
  }
  const std::vector<int16_t> answer = test::read_wav(answer_wav);
  const std::vector<int16_t> user = test::read_wav(user_wav);
  ASSERT_GT(answer.size(), size_t(24000 * 6)) << "an answer long enough to leave the canceller's start behind";
  ASSERT_FALSE(user.empty());
  const double answer_seconds = double(answer.size()) / 24000;
  const QByteArray answer_pcm(reinterpret_cast<const char*>(answer.data()), int(answer.size() * 2));
  // The answer's level after its first two seconds, the span measured upstream.
  const size_t from = 2 * 24000;
  const double answer_power = energy(answer.data() + from, answer.size() - from) / double(answer.size() - from);
  const double user_energy = energy(user.data(), user.size());

  double loop_lag = -1;  // answer sent → first heard upstream, without the canceller
  for (const Case& c : {Case{false, -6.0, 3.0, 3.0}, Case{true, -200.0, -25.0, -30.0}}) {
    SCOPED_TRACE(c.cancel ? "echo cancellation on" : "echo cancellation off");
    test::PulseLoopback pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.error().toStdString();
    test::FakeRealtimeServer server;
    ASSERT_TRUE(server.ok()) << server.error().toStdString();
    test::OrvelProcess orvel(test::unattended_config(std::string(R"("echo_cancellation": )") + (c.cancel ? "true" : "false")));
    std::vector<std::string> env = pulse.environment();
    env.push_back("DASHSCOPE_API_KEY=test-key");
    env.push_back("ORVEL_DASHSCOPE_WS_URL=" + server.url().toString().toStdString());
    ASSERT_GT(orvel.start(env), 0);
    // Streaming from the loopback's microphone, and the greeting asked for.
    ASSERT_TRUE(server.wait_for("input_audio_buffer.append", 10, 30s)) << orvel.output().toStdString();
    ASSERT_TRUE(server.wait_for("response.create", 1, 10s)) << orvel.output().toStdString();

    // The greeting, then a second answer: in pieces as the service sends them. What came back of
    // each is measured from 2 s after it was first heard to its end.
    double lag = -1;  // answer sent → first heard upstream
    const auto answer_echo_db = [&](int n) {
      const double sent = server.now();
      for (const auto& e : test::answer_events(QStringLiteral("Hello."), answer_pcm, 20)) server.send_event(e);
      EXPECT_TRUE(test::wait_until([&] { return orvel.output().count(QStringLiteral("Realtime-Antwort abgespielt")) >= n; }, 30s))
          << orvel.output().toStdString();
      // Everything the microphone heard of it is on the wire: the loop and a block take well under 1 s.
      EXPECT_TRUE(test::wait_until(
          [&] {
            const auto m = server.messages("input_audio_buffer.append");
            return !m.empty() && m.back().t > sent + answer_seconds + 1.0;
          },
          10s));
      // The first answer comes back at first (without the canceller, and mostly with it while it
      // converges): its first loud append within a second tells when. One the canceller took out from
      // its very start was heard when the loop brought it back without the canceller.
      for (const test::ClientMessage& m : server.messages("input_audio_buffer.append")) {
        if (lag >= 0 || m.t > sent + 1.0) break;
        if (m.t < sent) continue;
        const QByteArray pcm = QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
        const size_t k = size_t(pcm.size()) / 2;
        if (k && energy(reinterpret_cast<const int16_t*>(pcm.constData()), k) / double(k) > answer_power / 1000) {
          lag = m.t - sent;
        }
      }
      if (lag < 0 && c.cancel) lag = loop_lag;
      EXPECT_GE(lag, 0.0) << "the answer never reached the microphone";
      if (!c.cancel) loop_lag = lag;
      const double heard = sent + std::max(lag, 0.0);
      const auto [e, k] = upstream(server, heard + 2.0, heard + answer_seconds - 0.1);
      EXPECT_GT(k, size_t(16000 * 3));
      const double level = db(e / double(std::max<size_t>(k, 1)) / answer_power);
      std::string profile;  // by half seconds from when it was first heard
      for (double w = 0; w < answer_seconds; w += 0.5) {
        const auto [we, wk] = upstream(server, heard + w, heard + w + 0.5);
        profile += " " + std::to_string(int(std::lround(db(we / double(std::max<size_t>(wk, 1)) / answer_power))));
      }
      std::printf("answer %d: echo upstream / answer %.1f dB (%s); by half seconds:%s\n", n, level,
                  c.cancel ? "cancelled" : "not cancelled", profile.c_str());
      return level;
    };
    const double first = answer_echo_db(1);
    EXPECT_GE(first, c.first_min_db);
    EXPECT_LE(first, c.first_max_db);
    const double second = answer_echo_db(2);
    EXPECT_GE(second, c.first_min_db);
    EXPECT_LE(second, c.second_max_db);

    // The user talks into the same device after the answer: what the service gets is the user's voice.
    const double spoken = server.now();
    ASSERT_TRUE(pulse.play(user_wav)) << pulse.log().toStdString();
    const double played = server.now();
    ASSERT_TRUE(test::wait_until(
        [&] {
          const auto m = server.messages("input_audio_buffer.append");
          return !m.empty() && m.back().t > played + 1.0;
        },
        10s));
    const auto [user_e, user_n] = upstream(server, spoken, played + 1.0);
    ASSERT_GT(user_n, 0u);
    const double user_db = db(user_e / user_energy);
    std::printf("user upstream / user: %.1f dB\n", user_db);
    EXPECT_GE(user_db, -3.0) << "the user's voice reaches the service";
    EXPECT_LE(user_db, 3.0);
    EXPECT_FALSE(orvel.output().contains(QStringLiteral("Echounterdrückung aus"))) << orvel.output().toStdString();
    const QString measured = orvel.output().section(QStringLiteral("Echolaufzeit gemessen: "), 1).section(QLatin1Char('\n'), 0, 0);
    if (c.cancel) std::printf("delay measured on the loopback: %s\n", measured.toStdString().c_str());
  }
}

}  // namespace
}  // namespace orvel
