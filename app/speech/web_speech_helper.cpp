#include "speech/web_speech_helper.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>

#include "core/helper_process.h"
#include "core/paths.h"
#include "speech/web_speech_page.h"

namespace orvel {

QString web_speech_helper_path() {
  const QString env = QString::fromLocal8Bit(qgetenv("ORVEL_WEB_SPEECH_HELPER"));
  if (!env.isEmpty()) return env;
  return QDir(program_dir()).filePath(QStringLiteral("orvel_webspeech"));
}

WebSpeechLine parse_web_speech_line(const QString& line) {
  WebSpeechLine out;
  const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8());
  if (!doc.isObject() || doc.object().size() != 1) return out;
  const QJsonObject o = doc.object();
  const QString key = o.begin().key();
  const QJsonValue v = o.begin().value();
  if (key == QLatin1String("eval")) {
    out.kind = WebSpeechLine::Eval;
    out.value = v;
    return out;
  }
  if (key == QLatin1String("started")) {
    const double port = v.toDouble(-1);
    if (port >= 1 && port <= 65535 && port == int(port)) {
      out.kind = WebSpeechLine::Started;
      out.port = quint16(port);
    }
    return out;
  }
  if (!v.isString()) return out;
  // The helper cuts its page's texts already; a line is held to the same limits here.
  static const struct {
    const char* key;
    WebSpeechLine::Kind kind;
    int max;
  } text_lines[] = {
      {"interim", WebSpeechLine::Interim, WebSpeechHostObject::MAX_TEXT},
      {"final", WebSpeechLine::Final, WebSpeechHostObject::MAX_TEXT},
      {"error", WebSpeechLine::Error, WebSpeechHostObject::MAX_ERROR_NAME},
      {"failed", WebSpeechLine::Failed, WebSpeechHostObject::MAX_TEXT},
      {"unavailable", WebSpeechLine::Unavailable, WebSpeechHostObject::MAX_ERROR_NAME},
  };
  for (const auto& t : text_lines) {
    if (key == QLatin1String(t.key)) {
      out.kind = t.kind;
      out.text = v.toString().left(t.max);
      break;
    }
  }
  return out;
}

WebSpeechHelper::WebSpeechHelper(QStringList arguments, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)) {}

WebSpeechHelper::~WebSpeechHelper() {
  if (QProcess* p = _proc) {
    p->disconnect(this);
    p->kill();  // it would also end with our end of its stdin
    p->waitForFinished(100);
  }
}

void WebSpeechHelper::start() {
  if (!_proc) _spawn();
  if (_proc) _send("start", true);
}

void WebSpeechHelper::stop() {
  QProcess* p = _proc;
  if (!p) return;
  _proc = nullptr;
  _port = 0;
  let_helper_go(p, this, WEB_SPEECH_KILL_AFTER_MS);  // no longer ours
}

void WebSpeechHelper::eval(const QString& script) {
  if (_proc) _send("eval", script);
}

void WebSpeechHelper::_spawn() {
  auto* p = new QProcess(this);
  p->setProgram(web_speech_helper_path());
  p->setArguments(_arguments);
  p->setStandardErrorFile(QProcess::nullDevice());  // the engine's own chatter
  p->setProcessChannelMode(QProcess::SeparateChannels);
  _proc = p;
  _lines = LineSplitter(WEB_SPEECH_LINE_MAX);
  _port = 0;
  connect(p, &QProcess::readyReadStandardOutput, this, [this, p] {
    if (p == _proc) _on_output();
  });
  connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [this, p] {
    if (p == _proc) _on_finished();
  });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart || p != _proc) return;
    _proc = nullptr;
    p->deleteLater();
    emit unavailable(QStringLiteral("no-helper"));
  });
  p->start(QIODevice::ReadWrite);
}

void WebSpeechHelper::_send(const char* key, const QJsonValue& value) {
  QJsonObject o;
  o.insert(QLatin1String(key), value);
  _proc->write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
}

void WebSpeechHelper::_on_output() {
  QProcess* p = _proc;
  for (const QString& text : _lines.feed(p->readAllStandardOutput())) {
    const WebSpeechLine line = parse_web_speech_line(text);
    switch (line.kind) {
      case WebSpeechLine::Started:
        _port = line.port;
        emit started(line.port);
        break;
      case WebSpeechLine::Failed:
        _port = 0;
        emit failed(line.text);
        break;
      case WebSpeechLine::Unavailable:
        emit unavailable(line.text);
        break;
      case WebSpeechLine::Interim:
        emit interim(line.text);
        break;
      case WebSpeechLine::Final:
        emit final_text(line.text);
        break;
      case WebSpeechLine::Error:
        emit error(line.text);
        break;
      case WebSpeechLine::Eval:
        emit evaluated(line.value);
        break;
      case WebSpeechLine::Other:
        break;
    }
    if (p != _proc) return;  // a handler ended the helper
  }
}

void WebSpeechHelper::_on_finished() {
  _on_output();  // its last lines
  if (!_proc) return;
  _proc->deleteLater();
  _proc = nullptr;
  _port = 0;  // the server went with it; the next start makes a new helper
}

}  // namespace orvel
