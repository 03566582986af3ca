#include "fakes/fake_tts_server.h"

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
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace orvel::test {

namespace {

// Used to build url() only; the target a client really asked for is recorded, not compared with
// this.
constexpr const char* PATH = "/consumer/speech/synthesize/readaloud/edge/v1";

// Hands over the raw descriptor, so the worker can choose between a plain and a TLS socket.
// on_incoming must be set before listen(), as calling an empty std::function throws.
class TtsTcpServer : public QTcpServer {
 public:
  std::function<void(qintptr)> on_incoming;

 protected:
  void incomingConnection(qintptr descriptor) override { on_incoming(descriptor); }
};

QByteArray text_frame(const QByteArray& request_id, const QByteArray& path, const QByteArray& body) {
  return "X-RequestId:" + request_id + "\r\nContent-Type:application/json; charset=utf-8\r\nPath:" + path +
         "\r\n\r\n" + body;
}

// Layout: a two-byte big-endian header length, the header, then the payload. The length leaves out
// its own two bytes: with the request id "abc" the header has 77 bytes, so the frame starts with
// 00 4D. Without the content type it has 52 bytes, giving 00 34.
QByteArray audio_frame(const QByteArray& request_id, const QByteArray& payload, bool content_type = true) {
  QByteArray head = "X-RequestId:" + request_id + "\r\n";
  if (content_type) head += "Content-Type:audio/mpeg\r\n";
  head += "X-StreamId:FAKESTREAM\r\nPath:audio\r\n";
  QByteArray f;
  f.append(char((head.size() >> 8) & 0xff));
  f.append(char(head.size() & 0xff));
  return f + head + payload;
}

}  // namespace

class FakeTtsServer::Worker : public FakeServerThread {
 public:
  explicit Worker(bool tls) : FakeServerThread(QStringLiteral("fake-tts")), tls_(tls) {
    on_thread([this] { setup(); });
  }

  ~Worker() { stop(); }

  // Guarded by mutex_, like the fields down to url_. Records are only appended, so an index into
  // the list stays valid even when the vector reallocates.
  std::vector<TtsRequestRecord> requests_;
  int plain_requests_ = 0;
  int open_ = 0;
  bool ok_ = false;
  QString error_;
  QUrl url_;
  // Settings (mutex_).
  QByteArray audio_;
  TtsFault fault_ = TtsFault::none;
  double speed_ = 0.0;
  int chunk_ = 1200;
  // Counts down with each refused upgrade; while above zero it takes precedence over
  // refuse_status_.
  int forbid_left_ = 0;
  QByteArray forbid_date_;
  int refuse_status_ = 0;

  // Server thread.
  struct Conn {
    // QPointer turns null when the socket is deleted, which lets late timer ticks and
    // release_all() notice a connection that has gone.
    QPointer<QWebSocket> ws;
    QPointer<QTcpSocket> tcp;
    // Index of this connection's entry in requests_.
    size_t record = 0;
    QByteArray request_id;
    // Bytes of audio already sent; it survives a stall, so a released connection goes on where it
    // stopped.
    int offset = 0;
    int frames = 0;
    QTimer* timer = nullptr;
    bool stalled = false;
  };
  std::vector<std::shared_ptr<Conn>> conns_;

  // Runs on the server thread without holding mutex_, because start_audio() locks it. A paced
  // answer restarts its timer with the earlier interval; one without a timer continues in
  // start_audio(), from offset. Clearing stalled comes first, since the sending loop stops while
  // it is set.
  void release_all() {
    for (auto& c : conns_) {
      if (c->stalled && c->ws) {
        c->stalled = false;
        if (c->timer) c->timer->start();
        else start_audio(c);
      }
    }
  }

 private:
  // The constructor waits for this, so ok_, error_ and url_ are settled before a test can ask for
  // them.
  void setup() {
    QString error;
    // Called without the lock, because use_test_certificates() takes mutex_ itself and the mutex
    // is not recursive.
    if (tls_ && !use_test_certificates(&error)) {
      std::lock_guard<std::mutex> lock(mutex_);
      error_ = error;
      return;
    }
    // Non-secure even for wss, since the QSslSocket has already removed the encryption when this
    // server gets the connection.
    ws_server_ = new QWebSocketServer(QStringLiteral("fake-tts"), QWebSocketServer::NonSecureMode, ctx_);
    ws_server_->setMaxPendingConnections(32);
    QObject::connect(ws_server_, &QWebSocketServer::newConnection, ctx_, [this] {
      while (QWebSocket* ws = ws_server_->nextPendingConnection()) adopt(ws);
    });
    tcp_ = new TtsTcpServer;
    tcp_->setParent(ctx_);
    tcp_->on_incoming = [this](qintptr d) { incoming(d); };
    // Port 0 lets the system pick a free port, which serverPort() reports for the URL.
    const bool listening = tcp_->listen(QHostAddress(QHostAddress::LocalHost), 0);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listening) {
      error_ = tcp_->errorString();
      return;
    }
    url_ = QUrl(QStringLiteral("%1://127.0.0.1:%2%3")
                    .arg(tls_ ? QStringLiteral("wss") : QStringLiteral("ws"))
                    .arg(tcp_->serverPort())
                    .arg(QLatin1String(PATH)));
    ok_ = true;
  }

  void incoming(qintptr descriptor) {
    if (tls_) {
      auto* s = new QSslSocket(ctx_);
      if (!s->setSocketDescriptor(descriptor)) {
        delete s;
        return;
      }
      s->setSslConfiguration(ssl_);
      // The HTTP request can be read only after the TLS handshake, so the plain-text path starts
      // at encrypted.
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
    QObject::connect(s, &QTcpSocket::readyRead, ctx_, [this, s] { check_request(s); });
    QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    // Bytes may have arrived before readyRead was connected, and no further signal would announce
    // them.
    check_request(s);
  }

  // Takes the request off the socket, including the 4 bytes of its blank line, and answers it.
  // Content-Length 6 is the length of the body "refuse". The socket deletes itself once
  // disconnected, through the connection made in tcp_ready().
  void refuse(QTcpSocket* s, int end, int status, const QByteArray& date) {
    s->read(end + 4);
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + (status == 403 ? " Forbidden" : " Refused") +
                       "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 6\r\n";
    if (!date.isEmpty()) reply += "Date: " + date + "\r\n";
    s->write(reply + "\r\nrefuse");
    // Closing at once can overtake the answer on a TLS connection; a client reads it first.
    QTimer::singleShot(200, s, [s] { s->disconnectFromHost(); });
  }

  void check_request(QTcpSocket* s) {
    // Only peeks: QWebSocketServer has to read the same request again for its own handshake. An
    // incomplete header waits for the next readyRead, and one that fills 64 KiB without a blank
    // line is aborted.
    const QByteArray head = s->peek(64 * 1024);
    const int end = head.indexOf("\r\n\r\n");
    if (end < 0) {
      if (head.size() >= 64 * 1024) s->abort();
      return;
    }
    // From here the request is complete, and later bytes must not have it evaluated a second time.
    QObject::disconnect(s, &QTcpSocket::readyRead, ctx_, nullptr);
    TtsRequestRecord rec;
    rec.t = now();
    const QList<QByteArray> lines = head.left(end).split('\n');
    // "GET /a?b=1 HTTP/1.1" gives "/a?b=1"; value() yields an empty target for a malformed line.
    rec.target = lines.value(0).trimmed().split(' ').value(1);
    for (int i = 1; i < lines.size(); ++i) {
      const QByteArray line = lines[i].trimmed();
      const int colon = line.indexOf(':');
      if (colon > 0) rec.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const bool upgrade = rec.headers.value("upgrade").toLower() == "websocket";
    int status = 0;
    QByteArray date;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A request that is no WebSocket upgrade gets 403 and is only counted; it does not use up
      // forbid_left_. Upgrades are recorded even when they are refused.
      if (!upgrade) {
        ++plain_requests_;
        status = 403;
        date = forbid_date_;
      } else if (forbid_left_ > 0) {
        --forbid_left_;
        status = 403;
        date = forbid_date_;
      } else if (refuse_status_) {
        status = refuse_status_;
      }
      if (upgrade) requests_.push_back(rec);
    }
    cv_.notify_all();
    if (status) {
      refuse(s, end, status, date);
      return;
    }
    auto c = std::make_shared<Conn>();
    c->tcp = s;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Still the entry pushed above, although the lock was released in between, because only this
      // thread appends.
      c->record = requests_.size() - 1;
    }
    pending_.push_back(c);
    // The WebSocket side owns the socket from now on, so the deleteLater from tcp_ready() must not
    // delete it as well.
    QObject::disconnect(s, &QTcpSocket::disconnected, s, nullptr);
    ws_server_->handleConnection(s);
    // The request is already buffered and would not be signalled again, so readyRead is raised
    // once more for the handshake to start.
    QMetaObject::invokeMethod(s, "readyRead", Qt::QueuedConnection);
  }

  // Pairs the new WebSocket with the oldest entry in pending_, which check_request() filled in the
  // order of the handovers. The parent ctx_ makes stop() delete the socket on its own thread.
  void adopt(QWebSocket* ws) {
    ws->setParent(ctx_);
    if (pending_.empty()) {
      ws->abort();
      return;
    }
    auto c = pending_.front();
    pending_.pop_front();
    c->ws = ws;
    conns_.push_back(c);
    ws->setMaxAllowedIncomingMessageSize(64 * 1024 * 1024);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++open_;
    }
    cv_.notify_all();
    QObject::connect(ws, &QWebSocket::textMessageReceived, ctx_, [this, c](const QString& m) { received(c, m.toUtf8()); });
    QObject::connect(ws, &QWebSocket::disconnected, ctx_, [this, c, ws] {
      if (c->timer) c->timer->stop();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --open_;
        requests_[c->record].closed = true;
        requests_[c->record].closed_t = now();
      }
      cv_.notify_all();
      ws->deleteLater();
    });
  }

  // Sorts messages by their Path header and stores them in the connection's record. Only SSML
  // triggers an answer, and that happens after the lock is released, because fault() locks mutex_
  // again.
  void received(const std::shared_ptr<Conn>& c, const QByteArray& m) {
    const int end = m.indexOf("\r\n\r\n");
    const QByteArray head = end < 0 ? m : m.left(end);
    bool ssml = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      TtsRequestRecord& r = requests_[c->record];
      if (head.contains("Path:speech.config")) {
        r.speech_config = m;
      } else if (head.contains("Path:ssml")) {
        r.ssml = m;
        r.ssml_t = now();
        ssml = true;
        const int at = head.indexOf("X-RequestId:");
        // 12 is the length of "X-RequestId:". For "X-RequestId:abc\r" at position 0 the end is at
        // 15, so 15 - 0 - 12 = 3 bytes are taken: "abc". The answer frames repeat this id.
        c->request_id = at < 0 ? QByteArray("0") : head.mid(at + 12, head.indexOf('\r', at) - at - 12);
      }
    }
    cv_.notify_all();
    if (ssml) answer(c);
  }

  TtsFault fault() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
  }

  void answer(const std::shared_ptr<Conn>& c) {
    const TtsFault f = fault();
    // Nothing at all has been sent yet; release_all() later goes straight to the audio.
    if (f == TtsFault::stall_after_ssml) {
      c->stalled = true;
      return;
    }
    c->ws->sendTextMessage(QString::fromUtf8(text_frame(c->request_id, "turn.start", "{\"context\":{\"serviceTag\":\"fake\"}}")));
    c->ws->sendTextMessage(QString::fromUtf8(text_frame(c->request_id, "response", "{}")));
    switch (f) {
      case TtsFault::turn_end_without_audio: send_turn_end(c); return;
      case TtsFault::unknown_path: c->ws->sendTextMessage(QString::fromUtf8(text_frame(c->request_id, "bogus.path", "{}"))); return;
      case TtsFault::header_length_past_frame: {
        QByteArray bad = audio_frame(c->request_id, "x");
        // Raises the announced header length to at least 0x7f00 = 32512 bytes, while the whole
        // frame has well under that.
        bad[0] = char(0x7f);
        c->ws->sendBinaryMessage(bad);
        return;
      }
      case TtsFault::empty_audio_payload: c->ws->sendBinaryMessage(audio_frame(c->request_id, {})); return;
      default: break;
    }
    c->ws->sendTextMessage(QString::fromUtf8(text_frame(
        c->request_id, "audio.metadata",
        "{\"Metadata\":[{\"Type\":\"WordBoundary\",\"Data\":{\"Offset\":1000000,\"Duration\":2875000,"
        "\"text\":{\"Text\":\"Hallo\",\"Length\":5,\"BoundaryType\":\"WordBoundary\"}}}]}")));
    start_audio(c);
  }

  // Without a speed the frames go out in one loop. With one, a timer paces them: 1200-byte chunks
  // at speed 1 are 1000 * 1200 / 6000 = 200 ms apart, at speed 2 100 ms. Endless audio needs the
  // timer even at speed 0, since the loop would never return and would block the server thread.
  void start_audio(const std::shared_ptr<Conn>& c) {
    double speed;
    int chunk;
    bool endless;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      speed = speed_;
      chunk = chunk_;
      endless = fault_ == TtsFault::endless_audio;
    }
    if (speed <= 0.0 && !endless) {
      while (c->ws && !c->stalled && send_next(c)) {}
      return;
    }
    // 48 kbps: 6000 bytes per second of sound.
    const int interval = speed <= 0.0 ? 1 : std::max(1, int(1000.0 * chunk / (6000.0 * speed)));
    // A child of the WebSocket, so it goes when the socket is deleted.
    c->timer = new QTimer(c->ws);
    QObject::connect(c->timer, &QTimer::timeout, ctx_, [this, c] {
      if (!c->ws || c->stalled || !send_next(c)) c->timer->stop();
    });
    // The first frame leaves at once; the timer is needed only if more is to follow.
    if (send_next(c)) c->timer->start(interval);
  }

  // One audio frame (or the end); false when nothing more is to be sent now.
  bool send_next(const std::shared_ptr<Conn>& c) {
    QByteArray audio;
    int chunk;
    TtsFault f;
    {
      // Settings are read afresh for each frame, so audio, chunk size or fault can change during
      // an answer.
      std::lock_guard<std::mutex> lock(mutex_);
      audio = audio_;
      chunk = chunk_;
      f = fault_;
    }
    if (f == TtsFault::not_mp3) audio = QByteArray(6000, 'Z');
    if (f == TtsFault::endless_audio) {
      c->ws->sendBinaryMessage(audio_frame(c->request_id, QByteArray(chunk, char(0xAA))));
      mark_first_audio(c);
      return true;
    }
    // The end is a step of its own: 3000 bytes in chunks of 1200 go out as 1200, 1200 and 600,
    // then offset is 3600 and the next call closes the turn. Empty audio gets here on the first
    // call.
    if (c->offset >= audio.size()) {
      c->ws->sendBinaryMessage(audio_frame(c->request_id, {}, false));  // the empty closing frame
      send_turn_end(c);
      return false;
    }
    c->ws->sendBinaryMessage(audio_frame(c->request_id, audio.mid(c->offset, chunk)));
    mark_first_audio(c);
    c->offset += chunk;
    ++c->frames;
    if (f == TtsFault::drop_after_3rd_audio && c->frames == 3) {
      // Pushes the third frame towards the network first, because abort() discards what is still
      // buffered.
      c->ws->flush();
      if (c->tcp) c->tcp->abort();
      else c->ws->abort();
      return false;
    }
    // Stops after exactly two frames; once released, the count moves on to 3 and the stall does
    // not repeat.
    if (f == TtsFault::stall_mid_audio && c->frames == 2) {
      c->stalled = true;
      return false;
    }
    return true;
  }

  void mark_first_audio(const std::shared_ptr<Conn>& c) {
    std::lock_guard<std::mutex> lock(mutex_);
    // 0.0 means not yet set, so later frames leave the first time alone.
    if (requests_[c->record].first_audio_t == 0.0) requests_[c->record].first_audio_t = now();
  }

  void send_turn_end(const std::shared_ptr<Conn>& c) {
    c->ws->sendTextMessage(QString::fromUtf8(text_frame(c->request_id, "turn.end", "{}")));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_[c->record].turn_end_t = now();
    }
    cv_.notify_all();
  }

  bool tls_;
  TtsTcpServer* tcp_ = nullptr;
  QWebSocketServer* ws_server_ = nullptr;
  std::deque<std::shared_ptr<Conn>> pending_;
};

