#pragma once
// Pieces of the browser transcript channel's tests: a scripted recogniser for the page (a user script
// that stands in for the browser's own), plain HTTP requests, and the threads of this process.
#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QVariant>

#include <chrono>

#include "support/test_support.h"

namespace orvel::test {

// window.webkitSpeechRecognition as the page will find it. `mode`:
//  "normal": start() records itself; the test drives results through window.__speech.say(...).
//  "fail":   every start() reports `errors` "network" errors at once and ends.
//  "flood":  after start(), 5000 "network" errors as fast as the page runs (window.__speech.fired
//            counts them), and no end.
// window.__speech.starts holds the time of every start (ms), .instances every recogniser made.
inline QString scripted_recogniser_js(const QString& mode, int errors = 1) {
  return QStringLiteral(R"js(
(function () {
  var S = window.__speech = { instances: [], starts: [], mode: "%1", errors: %2 };
  function Rec() { S.instances.push(this); S.current = this; }
  Rec.prototype.start = function () {
    var self = this;
    S.starts.push(Date.now());
    if (S.mode === "fail") {
      for (var i = 0; i < S.errors; ++i) self.onerror({ error: "network" });
      self.onend();
    } else if (S.mode === "flood") {
      // Timers of a hidden page fire once a second at most; messages are not held back.
      var ch = new MessageChannel();
      S.fired = 0;
      ch.port1.onmessage = function () {
        if (S.fired >= 5000) return;
        S.fired++;
        self.onerror({ error: "network" });
        ch.port2.postMessage(0);
      };
      ch.port2.postMessage(0);
    }
  };
  Rec.prototype.stop = function () {};
  Rec.prototype.abort = function () {};
  // pieces: [[text, isFinal], ...] from the event's first changed result on.
  S.say = function (pieces) {
    var results = pieces.map(function (p) { var r = [{ transcript: p[0], confidence: 0.9 }]; r.isFinal = p[1]; return r; });
    S.current.onresult({ resultIndex: 0, results: results });
  };
  S.end = function () { S.current.onend(); };
  window.webkitSpeechRecognition = Rec;
})();
)js")
      .arg(mode)
      .arg(errors);
}

// A JavaScript expression's value in the page, waited for on the event loop.
template <class Page>
QVariant run_js(Page* page, const QString& js, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  bool done = false;
  QVariant out;
  page->runJavaScript(js, [&](const QVariant& v) {
    out = v;
    done = true;
  });
  wait_until([&] { return done; }, timeout);
  return out;
}

struct HttpAnswer {
  bool connected = false;
  QByteArray bytes;  // everything the server sent until it closed
};

// Sends raw bytes and reads until the server closes (or the time-out passes).
inline HttpAnswer http_exchange(const QString& host, quint16 port, const QByteArray& request,
                                int timeout_ms = 5000) {
  HttpAnswer a;
  QTcpSocket s;
  s.connectToHost(QHostAddress(host), port);
  if (!s.waitForConnected(timeout_ms)) return a;
  a.connected = true;
  s.write(request);
  s.waitForBytesWritten(timeout_ms);
  while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(timeout_ms)) a.bytes += s.readAll();
  a.bytes += s.readAll();
  return a;
}

inline QByteArray header_value(const QByteArray& response, const QByteArray& name) {
  const int head_end = response.indexOf("\r\n\r\n");
  for (const QByteArray& line : response.left(head_end).split('\n')) {
    const int colon = line.indexOf(':');
    if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower()) return line.mid(colon + 1).trimmed();
  }
  return {};
}

inline QByteArray body_of(const QByteArray& response) {
  const int head_end = response.indexOf("\r\n\r\n");
  return head_end < 0 ? QByteArray() : response.mid(head_end + 4);
}

// The names of this process's threads.
inline QStringList thread_names() {
  QStringList out;
  for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile f(QStringLiteral("/proc/self/task/%1/comm").arg(task));
    if (f.open(QIODevice::ReadOnly)) out << QString::fromUtf8(f.readAll()).trimmed();
  }
  return out;
}

}  // namespace orvel::test
