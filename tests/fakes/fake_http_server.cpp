/*
 * Runs a scriptable HTTP/1.1 server on localhost, on a thread of its own, so that client code can
 * be tested against canned, slow, broken or endless answers. An accepted socket gets a connection
 * record. Its bytes are collected and cut into requests, each request is matched to a route's
 * handler, and the answer goes out whole, in timed pieces or as a generated body. The end of an
 * answer frees the connection for the next request already in its buffer. Routes, recorded
 * requests and counters are shared with the test's threads under one mutex, while sockets and
 * connection records are touched on the server thread only, so calls that need them hop there and
 * wait.
 */
#include "fakes/fake_http_server.h"

#include "fakes/fake_tls_certs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <map>
#include <mutex>
#include <vector>

namespace orvel::test {

// ---- request / response helpers ----------------------------------------------------------------

QByteArray FakeHttpRequest::header(const QByteArray& name) const {
  // The first match wins and names compare without case. A missing header and one with an empty
  // value both give an empty array; has_header() tells them apart.
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
  return {};
}

bool FakeHttpRequest::has_header(const QByteArray& name) const {
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  return false;
}

FakeHttpResponse FakeHttpResponse::json(const QByteArray& body, int status) {
  FakeHttpResponse r;
  r.status = status;
  r.headers << qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
  r.body = body;
  return r;
}

FakeHttpResponse FakeHttpResponse::text(const QByteArray& body, int status, const QByteArray& content_type) {
  FakeHttpResponse r;
  r.status = status;
  r.headers << qMakePair(QByteArrayLiteral("Content-Type"), content_type);
  r.body = body;
  return r;
}

FakeHttpResponse FakeHttpResponse::with_status(int status) {
  FakeHttpResponse r;
  r.status = status;
  return r;
}

FakeHttpResponse FakeHttpResponse::sse(const QList<QByteArray>& payloads, int interval_ms) {
  FakeHttpResponse r;
  r.headers << qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/event-stream"));
  r.headers << qMakePair(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
  // Each payload becomes one event and one chunk: "a" is sent as "data: a", a line end and a blank
  // line. Chunked framing marks the end of the body, so the connection can stay open after it.
  for (const auto& p : payloads) r.chunks << QByteArrayLiteral("data: ") + p + QByteArrayLiteral("\n\n");
  r.chunk_interval_ms = interval_ms;
  r.chunked = true;
  return r;
}

FakeHttpResponse FakeHttpResponse::generated(qint64 bytes, const QByteArray& piece) {
  FakeHttpResponse r;
  r.headers << qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json"));
  // An empty piece is replaced because send() recognises a generated answer by its non-empty
  // repeat, and pump() would make no progress with zero bytes a round.
  r.repeat = piece.isEmpty() ? QByteArray(1, 'x') : piece;
  // A negative count means a body without end, which send() then frames as chunked because no
  // length can be announced.
  r.repeat_bytes = bytes;
  return r;
}

FakeHttpResponse FakeHttpResponse::stalled() {
  FakeHttpResponse r;
  r.stall = true;
  return r;
}

namespace {

QByteArray reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Lets send() leave out a framing header that the scripted response already brings, so a test can
// set its own value without a second one being added.
bool has_header(const FakeHeaders& headers, const char* name) {
  for (const auto& h : headers)
    if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
  return false;
}

// TLS mode: accepted connections become encrypted sockets before they are handed on.
class TlsAwareServer : public QTcpServer {
 public:
  using QTcpServer::QTcpServer;
  std::function<void(qintptr)> on_incoming;  // empty: plain sockets

 protected:
  void incomingConnection(qintptr descriptor) override {
    // With the hook set the descriptor never enters Qt's queue of pending connections, so
    // on_new_connection() finds nothing there and on_incoming_tls() owns the socket from the
    // start.
    if (on_incoming) on_incoming(descriptor);
    else QTcpServer::incomingConnection(descriptor);
  }
};

struct Route {
  QByteArray method;
  QByteArray path;
  bool prefix = false;
  FakeHttpHandler handler;
};

// What a connection is doing; lives on the server thread only.
struct Connection {
  // Turns null once the socket is deleted. Timers and callbacks keep the record alive longer than
  // the socket, so they check this first.
  QPointer<QTcpSocket> socket;
  // Bytes received but not yet parsed: part of a request, or further requests that arrived while
  // an answer was still being sent.
  QByteArray buffer;
  bool busy = false;  // an answer is being sent
  bool held = false;  // stalled or held open
  // A generated body being sent.
  bool generating = false;
  QByteArray repeat;
  qint64 left = -1;  // negative: without end
  bool gen_chunked = false;
  bool gen_close_after = false;
};

}  // namespace

struct FakeHttpServer::Impl {
  QThread thread;
  QObject* ctx = nullptr;       // lives on thread; parent of the server and the sockets
  QTcpServer* server = nullptr;
  // Written once while the constructor waits for the server thread, so later reads need no lock.
  // It stays 0 if listening fails.
  quint16 port = 0;
  std::shared_ptr<TestCertificates> certs;  // TLS mode when set

  mutable std::mutex mutex;     // routes, requests, counters
  std::vector<Route> routes;
  QList<FakeHttpRequest> requests;
  // Counts the connections ever adopted and does not go down when they close.
  int connections = 0;
  qint64 generated_sent = 0;
  int generated_ended = 0;

  // An abort() can erase an entry through the disconnected handler, so code that aborts sockets
  // first copies the pointers out of the map.
  std::map<QTcpSocket*, std::shared_ptr<Connection>> conns;  // server thread only

  void on_new_connection();
  void adopt(QTcpSocket* s);
  void on_incoming_tls(qintptr descriptor);
  void read_more(const std::shared_ptr<Connection>& c);
  // Parses one complete request from the buffer; false when more bytes are needed. Sets *bad on garbage.
  static bool take_request(QByteArray& buf, FakeHttpRequest* req, bool* bad);
  FakeHttpResponse answer_for(const FakeHttpRequest& req);
  void send(const std::shared_ptr<Connection>& c, const FakeHttpRequest& req, const FakeHttpResponse& resp);
  void send_chunks(const std::shared_ptr<Connection>& c, FakeHttpResponse resp, int index, bool close_after);
  void finish(const std::shared_ptr<Connection>& c, bool close_after);
  // Writes more of a generated body while the socket's queue is short.
  void pump(const std::shared_ptr<Connection>& c);
  void end_generated(const std::shared_ptr<Connection>& c);
};

void FakeHttpServer::Impl::on_new_connection() {
  while (QTcpSocket* s = server->nextPendingConnection()) adopt(s);
}

void FakeHttpServer::Impl::on_incoming_tls(qintptr descriptor) {
  auto* s = new QSslSocket(ctx);
  if (!s->setSocketDescriptor(descriptor)) {
    delete s;
    return;
  }
  s->setSslConfiguration(certs->server_configuration());
  // The socket is adopted only after the handshake, so a client that breaks it off is not counted
  // as a connection.
  QObject::connect(s, &QSslSocket::encrypted, ctx, [this, s] { adopt(s); });
  // A client that refuses the certificate just goes away.
  QObject::connect(s, &QSslSocket::disconnected, ctx, [this, s] {
    // This handler was connected before the one in adopt() and so runs first. An adopted socket is
    // still in conns at that point and is left to adopt()'s handler; one that never finished its
    // handshake is deleted here.
    if (!conns.count(s)) s->deleteLater();
  });
  s->startServerEncryption();
}

void FakeHttpServer::Impl::adopt(QTcpSocket* s) {
  {
    auto c = std::make_shared<Connection>();
    c->socket = s;
    conns[s] = c;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++connections;
    }
    QObject::connect(s, &QTcpSocket::readyRead, ctx, [this, c] { read_more(c); });
    // An emptying send queue is what drives a generated body on; for other answers pump() returns
    // at once because generating is false.
    QObject::connect(s, &QTcpSocket::bytesWritten, ctx, [this, c] { pump(c); });
    QObject::connect(s, &QTcpSocket::disconnected, ctx, [this, s, c] {
      // Comes first so that a generated body cut short by the client still counts as ended.
      end_generated(c);
      conns.erase(s);
      s->deleteLater();
    });
    // Bytes that arrived before readyRead was connected may not be signalled again, so a first
    // read is posted for them.
    if (s->bytesAvailable() > 0) QTimer::singleShot(0, ctx, [this, c] { read_more(c); });
  }
}

// Works on the buffer from its start each time and removes bytes only when a request is complete.
// After a plain false the caller adds more data and calls again, and the parse starts over.
bool FakeHttpServer::Impl::take_request(QByteArray& buf, FakeHttpRequest* req, bool* bad) {
  *bad = false;
  const int head_end = buf.indexOf("\r\n\r\n");
  if (head_end < 0) {
    // A head that has not ended after 1 MiB (1 << 20 bytes) counts as garbage; below that it is
    // merely unfinished.
    if (buf.size() > 1 << 20) *bad = true;
    return false;
  }
  const QList<QByteArray> lines = buf.left(head_end).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() < 3) {
    *bad = true;
    return false;
  }
  FakeHttpRequest r;
  r.method = first[0];
  r.target = first[1];
  const int q = r.target.indexOf('?');
  r.path = q < 0 ? r.target : r.target.left(q);
  r.query = q < 0 ? QByteArray() : r.target.mid(q + 1);
  for (int i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const int colon = line.indexOf(':');
    // Lines without a colon, or with nothing before it, are skipped rather than failing the
    // request.
    if (colon <= 0) continue;
    r.headers << qMakePair(line.left(colon).trimmed(), line.mid(colon + 1).trimmed());
  }
  int pos = head_end + 4;
  // Chunked framing goes before Content-Length, which is not looked at when both are present.
  if (r.header("Transfer-Encoding").toLower().contains("chunked")) {
    QByteArray body;
    for (;;) {
      const int eol = buf.indexOf("\r\n", pos);
      if (eol < 0) return false;
      bool ok = false;
      // The size is hexadecimal and anything after ';' is dropped: "1a;x=y" gives 26.
      const int size = buf.mid(pos, eol - pos).split(';').value(0).trimmed().toInt(&ok, 16);
      if (!ok) {
        *bad = true;
        return false;
      }
      pos = eol + 2;
      if (size == 0) {
        const int trailer_end = buf.indexOf("\r\n", pos);  // no trailers expected
        if (trailer_end < 0) return false;
        pos = trailer_end + 2;
        break;
      }
      // The chunk's data and its closing CRLF must both be there. For "5", CRLF, "hello", CRLF,
      // pos is 3 and size 5, so 10 bytes are needed.
      if (buf.size() < pos + size + 2) return false;
      body += buf.mid(pos, size);
      pos += size + 2;
    }
    r.body = body;
  } else {
    const QByteArray cl = r.header("Content-Length");
    // A missing or unreadable length counts as 0, so the request ends with its head.
    const int len = cl.isEmpty() ? 0 : cl.trimmed().toInt();
    if (buf.size() < pos + len) return false;
    r.body = buf.mid(pos, len);
    pos += len;
  }
  // What remains is the beginning of the next request on the same connection.
  buf.remove(0, pos);
  *req = r;
  return true;
}

