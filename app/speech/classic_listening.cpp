/*
 * Records speech and has it turned into text on detached threads, either for one utterance or in a
 * loop until listening is switched off. Audio blocks go from the sound callback into a bounded
 * queue, through an Endpointer that cuts phrases, then through recognise() to the hooks. The
 * threads share one State by shared pointer: its mutex guards the bookkeeping, its gate the calls
 * into the window. A start counts its thread before launching it; shutdown() shuts the gate,
 * signals the stop and waits a limited time for the count to reach zero.
 */
#include "speech/classic_listening.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "conversation/stop_phrases.h"

namespace orvel {

QString listening_note_html(bool continuous) {
  const QString text = QString::fromUtf8(LISTENING_TEXT).toHtmlEscaped();
  if (continuous) return QStringLiteral("<span style='color:#00b4d8;'><i>") + text + QStringLiteral("</i></span>");
  return QStringLiteral("<span style='color:gray;'><i>") + text + QStringLiteral("</i></span>");
}

namespace {

using steady = std::chrono::steady_clock;

// The microphone of one recording: its blocks wait in a bounded queue for the recording thread.
class MicCapture {
 public:
  // Gives the device back on whatever path the recording leaves its scope.
  ~MicCapture() { close(); }

  QString open(std::unique_ptr<AudioInputSource> source, size_t max_blocks) {
    source_ = std::move(source);
    if (!source_) return QStringLiteral("keine Audioquelle");
    box_ = std::make_shared<Box>();
    // At least 1: with a limit of 0 each block would be thrown out right after it was added.
    box_->max = std::max<size_t>(1, max_blocks);
    // The callback holds its own reference to the queue, so the queue lives as long as the
    // callback does, even if this object goes first.
    std::shared_ptr<Box> box = box_;
    const QString err = source_->open(RECOGNITION_SAMPLE_RATE, 1, RECOGNITION_CHUNK,
                                      [box](const int16_t* samples, unsigned long n) {
                                        {
                                          std::lock_guard<std::mutex> lock(box->mutex);
                                          // Copies the samples, two bytes each: 480 samples become
                                          // 960 bytes.
                                          box->blocks.emplace_back(reinterpret_cast<const char*>(samples), int(n * 2));
                                          // A full queue loses its oldest block. With a limit of
                                          // 64, the 65th block pushes out the first, so a slow
                                          // reader costs old sound and not memory.
                                          if (box->blocks.size() > box->max) box->blocks.pop_front();
                                        }
                                        box->cv.notify_one();
                                      });
    // A source that failed to open is dropped here, and close() then has nothing to do.
    if (!err.isEmpty()) source_.reset();
    return err;
  }

  std::optional<QByteArray> pop(std::chrono::milliseconds wait) {
    if (!box_) return std::nullopt;
    std::unique_lock<std::mutex> lock(box_->mutex);
    // The condition is tested before waiting, so a block that arrived earlier is returned at once;
    // after the wait runs out an empty queue gives nothing.
    box_->cv.wait_for(lock, wait, [&] { return !box_->blocks.empty(); });
    if (box_->blocks.empty()) return std::nullopt;
    QByteArray b = std::move(box_->blocks.front());
    box_->blocks.pop_front();
    return b;
  }

  void close() {
    if (!source_) return;
    source_->close();
    source_.reset();
  }

 private:
  struct Box {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QByteArray> blocks;
    size_t max = 64;
  };
  std::unique_ptr<AudioInputSource> source_;
  std::shared_ptr<Box> box_;
};

}  // namespace

// Owned jointly by the listener and its threads, so a thread that outlasts the wait in shutdown()
// still works on live data.
struct ClassicListener::State {
  ListenerHooks hooks;
  ListenerOptions options_;  // mutex

  // Hook calls hold the gate shared; shutdown() takes it alone and closes it.
  std::shared_mutex gate;
  bool gate_open = true;

  std::atomic<bool> stopping{false};
  std::atomic<bool> announce{false};

