/*
 * Builds the speech page, relays the page's results to C++ handlers and serves the page over
 * loopback HTTP from a thread of its own. start() creates a Thread and blocks until run() has
 * published a port or an error; from then on each accepted socket becomes an HttpConnection driven
 * by that thread's event loop. The connections refer to the page and limits held by the Thread,
 * which outlives them because run() destroys them before it returns. Results take a separate way:
 * the page's script calls the WebSpeechHostObject slots, which emit the bridge's signals or call
 * the error handler.
 */
#include "speech/web_speech_page.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>

namespace orvel {

// ---- The page -------------------------------------------------------------------------------------

namespace {

// %1: first wait after a failed run (ms), %2: the longest wait.
const char PAGE_TEMPLATE[] = R"html(<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>ORVEL Spracherkennung</title>
<script src="qrc:///qtwebchannel/qwebchannel.js"></script>
</head>
<body>
<script>
(function () {
  "use strict";
  var FIRST_BACKOFF_MS = %1, MAX_BACKOFF_MS = %2, QUICK_END_MS = 1000;
  var keepRunning = true;
  var bridge = null;
  var recognition = null;
  var lastInterim = "";
  var backoff = FIRST_BACKOFF_MS;
  var runStart = 0, runFailed = false, runReported = false, restartPending = false;

  function startRun() {
    restartPending = false;
    runStart = Date.now();
    runFailed = false;
    runReported = false;
    try { recognition.start(); } catch (e) { /* a failed restart waits for the next end */ }
  }

  function onResult(event) {
    var finalText = "", interimText = "";
    var results = event.results || [];
    for (var i = event.resultIndex || 0; i < results.length; ++i) {
      var result = results[i];
      var transcript = result && result[0] ? String(result[0].transcript) : "";
      if (result && result.isFinal) finalText += transcript; else interimText += transcript;
    }
    backoff = FIRST_BACKOFF_MS;
    if (interimText !== lastInterim) {
      lastInterim = interimText;
      bridge.onInterim(interimText);
    }
    if (finalText.length > 0) {
      lastInterim = "";
      bridge.onFinal(finalText.trim());
    }
  }

  function onError(event) {
    var name = event && event.error ? String(event.error) : "unknown";
    if (name === "no-speech" || name === "aborted") return;
    runFailed = true;
    if (runReported) return;  // one report per run, however often the engine repeats itself
    runReported = true;
    bridge.onError(name);
  }

  function onEnd() {
    if (!keepRunning || restartPending) return;
    if (!runFailed && Date.now() - runStart >= QUICK_END_MS) {
      backoff = FIRST_BACKOFF_MS;
      startRun();
      return;
    }
    // A failed run, or one that ended at once: wait longer each time instead of spinning.
    var wait = backoff;
    backoff = Math.min(backoff * 2, MAX_BACKOFF_MS);
    restartPending = true;
    setTimeout(function () { if (keepRunning) startRun(); }, wait);
  }

  function begin() {
    var Recognition = window.SpeechRecognition || window.webkitSpeechRecognition;
    try {
      if (typeof Recognition !== "function") throw new Error("none");
      recognition = new Recognition();
    } catch (e) {
      keepRunning = false;
      bridge.onError("not-supported");
      return;
    }
    recognition.lang = "de-DE";
    recognition.continuous = true;
    recognition.interimResults = true;
    recognition.onresult = onResult;
    recognition.onerror = onError;
    recognition.onend = onEnd;
    startRun();
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.hostbridge;
    if (bridge) begin();
  });
})();
</script>
</body>
</html>
)html";

}  // namespace

// Each arg() call fills the lowest-numbered marker still in the text, so the first call sets %1
// and the second %2. With the defaults the script waits 1000, 2000, 4000, 8000, 16000 and then
// 30000 ms after repeated failures. A percent sign followed by a digit elsewhere in the template
// could be taken for a marker.
QByteArray web_speech_page_html(int first_backoff_ms, int max_backoff_ms) {
  return QString::fromUtf8(PAGE_TEMPLATE).arg(first_backoff_ms).arg(max_backoff_ms).toUtf8();
}

