#pragma once
// Answer playback of a realtime session: the queue of answer-audio blocks, the output stream behind a
// small interface (PortAudio on the default output device, or a test's own sink), and the player
// thread that writes 20 ms slots to the device, feeds the lip sync and notices the end of an answer.
//
// Threads: the session thread puts blocks; the GUI thread may empty the queue (barge-in) or end it
// (stop); the player thread is the only taker. The player never touches widgets: everything it has to
// say goes through the hooks, which the owner turns into queued calls on the GUI thread.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "realtime/echo_canceller.h"
#include "realtime/lip_sync.h"
#include "realtime/sound_device_lock.h"

namespace orvel {

// ---- Output stream ------------------------------------------------------------------------------

enum class WriteResult {
  Ok,
  Failed,  // the device reported an error: this block is given up, the next one is tried
  Lost,    // the device took nothing for longer than the stall limit: it is gone
  Closed,  // there is no stream (any more): the session's stop took it away
  Interrupted,  // the interrupt test said so while the write waited: nothing more of it was handed over
};

class AudioOutputStream {
 public:
  virtual ~AudioOutputStream() = default;
  // Hands frames (signed 16-bit, interleaved) to the device, waiting as long as the device has no
  // room, but never longer than the stall limit in total without progress.
  virtual WriteResult write(const int16_t* samples, size_t frames, QString* error) = 0;
  // Stops at once (what the device still holds is dropped) and closes. Idempotent.
  virtual void close() = 0;
  // What the stream reports as its output latency (seconds); 0 when unknown.
  virtual double latency() { return 0.0; }
  // True once after a write found that the device had run dry before it.
  virtual bool take_underflow() { return false; }
  // Drops at once what the device still holds and leaves the stream ready for the next write. False
  // when the stream cannot: what it holds then plays out.
  virtual bool discard() { return false; }
  // Seconds until the last frame written so far leaves the device, from what the device holds right
  // now; negative when the stream cannot tell.
  virtual double pending() { return -1.0; }
  // A write that waits for room returns Interrupted as soon as this test is true (checked on the
  // writing thread, before and while it waits).
  virtual void set_interrupt(std::function<bool()> interrupted) { interrupted_ = std::move(interrupted); }

 protected:
  bool interrupted() const { return interrupted_ && interrupted_(); }

 private:
  std::function<bool()> interrupted_;
};

// Opens an output stream; on failure returns null and sets *error.
using AudioOutputFactory =
    std::function<std::unique_ptr<AudioOutputStream>(int sample_rate, int channels, int frames_per_buffer, QString* error)>;

// The system's default output device through PortAudio, blocking writes. A write never waits inside
// Pa_WriteStream for room (a device that vanished would keep it there for ever): it hands over what
// fits and waits in short sleeps for the rest, so a stalled device is noticed: the stream is opened
// once more, and a device that takes nothing after that either counts as lost.
//
// The device is asked for its low latency (output_latency_for), and how much it holds is measured:
// what it takes right after the start is its buffer, what it takes at any moment after that tells
// how long the last frame written still has to go.
class PortAudioOutput : public AudioOutputStream {
 public:
  static std::unique_ptr<AudioOutputStream> open(int sample_rate, int channels, int frames_per_buffer,
                                                 QString* error, std::chrono::milliseconds stall_limit,
                                                 double min_latency_s = 0.0);
  ~PortAudioOutput() override;
  WriteResult write(const int16_t* samples, size_t frames, QString* error) override;
  void close() override;
  double latency() override;
  bool take_underflow() override;
  bool discard() override;
  double pending() override;
  // Frames the device holds when full, measured after the start (0 when it could not be measured).
  long buffer_frames() const;