  std::mutex mutex;  // the fields below
  std::condition_variable cv;
  // Raised by the starter before the thread exists and lowered as the thread's last step;
  // shutdown() waits for zero.
  int threads = 0;
  bool one_shot = false;
  // Made anew for each recording, so cancelling one cannot touch the next. The pointer also tells
  // a finishing thread whether the slot is still its own.
  std::shared_ptr<std::atomic<bool>> one_shot_cancel;
  bool continuous = false;
  bool rerun = false;  // _ensure_continuous_thread while the loop was alive
  // Counts the wake-ups, so a napping thread can tell a real one from a spurious return.
  unsigned wake_serial = 0;

  ListenerOptions snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return options_;
  }

  // Runs fn with the hooks while the gate is open; false when it is shut.
  template <class F>
  bool with(F&& fn) {
    // Several threads may be in hooks at once, as the lock is shared. fn must not enter with()
    // again, and a hook must not call shutdown(), which would wait for the very call it is made
    // from.
    std::shared_lock<std::shared_mutex> lock(gate);
    if (!gate_open) return false;
    fn(hooks);
    return true;
  }
  void console(const QString& line) {
    with([&](ListenerHooks& h) {
      if (h.console) h.console(line);
    });
  }
  // Asks a yes-or-no hook; an unset hook or a shut gate counts as no.
  bool flag(std::function<bool()> ListenerHooks::*which) {
    bool v = false;
    with([&](ListenerHooks& h) {
      if (h.*which) v = (h.*which)();
    });
    return v;
  }
  // A stop outweighs the hook, so loops testing this end at shutdown even while the mode is still
  // switched on.
  bool continuous_on() { return !stopping && flag(&ListenerHooks::continuous_on); }

  QString open_microphone(MicCapture& mic, size_t max_blocks) {
    // The source is made under the gate (the hook reads the window's settings); it opens outside it.
    std::unique_ptr<AudioInputSource> source;
    const bool open = with([&](ListenerHooks& h) {
      source = h.microphone ? h.microphone() : locked_input_factory(preferred_microphone_factory())();
    });
    // A shut gate is reported like an error in opening, so the caller needs no extra case; its
    // console line is then dropped by the same gate.
    if (!open) return QStringLiteral("beendet");
    return mic.open(std::move(source), max_blocks);
  }

  std::optional<QString> recognise(const QByteArray& pcm, const WebSpeechOptions& web,
                                   const std::function<bool()>& cancelled) {
    QString lang;
    auto rec = hooks.recognize;  // set once before any thread runs
    // With the gate shut nothing is sent for recognition.
    if (!with([&](ListenerHooks& h) {
          if (h.voice_lang) lang = h.voice_lang();
        }))
      return std::nullopt;
    if (lang.isEmpty()) lang = QString::fromLatin1(SPEECH_FALLBACK_LANG);
    return _recognize_audio(
        [&](const QString& l) {
          // Tested again for each request, as the recording may have been cancelled before this
          // one.
          if (cancelled()) return RecognitionResult{};
          // Runs outside the gate. Held inside, a slow request would keep shutdown() waiting at
          // the gate, where its time limit does not apply.
          RecognitionResult r = rec ? rec(pcm, l, cancelled)
                                    : recognize_utterance(pcm, RECOGNITION_SAMPLE_RATE, l, web, cancelled);
          // A failure after a cancellation is expected and goes unreported.
          if (!r.ok && !cancelled()) console(QStringLiteral("⚠️ Spracherkennung (%1): %2").arg(l, r.error));
          return r;
        },
        lang);
  }

  // Waits up to d, ending early on a wake-up or a stop.
  void nap(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mutex);
    // Taken under the mutex, so wake-ups from here on count: if it reads 3, a wake() makes it 4
    // and ends the wait. Earlier ones do not shorten it.
    const unsigned serial = wake_serial;
    cv.wait_for(lock, d, [&] { return stopping.load() || wake_serial != serial; });
  }

  void thread_done() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --threads;
    }
    cv.notify_all();
  }

  void run_one_shot(const std::shared_ptr<std::atomic<bool>>& cancel);
  void run_continuous();
  void continuous_pass();
  // One phrase of the continuous loop; false when the loop ends.
  bool continuous_phrase(const QByteArray& pcm, const WebSpeechOptions& web);
};

