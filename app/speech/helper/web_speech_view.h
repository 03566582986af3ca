#pragma once
// The hidden web view of the browser transcript channel (0 x 0, never shown): it hosts the recognition
// page of speech/web_speech_page.h on a private, off-the-record profile. Its page grants one
// permission only, microphone capture, and only to the origin of the page it was last asked to load.
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

class QWebChannel;
class QWebEngineProfile;

namespace orvel {

class WebSpeechPage : public QWebEnginePage {
  Q_OBJECT
 public:
  WebSpeechPage(QWebEngineProfile* profile, QObject* parent);
  // The origin whose microphone requests are granted (scheme, host, port of the page's address).
  void set_allowed_origin(const QUrl& page_url) { _allowed = page_url; }
  // Whether a request of `feature` from `origin` is granted while the page at page_url is allowed.
  static bool grants(const QUrl& origin, QWebEnginePage::Feature feature, const QUrl& page_url);

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                const QString& source) override;

 private:
  void on_permission(const QUrl& origin, QWebEnginePage::Feature feature);
  QUrl _allowed;
};

class WebSpeechView : public QWebEngineView {
  Q_OBJECT
 public:
  WebSpeechView();
  ~WebSpeechView() override;

  // Whether the web engine can run in this process; without OpenGL it aborts the process unless its
  // compositor draws in software, which this chooses when no view exists yet. Call it before making
  // a view. why: the reason, for the log.
  static bool engine_available(QString* why = nullptr);

  // A new web channel with `host` under the name "hostbridge" replaces the page's previous one.
  void install_bridge(QObject* host);
  // A script that runs in every page before the page's own (tests: a scripted recogniser).
  void add_user_script(const QString& source);
  // Loads url and allows microphone capture to its origin only.
  void load_page(const QUrl& url);
  WebSpeechPage* speech_page() const { return _page; }

 private:
  QWebEngineProfile* _profile = nullptr;
  WebSpeechPage* _page = nullptr;
  QWebChannel* _channel = nullptr;
  static bool _views_made;  // a Qt Quick window exists, so the compositor is chosen
};

}  // namespace orvel