 private:
  struct Impl;
  explicit PortAudioOutput(std::unique_ptr<Impl> impl);
  static int start_stream(Impl& d);  // a PaError
  bool reopen();
  std::unique_ptr<Impl> d_;
};
// The latency asked of an output device that names `low` (its defaultLowOutputLatency, seconds) as its
// low figure: that, but never under one 20 ms slot; a device that names none, or 0, gets one slot.
double output_latency_for(double low);
// PortAudioOutput::open with the default stall limit.
// min_latency_s: the least latency asked for (the echo canceller needs a device that does not under-run).
AudioOutputFactory portaudio_output_factory(std::chrono::milliseconds stall_limit = std::chrono::milliseconds(1000),
                                            double min_latency_s = 0.0);
// The streams of `inner`, opened and closed under the process-wide sound device lock. An open that
// cannot get the device within waits.open fails with sound_device_busy_text; a close hands over after
// waits.close.
AudioOutputFactory locked_output_factory(AudioOutputFactory inner, SoundDeviceWaits waits = {});

// The output stream and its lock (`_realtime_stream_lock`): the player holds the lock while it writes
// one slot; the stop takes the stream away under it, so nobody writes to a closed stream.
class RealtimeOutputSlot {
 public:
  // After take() the slot is done with: a stream set then (an open that finished after the stop) is
  // closed at once.
  void set(std::unique_ptr<AudioOutputStream> stream);
  // Takes the stream away for good (under the lock); the caller closes it.
  std::unique_ptr<AudioOutputStream> take();
  bool has_stream();
  // Writes one piece under the lock; Closed when there is no stream (any more).
  WriteResult write(const int16_t* samples, size_t frames, QString* error);
  // The stream's own latency(), take_underflow(), discard() and pending(), under the lock; 0 / false /
  // false / -1 without a stream.
  double latency();
  bool take_underflow();
  bool discard();
  double pending();
  // The interrupt test of every stream set here, now and later.
  void set_interrupt(std::function<bool()> interrupted);

  std::mutex _realtime_stream_lock;

 private:
  std::unique_ptr<AudioOutputStream> _realtime_audio_out;
  bool taken_ = false;
  std::function<bool()> interrupt_;
};

// ---- Queue --------------------------------------------------------------------------------------

// At most this much answer audio waits to be played: 10 minutes (28.8 MB). One service event may carry
// megabytes while playback drains 48 KB/s, so a service that sends faster than that cannot fill memory.
inline constexpr size_t RT_QUEUE_MAX_BYTES = size_t(10) * 60 * RT_SAMPLE_RATE * 2;

// `_realtime_audio_queue`: answer-audio blocks in order, and the end marker. Emptying it also marks the
// block the player is writing as dropped (its epoch changes), so a barge-in silences the voice within
// one slot, however long that block is.
//
// A block that would take the queue past its limit is dropped, and so is every block after it until
// the queue has played out or is emptied: what is queued plays on without holes, and the drop is
// logged once.
class RealtimeAudioQueue {
 public:
  struct Entry {
    enum Kind { Block, End, Timeout } kind = Timeout;
    QByteArray data;
    uint64_t epoch = 0;  // the queue's epoch when the entry was taken
  };

  explicit RealtimeAudioQueue(size_t max_bytes = RT_QUEUE_MAX_BYTES) : max_bytes_(max_bytes) {}

  // False when the block was dropped.
  bool put(QByteArray block);
  void put_end_marker();
  Entry get(std::chrono::milliseconds timeout);
  // Drops every waiting entry (the end marker too) and starts a new epoch; a get() waiting meanwhile
  // returns at once (Timeout).
  void clear();
  uint64_t epoch() const { return epoch_.load(); }
  bool empty() const;
  size_t queued_bytes() const;
  size_t max_bytes() const { return max_bytes_; }
  // Totals since the queue was made: blocks handed to put(), bytes dropped.
  uint64_t blocks_offered() const { return offered_.load(); }
  uint64_t dropped_bytes() const { return dropped_.load(); }

 private:
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QByteArray> blocks_;
  bool end_ = false;  // the marker sits behind the blocks
  size_t bytes_ = 0;
  bool dropping_ = false;  // over the limit: dropping until played out or emptied
  std::atomic<uint64_t> epoch_{0};
  std::atomic<uint64_t> offered_{0};
  std::atomic<uint64_t> dropped_{0};
};

// ---- Player -------------------------------------------------------------------------------------

// next_frame and answer_idle come when the audio they belong to leaves the device (the output's
// pending() at the write, else its latency()), on a thread of the player's own, in order.
struct RealtimePlayerHooks {
  std::function<void()> next_frame;             // one talk frame further (ui_rt_next_frame)
  std::function<void()> answer_idle;            // 0.8 s without audio after an answer
  std::function<bool()> session_active;         // false: the session is over
  std::function<void(const QString&)> output_lost;  // the device stopped taking audio
  // Every piece handed to the device (frames, loud flag of its slot); measuring and tests.
  std::function<void(size_t frames, bool loud)> slot_written;
};

struct RealtimePlayerOptions {
  std::chrono::milliseconds poll{100};  // wait for the next block
  int idle_polls = 8;                   // empty polls after an answer before it counts as over
  // Gets every slot written to the device as its reference. While it is set and a stream is open,
  // the player writes silence slots whenever no answer audio waits, so the reference has no holes
  // and the device's delay stays the same between answers; an empty poll then counts once per
  // poll time of silence written.
  std::shared_ptr<EchoCanceller> echo;
};

class RealtimeAudioPlayer {
 public:
  RealtimeAudioPlayer(std::shared_ptr<RealtimeAudioQueue> queue, std::shared_ptr<RealtimeOutputSlot> output,
                      RealtimePlayerHooks hooks, RealtimePlayerOptions options = {});
  // Joins the thread when it has ended; otherwise leaves it running on its own shared state.
  ~RealtimeAudioPlayer();
  RealtimeAudioPlayer(const RealtimeAudioPlayer&) = delete;
  RealtimeAudioPlayer& operator=(const RealtimeAudioPlayer&) = delete;

