#pragma once
// The wake-word listener: a helper program (orvel_wakeword) listens on the default microphone with
// the offline recogniser restricted to the wake phrases and prints one line per event:
//   READY                      listening
//   DETECTED                   a wake phrase was heard
//   ERROR <reason>             then it exits; reason is no-model, model, library, no-microphone or
//                              no-phrases
// The listener runs the helper, reads its lines on the GUI thread (the process is never waited for)
// and restarts it 1 s after it ended, unless the helper said it cannot work here at all.
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

#include "core/line_splitter.h"

class QTimer;

namespace orvel {

inline constexpr int WAKE_RESTART_MS = 1000;
inline constexpr int WAKE_KILL_AFTER_MS = 2000;  // a helper that ignores the stop signal
inline constexpr int WAKE_LINE_MAX = 4096;       // a longer line is dropped unread

// The wake phrases, as the grammar gets them: lower-cased, without duplicates, in list order.
QStringList wake_word_phrases();

// What one helper line means.
enum class WakeLine { Ready, Detected, Error, Other };
struct ParsedWakeLine {
  WakeLine kind = WakeLine::Other;
  QString reason;  // Error: the reason word
};
// Only an exact first word counts ("DETECTED", "DETECTED x"; not "UNDETECTED", not "detected").
ParsedWakeLine parse_wake_line(const QString& line);
// Whether an error means the helper can never run here (no respawning).
bool wake_error_is_final(const QString& reason);
// German text for an error reason (console line and balloon).
QString wake_error_text(const QString& reason);

// The helper's path: ORVEL_WAKE_WORD_HELPER, else orvel_wakeword beside the program.
QString wake_word_helper_path();

// The helper's lines; one longer than WAKE_LINE_MAX is dropped.
class WakeLineSplitter : public LineSplitter {
 public:
  WakeLineSplitter() : LineSplitter(WAKE_LINE_MAX) {}
};

struct WakeWordHooks {
  std::function<bool()> continuous_listening;  // lines meanwhile are dropped
  std::function<bool()> window_visible;        // a detection then changes nothing
};

class WakeWordListener : public QObject {
  Q_OBJECT

 public:
  explicit WakeWordListener(WakeWordHooks hooks, QObject* parent = nullptr);
  ~WakeWordListener() override;

  // Starts the helper unless it runs (or the listener is off for good in this run).
  void start();
  // Signals the helper to end and returns at once; a helper that lingers is killed after 2 s.
  void stop();

  bool active() const { return _active; }
  // The running helper's pid, 0 when none.
  qint64 helper_pid() const;
  // Why the listener cannot run here; empty while it can.
  QString unavailable_reason() const { return _unavailable; }
  bool ready() const { return _ready; }

 signals:
  void detected();
  void unavailable(const QString& reason_text);
  void helper_started(qint64 pid);

 private:
  void _spawn();
  void _on_output(QProcess* proc);
  void _on_finished(QProcess* proc);
  void _give_up(const QString& reason);

  WakeWordHooks _hooks;
  bool _active = false;
  bool _ready = false;
  QString _unavailable;
  QPointer<QProcess> _proc;
  WakeLineSplitter _lines;
  QTimer* _restart_timer = nullptr;
};

}  // namespace orvel
