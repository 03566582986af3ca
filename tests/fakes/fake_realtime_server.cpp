#include "fakes/fake_realtime_server.h"

#include "fakes/fake_server_thread.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvel::test {

namespace {

// The two paths only shape the published URL. The handshake check records the requested target but
// does not compare it with either of them.
constexpr const char* PATH = "/api-ws/v1/realtime";
constexpr const char* OPENAI_PATH = "/v1/realtime";

// Calls fn for every connection the OS hands over, so that TLS sockets can be made before use.
class HookedTcpServer : public QTcpServer {
 public:
  // Must be set before listen(): calling an empty std::function throws.
  std::function<void(qintptr)> on_incoming;

 protected:
  void incomingConnection(qintptr descriptor) override { on_incoming(descriptor); }
};

}  // namespace

// The fields fall into two groups. Those in the first block are read by test threads and need
// mutex_, except the two atomics; peer_, holding_, held_ and next_id_ are used on the server
// thread without a lock, so new code must reach them through on_thread.
class FakeRealtimeServer::Worker : public FakeServerThread {
 public:
  explicit Worker(FakeRealtimeServerOptions options) : FakeServerThread(QStringLiteral("fake-realtime")), options_(std::move(options)) {
    // Copied before setup() starts listening, so that even the first connection sees the option.
    stall_handshakes_ = options_.stall_handshakes;
    on_thread([this] { setup(); });
  }

  // Stops the thread here rather than leaving it to the base class: the members of Worker are
  // destroyed before the base destructor runs, and a server thread still running would use them.
  ~Worker() { stop(); }

  // ---- Shared state (mutex_) ----
  std::vector<ClientMessage> messages_;
  std::vector<HandshakeRecord> handshakes_;
  std::vector<CloseRecord> closes_;
  // Completed WebSocket upgrades, counted over the whole life of the server; it does not go down
  // on a disconnect.
  int connections_ = 0;
  // Counts sockets that are ready for HTTP, so in TLS mode only those whose encryption has been
  // established. Stalled and rejected ones are included.
  int tcp_connections_ = 0;
  bool connected_ = false;
  bool ok_ = false;
  QString error_;
  QUrl url_;
  // Atomic because the test thread sets these two directly, without mutex_ or a hop to the server
  // thread.
  std::atomic<bool> reject_{false};
  std::atomic<bool> stall_handshakes_{false};

  // ---- Server thread ----
  struct Frame {
    bool binary = false;
    QByteArray bytes;
  };

  // The single gate for outgoing events. While holding, frames are queued even if no client is
  // connected yet; when not holding, a frame without a peer is dropped silently, so a test should
  // wait for the connection before sending.
  void out(Frame f) {
    if (holding_ || !peer_) {
      if (holding_) held_.push_back(std::move(f));
      return;
    }
    if (f.binary) peer_->sendBinaryMessage(f.bytes);
    else peer_->sendTextMessage(QString::fromUtf8(f.bytes));
  }

  void out_json(const FakeJson& j) { out({false, QByteArray::fromStdString(j.dump())}); }

  void release() {
    // Cleared first, because out() would otherwise put each frame straight back into the queue.
    // Swapping the queue out also keeps the loop clear of changes to held_. Frames leave in the
    // order they were queued.
    holding_ = false;
    std::deque<Frame> frames;
    frames.swap(held_);
    for (auto& f : frames) out(std::move(f));
  }

  // Makes the server go silent in both directions. Dropping every readyRead connection also cuts
  // off the WebSocket's own reader, so client messages, pings and close frames are no longer
  // processed. release() sends the held frames but does not reconnect the reader.
  void stall() {
    holding_ = true;
    if (peer_tcp_) QObject::disconnect(peer_tcp_, &QTcpSocket::readyRead, nullptr, nullptr);
  }

