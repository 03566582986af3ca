#pragma once
// A stand-in for the read-aloud speech service on 127.0.0.1 (ws:// or wss://), for tests.
//
// It runs on a thread of its own; every public function may be called from any thread.
// Per connection it records the upgrade request (target with query, headers), the speech.config and
// ssml messages, then answers an ssml with turn.start, audio.metadata, the MP3 set with set_audio()
// in binary audio frames (paced at `speed` times real time for a 48 kbps stream, or at once with
// speed 0) and turn.end. Faults (set_fault) break that answer in one way each. Requests that are
// not WebSocket upgrades are answered with 403 and the Date set by forbid_handshakes().
// In TLS mode the certificate is for 127.0.0.1/localhost, signed by a CA in ca_file().
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <vector>

namespace orvel::test {

enum class TtsFault {
  none,
  stall_after_ssml,       // reads the ssml, never answers
  stall_mid_audio,        // sends two audio frames, then nothing
  drop_after_3rd_audio,   // drops the TCP connection after the third audio frame
  turn_end_without_audio,
  unknown_path,           // a text frame with Path:bogus.path
  header_length_past_frame,
  empty_audio_payload,    // an audio frame with a Content-Type and no payload
  not_mp3,                // 6000 bytes of "Z" instead of the MP3
  endless_audio,          // audio frames without end
};

struct TtsRequestRecord {
  double t = 0.0;                          // upgrade request arrival (seconds since the server was made)
  QByteArray target;                       // "/consumer/...?TrustedClientToken=..."
  QMap<QByteArray, QByteArray> headers;    // names in lower case
  QByteArray speech_config;                // the message as received; empty until it came
  QByteArray ssml;                         // the message as received; empty until it came
  double ssml_t = 0.0;
  double first_audio_t = 0.0;              // when the first audio frame went out
  double turn_end_t = 0.0;                 // when turn.end went out (0: not sent)
  bool closed = false;                     // the client closed or dropped the connection
  double closed_t = 0.0;
};

class FakeTtsServer {
 public:
  explicit FakeTtsServer(bool tls = false);
  ~FakeTtsServer();
  FakeTtsServer(const FakeTtsServer&) = delete;
  FakeTtsServer& operator=(const FakeTtsServer&) = delete;

  bool ok() const;
  QString error() const;
  QUrl url() const;  // ws(s)://127.0.0.1:<port>/consumer/speech/synthesize/readaloud/edge/v1
  QString ca_file() const;
  double now() const;

  void set_audio(const QByteArray& mp3);
  void set_fault(TtsFault fault);
  void set_speed(double times_real_time);  // 0: all frames at once (the default)
  void set_chunk_bytes(int bytes);         // payload per audio frame, 1200 by default
  // Answers the next `count` upgrades with 403 (with a Date header when date is not empty).
  void forbid_handshakes(int count, const QByteArray& date);
  // Answers every upgrade with this HTTP status (0: accept again).
  void set_refuse_status(int status);
  // A stalled answer goes on (stall_mid_audio, stall_after_ssml).
  void release();

  std::vector<TtsRequestRecord> requests() const;
  int plain_requests() const;  // non-upgrade requests (clock look-ups)
  int open_connections() const;
  bool wait_for_requests(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_ssml(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_closed(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The text inside <prosody ...>...</prosody> of an ssml message (still escaped).
  static QByteArray ssml_text(const QByteArray& ssml);

 private:
  class Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace orvel::test