FakeTtsServer::FakeTtsServer(bool tls) : worker_(std::make_unique<Worker>(tls)) {}
FakeTtsServer::~FakeTtsServer() = default;

bool FakeTtsServer::ok() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->ok_;
}
QString FakeTtsServer::error() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->error_;
}
QUrl FakeTtsServer::url() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->url_;
}
QString FakeTtsServer::ca_file() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->ca_file_;
}
double FakeTtsServer::now() const { return worker_->now(); }

void FakeTtsServer::set_audio(const QByteArray& mp3) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->audio_ = mp3;
}
void FakeTtsServer::set_fault(TtsFault fault) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->fault_ = fault;
}
void FakeTtsServer::set_speed(double times_real_time) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->speed_ = times_real_time;
}
void FakeTtsServer::set_chunk_bytes(int bytes) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  // At least 1, because a chunk of 0 would never move offset forward and the unpaced loop would
  // not end.
  worker_->chunk_ = std::max(1, bytes);
}
// The date goes out with these 403 answers and with those to plain requests, also after count is
// used up.
void FakeTtsServer::forbid_handshakes(int count, const QByteArray& date) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->forbid_left_ = count;
  worker_->forbid_date_ = date;
}
void FakeTtsServer::set_refuse_status(int status) {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  worker_->refuse_status_ = status;
}
void FakeTtsServer::release() {
  // Blocks until the stalled answers have been resumed on the server thread.
  worker_->on_thread([this] { worker_->release_all(); });
}