  void stall_transport() {
    stall();
    // A full read buffer turns the socket's read notifier off: the kernel buffers fill, then the client's.
    if (peer_tcp_) peer_tcp_->setReadBufferSize(4096);
  }

  bool openai() const { return options_.openai; }

  // QPointers turn null when the objects are deleted, so the checks in out(), stall() and the
  // close methods also cover a client that has already gone.
  QPointer<QWebSocket> peer_;
  QPointer<QTcpSocket> peer_tcp_;
  bool holding_ = false;
  std::deque<Frame> held_;
  int next_id_ = 1;

 private:
  void setup() {
    QString error;
    if (options_.tls && !use_test_certificates(&error)) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
      return;
    }
    // NonSecureMode holds for TLS too: the sockets passed to it have already been encrypted by
    // incoming(), so it only speaks plain WebSocket over them. It does not listen itself.
    ws_server_ = new QWebSocketServer(QStringLiteral("fake-realtime"), QWebSocketServer::NonSecureMode, ctx_);
    ws_server_->setMaxPendingConnections(16);
    QObject::connect(ws_server_, &QWebSocketServer::newConnection, ctx_, [this] {
      while (QWebSocket* ws = ws_server_->nextPendingConnection()) adopt(ws);
    });
    tcp_ = new HookedTcpServer;
    tcp_->setParent(ctx_);
    tcp_->on_incoming = [this](qintptr d) { incoming(d); };
    // Port 0 lets the system pick a free port, which is read back below for the URL.
    const bool listening = tcp_->listen(QHostAddress(QHostAddress::LocalHost), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listening) {
      error_ = tcp_->errorString();
      return;
    }
    url_ = QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(options_.tls ? QStringLiteral("wss") : QStringLiteral("ws"))
                    .arg(tcp_->serverPort())
                    .arg(QLatin1String(options_.openai ? OPENAI_PATH : PATH)));
    ok_ = true;
  }

  void incoming(qintptr descriptor) {
    if (options_.tls) {
      auto* s = new QSslSocket(ctx_);
      if (!s->setSocketDescriptor(descriptor)) {
        delete s;
        return;
      }
      // The certificate configuration has to be in place before startServerEncryption(). The HTTP
      // stage starts only on encrypted, so tcp_ready() sees decrypted bytes in both modes.
      s->setSslConfiguration(ssl_);
      QObject::connect(s, &QSslSocket::encrypted, ctx_, [this, s] { tcp_ready(s); });
      QObject::connect(s, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), ctx_,
                       [](const QList<QSslError>&) {});
      s->startServerEncryption();
    } else {
      auto* s = new QTcpSocket(ctx_);
      if (!s->setSocketDescriptor(descriptor)) {
        delete s;
        return;
      }
      tcp_ready(s);
    }
  }

  void tcp_ready(QTcpSocket* s) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tcp_connections_;
    }
    cv_.notify_all();
    // Checked once per socket. Turning stalling off later affects new connections only; those
    // already stalled stay unanswered.
    if (stall_handshakes_) return;  // the socket stays open and unanswered
    QObject::connect(s, &QTcpSocket::readyRead, ctx_, [this, s] { check_request(s); });
    // The request may have arrived before readyRead was connected, in which case no further signal
    // need come, so the buffer is checked at once.
    check_request(s);
  }

  void check_request(QTcpSocket* s) {
    // Only peeks, because the WebSocket server must later read the same request from the start. An
    // incomplete head returns and waits for more data; one that fills 64 KiB without a blank line
    // aborts the connection.
    const QByteArray head = s->peek(64 * 1024);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.size() >= 64 * 1024) s->abort();
      return;
    }
    // The head is handled once. Left connected, this slot would run again on later data and record
    // the same handshake twice.
    QObject::disconnect(s, &QTcpSocket::readyRead, ctx_, nullptr);
    HandshakeRecord rec;
    rec.t = now();
    const QList<QByteArray> lines = head.left(end).split('\n');
    // Splitting "GET /v1/realtime HTTP/1.1" at spaces puts the target at index 1. value() yields
    // an empty array for a malformed line instead of going out of range. trimmed() removes the
    // carriage return left by splitting at line feeds.
    const QList<QByteArray> request_line = lines.value(0).trimmed().split(' ');
    rec.target = request_line.value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const int colon = line.indexOf(':');
      if (colon > 0 && line.left(colon).trimmed().toLower() == "authorization") rec.authorization = line.mid(colon + 1).trimmed();
    }
    // An empty api_key accepts any client, with or without an Authorization header. Otherwise the
    // value must equal "Bearer " plus the key exactly, including case. reject_ overrides both.
    rec.accepted = !reject_ && (options_.api_key.isEmpty() ||
                                rec.authorization == QByteArrayLiteral("Bearer ") + options_.api_key.toUtf8());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the answer is sent, for refused handshakes as well, so tests can inspect
      // the credentials of a rejected attempt.
      handshakes_.push_back(rec);
    }
    cv_.notify_all();
    if (!rec.accepted) {
      s->read(end + 4);
      s->write("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nConnection: close\r\n"
               "Content-Length: 52\r\n\r\n{\"code\":\"InvalidApiKey\",\"message\":\"Invalid API-key\"}");
      s->disconnectFromHost();
      return;
    }
    // Queued before the handover so that adopt() can pair the finished WebSocket with its TCP
    // socket, which stall() and stall_transport() need.
    pending_tcp_.push_back(s);
    ws_server_->handleConnection(s);
    // The request is already buffered; make the WebSocket server read it.
    QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
  }

  void adopt(QWebSocket* ws) {
    ws->setParent(ctx_);
    // The newest connection becomes the peer that receives events. An older one stays open and its
    // messages are still recorded, but nothing more is sent to it.
    peer_ = ws;
    // Pairs by arrival order: the first socket handed over is taken to belong to the first upgrade
    // completed.
    peer_tcp_ = pending_tcp_.empty() ? nullptr : pending_tcp_.front();
    if (!pending_tcp_.empty()) pending_tcp_.pop_front();
    ws->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++connections_;
      connected_ = true;
    }
    cv_.notify_all();
    QObject::connect(ws, &QWebSocket::textMessageReceived, ctx_, [this](const QString& m) { received(m.toUtf8()); });
    QObject::connect(ws, &QWebSocket::binaryMessageReceived, ctx_, [this](const QByteArray& m) { received(m); });
    QObject::connect(ws, &QWebSocket::disconnected, ctx_, [this, ws] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closes_.push_back({now(), int(ws->closeCode()), ws->closeReason()});
        // When an older connection closes after a newer one has taken over, the client still
        // counts as connected.
        if (peer_ == ws) connected_ = false;
      }
      cv_.notify_all();
      // Frames held for this client must not reach the next one. holding_ itself is left alone, so
      // a following connection remains held until release_events().
      if (peer_ == ws) held_.clear();
      ws->deleteLater();
    });
    // The greeting goes through out_json(), so a hold set before the client connects delays it as
    // well. The two branches differ in the session's shape: OpenAI nests the voice under
    // audio.output, the other dialect keeps it at the top level.
    if (options_.send_session_created && options_.openai) {
      out_json({{"event_id", "event_created"},
                {"type", "session.created"},
                {"session",
                 {{"id", "sess_fake"},
                  {"object", "realtime.session"},
                  {"type", "realtime"},
                  {"model", "gpt-realtime"},
                  {"output_modalities", {"audio"}},
                  {"audio", {{"output", {{"voice", "alloy"}}}}},
                  {"tools", FakeJson::array()},
                  {"tool_choice", "auto"}}}});
    } else if (options_.send_session_created) {
      out_json({{"event_id", "event_created"},
                {"type", "session.created"},
                {"session",
                 {{"id", "sess_fake"},
                  {"object", "realtime.session"},
                  {"model", "qwen-fake-realtime"},
                  {"modalities", {"text", "audio"}},
                  {"voice", "Cherry"},
                  {"input_audio_format", "pcm16"},
                  {"output_audio_format", "pcm24"}}}});
    }
  }

  void received(const QByteArray& text) {
    ClientMessage m;
    m.t = now();
    m.text = text;
    // The last argument turns parse exceptions off, so malformed input gives a discarded value,
    // stored below as null. Such a message is still recorded, with its raw text and an empty type.
    m.json = FakeJson::parse(text.constBegin(), text.constEnd(), nullptr, false);
    if (m.json.is_discarded()) m.json = nullptr;
    if (m.json.is_object() && m.json.contains("type") && m.json["type"].is_string()) m.type = m.json["type"].get<std::string>();
    const bool answer = options_.answer_session_update && m.type == "session.update";
    // Taken before m is moved into messages_. The reply echoes the client's settings, with id and
    // object set by the server; an update without a session is answered with just those two.
    FakeJson session = answer && m.json.contains("session") ? m.json["session"] : FakeJson::object();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(m));
    }
    cv_.notify_all();
    if (answer) {
      session["id"] = "sess_fake";
      session["object"] = "realtime.session";
      out_json({{"event_id", "event_updated"}, {"type", "session.updated"}, {"session", session}});
    }
  }

  FakeRealtimeServerOptions options_;
  HookedTcpServer* tcp_ = nullptr;
  QWebSocketServer* ws_server_ = nullptr;
  std::deque<QTcpSocket*> pending_tcp_;
};

