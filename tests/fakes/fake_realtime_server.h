#pragma once
// A stand-in for the DashScope Qwen-Omni realtime service on 127.0.0.1, for tests. With
// options.openai it plays the OpenAI realtime service instead: its path, its session events, its
// names of the answer events, and tool calls.
//
// It runs on a thread of its own, so a test may block in its wait_* calls while the client under
// test runs on another thread. Every public function may be called from any thread.
//
// What it does by itself:
// - checks the opening handshake: the request must carry "Authorization: Bearer <api_key>", else it
//   answers HTTP 401 (reject_handshakes() forces that); each handshake is recorded;
// - sends "session.created" when a client connects and "session.updated" after each
//   "session.update" (both can be switched off);
// - records every client text message with its arrival time (and parsed JSON);
// - in TLS mode serves wss:// with a server certificate for 127.0.0.1/localhost signed by a test CA
//   that it generates with `openssl` in a temporary folder (ca_file()).
// What a test makes it do: send any event, text or binary frame, a whole answer (response.created,
// interleaved audio and transcript deltas, response.done), errors; hold events back and release
// them (the socket still answers pings: a quiet but live service); close with any code; drop the
// TCP connection; stall (stop reading and answering, pings too).
//
// One client at a time: commands act on the newest connection.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

using FakeJson = nlohmann::ordered_json;

struct FakeRealtimeServerOptions {
  bool tls = false;
  QString api_key = QStringLiteral("test-key");  // expected bearer token; empty: any request is accepted
  bool send_session_created = true;
  bool answer_session_update = true;
  bool stall_handshakes = false;  // accept TCP connections but never answer the upgrade request
  bool openai = false;            // the OpenAI flavour: /v1/realtime and its event names
};

struct ClientMessage {
  double t = 0.0;     // arrival, seconds since the server was created (steady clock)
  QByteArray text;    // the message as received (UTF-8)
  FakeJson json;      // parsed; null when the text is not JSON
  std::string type;   // json["type"] when it is a string, else ""
};

struct HandshakeRecord {
  double t = 0.0;
  QByteArray target;         // request target, e.g. "/api-ws/v1/realtime?model=..."
  QByteArray authorization;  // the Authorization header as sent ("" when missing)
  bool accepted = false;
};

struct CloseRecord {
  double t = 0.0;
  int code = 0;     // close code the client sent (Qt reports 1000 when none was sent)
  QString reason;
};

class FakeRealtimeServer {
 public:
  explicit FakeRealtimeServer(FakeRealtimeServerOptions options = {});
  ~FakeRealtimeServer();
  FakeRealtimeServer(const FakeRealtimeServer&) = delete;
  FakeRealtimeServer& operator=(const FakeRealtimeServer&) = delete;

  bool ok() const;        // listening (and, for TLS, the certificates were made)
  QString error() const;  // why not
  // ws://127.0.0.1:<port>/api-ws/v1/realtime (OpenAI: /v1/realtime; wss:// in TLS mode), without query.
  QUrl url() const;
  // TLS mode: PEM file of the CA that signed the server certificate.
  QString ca_file() const;
  double now() const;  // the clock of the t fields

  // ---- What happened ----
  std::vector<ClientMessage> messages() const;
  std::vector<ClientMessage> messages(const std::string& type) const;
  int count(const std::string& type) const;
  std::vector<HandshakeRecord> handshakes() const;
  std::vector<CloseRecord> closes() const;  // one per ended WebSocket connection
  int connections() const;                  // accepted WebSocket connections so far
  bool client_connected() const;
  void clear_messages();

  // Block the calling thread until the condition holds or the timeout passes; return the condition.
  bool wait_for(const std::string& type, int n = 1, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_connection(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_handshakes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_tcp(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // ---- Events to the client (behind held-back ones while holding) ----
  void send_event(const FakeJson& event);
  void send_text(const QByteArray& raw);    // any text frame, JSON or not
  void send_binary(const QByteArray& raw);  // a binary frame
  void speech_started();
  void speech_stopped();
  void user_transcript(const FakeJson& transcript);  // a text or a map, as the event's "transcript"
  void send_error(const QString& message);
  // response.created, then `parts` rounds of response.audio.delta + response.audio_transcript.delta
  // (OpenAI: response.output_audio.delta + response.output_audio_transcript.delta; the pcm and the
  // transcript split evenly), then the done events and response.done.
  void send_response(const QString& transcript, const QByteArray& pcm24k, int parts = 3);
  // OpenAI: the model calls a tool (response.function_call_arguments.done); an empty call_id leaves
  // the field out.
  void function_call(const QString& name, const QString& call_id);

  // ---- Timing and faults ----
  void hold_events();     // keep outgoing frames back
  void release_events();  // send the held frames in order
  void close_connection(int code, const QString& reason = {});
  void drop_connection();  // abort TCP without a closing handshake
  void stall();            // stop reading and answering (pings too); the connection stays open
  // stall(), and the socket also stops taking bytes off the connection: the client's writes back up.
  void stall_transport();
  void reject_handshakes(bool reject);  // answer every upgrade with HTTP 401
  void stall_handshakes(bool stall);    // from the next TCP connection on: accept it, never answer the upgrade

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace orvel::test
