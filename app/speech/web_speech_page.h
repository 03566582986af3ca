#pragma once
// The browser transcript channel's pieces that need no widgets: the recognition page, the local HTTP
// server that serves it, and the objects that carry the page's results to the GUI thread. The hidden
// web view that shows the page is speech/helper/web_speech_view.h, in the helper program of
// speech/web_speech_helper.h.
//
// The page talks to the program through a web channel object named "hostbridge" (WebSpeechHostObject)
// with three calls: onInterim(text), onFinal(text), onError(name).
#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace orvel {

// The page: one UTF-8 HTML document. It loads the web-channel script, takes "hostbridge" and runs the
// browser's speech recogniser (de-DE, continuous, interim results). Without one it calls
// onError("not-supported") once and stops. After a normal end it starts again at once; after an error
// (or an end within a second of the start) it waits, from first_backoff_ms doubling to max_backoff_ms;
// a result brings the wait back to the first step. Each run reports its first error only.
QByteArray web_speech_page_html(int first_backoff_ms = 1000, int max_backoff_ms = 30000);

// Carries the page's results to the GUI thread's handlers.
class WebSpeechBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
 signals:
  void interim_signal(const QString& text);
  void final_signal(const QString& text);
};

// The object the page sees as "hostbridge" (one per channel). Text longer than MAX_TEXT characters
// is cut there, an error name at MAX_ERROR_NAME.
class WebSpeechHostObject : public QObject {
  Q_OBJECT
 public:
  static constexpr int MAX_TEXT = 2000;
  static constexpr int MAX_ERROR_NAME = 80;
  WebSpeechHostObject(WebSpeechBridge* bridge, std::function<void(const QString& name)> on_error,
                      QObject* parent = nullptr);

 public slots:
  void onInterim(const QString& text);
  void onFinal(const QString& text);
  void onError(const QString& name);

 private:
  WebSpeechBridge* _bridge;
  std::function<void(const QString&)> _on_error;
};

// A small HTTP server on 127.0.0.1 that answers every GET with the page, on its own thread
// ("WebSpeechHTTP"). It listens on a port the system picks. A request may be at most
// max_request_bytes long (else 431), anything but GET gets 405, and a connection that stays idle for
// idle_timeout_ms is dropped. Nothing is logged.
struct WebSpeechServerLimits {
  int max_request_bytes = 8 * 1024;
  int idle_timeout_ms = 5000;
};

class WebSpeechServer {
 public:
  using Limits = WebSpeechServerLimits;
  explicit WebSpeechServer(QByteArray page, Limits limits = {});
  ~WebSpeechServer();  // stop()
  WebSpeechServer(const WebSpeechServer&) = delete;
  WebSpeechServer& operator=(const WebSpeechServer&) = delete;

  // Starts the thread and waits until it listens; false with the reason when it cannot.
  bool start(QString* error = nullptr);
  // Closes the listening socket and every connection and ends the thread.
  void stop();
  quint16 port() const { return _port; }

  class Thread;

 private:
  QByteArray _page;
  Limits _limits;
  std::unique_ptr<Thread> _thread;
  quint16 _port = 0;
};

}  // namespace orvel