FakeRealtimeServer::FakeRealtimeServer(FakeRealtimeServerOptions options)
    : worker_(std::make_unique<Worker>(std::move(options))) {}

// Defaulted here because destroying the unique_ptr needs the complete Worker type.
FakeRealtimeServer::~FakeRealtimeServer() = default;

// The getters that lock return copies, so a result is a snapshot that later traffic does not
// change.
bool FakeRealtimeServer::ok() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->ok_;
}

QString FakeRealtimeServer::error() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->error_;
}

QUrl FakeRealtimeServer::url() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->url_;
}

QString FakeRealtimeServer::ca_file() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->ca_file_;
}

double FakeRealtimeServer::now() const { return worker_->now(); }

std::vector<ClientMessage> FakeRealtimeServer::messages() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->messages_;
}

std::vector<ClientMessage> FakeRealtimeServer::messages(const std::string& type) const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  std::vector<ClientMessage> out;
  for (const auto& m : worker_->messages_) {
    if (m.type == type) out.push_back(m);
  }
  return out;
}

int FakeRealtimeServer::count(const std::string& type) const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  int n = 0;
  for (const auto& m : worker_->messages_) n += m.type == type ? 1 : 0;
  return n;
}

std::vector<HandshakeRecord> FakeRealtimeServer::handshakes() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->handshakes_;
}

