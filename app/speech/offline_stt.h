#pragma once
// The offline transcription channel of a realtime session: a thread ("VoskSTT") that feeds the
// session's copies of the microphone blocks to a local recogniser and reports partial and final
// text. The recogniser sits behind an interface so the loop can run on a scripted one.
//
// The hooks that reach the application or the session's client run only while the channel is
// attached: stop() detaches under the channel's lock, so after it returns none of them runs again
// (the client may be deleted right after). `log` alone may run later and must stay safe.
#include <QByteArray>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace orvel {

class SpeechRecogniser {
 public:
  virtual ~SpeechRecogniser() = default;
  // 1: an utterance ended (result_json() holds it); 0: decoding goes on; -1: error.
  virtual int accept(const QByteArray& pcm16) = 0;
  virtual QString result_json() = 0;   // {"text": ...}
  virtual QString partial_json() = 0;  // {"partial": ...}
};

// Makes the recogniser on the channel's thread; null (after logging why) when there is none.
using SpeechRecogniserFactory =
    std::function<std::unique_ptr<SpeechRecogniser>(const std::function<void(const QString&)>& log)>;

// libvosk with the German small model: the library beside the executable, the model in
// <config>/models, then in the installation folder. The model is loaded once per run and shared.
std::unique_ptr<SpeechRecogniser> make_vosk_recogniser(const std::function<void(const QString&)>& log);
QStringList vosk_model_candidates();

struct OfflineSttHooks {
  std::function<void(const QString&)> log;  // console lines; may run after stop()
  std::function<bool()> session_active;
  // One block within the time-out: 1 taken, 0 none, -1 no client yet.
  std::function<int(QByteArray& block, std::chrono::milliseconds timeout)> take_block;
  std::function<bool()> muted;
  std::function<bool(const QString&)> is_stop_command;  // pure: runs unlocked
  std::function<void(const QString& text, bool final)> interim;
  std::function<void(const QString& text)> final_text;  // sends it on when the client wants it
};

class OfflineSttChannel {
 public:
  OfflineSttChannel(SpeechRecogniserFactory factory, OfflineSttHooks hooks);
  ~OfflineSttChannel();  // stop()
  void start();
  void stop();
  bool active() const;
  // Tests: waits until the thread has ended.
  bool wait_finished(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> _state;
  SpeechRecogniserFactory _factory;
};

// The text of a recogniser result ({"text": ...} / {"partial": ...}), trimmed; empty when the
// answer is not JSON or the field is not a string.
QString recogniser_text(const QString& json, const char* field);

}  // namespace orvel