// Records until the first phrase, a timeout, a silent device or a cancellation, then recognises
// the phrase on the same thread. Whichever way it ends, the slot is given back below.
void ClassicListener::State::run_one_shot(const std::shared_ptr<std::atomic<bool>>& cancel) {
  const ListenerOptions options = snapshot();
  const auto cancelled = [this, cancel] { return cancel->load() || stopping.load(); };
  MicCapture mic;
  const QString err = open_microphone(mic, options.max_queued_blocks);
  if (!err.isEmpty()) {
    console(QStringLiteral("⚠️ Spracherkennung: Mikrofon: ") + err);
  } else {
    with([](ListenerHooks& h) {
      if (h.append_html) h.append_html(listening_note_html(false));
    });
    Endpointer ear(options.one_shot);
    std::optional<QByteArray> phrase;
    bool timed_out = false;
    auto last_block = steady::now();
    while (!cancelled() && !phrase && !timed_out) {
      // The short wait bounds how long a cancellation goes unnoticed when no sound arrives, to
      // about 100 ms.
      const std::optional<QByteArray> block = mic.pop(std::chrono::milliseconds(100));
      if (!block) {
        // Measures time without blocks, not quiet sound: a quiet room still delivers blocks and
        // moves last_block on.
        if (steady::now() - last_block > options.mic_silence_limit) {
          console(QStringLiteral("⚠️ Spracherkennung: Mikrofon liefert nichts"));
          break;
        }
        continue;
      }
      last_block = steady::now();
      for (EndpointEvent& e : ear.feed(*block)) {
        // The first phrase is kept and later ones in the same block are ignored. A timeout in that
        // block does not discard it, as the code below asks just for the phrase.
        if (e.kind == EndpointEvent::Phrase && !phrase) phrase = std::move(e.pcm);
        if (e.kind == EndpointEvent::WaitTimeout) timed_out = true;
      }
    }
    // Closed before recognition, so the device is free while the request runs.
    mic.close();
    if (phrase && !cancelled()) {
      with([&](ListenerHooks& h) {
        if (h.voice_group) h.voice_group(*phrase);
      });
      const std::optional<QString> text = recognise(*phrase, options.web, cancelled);
      const QString t = text ? text->trimmed() : QString();
      // The recording may have been cancelled during the request; its text is then dropped.
      if (!t.isEmpty() && !cancelled()) {
        with([&](ListenerHooks& h) {
          if (h.recognized) h.recognized(t);
        });
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    // If this recording was cancelled and a new one has started, the slot holds the new one's
    // flag. Clearing it regardless would make the new recording look finished and beyond
    // cancelling.
    if (one_shot_cancel == cancel) {
      one_shot = false;
      one_shot_cancel.reset();
    }
  }
  // A cancelled recording was ended by whoever cancelled it; they set the look.
  if (!cancel->load() && !stopping && !flag(&ListenerHooks::continuous_on)) {
    with([](ListenerHooks& h) {
      if (h.one_shot_ended) h.one_shot_ended();
    });
  }
}

bool ClassicListener::State::continuous_phrase(const QByteArray& pcm, const WebSpeechOptions& web) {
  // Muted speech is dropped before it is recognised, and the loop goes on.
  if (flag(&ListenerHooks::mic_muted)) return true;
  // Noted before the request, because playback may end while it runs: a phrase recorded during the
  // answer would then pass as the user's own. The second test below catches playback that began
  // meanwhile.
  const bool playing = flag(&ListenerHooks::speech_playing);
  with([&](ListenerHooks& h) {
    if (h.voice_group) h.voice_group(pcm);
  });
  const std::optional<QString> text = recognise(pcm, web, [this] { return !continuous_on(); });
  const QString t = text ? text->trimmed() : QString();
  if (t.isEmpty()) return true;
  // Listening was switched off during the request: the text is dropped and the loop ends.
  if (!continuous_on()) return false;
  // Both command tests come before the playback test, or nobody could stop an answer by voice
  // while it is being read out.
  if (_is_deactivate_command(t)) {
    with([](ListenerHooks& h) {
      if (h.stop_continuous) h.stop_continuous();
    });
    return false;
  }
  if (_is_stop_command(t)) {
    with([](ListenerHooks& h) {
      if (h.interrupt) h.interrupt();
    });
    return true;
  }
  // While the answer is read out only commands act: the microphone hears the answer too.
  if (playing || flag(&ListenerHooks::speech_playing)) {
    console(QStringLiteral("ℹ️ Dauerhören: während der Sprachausgabe nur Befehle"));
    return true;
  }
  // The interruption goes first, so it is aimed at the old answer and not at the one this text
  // will bring. One pass through the gate covers both, so shutdown() cannot come between them.
  with([&](ListenerHooks& h) {
    if (h.interrupt) h.interrupt();
    if (h.recognized) h.recognized(t);
  });
  return true;
}

void ClassicListener::State::run_continuous() {
  for (;;) {
    continuous_pass();
    // Asked for again while this pass was ending: run on instead of leaving nobody listening.
    std::lock_guard<std::mutex> lock(mutex);
    // Decided and cleared under one lock: _ensure_continuous_thread() either finds continuous set
    // and leaves rerun for this test, or finds it cleared and starts a new thread. A request
    // cannot fall in between.
    if (!rerun || stopping) {
      continuous = false;
      rerun = false;
      return;
    }
    rerun = false;
  }
}

// Keeps a microphone open and handles its phrases until listening ends. A failed or silent device
// is closed and opened again after a growing wait.
void ClassicListener::State::continuous_pass() {
  const ListenerOptions options = snapshot();
  auto retry = options.first_retry;
  bool ended = false;
  while (!ended && continuous_on()) {
    MicCapture mic;
    bool failed = false;
    const QString err = open_microphone(mic, options.max_queued_blocks);
    if (!err.isEmpty()) {
      console(QStringLiteral("⚠️ Dauerhören: Mikrofon: ") + err);
      failed = true;
    } else {
      // Made anew for each opening, so its calibration starts afresh with the reopened microphone.
      Endpointer ear(options.continuous);
      bool announced = false;
      auto last_block = steady::now();
      while (!ended && continuous_on()) {
        const std::optional<QByteArray> block = mic.pop(std::chrono::milliseconds(100));
        if (!block) {
          if (steady::now() - last_block > options.mic_silence_limit) {
            console(QStringLiteral("⚠️ Dauerhören: Mikrofon liefert nichts"));
            failed = true;
            break;
          }
          continue;
        }
        last_block = steady::now();
        std::vector<EndpointEvent> events = ear.feed(*block);
        // The note waits until calibration is over. exchange() uses up the order from
        // begin_activation(), so reopening the microphone prints no second note, while an order
        // placed before a failed opening is kept for the next try.
        if (!announced && !ear.calibrating()) {
          announced = true;
          if (announce.exchange(false)) {
            with([](ListenerHooks& h) {
              if (h.append_html) h.append_html(listening_note_html(true));
            });
          }
        }
        for (EndpointEvent& e : events) {
          // Reset by an event and not by a successful opening, so a device that opens but delivers
          // nothing still meets growing waits.
          retry = options.first_retry;  // the microphone works
          // The phrase is recognised on this thread; sound arriving meanwhile collects in the
          // queue up to its limit.
          if (e.kind == EndpointEvent::Phrase && !continuous_phrase(e.pcm, options.web)) {
            ended = true;
            break;
          }
        }
      }
      // Closed before the nap, so the device is not held during the wait.
      mic.close();
    }
    if (failed && !ended) {
      nap(retry);
      // With a first wait of 500 ms and a limit of 3 s the waits are 500, 1000, 2000, 3000 and
      // 3000 ms.
      retry = std::min(retry * 2, options.max_retry);
    }
  }
}

// ---- ClassicListener ----------------------------------------------------------------------------

ClassicListener::ClassicListener(ListenerHooks hooks, ListenerOptions options) : state_(std::make_shared<State>()) {
  // Written without a lock, as no thread runs yet; the hooks are not replaced later.
  state_->hooks = std::move(hooks);
  state_->options_ = std::move(options);
}

void ClassicListener::set_options(const ListenerOptions& options) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->options_ = options;
}

ClassicListener::~ClassicListener() { shutdown(); }

// Starts one recording and returns at once; false means that none was started, because one is
// running, the loop is listening or the listener has stopped.
bool ClassicListener::recognize_speech() {
  std::shared_ptr<State> s = state_;
  std::shared_ptr<std::atomic<bool>> cancel;
  // Asked before the mutex is taken, so no hook runs under it; a hook that called back into the
  // listener would block there.
  const bool continuous_on = s->continuous_on();  // a loop that is only ending does not count
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    // shutdown() sets stopping before it takes the mutex, so a start is either refused here or
    // already counted when shutdown() begins to wait.
    if (s->stopping || s->one_shot || (s->continuous && continuous_on)) return false;
    s->one_shot = true;
    cancel = std::make_shared<std::atomic<bool>>(false);
    s->one_shot_cancel = cancel;
    ++s->threads;
  }
  // The thread holds the shared state and not this object, which may be gone before it ends.
  std::thread([s, cancel] {
    s->run_one_shot(cancel);
    s->thread_done();
  }).detach();
  return true;
}

