// The classic speech input of the application object: the speak button's click and hold outside the
// realtime modes, one utterance or continuous listening (speech/classic_listening.h records and
// recognises), the deactivate phrase, and the live "DU ›" line of interim transcripts.
#include <QMetaObject>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include "camera/voice_gender.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "speech/mixer_stream.h"
#include "tray/tray_manager.h"
#include "ui/chat_bubble.h"
#include "ui/look.h"

namespace orvel {

namespace {
constexpr const char* CONTINUOUS_COLOR = "#007bff";
constexpr const char* ONE_SHOT_COLOR = "#00cc44";
constexpr int CLICK_LISTEN_DELAY_MS = 100;
}  // namespace

// Connects the window to the listener in both directions. The hooks carry results from the
// recording threads to the window, and the function members let the chat, the speech output and
// the speak button start or stop listening without knowing the listener.
void ORVELApp::_setup_speech_recognition() {
  _analyze_voice_gender = [](const QByteArray& pcm) { _update_speaker_gender(pcm); };
  // The chat relay's hint and the speech output's end marker reach the listener through these.
  current_voice_group = [] { return _speaker_gender().value_or(QString()); };
  ensure_continuous_thread = [this] { _ensure_continuous_thread(); };
  _restart_wake_word = [this] {
    if (_tray_manager) _tray_manager->_start_wake_word_listener();
  };

  ListenerHooks h;
  // The seams are read at each recording, on the recording's thread.
  h.microphone = [this]() -> std::unique_ptr<AudioInputSource> {
    // A microphone factory set on the object wins over the preferred one; either is wrapped by
    // locked_input_factory().
    AudioSourceFactory inner = _recognition_microphone ? _recognition_microphone : preferred_microphone_factory();
    return locked_input_factory(std::move(inner))();
  };
  h.voice_lang = [this] { return _voice_lang_tag(_tts_voice_name()); };
  h.voice_group = [this](const QByteArray& pcm) {
    if (_analyze_voice_gender) _analyze_voice_gender(pcm);
  };
  h.continuous_on = [this] { return continuous_listening.load(); };
  h.mic_muted = [this] { return _mic_muted; };
  h.speech_playing = [this] { return _tts_playing(); };
  h.append_html = [this](const QString& html) { emit ui_append_html(html); };
  h.recognized = [this](const QString& text) { emit ui_handle_recognized(text); };
  h.stop_continuous = [this] { emit ui_stop_continuous(); };
  // Called on a recording's thread; the queued call moves the interruption to the thread this
  // object lives on.
  h.interrupt = [this] {
    QMetaObject::invokeMethod(this, [this] { _interrupt_current_response(); }, Qt::QueuedConnection);
  };
  h.one_shot_ended = [this] {
    QMetaObject::invokeMethod(
        this,
        [this] {
          // Tested when the queued call runs, not when it was posted: continuous listening may
          // have begun in between, and the idle look would overwrite its own.
          if (continuous_listening) return;
          _set_idle_state(false);
          _set_speak_button_idle();
        },
        Qt::QueuedConnection);
  };
  h.console = [](const QString& line) { console(line); };
  _listener = std::make_unique<ClassicListener>(std::move(h));

  // Single shot, so one click gives one start, and stopping the timer in time withdraws that
  // start.
  _listen_delay = new QTimer(this);
  _listen_delay->setSingleShot(true);
  connect(_listen_delay, &QTimer::timeout, this, [this] {
    if (start_listening) start_listening();
  });

  start_listening = [this] { _start_listening_turn(); };
  continuous_listening_on = [this] { return continuous_listening.load(); };
  conversation_hooks.classic_click = [this] { _classic_click(); };
  conversation_hooks.classic_activate_continuous = [this] { activate_continuous_mode(); };

  // Queued because the listener emits this from the loop's thread, while the slot changes the
  // button and the status.
  connect(this, &ORVELApp::ui_stop_continuous, this, &ORVELApp::_deactivate_continuous_mode, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_update_interim, this, &ORVELApp::_ui_vosk_interim, Qt::QueuedConnection);
}

// A recording takes its copy of the options when it starts, so a running one keeps those it began
// with.
void ORVELApp::_set_listener_options(const ListenerOptions& options) {
  if (_listener) _listener->set_options(options);
}

// Starts what the current mode asks for. The continuous case comes first and does not test for a
// single recording, because the listener cancels one itself when its loop starts.
void ORVELApp::_start_listening_turn() {
  if (!_listener) return;
  if (continuous_listening) {
    _set_listening_mode();
    _set_speak_button_continuous();
    set_status(TR(QStringLiteral("listening")), QLatin1String(CONTINUOUS_COLOR), true);
    _ensure_continuous_thread();
    return;
  }
  if (_listener->one_shot_running()) return;  // one recording at a time
  _set_listening_mode();
  _set_speak_button_listening();
  set_status(TR(QStringLiteral("listening")), QLatin1String(ONE_SHOT_COLOR), true);
  // The listening look is already on, so a refused start has to take it back here; no thread runs
  // that would report an end.
  if (!recognize_speech()) {
    _set_idle_state(false);
    _set_speak_button_idle();
  }
}

bool ORVELApp::recognize_speech() { return _listener && _listener->recognize_speech(); }

// Switches to continuous listening. In a realtime mode the session does the listening and is
// started if need be; the classic listener stays untouched.
void ORVELApp::activate_continuous_mode() {
  if (_is_realtime_mode()) {
    _session_set_continuous(true);
    if (!_session_active()) _session_start();
    return;
  }
  if (!_listener) return;
  // The loop takes the microphone: a pending or running single utterance ends unsent.
  _listen_delay->stop();
  _listener->cancel_one_shot();
  // exchange() returns the previous value, so the listening note is ordered just when the mode
  // goes from off to on; activating it again prints no second note.
  if (!continuous_listening.exchange(true)) _listener->begin_activation();
  _set_speak_button_continuous();
  set_status(TR(QStringLiteral("listening")), QLatin1String(CONTINUOUS_COLOR), true);
  _start_listening_turn();
}

void ORVELApp::_deactivate_continuous_mode() {
  // Cleared before wake(): a loop napping between two tries wakes, reads this flag and ends. In
  // the other order it could still read true and carry on.
  continuous_listening = false;
  if (_listener) _listener->wake();
  MixerStream::instance().stop_all();
  _interrupt_current_response();
  _set_speak_button_idle();
  set_status(TR(QStringLiteral("ready")), QLatin1String(C_ACCENT));
  // The wake word listener is started again here, provided it is enabled in the settings.
  if (_load_wake_word_enabled() && _restart_wake_word) _restart_wake_word();
}

void ORVELApp::_ensure_continuous_thread() {
  if (_listener && continuous_listening) _listener->_ensure_continuous_thread();
}

// One click has three outcomes: it ends continuous listening, it drops a single recording that is
// coming or running, or it silences the current answer and starts a recording.
void ORVELApp::_classic_click() {
  if (!_listener) return;
  if (continuous_listening) {
    // Off before the wake-up, so the woken loop sees that it has to end.
    continuous_listening = false;
    _listener->wake();
    _set_speak_button_idle();
    set_status(TR(QStringLiteral("ready")), QLatin1String(C_ACCENT));
    MixerStream::instance().stop_all();
    _interrupt_current_response();
    return;
  }
  if (_listen_delay->isActive() || _listener->one_shot_running()) {
    // One recording at a time: a click while one is coming or running ends it, and nothing is sent.
    _listen_delay->stop();
    _listener->cancel_one_shot();
    _set_idle_state(false);
    _set_speak_button_idle();
    return;
  }
  MixerStream::instance().stop_all();
  _interrupt_current_response();
  // The recording begins 100 ms after playback was told to stop. A second click within that time
  // finds the timer active and withdraws it.
  _listen_delay->start(CLICK_LISTEN_DELAY_MS);
}

// ---- Interim line -------------------------------------------------------------------------------

void ORVELApp::_ui_vosk_interim(const QString& text, bool final) {
  // While a session exists, this line is left alone.
  if (conversation_hooks.session_exists && conversation_hooks.session_exists()) return;
  if (!chat) return;
  QTextDocument* doc = chat->document();
  // The count includes the closing paragraph mark, so the last cursor position is one less: an
  // empty chat counts 1 and gives 0.
  const int end = doc->characterCount() - 1;
  // With a line begun at 120 and a chat emptied since, end is 0; the old position no longer exists
  // and a new line is begun.
  if (_interim_start > end) _interim_start = -1;  // the chat was cleared meanwhile
  if (_interim_start < 0) {
    // An empty final transcript with no line open would leave a header with nothing behind it.
    if (text.isEmpty() && final) return;
    _chat_newline_if_needed();
    _chat_write_header(QString::fromUtf8(USER_LABEL));
    // Taken after the header is written, so later updates replace the transcript and keep the
    // header.
    _interim_start = doc->characterCount() - 1;
  }
  QTextCursor c(doc);
  // Replaces everything from the start of the transcript to the end of the chat, so the interim
  // line has to be the last thing in it while it is open.
  c.setPosition(_interim_start);
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  _chat_write_plain(text, true);  // plain text: the transcript is never markup
  if (final) {
    // Closes the line; the next transcript starts with a header of its own.
    _chat_line_break();
    _interim_start = -1;
  }
  _chat_scroll_to_end();
}

}  // namespace orvel