void FakeHttpServer::Impl::read_more(const std::shared_ptr<Connection>& c) {
  if (!c->socket) return;
  c->buffer += c->socket->readAll();
  // While an answer is under way new bytes only collect in the buffer, which keeps answers in
  // request order. An answer sent in one go clears busy before send() returns, so the loop can
  // take several waiting requests in one pass.
  while (!c->busy && c->socket) {
    FakeHttpRequest req;
    bool bad = false;
    if (!take_request(c->buffer, &req, &bad)) {
      if (bad) c->socket->abort();
      return;
    }
    {
      // Recorded before the answer is worked out, so a test sees the request even if its answer
      // stalls or is dropped. The lock must end with this block, because answer_for() takes the
      // same non-recursive mutex.
      std::lock_guard<std::mutex> lock(mutex);
      requests << req;
    }
    send(c, req, answer_for(req));
  }
}

FakeHttpResponse FakeHttpServer::Impl::answer_for(const FakeHttpRequest& req) {
  FakeHttpHandler best;
  int best_rank = -1;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const Route& r : routes) {
      if (r.method != "*" && r.method != req.method) continue;
      int rank = -1;
      if (!r.prefix && r.path == req.path) rank = 1 << 20;
      else if (r.prefix && req.path.startsWith(r.path)) rank = r.path.size();
      // With >= the route added last wins a tie, so a test can override an earlier route by adding
      // the same one again.
      if (rank >= 0 && rank >= best_rank) {
        best_rank = rank;
        best = r.handler;
      }
    }
  }
  if (!best) return FakeHttpResponse::text("not found", 404);
  // The handler is a copy and runs on the server thread without the lock, so it may itself call
  // route() or requests(). While it runs, no other connection is served.
  return best(req);
}