// ---- Bridge -------------------------------------------------------------------------------------

WebSpeechHostObject::WebSpeechHostObject(WebSpeechBridge* bridge, std::function<void(const QString&)> on_error,
                                         QObject* parent)
    : QObject(parent), _bridge(bridge), _on_error(std::move(on_error)) {}

// A null bridge drops the text. The pointer is a plain one, so a bridge that is set must outlive
// this object.
void WebSpeechHostObject::onInterim(const QString& text) {
  if (_bridge) emit _bridge->interim_signal(text.left(MAX_TEXT));
}

void WebSpeechHostObject::onFinal(const QString& text) {
  if (_bridge) emit _bridge->final_signal(text.left(MAX_TEXT));
}

// The handler is optional, and calling an empty std::function would throw. It runs directly in the
// thread that calls this slot.
void WebSpeechHostObject::onError(const QString& name) {
  if (_on_error) _on_error(name.left(MAX_ERROR_NAME));
}

// ---- Server -------------------------------------------------------------------------------------

namespace {

// Content-Length counts bytes, so the body must already be encoded: "request too large" with its
// newline gives 18. `extra` is pasted between header lines, so each line in it must end with CRLF.
QByteArray response(const QByteArray& status, const QByteArray& type, const QByteArray& body,
                    const QByteArray& extra = {}) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nCache-Control: no-store\r\n" + extra + "Connection: close\r\n\r\n" +
         body;
}

// One client connection on the server thread: reads one request within the limits, answers it and
// closes; an idle one is dropped.
class HttpConnection : public QObject {
 public:
  HttpConnection(QTcpSocket* socket, const QByteArray& page, const WebSpeechServer::Limits& limits, QObject* parent)
      : QObject(parent), _socket(socket), _page(page), _limits(limits) {
    // An accepted socket starts as a child of the QTcpServer; taking it over here ties its
    // lifetime to this connection.
    _socket->setParent(this);
    _socket->setReadBufferSize(limits.max_request_bytes + 1);  // Qt holds no more than we would read
    _idle.setSingleShot(true);
    _idle.setTimerType(Qt::PreciseTimer);  // a coarse timer may fire 5 % early
    _idle.setInterval(limits.idle_timeout_ms);
    // abort() can also emit disconnected, which asks for deletion a second time; Qt deletes the
    // object only once.
    connect(&_idle, &QTimer::timeout, this, [this] {
      _socket->abort();
      deleteLater();
    });
    connect(_socket, &QTcpSocket::readyRead, this, [this] { read(); });
    connect(_socket, &QTcpSocket::disconnected, this, [this] { deleteLater(); });
    _idle.start();
    // Bytes may have arrived before readyRead was connected, and no signal would come for those.
    read();
  }

 private:
  // Runs again for every batch of bytes and collects them in _request until the header's blank
  // line is there or the limit is passed.
  void read() {
    if (_answered) return;  // what follows the request is left unread
    const int max = _limits.max_request_bytes;
    // Each arrival restarts the timer, so the timeout measures silence and not the whole duration
    // of a request.
    if (_socket->bytesAvailable() > 0) _idle.start();
    // One byte more than allowed may be read, and that byte proves the request too long: with a
    // limit of 8192, _request stops growing at 8193.
    while (_socket->bytesAvailable() > 0 && _request.size() <= max) {
      _request += _socket->read(max + 1 - _request.size());
    }
    const int end = _request.indexOf("\r\n\r\n");
    // `end + 4` is the header's length with its blank line. At a limit of 8192 an `end` of 8188
    // still passes, while 8189 gives 8193 and leads to the 431 answer. An unfinished header within
    // the limit just waits for more bytes.
    if (end < 0 || end + 4 > max) {
      if (_request.size() > max) {
        answer(response("431 Request Header Fields Too Large", "text/plain; charset=utf-8", "request too large\n"));
      }
      return;
    }
    // Only the word before the first space counts; the path is not looked at. A request without a
    // space, or with one in front, leaves the method empty and gets 405.
    const int space = _request.indexOf(' ');
    const QByteArray method = space > 0 ? _request.left(space) : QByteArray();
    if (method == "GET") {
      answer(response("200 OK", "text/html; charset=utf-8", _page));
    } else {
      answer(response("405 Method Not Allowed", "text/plain; charset=utf-8", "method not allowed\n", "Allow: GET\r\n"));
    }
  }

