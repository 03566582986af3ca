/*
 * Runs the wake-word helper as a child process and turns its output lines into signals. A start
 * spawns the process, its output is split into lines and parsed, and a detection is passed on
 * unless one of the hooks objects. When the process ends while the listener is active, a
 * single-shot timer spawns the next one; a final error or a helper that cannot be started switches
 * the listener off for the rest of the run. _proc names the one process that counts, and handlers
 * drop signals from any other.
 */
#include "tray/wake_word.h"

#include <QDir>
#include <QTimer>

#include "core/helper_process.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

namespace {

const char* const PHRASES[] = {"ORVEL",          "Orvel",           "orvel",         "Orfel",
                               "orfel",          "Hallo ORVEL",     "Hallo Orvel",   "Hallo Orfel",
                               "chat öffnen",    "Chat öffnen",     "Chat aufmachen", "chat aufmachen",
                               "öffne Chat",     "ORVEL aufmachen", "Orvel aufmachen"};

}  // namespace

// Lower-casing makes list entries collide on purpose: "ORVEL", "Orvel" and "orvel" leave one
// "orvel", and the 15 entries become 8 phrases.
QStringList wake_word_phrases() {
  QStringList out;
  for (const char* p : PHRASES) {
    const QString lower = QString::fromUtf8(p).toLower();
    if (!out.contains(lower)) out << lower;
  }
  return out;
}

// Words after the reason are ignored, and a bare "ERROR" gives an empty reason, which does not
// count as final. A blank line stays Other.
ParsedWakeLine parse_wake_line(const QString& line) {
  ParsedWakeLine r;
  const QStringList words = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
  if (words.isEmpty()) return r;
  if (words[0] == QLatin1String("DETECTED")) {
    r.kind = WakeLine::Detected;
  } else if (words[0] == QLatin1String("READY")) {
    r.kind = WakeLine::Ready;
  } else if (words[0] == QLatin1String("ERROR")) {
    r.kind = WakeLine::Error;
    r.reason = words.size() > 1 ? words[1] : QString();
  }
  return r;
}

// A missing microphone is not listed here, so the listener keeps trying again after such an error.
// "helper" is not listed either: it never comes through this test, because the failed start gives
// up directly.
bool wake_error_is_final(const QString& reason) {
  return reason == QLatin1String("no-model") || reason == QLatin1String("model") ||
         reason == QLatin1String("library") || reason == QLatin1String("no-phrases");
}

QString wake_error_text(const QString& reason) {
  if (reason == QLatin1String("no-model")) return QStringLiteral("Sprachmodell vosk-model-small-de-0.15 fehlt");
  if (reason == QLatin1String("model")) return QStringLiteral("Sprachmodell nicht lesbar");
  if (reason == QLatin1String("library")) return QStringLiteral("libvosk.so fehlt oder ist unbrauchbar");
  if (reason == QLatin1String("no-phrases")) return QStringLiteral("das Sprachmodell kennt keine der Phrasen");
  if (reason == QLatin1String("no-microphone")) return QStringLiteral("kein Mikrofon");
  if (reason == QLatin1String("helper")) return QStringLiteral("Programm orvel_wakeword fehlt");
  return QStringLiteral("Fehler ") + reason;
}

QString wake_word_helper_path() {
  const QString env = QString::fromLocal8Bit(qgetenv("ORVEL_WAKE_WORD_HELPER"));
  if (!env.isEmpty()) return env;
  return QDir(program_dir()).filePath(QStringLiteral("orvel_wakeword"));
}

// ---- Listener -----------------------------------------------------------------------------------