void FakeHttpServer::Impl::send(const std::shared_ptr<Connection>& c, const FakeHttpRequest& req,
                                const FakeHttpResponse& resp) {
  c->busy = true;
  // Nothing is written and busy stays set, so the client waits until it gives up or
  // close_stalled() aborts the socket. A delay or release condition on such a response has no
  // effect.
  if (resp.stall) {
    c->held = true;
    return;
  }
  // Holds copies of the request and response, since it may run from a timer long after send() has
  // returned.
  auto go = [this, c, req, resp] {
    if (!c->socket) return;
    if (resp.drop) {
      c->socket->abort();
      return;
    }
    const bool generated = !resp.repeat.isEmpty();
    const bool streamed = !resp.chunks.isEmpty();
    const bool raw_stream = streamed && !resp.chunked;
    // A stream without chunked framing has no other mark for its end than the closing of the
    // connection, so it closes whatever the client asked for.
    const bool close_after = raw_stream || req.header("Connection").toLower() == "close";
    QByteArray head = "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' +
                      (resp.reason.isEmpty() ? reason_phrase(resp.status) : resp.reason) + "\r\n";
    for (const auto& h : resp.headers) head += h.first + ": " + h.second + "\r\n";
    if (generated) {
      c->gen_chunked = resp.repeat_bytes < 0;
      head += c->gen_chunked ? QByteArray("Transfer-Encoding: chunked\r\n")
                             : "Content-Length: " + QByteArray::number(resp.repeat_bytes) + "\r\n";
      if (close_after) head += "Connection: close\r\n";
      head += "\r\n";
      c->socket->write(head);
      c->generating = true;
      c->repeat = resp.repeat;
      c->left = resp.repeat_bytes;
      c->gen_close_after = close_after;
      // The first call fills the socket's queue; the rest follows from bytesWritten. The fields
      // above must be set before it.
      pump(c);
      return;
    }
    if (!streamed && !has_header(resp.headers, "Content-Length"))
      head += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
    if (streamed && resp.chunked && !has_header(resp.headers, "Transfer-Encoding"))
      head += "Transfer-Encoding: chunked\r\n";
    if (close_after && !has_header(resp.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";
    c->socket->write(head);
    if (!streamed) {
      // A HEAD answer still announces the length of the body it leaves out.
      if (req.method != "HEAD") c->socket->write(resp.body);
      finish(c, close_after);
      return;
    }
    send_chunks(c, resp, 0, close_after);
  };
  auto after_delay = [this, go, delay = resp.delay_ms] {
    if (delay > 0) QTimer::singleShot(delay, ctx, go);
    else go();
  };
  if (!resp.release_when) {
    after_delay();
    return;
  }
  // The pending timer owns the poller; the poller only knows itself weakly, so nothing leaks when the
  // server goes away with a timer pending.
  auto poll = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> self = poll;
  *poll = [this, c, self, after_delay, release = resp.release_when] {
    if (!c->socket) return;
    // The condition is polled on the server thread about every 5 ms, and delay_ms starts to count
    // only once it holds.
    if (release()) {
      after_delay();
      return;
    }
    if (auto again = self.lock()) QTimer::singleShot(5, ctx, [again] { (*again)(); });
  };
  (*poll)();
}

// Sends one piece per call and leaves the next to a timer, so the event loop runs in between and
// other connections and a disconnect are handled.
void FakeHttpServer::Impl::send_chunks(const std::shared_ptr<Connection>& c, FakeHttpResponse resp, int index,
                                       bool close_after) {
  if (!c->socket) return;
  if (index >= resp.chunks.size()) {
    if (resp.hold_open) {
      // The closing chunk is left out and busy stays set, so the client sees a body that never
      // ends until close_stalled() aborts it.
      c->held = true;
      return;
    }
    if (resp.chunked) c->socket->write("0\r\n\r\n");
    finish(c, close_after);
    return;
  }
  const QByteArray& piece = resp.chunks[index];
  if (resp.chunked) {
    // An empty piece is skipped, because a chunk of size 0 would end the body early.
    if (!piece.isEmpty()) c->socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
  } else {
    c->socket->write(piece);
  }
  c->socket->flush();
  auto next = [this, c, resp, index, close_after] { send_chunks(c, resp, index + 1, close_after); };
  if (resp.chunk_interval_ms > 0) QTimer::singleShot(resp.chunk_interval_ms, ctx, next);
  else QTimer::singleShot(0, ctx, next);
}

void FakeHttpServer::Impl::finish(const std::shared_ptr<Connection>& c, bool close_after) {
  if (!c->socket) return;
  c->socket->flush();
  if (close_after) {
    // Qt closes the socket only after the queued bytes are written. busy stays set, so no further
    // request is answered here.
    c->socket->disconnectFromHost();
    return;
  }
  c->busy = false;
  // No readyRead comes for bytes already in the buffer, so the next read is started here. It is
  // posted, since finish() may be running inside read_more(); if that loop takes the bytes first,
  // the posted call finds nothing to do.
  if (!c->buffer.isEmpty()) QTimer::singleShot(0, ctx, [this, c] { read_more(c); });
}

void FakeHttpServer::Impl::pump(const std::shared_ptr<Connection>& c) {
  // Keeping the queue under about 256 KiB lets huge or endless bodies run without filling memory,
  // and ties the pace to how fast the client reads.
  while (c->generating && c->socket && c->socket->bytesToWrite() < 256 * 1024) {
    if (c->left == 0) {
      if (c->gen_chunked) c->socket->write("0\r\n\r\n");
      end_generated(c);
      finish(c, c->gen_close_after);
      return;
    }
    QByteArray piece = c->repeat;
    // The last piece is cut to fit the announced length: 10 bytes of "abcd" go out as 4, 4 and 2.
    // A negative left is never cut or counted down.
    if (c->left > 0 && piece.size() > c->left) piece.truncate(int(c->left));
    if (c->gen_chunked) {
      c->socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
    } else {
      c->socket->write(piece);
    }
    if (c->left > 0) c->left -= piece.size();
    // Taken per round and released at its end, because end_generated() in the next round locks the
    // same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    generated_sent += piece.size();
  }
}

void FakeHttpServer::Impl::end_generated(const std::shared_ptr<Connection>& c) {
  // Both the normal end in pump() and the disconnected handler come here; the flag makes each body
  // count once.
  if (!c->generating) return;
  c->generating = false;
  std::lock_guard<std::mutex> lock(mutex);
  ++generated_ended;
}

// ---- FakeHttpServer ----------------------------------------------------------------------------

namespace {
// Runs fn on the server thread and waits for it.
void on_thread(QObject* ctx, const std::function<void()>& fn) {
  // A blocking call to the thread one is already on would deadlock, so a call from a handler runs
  // directly.
  if (QThread::currentThread() == ctx->thread()) {
    fn();
    return;
  }
  // The caller must not hold the mutex here: the server thread may need it before it gets to fn.
  QMetaObject::invokeMethod(ctx, fn, Qt::BlockingQueuedConnection);
}
}  // namespace

FakeHttpServer::FakeHttpServer() : FakeHttpServer(std::shared_ptr<TestCertificates>()) {}

FakeHttpServer::FakeHttpServer(std::shared_ptr<TestCertificates> certs) : d_(std::make_unique<Impl>()) {
  // Missing or failed certificates give a plain HTTP server, and base_url() then says http.
  d_->certs = certs && certs->ok ? certs : nullptr;
  d_->thread.setObjectName(QStringLiteral("fake-http"));
  d_->ctx = new QObject;
  d_->ctx->moveToThread(&d_->thread);
  d_->thread.start();
  Impl* d = d_.get();
  // Waiting here means the port is known when the constructor returns. Port 0 lets the system pick
  // a free one.
  on_thread(d->ctx, [d] {
    auto* server = new TlsAwareServer(d->ctx);
    if (d->certs) server->on_incoming = [d](qintptr descriptor) { d->on_incoming_tls(descriptor); };
    d->server = server;
    QObject::connect(d->server, &QTcpServer::newConnection, d->ctx, [d] { d->on_new_connection(); });
    if (d->server->listen(QHostAddress::LocalHost, 0)) d->port = d->server->serverPort();
  });
}

FakeHttpServer::~FakeHttpServer() {
  Impl* d = d_.get();
  on_thread(d->ctx, [d] {
    std::vector<QPointer<QTcpSocket>> open;
    for (auto& [s, c] : d->conns) open.push_back(c->socket);
    for (auto& s : open)
      if (s) s->abort();  // may run the disconnected handler, which edits conns
    d->conns.clear();
    // Done on the server thread, where these objects live. Timers that use ctx as their context
    // are dropped with it, so none can reach Impl afterwards.
    delete d->ctx;  // the server and every socket with it
    d->ctx = nullptr;
    d->server = nullptr;
  });
  d->thread.quit();
  // The thread must have ended before Impl, which holds it, is destroyed.
  d->thread.wait();
}

quint16 FakeHttpServer::port() const { return d_->port; }

QString FakeHttpServer::base_url() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(d_->certs ? QStringLiteral("https") : QStringLiteral("http")).arg(d_->port);
}

// The path is appended as it stands and needs its leading slash.
QUrl FakeHttpServer::url(const QString& path) const { return QUrl(base_url() + path); }

void FakeHttpServer::route(const QByteArray& method, const QByteArray& path, const FakeHttpResponse& response) {
  route(method, path, [response](const FakeHttpRequest&) { return response; });
}

void FakeHttpServer::route(const QByteArray& method, const QByteArray& path, FakeHttpHandler handler) {
  Route r;
  r.method = method;
  r.prefix = path.endsWith('*');
  r.path = r.prefix ? path.left(path.size() - 1) : path;
  r.handler = std::move(handler);
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->routes.push_back(std::move(r));
}

void FakeHttpServer::clear_routes() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  // A handler already picked is a copy and still finishes; later requests get the 404 answer until
  // routes are added again.
  d_->routes.clear();
}