std::vector<CloseRecord> FakeRealtimeServer::closes() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->closes_;
}

int FakeRealtimeServer::connections() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->connections_;
}

bool FakeRealtimeServer::client_connected() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->connected_;
}

// Also resets what count() and wait_for() see, since both scan the stored messages. Handshake,
// close and connection records are kept.
void FakeRealtimeServer::clear_messages() {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->messages_.clear();
}

// Counts all matching messages since the last clear, so it can succeed at once on earlier ones.
// The conditions given to wait() here and below read shared fields without locking, relying on
// mutex_ being held; calling a locking getter such as count() inside one would lock the mutex
// twice.
bool FakeRealtimeServer::wait_for(const std::string& type, int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] {
    int c = 0;
    for (const auto& m : worker_->messages_) c += m.type == type ? 1 : 0;
    return c >= n;
  });
}

bool FakeRealtimeServer::wait_for_connection(std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] { return worker_->connected_; });
}

bool FakeRealtimeServer::wait_for_handshakes(int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] { return int(worker_->handshakes_.size()) >= n; });
}

bool FakeRealtimeServer::wait_for_tcp(int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] { return worker_->tcp_connections_ >= n; });
}

// Requiring an earlier connection keeps this from succeeding before the client has ever connected.
// It also succeeds at once if the last client has already left.
bool FakeRealtimeServer::wait_for_disconnect(std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] { return worker_->connections_ > 0 && !worker_->connected_; });
}

