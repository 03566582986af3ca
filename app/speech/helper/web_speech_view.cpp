#include "speech/helper/web_speech_view.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QQuickWindow>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

#include "core/platform.h"

namespace orvel {

WebSpeechPage::WebSpeechPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {
  connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebSpeechPage::on_permission);
}

bool WebSpeechPage::grants(const QUrl& origin, QWebEnginePage::Feature feature, const QUrl& page_url) {
  if (feature != QWebEnginePage::MediaAudioCapture) return false;
  if (!page_url.isValid() || !origin.isValid()) return false;
  return origin.scheme() == page_url.scheme() && origin.host() == page_url.host() &&
         origin.port(-1) == page_url.port(-1) && !origin.host().isEmpty();
}

void WebSpeechPage::on_permission(const QUrl& origin, QWebEnginePage::Feature feature) {
  setFeaturePermission(origin, feature,
                       grants(origin, feature, _allowed) ? QWebEnginePage::PermissionGrantedByUser
                                                         : QWebEnginePage::PermissionDeniedByUser);
}

void WebSpeechPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int, const QString&) {
  // The page's console stays quiet; its errors reach the program through onError.
}

bool WebSpeechView::_views_made = false;

WebSpeechView::WebSpeechView() {
  _views_made = true;
  // Root may run the engine only without its sandbox (the same setting the program's start makes).
  platform::prepare_process();
  _profile = new QWebEngineProfile(this);  // no storage name: off the record, nothing on disk
  _page = new WebSpeechPage(_profile, this);
  setPage(_page);
  setFixedSize(0, 0);
  setAttribute(Qt::WA_DontShowOnScreen);
}

WebSpeechView::~WebSpeechView() {
  // The page goes before its profile and its channel.
  delete _page;
  _page = nullptr;
  delete _channel;
  _channel = nullptr;
}

bool WebSpeechView::engine_available(QString* why) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    if (why) *why = QStringLiteral("no-gui");
    return false;
  }
  if (QOpenGLContext* shared = QOpenGLContext::globalShareContext()) {
    if (shared->isValid()) return true;
  } else {
    QOffscreenSurface surface;
    surface.create();
    QOpenGLContext context;
    if (context.create() && surface.isValid() && context.makeCurrent(&surface)) {
      context.doneCurrent();
      return true;
    }
  }
  // Without OpenGL (none here, or left unloaded on purpose) the engine's compositor draws in
  // software; the page is never shown, so nothing is lost. Only possible before the first Qt Quick
  // window exists, which is the first view's.
  if (QQuickWindow::sceneGraphBackend() == QLatin1String("software")) return true;
  if (!_views_made) {
    QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    return true;
  }
  if (why) *why = QStringLiteral("no-opengl");
  return false;
}

void WebSpeechView::install_bridge(QObject* host) {
  auto* channel = new QWebChannel(this);
  channel->registerObject(QStringLiteral("hostbridge"), host);
  _page->setWebChannel(channel);
  delete _channel;
  _channel = channel;
}

void WebSpeechView::add_user_script(const QString& source) {
  QWebEngineScript s;
  s.setName(QStringLiteral("user-script"));
  s.setInjectionPoint(QWebEngineScript::DocumentCreation);
  s.setWorldId(QWebEngineScript::MainWorld);
  s.setRunsOnSubFrames(false);
  s.setSourceCode(source);
  _page->scripts().insert(s);
}

void WebSpeechView::load_page(const QUrl& url) {
  _page->set_allowed_origin(url);
  load(url);
}

}  // namespace orvel
