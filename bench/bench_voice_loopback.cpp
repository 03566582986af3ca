// The voice path of the real ORVEL program measured where the user hears and speaks: on a loopback
// sound device (a private PulseAudio daemon whose microphone is the monitor of its speaker), against
// the fake realtime service.
//
//   echo         RMS upstream during an answer ÷ RMS of the answer, dB (goal ≤ -30), first and
//                second answer of a session
//   double talk  the user's voice upstream while the avatar talks ÷ the voice as played, dB (goal ≥ -6)
//   microphone   a sound played into the sink (seen on its monitor) → its first non-silent append on
//                the wire, minus the time the rest of that block took to fill (goal ≤ 20 ms median);
//                with echo cancellation on and off
//   barge-in     speech_started sent → last loud sample on the sink's monitor, ÷ 40 ms (goal ≤ 1.5),
//                with a delta of the cut answer arriving just after speech_started, and without
#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/orvel_process.h"
#include "e2e/session_test_util.h"
#include "fakes/fake_realtime_server.h"
#include "support/pulse_loopback.h"
#include "support/test_support.h"

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

namespace {

constexpr int kBlock = 1024;  // samples per append at 16 kHz

double energy(const int16_t* s, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(s[i]) * s[i];
  return e;
}

double db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

std::vector<int16_t> pcm_of(const ClientMessage& m) {
  const QByteArray b = QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string())));
  std::vector<int16_t> s(size_t(b.size()) / 2);
  std::memcpy(s.data(), b.constData(), s.size() * 2);
  return s;
}

// Energy and samples of what arrived upstream within [from, to] (server clock).
std::pair<double, size_t> upstream(const FakeRealtimeServer& server, double from, double to) {
  double e = 0;
  size_t n = 0;
  for (const ClientMessage& m : server.messages("input_audio_buffer.append")) {
    if (m.t < from || m.t > to) continue;
    const auto s = pcm_of(m);
    e += energy(s.data(), s.size());
    n += s.size();
  }
  return {e, n};
}

bool appends_past(const FakeRealtimeServer& server, double t) {
  return wait_until([&] {
    const auto m = server.messages("input_audio_buffer.append");
    return !m.empty() && m.back().t > t;
  }, 15s);
}

// One answer with an id of its own, its audio in deltas of about 0.5 s.
void send_answer(FakeRealtimeServer& server, const std::string& id, const QByteArray& pcm) {
  server.send_event({{"type", "response.created"}, {"response", {{"id", id}, {"status", "in_progress"}}}});
  const int step = 24000;  // bytes: 0.5 s
  for (int at = 0; at < pcm.size(); at += step) {
    server.send_event({{"type", "response.audio.delta"}, {"response_id", id},
                       {"delta", pcm.mid(at, step).toBase64().toStdString()}});
  }
  server.send_event({{"type", "response.done"}, {"response", {{"id", id}, {"status", "completed"}}}});
}

// The program on the loopback, streaming; nullptr-free: `ok` says whether it came up.
struct Session {
  Session(const PulseLoopback& pulse, bool echo_cancellation)
      : orvel(unattended_config(std::string(R"("echo_cancellation": )") + (echo_cancellation ? "true" : "false"))) {
    std::vector<std::string> env = pulse.environment();
    env.push_back("DASHSCOPE_API_KEY=test-key");
    env.push_back("ORVEL_DASHSCOPE_WS_URL=" + server.url().toString().toStdString());
    ok = server.ok() && orvel.start(env) > 0 && server.wait_for("input_audio_buffer.append", 10, 30s) &&
         server.wait_for("response.create", 1, 10s);
    // The steady clock minus the server's clock.
    clock_offset = steady_now() - server.now();
  }
  double steady(double server_t) const { return server_t + clock_offset; }
  FakeRealtimeServer server;
  OrvelProcess orvel;
  bool ok = false;
  double clock_offset = 0;
  int answers = 0;
};

