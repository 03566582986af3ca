#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: configurable routes (method + path -> answer), answers
// that wait, stall, drop the connection or stream their body (chunked, SSE or raw until close), and a
// record of every request with its headers and body.
//
// The server runs on a thread of its own, so the test thread may block or run its own event loop as it
// likes. A QCoreApplication must exist while it runs (Qt event loops need one).
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace orvel::test {

using FakeHeaders = QList<QPair<QByteArray, QByteArray>>;

struct FakeHttpRequest {
  QByteArray method;   // "GET", "POST", ...
  QByteArray target;   // as sent: path and query
  QByteArray path;     // target without the query
  QByteArray query;    // after "?", without it
  FakeHeaders headers;  // names as sent, in order
  QByteArray body;     // decoded (Content-Length or chunked)

  // First header of that name (case-insensitive); empty when absent.
  QByteArray header(const QByteArray& name) const;
  bool has_header(const QByteArray& name) const;
};

struct FakeHttpResponse {
  int status = 200;
  QByteArray reason;     // empty: the usual phrase for the status
  FakeHeaders headers;   // sent as given; Content-Length / Transfer-Encoding are added when missing
  QByteArray body;       // the whole body (ignored when chunks is not empty)

  // Hold the answer back until this returns true (polled every few milliseconds on the server thread).
  std::function<bool()> release_when;
  int delay_ms = 0;      // then wait this long before the status line
  bool stall = false;    // never answer (the connection stays open until close_stalled or the end)
  bool drop = false;     // close the connection instead of answering

  // Streamed body: the header goes out at once, then each piece chunk_interval_ms after the previous.
  QList<QByteArray> chunks;
  int chunk_interval_ms = 0;
  bool chunked = true;   // chunked transfer encoding; false: raw bytes, the end of the body is the close
  bool hold_open = false;  // after the last piece, neither end the body nor close

  // A generated body: `repeat` over and over, as fast as the client takes it, repeat_bytes in all
  // (negative: without end). With a length the header declares it (Content-Length), else the body is
  // chunked. Every byte written counts in FakeHttpServer::generated_bytes_sent().
  QByteArray repeat;
  qint64 repeat_bytes = -1;

  static FakeHttpResponse json(const QByteArray& body, int status = 200);
  static FakeHttpResponse text(const QByteArray& body, int status = 200,
                               const QByteArray& content_type = QByteArrayLiteral("text/plain; charset=utf-8"));
  static FakeHttpResponse with_status(int status);
  // A text/event-stream body of "data: <payload>\n\n" records, streamed chunk by chunk.
  static FakeHttpResponse sse(const QList<QByteArray>& payloads, int interval_ms = 0);
  // An answer that never comes.
  static FakeHttpResponse stalled();
  // A JSON-typed body of `bytes` bytes (negative: never ending) made of `piece` repeated.
  static FakeHttpResponse generated(qint64 bytes, const QByteArray& piece = QByteArray(4096, 'x'));
};

using FakeHttpHandler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

struct TestCertificates;  // fakes/fake_tls_certs.h

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 at a free port; port() is valid once the constructor returns.
  FakeHttpServer();
  // TLS mode: https:// with the given test certificates (clients trust certs->ca_file).
  explicit FakeHttpServer(std::shared_ptr<TestCertificates> certs);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  quint16 port() const;
  QString base_url() const;                // "http://127.0.0.1:<port>" ("https://" in TLS mode)
  QUrl url(const QString& path) const;     // base_url() + path (path begins with "/")

  // method "*" matches any method. A path ending in "*" matches every path with that beginning;
  // exact paths win over prefixes, longer prefixes over shorter ones, a later route over an equal one.
  // Unrouted requests get 404.
  void route(const QByteArray& method, const QByteArray& path, const FakeHttpResponse& response);
  void route(const QByteArray& method, const QByteArray& path, FakeHttpHandler handler);
  void clear_routes();

  QList<FakeHttpRequest> requests() const;
  QList<FakeHttpRequest> requests_to(const QByteArray& path) const;
  int request_count() const;
  void clear_requests();
  // Waits (spinning the calling thread's events) until at least count requests have arrived.
  bool wait_for_requests(int count, int timeout_ms = 5000) const;

  // Closes every connection that is stalled or held open.
  void close_stalled();
  // Connections stalled or held open right now (a held stream has sent all its pieces).
  int held_count() const;
  // Number of connections accepted so far.
  int connection_count() const;
  // Body bytes of generated answers written to sockets so far, and whether each such answer has ended
  // (sent whole, or its connection went away).
  qint64 generated_bytes_sent() const;
  int generated_answers_ended() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

}  // namespace orvel::test
