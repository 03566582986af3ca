#pragma once
// Shared pieces of the session tests and benchmarks: answer audio, the settings that keep start-up
// dialogs away, and readings of what the fake service received.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "fakes/fake_realtime_server.h"

namespace orvel::test {

// Answer audio at 24 kHz: a 220 Hz tone, loud (well above the lip-sync threshold) or silent.
inline QByteArray answer_pcm(double seconds, bool loud = true) {
  const int n = int(seconds * 24000);
  QByteArray b(n * 2, '\0');
  if (!loud) return b;
  for (int i = 0; i < n; ++i) {
    const auto v = int16_t(8000 * std::sin(2 * M_PI * 220.0 * i / 24000.0));
    std::memcpy(b.data() + 2 * i, &v, 2);
  }
  return b;
}

// Microphone blocks of 1024 samples (64 ms at 16 kHz), loud.
inline QByteArray mic_block(int16_t value = 3000) {
  QByteArray b(2048, '\0');
  for (int i = 0; i < 1024; ++i) std::memcpy(b.data() + 2 * i, &value, 2);
  return b;
}

// Settings with the first-start and camera questions answered and the camera off.
inline std::string unattended_config(const std::string& extra_json = "") {
  std::string s = R"({"tray_first_start_done": true, "camera_dialog_shown": true, "camera_enabled": false)";
  if (!extra_json.empty()) s += ", " + extra_json;
  return s + "}";
}

// One answer as the service sends it, in `pieces` audio deltas with the transcript split among them
// (with the OpenAI service's names of the deltas when `openai`).
inline std::vector<FakeJson> answer_events(const QString& transcript, const QByteArray& pcm, int pieces,
                                           bool openai = false) {
  const char* audio_delta = openai ? "response.output_audio.delta" : "response.audio.delta";
  const char* transcript_delta = openai ? "response.output_audio_transcript.delta" : "response.audio_transcript.delta";
  std::vector<FakeJson> out;
  out.push_back({{"type", "response.created"}, {"response", {{"id", "resp_x"}, {"status", "in_progress"}}}});
  pieces = std::max(1, pieces);
  int step = (int(pcm.size()) + pieces - 1) / pieces;
  step += step % 2;
  const int chars = (int(transcript.size()) + pieces - 1) / pieces;
  for (int i = 0; i < pieces; ++i) {
    const QByteArray slice = pcm.mid(i * step, step);
    if (!slice.isEmpty()) out.push_back({{"type", audio_delta}, {"delta", slice.toBase64().toStdString()}});
    const QString words = transcript.mid(i * chars, chars);
    if (!words.isEmpty()) out.push_back({{"type", transcript_delta}, {"delta", words.toStdString()}});
  }
  out.push_back({{"type", "response.done"}, {"response", {{"id", "resp_x"}, {"status", "completed"}}}});
  return out;
}

// The decoded audio of every append the client sent, in order.
inline std::vector<QByteArray> appended_audio(const FakeRealtimeServer& server) {
  std::vector<QByteArray> out;
  for (const ClientMessage& m : server.messages("input_audio_buffer.append")) {
    out.push_back(QByteArray::fromBase64(QByteArray::fromStdString(m.json.value("audio", std::string()))));
  }
  return out;
}

inline bool all_zero(const QByteArray& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// Text of the conversation.item.create messages, in order.
inline std::vector<std::string> item_texts(const FakeRealtimeServer& server) {
  std::vector<std::string> out;
  for (const ClientMessage& m : server.messages("conversation.item.create")) {
    for (const auto& part : m.json["item"]["content"]) {
      if (part.value("type", std::string()) == "input_text") out.push_back(part.value("text", std::string()));
    }
  }
  return out;
}

inline QByteArray read_all(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// A chat-completions answer carrying `content`.
inline QByteArray completion_body(const std::string& content) {
  FakeJson j = {{"id", "x"},
                {"object", "chat.completion"},
                {"choices", FakeJson::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  return QByteArray::fromStdString(j.dump());
}

}  // namespace orvel::test