bool ClassicListener::cancel_one_shot() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  // False when there is nothing to cancel.
  if (!state_->one_shot || !state_->one_shot_cancel) return false;
  state_->one_shot_cancel->store(true);
  // Free at once: the thread's microphone closes before the next recording's open gets the device.
  state_->one_shot = false;
  state_->one_shot_cancel.reset();
  return true;
}

bool ClassicListener::one_shot_running() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->one_shot;
}

// Just orders the note; the loop prints it once its microphone is ready.
void ClassicListener::begin_activation() { state_->announce = true; }

void ClassicListener::_ensure_continuous_thread() {
  std::shared_ptr<State> s = state_;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->stopping) return;
    // The loop may be about to end, so the request is left for it to find instead of starting a
    // second thread.
    if (s->continuous) {
      s->rerun = true;
      return;
    }
    if (s->one_shot && s->one_shot_cancel) {  // one recording at a time: the loop takes over
      s->one_shot_cancel->store(true);
      s->one_shot = false;
      s->one_shot_cancel.reset();
    }
    s->continuous = true;
    ++s->threads;
  }
  std::thread([s] {
    s->run_continuous();
    s->thread_done();
  }).detach();
}

// Stays true while a loop is ending, until its thread has decided not to run again.
bool ClassicListener::continuous_alive() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->continuous;
}

void ClassicListener::wake() {
  {
    // Changed under the mutex: otherwise a thread that has just tested the serial, but does not
    // sleep yet, would miss the notification.
    std::lock_guard<std::mutex> lock(state_->mutex);
    ++state_->wake_serial;
  }
  state_->cv.notify_all();
}

// Once the gate is shut, no further call passes through with(), so the window may go even if a
// thread is still busy. The wait is limited; a thread that outlasts it finishes on its own share
// of the state.
void ClassicListener::shutdown(std::chrono::milliseconds bound) {
  std::shared_ptr<State> s = state_;
  {
    std::unique_lock<std::shared_mutex> lock(s->gate);  // waits for a hook call in progress
    // A second call, such as the destructor's after an explicit shutdown, returns at once.
    if (!s->gate_open) return;
    s->gate_open = false;
  }
  s->stopping = true;
  std::unique_lock<std::mutex> lock(s->mutex);
  if (s->one_shot_cancel) s->one_shot_cancel->store(true);
  // Ends naps at once; a thread waiting for sound notices the stop at its next block or within
  // about 100 ms.
  s->cv.notify_all();
  s->cv.wait_for(lock, bound, [&] { return s->threads == 0; });
}

}  // namespace orvel