  void start();
  // Waits at most timeout for the thread to end; true when it has.
  bool wait(std::chrono::milliseconds timeout);
  bool finished() const;

  // Player state, readable from any thread (tests and measurements).
  int silence_count() const { return state_->silence_count.load(); }
  bool got_first_chunk() const { return state_->got_first_chunk.load(); }
  uint64_t frames_written() const { return state_->frames_written.load(); }
  // A block is being handed to the device right now.
  bool playing() const { return state_->playing.load(); }
  // Playing, or answer audio already written has not yet left the device (what the user still hears).
  bool audible() const {
    return playing() || std::chrono::steady_clock::now().time_since_epoch().count() < state_->audible_until.load();
  }
  // Times what the device held was thrown away (barge-in, stop), and lip frames of that audio that
  // were therefore never shown.
  uint64_t discards() const { return state_->discards.load(); }
  uint64_t dropped_lip_frames() const { return state_->dropped_lip_frames.load(); }
  // The delay of the last answer slot written: from its hand-over until it leaves the device (s).
  double last_delay() const { return state_->last_delay.load(); }
  // Lip events waiting for their audio to leave the device, or being handed out.
  size_t lip_events_waiting() const {
    std::lock_guard<std::mutex> lock(state_->clock_mutex);
    return state_->clock ? state_->clock->waiting() : 0;
  }

 private:
  struct State {
    std::shared_ptr<RealtimeAudioQueue> queue;
    std::shared_ptr<RealtimeOutputSlot> output;
    RealtimePlayerHooks hooks;
    RealtimePlayerOptions options;
    LipSyncFeed lips;
    std::atomic<int> silence_count{0};
    std::atomic<bool> got_first_chunk{false};
    std::atomic<uint64_t> frames_written{0};
    std::atomic<bool> playing{false};
    std::atomic<uint64_t> discards{0};
    std::atomic<uint64_t> dropped_lip_frames{0};
    std::atomic<double> last_delay{0.0};
    std::atomic<std::chrono::steady_clock::rep> audible_until{0};  // when the last answer slot written is heard
    // Answer audio may still be in the device: written in epoch `held_epoch`, the last of it leaving
    // at `held_until`. Player thread only (the interrupt test runs there too).
    // Atomic: a write from another thread than the player's (tests) runs the interrupt test too.
    std::atomic<bool> holding{false};
    std::atomic<uint64_t> held_epoch{0};
    std::chrono::steady_clock::time_point held_until;
    std::unique_ptr<LipClock> clock;  // made and reset by the player thread under clock_mutex
    mutable std::mutex clock_mutex;
    uint64_t frames_at_last_idle = 0;  // player thread only
    uint64_t lip_frames = 0;
    uint64_t lip_frames_at_last_idle = 0;
    int silence_slots = 0;  // silence slots since the last counted empty poll
    // Silence written since the last block, and when that run began: a stream that never blocks
    // (no real device behind it) is held to real time by the clock instead.
    uint64_t silence_run = 0;
    std::chrono::steady_clock::time_point silence_since;
    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
  };
  static void run(const std::shared_ptr<State>& s);
  // Plays one block; false when the player must end (no stream, device lost).
  static bool play_block(State& s, const QByteArray& block, uint64_t epoch);
  // One slot of silence for the echo reference; false when the player must end.
  static bool play_silence(State& s);
  // Hands a written slot to the echo canceller (a device that ran dry starts it over).
  static void feed_echo(State& s, const int16_t* samples, size_t frames);
  // The queue was emptied while answer audio may still be in the device: throw it away.
  static bool must_discard(const State& s);
  static void discard_held(State& s);
  static void put_lip_event(State& s, LipClock::Kind kind, std::chrono::steady_clock::time_point due);
  // When the slot just written leaves the device.
  static std::chrono::steady_clock::time_point due_after_write(State& s);

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace orvel
