// The speech section of the application object: the pipeline's links into the avatar, the chat and
// the speak button, the interruption step, and the start-up greeting.
#include <QDir>
#include <QMetaObject>
#include <QTimer>

#include "conversation/prompts.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "speech/mixer_stream.h"

namespace orvel {

namespace {

// Escapes the text first, so a character such as < is shown as typed and cannot start a tag.
QString grey_note(const QString& text) {
  return QStringLiteral("<span style='color:gray;'><i>") + text.toHtmlEscaped() + QStringLiteral("</i></span>");
}

}  // namespace

// Settles the voice before the pipeline is built, then gives the pipeline its hooks, starts the
// timer that closes an idle mixer and adds the speech part of an interruption.
void ORVELApp::_setup_speech() {
  // The speech voice: only the "edge" service is known; otherwise the app language's voice.
  auto [backend, voice] = _load_tts_voice_selection();
  const QString lang_voice = _load_app_lang() == QLatin1String("de") ? QStringLiteral("de-DE-KatjaNeural")
                                                                       : QStringLiteral("en-US-JennyNeural");
  // A voice stored for another service is of no use here, so backend and voice are replaced
  // together.
  if (backend != QLatin1String("edge")) {
    backend = QStringLiteral("edge");
    voice = lang_voice;
  }
  if (voice.isEmpty()) voice = lang_voice;
  {
    std::lock_guard<std::mutex> lock(_tts_voice_lock);
    _tts_backend_value = backend;
    _tts_voice_value = voice;
  }
  _tts_speed = cfg_double(_load_config(), "tts_speed", DEFAULT_TTS_SPEED);

  TtsPipelineHooks hooks;
  hooks.current_gen = [this] { return _current_gen(); };
  hooks.voice_name = [this] { return _tts_voice_name(); };
  // The speed is copied once at set-up, whereas the generation and the voice are asked for at each
  // call.
  hooks.speed = [speed = _tts_speed] { return speed; };
  hooks.sentence_started = [this](const std::vector<bool>& profile, long long duration_ms, std::optional<double> step) {
    _speech_sentence_started(profile, duration_ms, step);
  };
  hooks.answer_ended = [this](long long gen) {
    // Compared by generation: the end of some other answer leaves the greeting's flag as it is.
    if (_greeting_gen.load() == gen) _startup_greeting_started = false;
    _speech_answer_ended();
    if (continuous_listening) {
      // Continuous listening goes on after the answer (on the GUI thread, where the listener lives).
      QMetaObject::invokeMethod(
          this, [this] { if (ensure_continuous_thread) ensure_continuous_thread(); }, Qt::QueuedConnection);
      emit ui_set_speak_button(TR(QStringLiteral("speak_continuous")), QStringLiteral("#007bff"), QStringLiteral("white"));
      return;
    }
    emit ui_set_speak_button(TR(QStringLiteral("speak_start")),
                             QStringLiteral("qlineargradient(x1:0,y1:0,x2:1,y2:1,stop:0 #004899,stop:1 #00b4d8)"),
                             QStringLiteral("#00b4d8"));
  };
  hooks.speech_unavailable = [this](long long, const QString&) {
    emit ui_append_html(grey_note(TR(QStringLiteral("tts_unavailable"))));
  };
  hooks.console = [](const QString& line) { console(line); };
  _tts = std::make_unique<TtsPipeline>(std::move(hooks));
  if (!_tts->ok()) console(QStringLiteral("⚠️ Sprachausgabe: kein temporärer Ordner"));

  _tts_player_playing = [] { return MixerStream::instance().playing_any(); };
  // Nothing else closes the mixer: an idle one would keep a silent stream running for good.
  auto* mixer_idle = new QTimer(this);
  // Half the idle limit as the interval gives two checks within each such period.
  mixer_idle->setInterval(int(MIXER_IDLE_CLOSE.count() / 2));
  connect(mixer_idle, &QTimer::timeout, this, [] { MixerStream::instance().close_if_idle(); });
  mixer_idle->start();
  // Stops what is sounding and drops what is queued; without the second, the next waiting sentence
  // could follow the one just stopped. The greeting's flag is cleared here too, since this path
  // does not go through answer_ended.
  conversation_hooks.interrupt_steps.push_back([this] {
    MixerStream::instance().stop_all();
    _clear_tts_queues();
    _startup_greeting_started = false;
  });
}

void ORVELApp::_speech_on_show() {
  // The window can be shown many times; the greeting is scheduled at the first.
  if (_greeting_scheduled) return;
  _greeting_scheduled = true;
  QTimer::singleShot(_greeting_delay_ms(), this, &ORVELApp::_start_startup_greeting);
}

void ORVELApp::_speech_shutdown() {
  if (!_tts) return;
  const QString folder = _tts->folder();
  // The name test guards the recursive delete: a folder whose name lacks the prefix is left alone.
  if (!folder.isEmpty() && QFileInfo(folder).fileName().startsWith(QLatin1String("ORVEL-"))) QDir(folder).removeRecursively();
}

QString ORVELApp::_tts_voice_name() const {
  // The returned string is copied while the lock is held, so a change of voice on another thread
  // cannot touch it midway.
  std::lock_guard<std::mutex> lock(_tts_voice_lock);
  return _tts_voice_value;
}

QString ORVELApp::_tts_backend() const {
  std::lock_guard<std::mutex> lock(_tts_voice_lock);
  return _tts_backend_value;
}

void ORVELApp::_set_tts_voice(const QString& backend, const QString& voice) {
  {
    // Both values change under one lock, which ends before the choice is saved, so readers do not
    // wait for the storing.
    std::lock_guard<std::mutex> lock(_tts_voice_lock);
    _tts_backend_value = backend;
    _tts_voice_value = voice;
  }
  _save_tts_voice_selection(backend, voice);
}

// Speaks one sentence as a complete answer of its own: the sentence and its end marker are queued
// under the same generation. Nothing is queued while the window is hidden or a session is active.
void ORVELApp::_queue_tts_sentence(const QString& sentence) {
  if (!_tts || !isVisible() || _session_active()) return;
  // Text may hold nothing speakable once cleaned; then no end marker is queued either.
  if (_clean_for_tts(sentence).isEmpty()) return;
  const long long gen = _current_gen();
  _tts->queue_sentence(gen, sentence);
  _tts->queue_end(gen);
}

void ORVELApp::_queue_tts_answer_sentence(long long gen, const QString& sentence) {
  if (_session_active()) return;
  // Told before the pipeline is tested, so the observer sees the sentence even when there is no
  // pipeline.
  if (_tts_queue_observer) _tts_queue_observer(gen, sentence, false);
  if (_tts) _tts->queue_sentence(gen, sentence);
}

// Unlike the sentences, the end marker passes during an active session as well, so an answer whose
// first sentences were queued before the session began still gets its end.
void ORVELApp::_queue_tts_answer_end(long long gen) {
  if (_tts_queue_observer) _tts_queue_observer(gen, QString(), true);
  if (_tts) _tts->queue_end(gen);
}

void ORVELApp::_clear_tts_queues() {
  if (!_tts) return;
  _tts->clear_queues();
  // Woken after the clearing, so a waiting worker finds the emptied queues.
  _tts->wake();
}

void ORVELApp::_start_startup_greeting() {
  if (!_startup_greeting_pending || _startup_greeting_begun) return;
  // Puts the greeting off while talk frames are pending: 80 tries 100 ms apart, about 8 s, after
  // which it starts regardless.
  if (_talk_frames_pending() && _greeting_tries < 80) {
    ++_greeting_tries;
    QTimer::singleShot(100, this, &ORVELApp::_start_startup_greeting);
    return;
  }
  // Set before the mode is tested, so a start in realtime mode also uses up the greeting and a
  // later call returns at the top.
  _startup_greeting_begun = true;
  _startup_greeting_pending = false;
  if (_is_realtime_mode()) return;  // the realtime session greets
  const QString greeting = _get_greeting(_tts_voice_name());
  // The greeting goes into the chat first; the conditions below decide just whether it is spoken
  // too.
  _ui_assistant_start();
  _ui_assistant_chunk(greeting);
  _ui_assistant_end();
  if (!_tts || !isVisible() || _session_active() || _clean_for_tts(greeting).isEmpty()) return;
  // Noted before the sentence is queued, because answer_ended compares against it and could
  // otherwise meet the old value when the answer ends quickly. _queue_tts_sentence() reads the
  // generation again itself, so the two match as long as it has not moved on in between.
  _greeting_gen = _current_gen();
  _startup_greeting_started = true;
  _queue_tts_sentence(greeting);
}

}  // namespace orvel
