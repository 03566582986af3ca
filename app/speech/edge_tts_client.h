#pragma once
// Client of the read-aloud speech service: one synthesis at a time, blocking the calling thread,
// which gets an event loop of its own for the request (any thread will do). Each piece of text goes
// over a connection of its own: speech.config, the ssml, then audio frames until turn.end.
#include <QByteArray>
#include <QString>
#include <QUrl>

#include <functional>

#include "core/endpoints.h"

namespace orvel {

inline constexpr const char* EDGE_TTS_WS_DEFAULT =
    "wss://speech.platform.bing.com/consumer/speech/synthesize/readaloud/edge/v1";
// Key edge_tts_ws_url, env ORVEL_EDGE_TTS_WS_URL.
EndpointResult edge_tts_endpoint();
// Key edge_tts_client_token; the published token by default.
QString edge_tts_client_token();

struct EdgeTtsOptions {
  QUrl url;                       // empty: edge_tts_endpoint()
  QString token;                  // empty: edge_tts_client_token()
  int open_timeout_ms = 10000;    // connect and handshake
  int frame_timeout_ms = 10000;   // longest wait for the next frame
  qint64 max_audio_bytes = 5 * 1024 * 1024;
  int cancel_poll_ms = 10;        // how often `cancelled` is asked
};

struct EdgeTtsResult {
  bool ok = false;
  bool cancelled = false;
  QString error;  // German one-line reason for the console
  QByteArray mp3;
};

class EdgeTtsClient {
 public:
  explicit EdgeTtsClient(EdgeTtsOptions options = {});

  // Synthesises text with a voice ("de-DE-KatjaNeural"), rate ("+20%") and pitch ("+0Hz"); a
  // voice, rate or pitch not of the service's form is replaced by the default. `cancelled` is asked
  // while waiting: true ends the request at once.
  EdgeTtsResult synthesize(const QString& text, const QString& voice, const QString& rate, const QString& pitch,
                           const std::function<bool()>& cancelled = {});

  // Seconds added to the local clock for the token; corrected from a refusal's Date (shared by all
  // clients of the process).
  static double clock_skew();
  static void set_clock_skew(double seconds);

  // The access token for the current time plus skew (replaceable when the service changes it).
  static std::function<QString(qint64 unix_seconds, const QString& token)> token_function;

 private:
  struct PieceResult {
    bool ok = false;
    bool cancelled = false;
    bool forbidden = false;  // HTTP 403 at the handshake
    QString error;
  };
  PieceResult run_piece(const QUrl& base, const QByteArray& ssml_body, QByteArray& audio,
                        const std::function<bool()>& cancelled);
  // The server's clock from a request to the same address (after a 403); false when there is none.
  bool fetch_server_date(const QUrl& ws_url, QDateTime* date, const std::function<bool()>& cancelled);

  EdgeTtsOptions options_;
};

}  // namespace orvel