  void answer(const QByteArray& bytes) {
    // Set before the socket is used, so that a later readyRead cannot start a second answer.
    _answered = true;
    _request.clear();
    _socket->write(bytes);
    _socket->disconnectFromHost();  // after the answer is written; the idle timer still ends a stuck one
  }

  QTcpSocket* _socket;
  const QByteArray& _page;
  const WebSpeechServer::Limits& _limits;
  QByteArray _request;
  QTimer _idle;
  bool _answered = false;
};

}  // namespace

// _ready, _port and _error pass from the server thread to the starting thread under _mutex. The
// page and the limits are const, so run() and its connections read them without a lock.
class WebSpeechServer::Thread : public QThread {
 public:
  Thread(QByteArray page, Limits limits) : _page(std::move(page)), _limits(limits) {
    setObjectName(QStringLiteral("WebSpeechHTTP"));
  }

  // Until the socket listens or could not: the port, or 0 with the reason.
  quint16 wait_listening(QString* error) {
    // The predicate covers both a run() that reported before this wait began and a wakeup without
    // cause.
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _ready; });
    if (error) *error = _error;
    return _port;
  }

 protected:
  void run() override {
    // Declared before the server and so destroyed after it; by then the accepted sockets belong to
    // their connections, not to the server.
    QObject connections;  // every connection lives under this and goes with it, on this thread
    QTcpServer server;
    const bool ok = server.listen(QHostAddress(QHostAddress::LocalHost), 0);
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _port = ok ? server.serverPort() : 0;
      _error = ok ? QString() : server.errorString();
      _ready = true;
    }
    _cv.notify_all();
    if (!ok) return;
    // One signal may stand for several waiting sockets, so the loop takes them until none is left.
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket* socket = server.nextPendingConnection()) {
        new HttpConnection(socket, _page, _limits, &connections);
      }
    });
    exec();
    server.close();
  }

 private:
  const QByteArray _page;
  const Limits _limits;
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _ready = false;
  quint16 _port = 0;
  QString _error;
};

WebSpeechServer::WebSpeechServer(QByteArray page, Limits limits) : _page(std::move(page)), _limits(limits) {}

WebSpeechServer::~WebSpeechServer() { stop(); }

// A running server is stopped first, so a restart usually means a new port. On failure port()
// stays 0 and no thread is kept.
bool WebSpeechServer::start(QString* error) {
  stop();
  _thread = std::make_unique<Thread>(_page, _limits);
  _thread->start();
  QString why;
  _port = _thread->wait_listening(&why);
  if (_port == 0) {
    // run() returns without an event loop when listening failed, so this wait is short. It is
    // needed because a QThread must not be destroyed while it runs.
    _thread->wait();
    _thread.reset();
    if (error) *error = why.isEmpty() ? QStringLiteral("listen failed") : why;
    return false;
  }
  return true;
}

void WebSpeechServer::stop() {
  if (!_thread) return;
  // quit() ends the event loop, wait() lasts until run() has destroyed the connections, and only
  // then may the Thread with their page go.
  _thread->quit();
  _thread->wait();
  _thread.reset();
  _port = 0;
}

}  // namespace orvel