std::vector<TtsRequestRecord> FakeTtsServer::requests() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->requests_;
}
int FakeTtsServer::plain_requests() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->plain_requests_;
}
int FakeTtsServer::open_connections() const {
  std::lock_guard<std::mutex> lock(worker_->mutex_);
  return worker_->open_;
}
// n is a total since the server was created, not a number of further requests, and includes
// refused upgrades.
bool FakeTtsServer::wait_for_requests(int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] { return int(worker_->requests_.size()) >= n; });
}
bool FakeTtsServer::wait_for_ssml(int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] {
    int k = 0;
    for (const auto& r : worker_->requests_) k += r.ssml.isEmpty() ? 0 : 1;
    return k >= n;
  });
}
// Counts ended WebSocket connections; a refused upgrade never became one and does not count.
bool FakeTtsServer::wait_for_closed(int n, std::chrono::milliseconds timeout) const {
  return worker_->wait(timeout, [&] {
    int k = 0;
    for (const auto& r : worker_->requests_) k += r.closed ? 1 : 0;
    return k >= n;
  });
}

// Returns the raw text of the first prosody element, with XML escapes left as they are. In
// "<prosody>Hi</prosody>" the '>' is at 8, so the text runs from 9 to 11. A missing opening or
// closing tag gives an empty result.
QByteArray FakeTtsServer::ssml_text(const QByteArray& ssml) {
  const int open = ssml.indexOf("<prosody");
  if (open < 0) return {};
  const int start = ssml.indexOf('>', open) + 1;
  const int end = ssml.indexOf("</prosody>", start);
  return end < 0 ? QByteArray() : ssml.mid(start, end - start);
}

}  // namespace orvel::test
