// orvel_webspeech: the browser transcript channel's helper program (the protocol is in
// speech/web_speech_helper.h). It holds the hidden view, the page's local server and the web channel,
// and writes the page's results to stdout. Options (tests): --user-script <file> adds a script to the
// page before it loads; --allow-eval takes {"eval": ...} commands.
#include <QApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <cstdio>
#include <memory>

#include "core/helper_process.h"
#include "core/platform.h"
#include "speech/helper/web_speech_view.h"
#include "speech/web_speech_page.h"

namespace orvel {
namespace {

void emit_line(const char* key, const QJsonValue& value) {
  QJsonObject o;
  o.insert(QLatin1String(key), value);
  const QByteArray line = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
  std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
  std::fflush(stdout);
}

class Channel : public QObject {
 public:
  Channel(QString user_script, bool allow_eval) : _user_script(std::move(user_script)), _allow_eval(allow_eval) {}

  // One stdin line, on the GUI thread.
  void command(const QByteArray& line) {
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    if (o.value(QLatin1String("start")).toBool()) {
      start();
    } else if (_allow_eval && o.value(QLatin1String("eval")).isString() && _view) {
      _view->page()->runJavaScript(o.value(QLatin1String("eval")).toString(),
                                   [](const QVariant& v) { emit_line("eval", QJsonValue::fromVariant(v)); });
    }
  }

 private:
  void start() {
    if (!_view) {
      _bridge = std::make_unique<WebSpeechBridge>();
      connect(_bridge.get(), &WebSpeechBridge::interim_signal, this, [](const QString& t) { emit_line("interim", t); });
      connect(_bridge.get(), &WebSpeechBridge::final_signal, this, [](const QString& t) { emit_line("final", t); });
      _view = std::make_unique<WebSpeechView>();
      if (!_user_script.isEmpty()) _view->add_user_script(_user_script);
    }
    auto host = std::make_unique<WebSpeechHostObject>(_bridge.get(), [](const QString& name) { emit_line("error", name); });
    _view->install_bridge(host.get());
    _host = std::move(host);

    // One server at a time: the previous one is closed before the new one listens.
    _server.reset();
    auto server = std::make_unique<WebSpeechServer>(web_speech_page_html());
    QString error;
    if (!server->start(&error)) {
      emit_line("failed", error);
      return;
    }
    _server = std::move(server);
    _view->load_page(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(_server->port())));
    emit_line("started", int(_server->port()));
  }

  QString _user_script;
  bool _allow_eval;
  std::unique_ptr<WebSpeechBridge> _bridge;
  std::unique_ptr<WebSpeechServer> _server;
  std::unique_ptr<WebSpeechHostObject> _host;  // "hostbridge" of the current channel
  std::unique_ptr<WebSpeechView> _view;        // last: goes first
};

}  // namespace
}  // namespace orvel

int main(int argc, char** argv) {
  using namespace orvel;
  platform::prepare_process();
  QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  platform::prepare_graphics();
  QApplication app(argc, argv);
  platform::graphics_started();
  app.setQuitOnLastWindowClosed(false);

  QString user_script;
  bool allow_eval = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == QLatin1String("--allow-eval")) {
      allow_eval = true;
    } else if (args[i] == QLatin1String("--user-script") && i + 1 < args.size()) {
      QFile f(args[++i]);
      if (f.open(QIODevice::ReadOnly)) user_script = QString::fromUtf8(f.readAll());
    }
  }

  QString why;
  if (!WebSpeechView::engine_available(&why)) {
    emit_line("unavailable", why);
    return 0;
  }
  Channel channel(user_script, allow_eval);
  end_with_parent([&channel](const QByteArray& line) {
    QMetaObject::invokeMethod(&channel, [&channel, line] { channel.command(line); }, Qt::QueuedConnection);
  });
  return app.exec();
}