// The lambda borrows event by reference, so on_thread() must finish running it before it returns.
// The same holds for the raw senders below.
void FakeRealtimeServer::send_event(const FakeJson& event) {
  worker_->on_thread([&] { worker_->out_json(event); });
}

void FakeRealtimeServer::send_text(const QByteArray& raw) {
  worker_->on_thread([&] { worker_->out({false, raw}); });
}

void FakeRealtimeServer::send_binary(const QByteArray& raw) {
  worker_->on_thread([&] { worker_->out({true, raw}); });
}

void FakeRealtimeServer::speech_started() {
  send_event({{"type", "input_audio_buffer.speech_started"}, {"audio_start_ms", 1000}, {"item_id", "item_speech"}});
}

void FakeRealtimeServer::speech_stopped() {
  send_event({{"type", "input_audio_buffer.speech_stopped"}, {"audio_end_ms", 2000}, {"item_id", "item_speech"}});
}

// Takes any JSON value, so a test can also send a null or otherwise unusual transcript.
void FakeRealtimeServer::user_transcript(const FakeJson& transcript) {
  send_event({{"type", "conversation.item.input_audio_transcription.completed"},
              {"item_id", "item_speech"},
              {"content_index", 0},
              {"transcript", transcript}});
}

void FakeRealtimeServer::send_error(const QString& message) {
  send_event({{"event_id", "event_err"},
              {"type", "error"},
              {"error", {{"type", "invalid_request_error"}, {"code", "invalid_value"}, {"message", message.toStdString()}}}});
}