QList<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->requests;
}

QList<FakeHttpRequest> FakeHttpServer::requests_to(const QByteArray& path) const {
  QList<FakeHttpRequest> out;
  std::lock_guard<std::mutex> lock(d_->mutex);
  for (const auto& r : d_->requests)
    if (r.path == path) out << r;
  return out;
}

int FakeHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->requests.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->requests.clear();
}

// Counts the requests since the last clear_requests(), not since this call.
bool FakeHttpServer::wait_for_requests(int count, int timeout_ms) const {
  QElapsedTimer t;
  t.start();
  while (request_count() < count) {
    if (t.elapsed() > timeout_ms) return request_count() >= count;
    // Events are processed while waiting, so a client living on the calling thread can send the
    // very requests awaited.
    if (QCoreApplication::instance()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::msleep(2);
  }
  return true;
}

void FakeHttpServer::close_stalled() {
  Impl* d = d_.get();
  on_thread(d->ctx, [d] {
    std::vector<QPointer<QTcpSocket>> held;
    for (auto& [s, c] : d->conns)
      if (c->held && c->socket) held.push_back(c->socket);
    for (auto& s : held)
      if (s) s->abort();
  });
}

int FakeHttpServer::held_count() const {
  Impl* d = d_.get();
  int n = 0;
  // Goes to the server thread instead of taking the mutex, because conns and held are not guarded
  // by it.
  on_thread(d->ctx, [d, &n] {
    for (auto& [s, c] : d->conns) n += (c->held && c->socket) ? 1 : 0;
  });
  return n;
}

int FakeHttpServer::connection_count() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  return d_->connections;
}

}  // namespace orvel::test

namespace orvel::test {

qint64 FakeHttpServer::generated_bytes_sent() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  // Body bytes handed to the socket, without head or chunk framing; the client may have received
  // fewer.
  return d_->generated_sent;
}

int FakeHttpServer::generated_answers_ended() const {
  std::lock_guard<std::mutex> lock(d_->mutex);
  // Includes bodies the client broke off, as well as those sent to their end.
  return d_->generated_ended;
}

}  // namespace orvel::test
