#pragma once
// The pieces of one realtime voice session that the application object keeps together: the client
// and its thread, the answer-audio queue, the output stream and the player, the per-session context
// object on the GUI thread, and the link through which worker threads reach that context. Plus the
// session rules that need no window (model per mode, the talk-time text, text delivery retries).
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "realtime/realtime_audio_player.h"

class QThread;

namespace orvel {

class RealtimeQwen;

// ---- Rules --------------------------------------------------------------------------------------

inline constexpr const char* QWEN_FLASH_MODEL = "qwen3.5-omni-flash-realtime-2026-03-15";
inline constexpr const char* QWEN_PLUS_MODEL = "qwen3.5-omni-plus-realtime-2026-03-15";
inline constexpr int RT_OUTPUT_RATE = RT_SAMPLE_RATE;     // 24000 Hz
inline constexpr int RT_ACTIVE_TIMER_MS = 25;             // playback clock while answer audio arrives
inline constexpr int RT_SILENCE_POLL_MS = 300;
inline constexpr double RT_SILENCE_AFTER_S = 1.5;
inline constexpr int RT_PENDING_FIRST_DELAY_MS = 500;     // typed text waiting for a new session
inline constexpr int RT_PENDING_RETRY_MS = 100;
inline constexpr int RT_PENDING_RETRIES = 50;
inline constexpr int RT_STOP_JOIN_MS = 2000;              // the stop waits this long for the player
inline constexpr int RT_SHOW_START_DELAY_MS = 1200;       // session start after the window was shown
inline constexpr int RT_INTERRUPT_STATUS_DELAY_MS = 200;

// "qwen_realtime" or "qwen_realtime_plus".
bool is_realtime_mode(const QString& gpt_mode);
// The plus model for "qwen_realtime_plus", the flash model for every other value.
QString realtime_model_for_mode(const QString& gpt_mode);
// The title bar's talk-time text for whole seconds: label and MM:SS (minutes not capped).
QString talk_time_html(long long seconds);
// The user's transcripts of one answer (whole utterances): joined with single blanks, trimmed.
QString join_transcript(const QStringList& pieces);
// The answer's transcript deltas: fragments that carry their own spacing, so they are joined as they
// came (a blank between them would split words), then trimmed.
QString join_answer_transcript(const QStringList& deltas);

// Seconds on a steady clock (arrival times of answer audio).
double steady_seconds();

// ---- Link to the GUI thread ---------------------------------------------------------------------

// Queued calls into one object on the GUI thread, from any thread, for as long as the link is open.
// close() (GUI thread) waits for a post in flight; after it, nothing more is posted, and deleting the
// object drops what is still queued. So work of an ended session never reaches the next one.
class GuiLink {
 public:
  explicit GuiLink(QObject* context) : context_(context) {}
  bool post(std::function<void()> fn);
  void close();
  bool is_open() const;

 private:
  mutable std::mutex mutex_;
  QObject* context_;
};

// ---- Shared state -------------------------------------------------------------------------------

// State that worker threads read and write. It is held by shared pointer, so a thread that outlives a
// session (or the window) never reads freed memory.
struct RealtimeSharedState {
  std::atomic<bool> faster_talk_active{false};
  std::atomic<long long> idle_gen{0};          // answer generation
  std::atomic<double> last_audio_time{0.0};    // steady_seconds() of the last answer block
};

// One session, from set-up to the end of its threads.
struct RealtimeSessionRun {
  ~RealtimeSessionRun();

  QString key;                      // the service key (memory only)
  RealtimeQwen* client = nullptr;   // lives on `thread`; deleted once that has ended
  QThread* thread = nullptr;
  QObject* context = nullptr;       // GUI thread; the context of every connection of the session
  std::shared_ptr<GuiLink> link;
  std::shared_ptr<RealtimeAudioQueue> queue = std::make_shared<RealtimeAudioQueue>();
  std::shared_ptr<RealtimeOutputSlot> output = std::make_shared<RealtimeOutputSlot>();
  std::unique_ptr<RealtimeAudioPlayer> player;

  std::atomic<bool> current{true};  // still the application's session (cleared by the stop)
  std::atomic<bool> opened{false};  // the connection opened (set on the session thread)
  std::atomic<bool> speaking_post_pending{false};
  std::atomic<bool> listening_post_pending{false};

  // Session thread only (the client's callbacks).
  QStringList user_buffer;
  QStringList assistant_buffer;

  // Ends the session's threads and frees them, waiting at most `budget` in total: the client is
  // stopped, the player gets its end marker, the output stream is taken and closed, the session
  // thread is awaited. Runs on any thread but the session thread; returns whether everything ended.
  bool shut_down(std::chrono::milliseconds budget);
};

// Short-lived threads that finish a stop (the bounded joins), counted so that the process can wait
// for them before it tears down.
void run_stop_worker(std::function<void()> fn);
bool wait_for_stop_workers(std::chrono::milliseconds timeout);

}  // namespace orvel
