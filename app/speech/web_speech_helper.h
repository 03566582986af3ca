#pragma once
// The browser transcript channel runs in a helper program (orvel_webspeech, beside ORVEL), so that
// the web engine's browser half never lives in ORVEL's own process: on engines without a recogniser
// the helper ends after its one report and its memory goes with it. The helper holds the hidden view,
// the page's local server and the web channel (speech/helper/web_speech_view.h).
//
// Lines on the helper's stdin and stdout are JSON objects, one per line:
//   to the helper     {"start":true}        a new server and channel, and the page loaded from it
//                     {"eval":"<script>"}   only with --allow-eval (tests): the value comes back
//   from the helper   {"started":<port>}    {"failed":"<reason>"}    {"unavailable":"<why>"}
//                     {"interim":"<text>"}  {"final":"<text>"}       {"error":"<name>"}
//                     {"eval":<value>}
// The helper ends at the end of its stdin.
#include <QJsonValue>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "core/line_splitter.h"

namespace orvel {

inline constexpr int WEB_SPEECH_LINE_MAX = 64 * 1024;
inline constexpr int WEB_SPEECH_KILL_AFTER_MS = 2000;  // a helper that ignores its closed stdin

// ORVEL_WEB_SPEECH_HELPER when set; otherwise orvel_webspeech beside the executable.
QString web_speech_helper_path();

struct WebSpeechLine {
  enum Kind { Started, Failed, Unavailable, Interim, Final, Error, Eval, Other };
  Kind kind = Other;
  QString text;       // reason, why, text or name
  quint16 port = 0;   // Started
  QJsonValue value;   // Eval
};
// One line of the helper's output; anything malformed is Other.
WebSpeechLine parse_web_speech_line(const QString& line);

class WebSpeechHelper : public QObject {
  Q_OBJECT
 public:
  // arguments: passed to the helper (tests: --user-script <file>, --allow-eval).
  explicit WebSpeechHelper(QStringList arguments = {}, QObject* parent = nullptr);
  ~WebSpeechHelper() override;  // the helper is killed

  // Starts the helper when it does not run, then asks it for a new server and page.
  void start();
  // Ends the helper: its stdin closes, and it is killed when it has not ended a while later.
  void stop();
  // Asks a helper started with --allow-eval for a script's value (evaluated()).
  void eval(const QString& script);

  bool running() const { return _proc != nullptr; }
  qint64 pid() const { return _proc ? _proc->processId() : 0; }
  quint16 port() const { return _port; }  // the page's current server; 0 while there is none

 signals:
  void started(quint16 port);
  void failed(const QString& reason);       // its server could not listen
  void unavailable(const QString& why);     // no engine here, or no helper program
  void interim(const QString& text);
  void final_text(const QString& text);
  void error(const QString& name);
  void evaluated(const QJsonValue& value);

 private:
  void _spawn();
  void _send(const char* key, const QJsonValue& value);
  void _on_output();
  void _on_finished();

  QStringList _arguments;
  QProcess* _proc = nullptr;
  LineSplitter _lines{WEB_SPEECH_LINE_MAX};
  quint16 _port = 0;
};

}  // namespace orvel