// Plays an answer and returns echo upstream ÷ answer from 2 s after it first came back, in dB. When
// `lag` is negative it is found (the first append that carries the answer, which comes back
// uncancelled at first) and stored; later answers, cancelled from the start, use it.
double echo_figure(Session& s, const std::vector<int16_t>& answer, double* lag) {
  const QByteArray pcm(reinterpret_cast<const char*>(answer.data()), int(answer.size() * 2));
  const double seconds = double(answer.size()) / 24000;
  const size_t from = 2 * 24000;
  const double power = energy(answer.data() + from, answer.size() - from) / double(answer.size() - from);
  const double sent = s.server.now();
  send_answer(s.server, "resp_echo_" + std::to_string(++s.answers), pcm);
  if (!appends_past(s.server, sent + seconds + 1.0)) return NAN;
  double heard = *lag >= 0 ? sent + *lag : -1;
  // Within a second of the send; an answer the canceller took out from its very start counts from
  // the send.
  for (const ClientMessage& m : s.server.messages("input_audio_buffer.append")) {
    if (heard >= 0 || m.t > sent + 1.0) break;
    if (m.t < sent) continue;
    const auto a = pcm_of(m);
    if (!a.empty() && energy(a.data(), a.size()) / double(a.size()) > power / 1000) {
      heard = m.t;
      *lag = heard - sent;
    }
  }
  if (heard < 0) heard = sent;
  const auto [e, n] = upstream(s.server, heard + 2.0, heard + seconds - 0.1);
  return n ? db(e / double(n) / power) : NAN;
}

// The user talks while the avatar answers: the voice upstream (less the echo left over, measured on
// the same answer alone) ÷ the voice as played, in dB.
double double_talk_figure(Session& s, const PulseLoopback& pulse, const std::vector<int16_t>& answer,
                          const QString& user_wav, const std::vector<int16_t>& user, double echo_db) {
  const QByteArray pcm(reinterpret_cast<const char*>(answer.data()), int(answer.size() * 2));
  const double seconds = double(answer.size()) / 24000;
  const double answer_power = energy(answer.data(), answer.size()) / double(answer.size());
  const double sent = s.server.now();
  send_answer(s.server, "resp_talk_" + std::to_string(++s.answers), pcm);
  // Into the middle of the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(int(std::max(0.0, seconds / 2 - 1.5) * 1000)));
  const double spoken = s.server.now();
  if (!pulse.play(user_wav)) return NAN;
  const double played = s.server.now();
  if (!appends_past(s.server, std::max(played, sent + seconds) + 1.0)) return NAN;
  const auto [e, n] = upstream(s.server, spoken, played + 0.6);
  const double residual = answer_power * std::pow(10.0, echo_db / 10) * double(n);
  return db(std::max(e - residual, 1.0) / energy(user.data(), user.size()));
}

// A short tone into the sink while the program listens: from its first loud sample on the monitor to
// its first non-silent append on the wire, less the rest of that block's fill time (ms each).
std::vector<double> microphone_figures(Session& s, const PulseLoopback& pulse, const QString& beep_wav, int turns) {
  std::vector<double> out;
  for (int turn = 0; turn < turns; ++turn) {
    MonitorRecorder rec(pulse);
    if (!rec.ok() || !rec.wait_started()) break;
    const size_t before = rec.samples().size();
    const double asked = s.server.now();
    if (!pulse.play(beep_wav)) break;
    if (!appends_past(s.server, s.server.now() + 0.5)) break;
    const std::vector<int16_t> heard = rec.samples();
    size_t onset = before;
    while (onset < heard.size() && std::abs(int(heard[onset])) < 1000) ++onset;
    if (onset == heard.size()) continue;
    const double sound = rec.time_of(onset);
    for (const ClientMessage& m : s.server.messages("input_audio_buffer.append")) {
      if (m.t < asked) continue;
      const auto a = pcm_of(m);
      const auto it = std::find_if(a.begin(), a.end(), [](int16_t v) { return std::abs(int(v)) >= 1000; });
      if (it == a.end()) continue;
      const double fill = double(a.end() - it) / 16000.0;
      out.push_back((s.steady(m.t) - sound - fill) * 1000.0);
      break;
    }
    rec.stop();
  }
  return out;
}

// Barge-in turns: an answer plays, speech_started arrives with one more delta of the cut answer just
// behind it; the last loud sample on the monitor after speech_started, ÷ 40 ms.
std::vector<double> barge_in_figures(Session& s, const PulseLoopback& pulse, int turns, bool late_delta) {
  std::vector<double> out;
  const QByteArray tone = answer_pcm(4.0);
  for (int turn = 0; turn < turns; ++turn) {
    MonitorRecorder rec(pulse);
    if (!rec.ok() || !rec.wait_started()) break;
    const std::string id = "resp_barge_" + std::to_string(++s.answers);
    const size_t before = rec.samples().size();
    send_answer(s.server, id, tone);
    // Until the answer has been heard for half a second.
    const bool playing = wait_until([&] {
      const std::vector<int16_t> h = rec.samples();
      size_t loud = 0;
      for (size_t i = before; i < h.size(); ++i) loud += std::abs(int(h[i])) > 2000 ? 1 : 0;
      return loud > 8000;
    }, 10s);
    if (!playing) break;
    s.server.speech_started();
    const double started = s.steady(s.server.now());
    if (late_delta) {
      s.server.send_event({{"type", "response.audio.delta"}, {"response_id", id},
                           {"delta", answer_pcm(0.5).toBase64().toStdString()}});
    }
    wait_until([&] { return steady_now() > started + 1.5; }, 5s);
    s.server.speech_stopped();
    const std::vector<int16_t> h = rec.samples();
    size_t last = h.size();
    for (size_t i = h.size(); i-- > before;) {
      if (std::abs(int(h[i])) > 2000) {
        last = i;
        break;
      }
    }
    if (last == h.size()) continue;
    out.push_back((rec.time_of(last) - started) / 0.040);
    rec.stop();
    // Quiet again before the next turn.
    wait_until([&] { return steady_now() > started + 2.5; }, 5s);
  }
  return out;
}