// Sends a full response from created to done in a single on_thread() call, so no other event can
// slip in between its frames. The audio and transcript are cut into up to parts deltas each, and
// the done events repeat the whole transcript.
void FakeRealtimeServer::send_response(const QString& transcript, const QByteArray& pcm, int parts) {
  worker_->on_thread([&] {
    Worker& w = *worker_;
    // Gives matching ids such as resp_1 and item_r1. The number is used up even when the frames
    // are held or dropped.
    const int n = w.next_id_++;
    const std::string resp = "resp_" + std::to_string(n);
    const std::string item = "item_r" + std::to_string(n);
    const std::string text = transcript.toStdString();
    const char* audio_delta = w.openai() ? "response.output_audio.delta" : "response.audio.delta";
    const char* transcript_delta =
        w.openai() ? "response.output_audio_transcript.delta" : "response.audio_transcript.delta";
    const char* audio_done = w.openai() ? "response.output_audio.done" : "response.audio.done";
    const char* transcript_done =
        w.openai() ? "response.output_audio_transcript.done" : "response.audio_transcript.done";
    auto ids = [&](FakeJson j) {
      j["response_id"] = resp;
      j["item_id"] = item;
      j["output_index"] = 0;
      j["content_index"] = 0;
      return j;
    };
    w.out_json({{"type", "response.created"},
                {"response",
                 {{"id", resp},
                  {"object", "realtime.response"},
                  {"status", "in_progress"},
                  {"modalities", {"text", "audio"}},
                  {"output_audio_format", "pcm"},
                  {"output", FakeJson::array()}}}});
    w.out_json({{"type", "response.output_item.added"},
                {"response_id", resp},
                {"output_index", 0},
                {"item", {{"id", item}, {"type", "message"}, {"role", "assistant"}, {"content", FakeJson::array()}}}});
    // Guards the divisions below against zero or negative counts.
    parts = std::max(1, parts);
    int step = (pcm.size() + parts - 1) / parts;
    // Rounds the slice up to an even size so that no 2-byte sample is split. With 10 bytes in 4
    // parts, step is 13 / 4 = 3, then 4, giving slices of 4, 4 and 2 bytes; the fourth is empty
    // and skipped.
    step += step % 2;
    // Rounded up so that the parts cover the whole text: 5 characters in 2 parts gives pieces of 3
    // and 2.
    const int chars = (transcript.size() + parts - 1) / parts;
    for (int i = 0; i < parts; ++i) {
      const QByteArray slice = pcm.mid(i * step, step);
      if (!slice.isEmpty()) {
        w.out_json(ids({{"type", audio_delta}, {"delta", slice.toBase64().toStdString()}}));
      }
      const QString words = transcript.mid(i * chars, chars);
      if (!words.isEmpty()) w.out_json(ids({{"type", transcript_delta}, {"delta", words.toStdString()}}));
    }
    w.out_json(ids({{"type", transcript_done}, {"transcript", text}}));
    w.out_json(ids({{"type", audio_done}}));
    w.out_json({{"type", "response.output_item.done"}, {"response_id", resp}, {"output_index", 0}});
    w.out_json({{"type", "response.done"},
                {"response",
                 {{"id", resp},
                  {"object", "realtime.response"},
                  {"status", "completed"},
                  {"modalities", {"text", "audio"}},
                  {"output",
                   {{{"id", item},
                     {"type", "message"},
                     {"status", "completed"},
                     {"role", "assistant"},
                     {"content", {{{"type", "audio"}, {"transcript", text}}}}}}},
                  {"usage", {{"total_tokens", 10}, {"input_tokens", 6}, {"output_tokens", 4}}}}}});
  });
}

// An empty call_id leaves the field out altogether, rather than sending an empty string. The
// arguments are a JSON object encoded as a string, as the event carries them.
void FakeRealtimeServer::function_call(const QString& name, const QString& call_id) {
  FakeJson j = {{"type", "response.function_call_arguments.done"},
                {"response_id", "resp_tool"},
                {"item_id", "item_tool"},
                {"output_index", 0},
                {"name", name.toStdString()},
                {"arguments", "{}"}};
  if (!call_id.isEmpty()) j["call_id"] = call_id.toStdString();
  send_event(j);
}

// Holds back outgoing events only; client messages are still read and recorded, unlike after
// stall().
void FakeRealtimeServer::hold_events() {
  worker_->on_thread([&] { worker_->holding_ = true; });
}

void FakeRealtimeServer::release_events() {
  worker_->on_thread([&] { worker_->release(); });
}

// Closes with a WebSocket close frame carrying the code and reason. This bypasses out(), so it
// overtakes held events, which are discarded once the connection ends.
void FakeRealtimeServer::close_connection(int code, const QString& reason) {
  worker_->on_thread([&] {
    if (worker_->peer_) worker_->peer_->close(QWebSocketProtocol::CloseCode(code), reason);
  });
}

// Cuts the connection without a close frame, as a network failure would look to the client.
void FakeRealtimeServer::drop_connection() {
  worker_->on_thread([&] {
    if (worker_->peer_) worker_->peer_->abort();
  });
}

void FakeRealtimeServer::stall() {
  worker_->on_thread([&] { worker_->stall(); });
}

void FakeRealtimeServer::stall_transport() {
  worker_->on_thread([&] { worker_->stall_transport(); });
}

// Applies to handshakes checked from now on; established connections are unaffected.
void FakeRealtimeServer::reject_handshakes(bool reject) { worker_->reject_ = reject; }
void FakeRealtimeServer::stall_handshakes(bool stall) { worker_->stall_handshakes_ = stall; }

}  // namespace orvel::test
