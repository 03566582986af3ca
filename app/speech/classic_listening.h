#pragma once
// Listening outside the realtime modes: one utterance on a thread of its own (one-shot), or a loop that
// hears phrase after phrase until it is switched off (continuous). Each recording opens the
// microphone, cuts the phrase with the endpointer and has the online service write it down; what it
// heard goes out through the hooks. At most one recording runs at a time.
//
// The hooks reach the window. They are called from the recording threads and are shut off by
// shutdown() (or the destructor), which waits a bounded time for the threads; a thread still in a
// request then ends on its own later without touching anything but its own state.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "realtime/audio_input.h"
#include "speech/speech_recognition.h"
#include "speech/web_speech_client.h"

namespace orvel {

struct ListenerHooks {
  AudioSourceFactory microphone;                       // opened per recording (empty: the preferred one)
  std::function<QString()> voice_lang;                 // recognition language (empty: "de-DE")
  // The recognition itself (empty: the online service with `web`).
  std::function<RecognitionResult(const QByteArray& pcm, const QString& lang, const std::function<bool()>& cancelled)>
      recognize;
  std::function<void(const QByteArray& pcm)> voice_group;  // the voice-gender guess; may be empty
  std::function<bool()> continuous_on;
  std::function<bool()> mic_muted;
  std::function<bool()> speech_playing;
  std::function<void(const QString& html)> append_html;
  std::function<void(const QString& text)> recognized;  // a turn from the microphone
  std::function<void()> stop_continuous;                // a deactivate phrase was heard
  std::function<void()> interrupt;                      // end the current answer
  // A one-shot recording is over (and continuous listening is off): idle state and look.
  std::function<void()> one_shot_ended;
  std::function<void(const QString& line)> console;
};

struct ListenerOptions {
  RecognizerSettings one_shot = one_shot_recognizer_settings();
  RecognizerSettings continuous = continuous_recognizer_settings();
  WebSpeechOptions web;
  // A microphone that delivers nothing this long counts as gone.
  std::chrono::milliseconds mic_silence_limit{2000};
  // A failing microphone in the continuous loop is retried after first_retry, doubling up to max_retry.
  std::chrono::milliseconds first_retry{300};
  std::chrono::milliseconds max_retry{5000};
  // Blocks held while a phrase is recognised; older ones are dropped.
  size_t max_queued_blocks = 64;
};

// Chat lines of listening (grey italics; accent-coloured italics for continuous listening).
QString listening_note_html(bool continuous);
inline constexpr const char* LISTENING_TEXT = "ORVEL hört zu...";

class ClassicListener {
 public:
  ClassicListener(ListenerHooks hooks, ListenerOptions options = {});
  ~ClassicListener();
  ClassicListener(const ClassicListener&) = delete;
  ClassicListener& operator=(const ClassicListener&) = delete;

  // One utterance on a new thread; false (nothing started) while a recording runs.
  bool recognize_speech();
  // Ends a running one-shot recording: nothing it heard is sent. False when none runs.
  bool cancel_one_shot();
  bool one_shot_running() const;

  // Continuous listening was switched on: the next loop writes "ORVEL hört zu..." once.
  void begin_activation();
  // Starts the continuous loop on a new thread unless one is alive. Any thread.
  void _ensure_continuous_thread();
  bool continuous_alive() const;
  // The loop looks at continuous_on() now instead of at its next tick.
  void wake();

  // New settings for the recordings that start from now on.
  void set_options(const ListenerOptions& options);

  // Shuts the hooks off and waits at most `bound` for the threads.
  void shutdown(std::chrono::milliseconds bound = std::chrono::milliseconds(2000));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orvel
