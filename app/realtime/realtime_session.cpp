/*
 * Holds the rules and thread plumbing around one voice session: small mode and text helpers, the
 * link by which worker threads queue calls onto the GUI thread, the ordered teardown, and a
 * counter of detached stop threads. Teardown has two halves: shut_down ends the threads within a
 * time budget, and the destructor closes the link and frees what has ended. Stop workers share one
 * process-wide counter, which wait_for_stop_workers watches through a condition variable.
 */
#include "realtime/realtime_session.h"

#include <QThread>

#include <condition_variable>
#include <thread>

#include "core/logging.h"
#include "realtime/orvel_realtime_qwen.h"

namespace orvel {

bool is_realtime_mode(const QString& gpt_mode) {
  return gpt_mode == QLatin1String("qwen_realtime") || gpt_mode == QLatin1String("qwen_realtime_plus");
}

QString realtime_model_for_mode(const QString& gpt_mode) {
  return QString::fromLatin1(gpt_mode == QLatin1String("qwen_realtime_plus") ? QWEN_PLUS_MODEL : QWEN_FLASH_MODEL);
}

QString talk_time_html(long long seconds) {
  if (seconds < 0) seconds = 0;
  return QStringLiteral("<span style='color:#94a3b8;font-weight:500;font-size:19px;'>Sprechzeit</span>&nbsp;&nbsp;") +
         QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString join_transcript(const QStringList& pieces) {
  QStringList parts;
  for (const QString& p : pieces) {
    const QString t = p.trimmed();
    if (!t.isEmpty()) parts << t;
  }
  return parts.join(QLatin1Char(' '));
}

QString join_answer_transcript(const QStringList& deltas) { return deltas.join(QString()).trimmed(); }

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- GuiLink ------------------------------------------------------------------------------------

bool GuiLink::post(std::function<void()> fn) {
  // The lock stays held while the call is queued, so close() cannot clear the context between the
  // test and its use. The queued connection keeps fn from running under this lock, even on the GUI
  // thread.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!context_) return false;
  return QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void GuiLink::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = nullptr;
}

bool GuiLink::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_ != nullptr;
}

// ---- Session run --------------------------------------------------------------------------------

RealtimeSessionRun::~RealtimeSessionRun() {
  // Closed before the context is scheduled for deletion, so no later post can target it.
  if (link) link->close();
  if (context) context->deleteLater();
  // A thread that never ended keeps its client; deleting either would crash.
  if (thread && thread->isFinished()) {
    delete client;
    delete thread;
  } else if (!thread) {
    delete client;
  }
}

bool RealtimeSessionRun::shut_down(std::chrono::milliseconds budget) {
  using clock = std::chrono::steady_clock;
  // One deadline covers both waits: with a budget of 3000 ms and a player that needs 1200 ms, the
  // session thread gets about 1800 ms.
  const auto deadline = clock::now() + budget;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
  };
  if (client) {
    try {
      client->stop();
    } catch (...) {
    }
  }
  // Cleared first, so the end marker does not wait behind unplayed audio.
  queue->clear();
  queue->put_end_marker();
  // The voice stops at once; the player leaves at its next slot.
  if (std::unique_ptr<AudioOutputStream> out = output->take()) {
    try {
      out->close();
    } catch (...) {
    }
  }
  bool ended = true;
  if (player) ended = player->wait(std::min(left(), std::chrono::milliseconds(RT_STOP_JOIN_MS))) && ended;
  if (thread) {
    const unsigned long ms = (unsigned long)left().count();
    ended = thread->wait(ms > 0 ? ms : 1) && ended;
  }
  return ended;
}

// ---- Stop workers -------------------------------------------------------------------------------

namespace {
struct StopWorkers {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};
StopWorkers& stop_workers() {
  static StopWorkers* w = new StopWorkers();  // outlives every detached worker
  return *w;
}
}  // namespace

void run_stop_worker(std::function<void()> fn) {
  StopWorkers& w = stop_workers();
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    // Counted before the thread exists, so a wait that begins right after this call cannot see
    // zero while the worker has yet to run.
    ++w.running;
  }
  std::thread([fn = std::move(fn), &w] {
    run_guarded("realtime stop", fn);
    {
      std::lock_guard<std::mutex> lock(w.mutex);
      --w.running;
    }
    w.cv.notify_all();
  }).detach();
}

bool wait_for_stop_workers(std::chrono::milliseconds timeout) {
  StopWorkers& w = stop_workers();
  std::unique_lock<std::mutex> lock(w.mutex);
  return w.cv.wait_for(lock, timeout, [&] { return w.running == 0; });
}

}  // namespace orvel