void print_list(const char* name, const std::vector<double>& v, const char* unit) {
  std::printf("%s:", name);
  for (double x : v) std::printf(" %.1f", x);
  std::printf(" %s (median %.2f, %zu turns)\n", unit, median(v), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QString missing = PulseLoopback::missing_tools();
  if (!missing.isEmpty()) {
    std::fprintf(stderr, "no loopback sound device, missing: %s\n", missing.toLocal8Bit().constData());
    return 1;
  }
  QTemporaryDir dir;
  const QString answer_wav = dir.filePath("answer.wav"), user_wav = dir.filePath("user.wav"), beep_wav = dir.filePath("beep.wav");
  if (!write_speech_wav(answer_wav,
                        QStringLiteral("Hello, I am your desktop companion. The weather today is mild with a light breeze "
                                       "from the west, and tomorrow brings some rain in the morning."),
                        24000) ||
      !write_speech_wav(user_wav, QStringLiteral("Could you tell me when the train leaves tomorrow?"), 16000,
                        QStringLiteral("en-gb"))) {
    std::fprintf(stderr, "espeak-ng and sox are needed\n");
    return 1;
  }
  std::vector<int16_t> beep(16000 / 5);
  for (size_t i = 0; i < beep.size(); ++i) beep[i] = int16_t(12000 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000));
  write_wav(beep_wav, beep, 16000);
  const std::vector<int16_t> answer = read_wav(answer_wav), user = read_wav(user_wav);

  PulseLoopback pulse;
  if (!pulse.ok()) {
    std::fprintf(stderr, "%s\n", pulse.error().toLocal8Bit().constData());
    return 1;
  }
  std::printf("loopback: private PulseAudio daemon, null sink at %d Hz, source its monitor\n", PulseLoopback::kSinkRate);

  std::vector<double> mic_on, mic_off;
  {
    Session s(pulse, true);
    if (!s.ok) {
      std::fprintf(stderr, "the program did not come up: %s\n", s.orvel.output().toLocal8Bit().constData());
      return 1;
    }
    double lag = -1;
    const double first = echo_figure(s, answer, &lag);
    const double second = echo_figure(s, answer, &lag);
    const QString measured = s.orvel.output().section(QStringLiteral("Echolaufzeit gemessen: "), 1).section('\n', 0, 0);
    std::printf("echo delay measured by the program: %s\n", measured.isEmpty() ? "none" : measured.toLocal8Bit().constData());
    std::printf("echo upstream / answer, first answer (from 2 s on): %.1f dB (goal <= -30)\n", first);
    std::printf("echo upstream / answer, second answer: %.1f dB (goal <= -30)\n", second);
    const double talk = double_talk_figure(s, pulse, answer, user_wav, user, second);
    std::printf("near end in double talk, out / in: %.1f dB (goal >= -6)\n", talk);
    mic_on = microphone_figures(s, pulse, beep_wav, 15);
    const std::vector<double> barge = barge_in_figures(s, pulse, 5, true);
    print_list("barge-in, speech_started (a delta of the cut answer 0 ms behind) -> last loud sample at the device / 40 ms",
               barge, "x");
    const std::vector<double> barge_alone = barge_in_figures(s, pulse, 5, false);
    print_list("barge-in, speech_started alone -> last loud sample at the device / 40 ms", barge_alone, "x");
    std::printf("barge-in goal: median <= 1.5\n");
  }
  {
    Session s(pulse, false);
    if (s.ok) mic_off = microphone_figures(s, pulse, beep_wav, 15);
  }
  print_list("microphone, sound in the sink -> on the wire - block fill, echo cancellation on", mic_on, "ms");
  print_list("microphone, the same, echo cancellation off", mic_off, "ms");
  std::printf("microphone goal: median <= 20 ms; canceller's share (on - off): %.1f ms (goal <= 12)\n",
              median(mic_on) - median(mic_off));
  return 0;
}