WakeWordListener::WakeWordListener(WakeWordHooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {
  _restart_timer = new QTimer(this);
  _restart_timer->setSingleShot(true);
  _restart_timer->setInterval(WAKE_RESTART_MS);
  _restart_timer->setTimerType(Qt::PreciseTimer);
  // The state is tested again when the timer fires, so that a second helper is never started
  // beside a current one.
  connect(_restart_timer, &QTimer::timeout, this, [this] {
    if (_active && !_proc) _spawn();
  });
}

WakeWordListener::~WakeWordListener() {
  _active = false;
  if (_proc) {
    QProcess* p = _proc;
    // Disconnecting first keeps the end of the process from calling back into an object that is
    // being destroyed. The wait is limited to 100 ms.
    p->disconnect(this);
    p->kill();  // the helper would also end with our stdin
    p->waitForFinished(100);
  }
}

qint64 WakeWordListener::helper_pid() const { return _proc ? _proc->processId() : 0; }

void WakeWordListener::start() {
  if (!_unavailable.isEmpty()) return;  // said once; stays off in this run
  _active = true;
  // While a restart is pending, the timer does the spawning, so repeated calls do not shorten the
  // pause.
  if (!_proc && !_restart_timer->isActive()) _spawn();
}

void WakeWordListener::stop() {
  _active = false;
  _ready = false;
  _restart_timer->stop();
  if (QProcess* p = _proc) {
    // Clearing _proc before letting the process go makes its late output and exit count as
    // foreign, and a following start() can spawn at once.
    _proc = nullptr;
    let_helper_go(p, this, WAKE_KILL_AFTER_MS);  // no longer ours
  }
}

void WakeWordListener::_spawn() {
  auto* p = new QProcess(this);
  p->setProgram(wake_word_helper_path());
  p->setStandardErrorFile(QProcess::nullDevice());
  p->setProcessChannelMode(QProcess::SeparateChannels);
  // _proc must be set before the process starts, since the handlers compare against it. The fresh
  // splitter and the cleared ready flag keep a half-read line or the state of the previous helper
  // from carrying over.
  _proc = p;
  _lines = WakeLineSplitter();
  _ready = false;
  connect(p, &QProcess::readyReadStandardOutput, this, [this, p] { _on_output(p); });
  connect(p, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this, [this, p] { _on_finished(p); });
  // QProcess does not emit finished() when the program could not be started, so this case is
  // cleaned up here. Other process errors are left to the finished handler.
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart && _proc == p) {
      _proc = nullptr;
      p->deleteLater();
      _give_up(QStringLiteral("helper"));
    }
  });
  p->start(QIODevice::ReadWrite);  // our end of its stdin closes when we go: the helper then ends
  if (p->processId() > 0) emit helper_started(p->processId());
}

void WakeWordListener::_on_output(QProcess* p) {
  if (p != _proc) return;
  for (const QString& line : _lines.feed(p->readAllStandardOutput())) {
    const ParsedWakeLine parsed = parse_wake_line(line);
    switch (parsed.kind) {
      case WakeLine::Ready:
        _ready = true;
        break;
      case WakeLine::Detected:
        // Classic listening owns the microphone meanwhile; a visible window needs no waking.
        if (_hooks.continuous_listening && _hooks.continuous_listening()) break;
        if (_hooks.window_visible && _hooks.window_visible()) break;
        emit detected();
        break;
      case WakeLine::Error:
        if (wake_error_is_final(parsed.reason)) {
          // Giving up clears _proc, so the remaining lines of this block are not looked at.
          _give_up(parsed.reason);
          return;
        }
        break;
      case WakeLine::Other:
        break;
    }
  }
}

void WakeWordListener::_on_finished(QProcess* p) {
  if (p != _proc) return;
  // Output still buffered at exit may hold the ERROR line that decides whether a restart makes
  // sense, so it is read before the timer is started.
  _on_output(p);  // the last lines
  // Reading may have ended in _give_up(), which has already let the process go; going on would use
  // a cleared _proc.
  if (p != _proc) return;
  _proc = nullptr;
  _ready = false;
  p->deleteLater();
  if (_active) _restart_timer->start();
}

void WakeWordListener::_give_up(const QString& reason) {
  // Taken before _unavailable is overwritten, so that the console line and the signal come once
  // per run.
  const bool first = _unavailable.isEmpty();
  _unavailable = wake_error_text(reason);
  _active = false;
  _restart_timer->stop();
  if (QProcess* p = _proc) {
    _proc = nullptr;
    let_helper_go(p, this, WAKE_KILL_AFTER_MS);  // no longer ours
  }
  if (first) {
    console(QStringLiteral("⚠️ Wake-Word nicht verfügbar: ") + _unavailable);
    emit unavailable(_unavailable);
  }
}

}  // namespace orvel
