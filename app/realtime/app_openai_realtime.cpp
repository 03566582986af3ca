// ORVELApp members of the OpenAI realtime mode: the key look-up, the session with its RealtimeORVEL
// client, the client's callbacks with barge-in, the silence wait and the stop. Answer playback is the
// Qwen session's player; the session flag, the stop and the mute belong to the realtime section,
// which calls in here.
#include <QDateTime>
#include <QThread>
#include <QTimer>

#include <exception>
#include <thread>

#include "camera/camera_service.h"
#include "conversation/prompts.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/credentials.h"
#include "realtime/openai_protocol.h"
#include "realtime/openai_session.h"
#include "realtime/orvel_realtime.h"
#include "realtime/orvel_realtime_qwen.h"  // RealtimeQwenOptions: the client seam tests set
#include "ui/look.h"

namespace orvel {

namespace {

constexpr char STATUS_CYAN[] = "#00b4d8";
constexpr char INTERRUPTED_COLOR[] = "#ff6600";
const char* const INTERRUPTED_TEXT = "⚠️ Verbindung unterbrochen – bitte erneut starten";

}  // namespace

// The key look-up runs on a detached thread and its result comes back through link.
// _openai_start_serial tells a late answer from the current one: after two starts with serials 1
// and 2 the first answer carries 1, no longer matches and is dropped. A stop raises the serial
// too.
void ORVELApp::_start_openai_realtime() {
  if (_openai_run) return;
  const long long serial = ++_openai_start_serial;
  _set_speak_btn_state(QStringLiteral("connecting"));
  set_status(QStringLiteral("⚡ Verbinde..."), QString::fromLatin1(STATUS_CYAN), true);
  std::shared_ptr<GuiLink> link = _rt_app_link;
  std::thread([this, link, serial] {
    run_guarded("openai key lookup", [&] {
      const ApiKeyLookup found = lookup_openai_api_key();
      if (found.key.isEmpty()) {
        console(QStringLiteral("⚠️ Kein OpenAI-API-Schlüssel (OPENAI_API_KEY oder Schlüsselbund): Sitzung nicht "
                               "gestartet") +
                (found.error.isEmpty() ? QString() : QStringLiteral(" (") + found.error + QStringLiteral(")")));
        link->post([this, serial] {
          if (serial != _openai_start_serial || _openai_run || !_faster_talk_active) return;
          _stop_faster_talk();
          QTimer::singleShot(RT_INTERRUPT_STATUS_DELAY_MS, this, [this] {
            if (_faster_talk_active) return;
            set_status(QStringLiteral("⚠️ Kein OpenAI-API-Schlüssel (OPENAI_API_KEY)"),
                       QString::fromLatin1(INTERRUPTED_COLOR));
          });
        });
        return;
      }
      link->post([this, serial, key = found.key] {
        if (serial != _openai_start_serial || _openai_run || !_faster_talk_active) return;
        _start_openai_with_key(key);
      });
    });
  }).detach();
}

void ORVELApp::_start_openai_with_key(const QString& key) {
  const Json cfg = _load_config();
  _reset_answer_line();
  _set_speak_btn_state(QStringLiteral("listening"));
  set_status(QStringLiteral("⚡ Faster Talk aktiv"), QString::fromLatin1(STATUS_CYAN), true);

  auto run = std::make_shared<OpenAISessionRun>();
  run->started_at = steady_seconds();
  run->parts.context = new QObject();
  run->parts.link = std::make_shared<GuiLink>(run->parts.context);
  // The player's hooks and the client's callbacks hold the run weakly, because the run holds both
  // and strong references would keep it alive for good. A callback that locks it keeps it alive
  // until it returns.
  const std::weak_ptr<OpenAISessionRun> weak = run;
  const std::shared_ptr<GuiLink> link = run->parts.link;
  const std::shared_ptr<RealtimeSharedState> shared = _rt_shared;

  RealtimePlayerHooks hooks = _rt_avatar_hooks(link);
  hooks.session_active = [weak, shared] {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    return r && r->parts.current && shared->faster_talk_active;
  };
  // Goes through the app's link and not the run's own, because stopping the session closes the
  // run's link and deletes the context behind it.
  hooks.output_lost = [this, weak, app_link = _rt_app_link](const QString& error) {
    app_link->post([this, weak, error] {
      if (std::shared_ptr<OpenAISessionRun> r = weak.lock()) {
        _on_openai_session_end(r, QStringLiteral("Audioausgabe verloren: ") + error);
      }
    });
  };
  hooks.slot_written = _realtime_slot_observer;
  run->parts.player = std::make_unique<RealtimeAudioPlayer>(run->parts.queue, run->parts.output, hooks,
                                                            _realtime_player_options);
  // The player starts before there is an output stream; the session thread puts one into the
  // shared slot later.
  run->parts.player->start();

  // Client callbacks, on the session thread.
  auto on_audio = [weak, this](const QByteArray& pcm) {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    if (!r || !r->parts.current) return;
    r->parts.queue->put(pcm);
    r->last_audio_time = steady_seconds();
    if (r->parts.speaking_post_pending.exchange(true)) return;  // one queued update covers a burst
    r->parts.link->post([this, r] {
      r->parts.speaking_post_pending = false;
      emit ui_set_timer_interval(RT_ACTIVE_TIMER_MS);
      emit ui_realtime_speaking();
      _set_speak_btn_state(QStringLiteral("speaking"));
    });
  };
  auto on_text = [weak, this](const QString& piece) {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    if (!r || !r->parts.current) return;
    // The chat opens the answer line with the first piece of an answer.
    r->parts.link->post([this, piece] { emit ui_assistant_chunk(piece); });
  };
  auto on_done = [weak, this] {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    if (!r || !r->parts.current) return;
    // A new number ends older silence waits: if this answer gets 5 and a barge-in makes it 6, the
    // wait holding 5 gives up at its next poll.
    const long long gen = ++r->idle_gen;
    // The button keeps "speaking" while the answer is still audible (its deltas come faster than it
    // plays); the silence wait and the player's idle set "listening".
    r->parts.link->post([this, r, gen] {
      _rt_debug(QStringLiteral("✅ response.done"), "#0f0");
      // Behind the answer's last chunk, which takes one more turn of the event loop.
      QMetaObject::invokeMethod(this, [this] { _finish_open_answer_line(); }, Qt::QueuedConnection);
      _openai_silence_wait(r, gen);
    });
  };
  auto on_speech_started = [weak, shared, this] {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    if (!r || !r->parts.current || !shared->faster_talk_active) return;
    // Counted from the creation of the run, not from the connection. Within this time a speech
    // start neither clears the queue nor changes the display.
    if (steady_seconds() - r->started_at < OPENAI_SPEECH_GRACE_S) return;
    r->parts.link->post([this] { _rt_debug(QStringLiteral("🎤 speech_started – Barge-in!"), "#ff0"); });
    // Barge-in: the voice stops at the player's next slot; the service is not asked to cancel.
    r->parts.queue->clear();
    // Outdates the silence wait of the interrupted answer, since the post below switches to
    // "listening" by itself.
    ++r->idle_gen;
    if (r->parts.listening_post_pending.exchange(true)) return;
    r->parts.link->post([this, r] {
      r->parts.listening_post_pending = false;
      _stop_talk_clip();
      emit ui_realtime_idle();
      _set_speak_btn_state(QStringLiteral("listening"));
    });
  };

  RealtimeORVEL* client = nullptr;
  try {
    RealtimeQwenOptions seam;
    if (_realtime_client_options) _realtime_client_options(seam);
    RealtimeTransportOptions options = seam;
    options.audio_source = locked_input_factory(std::move(options.audio_source));
    client = new RealtimeORVEL(key, on_audio, on_text, on_done, on_speech_started, {},
                               [] { return _grab_camera_b64(); }, realtime_session_instructions(), std::move(options));
    client->model = cfg_str(cfg, OPENAI_MODEL_KEY, QString::fromLatin1(openai::DEFAULT_MODEL)).trimmed();
    if (client->model.isEmpty()) client->model = QString::fromLatin1(openai::DEFAULT_MODEL);
    client->voice = cfg_str(cfg, OPENAI_VOICE_KEY, QString::fromLatin1(openai::DEFAULT_VOICE));
    client->startup_greeting = !_openai_greeted;
    // Set before the session runs, not after a greeting was heard, so a connection that then fails
    // has used it up.
    _openai_greeted = true;
    client->muted = _mic_muted;
    client->debug_log = [this, link](const QString& html) {
      link->post([this, html] {
        if (_realtime_debug_log) _realtime_debug_log(html);
      });
    };
  } catch (...) {
    console(QStringLiteral("❌ Realtime error: ") + exception_text(std::current_exception()));
    // Not handed to the run yet, so it has to be freed here; it is still null when the constructor
    // threw.
    delete client;
    _openai_run = run;  // the next press of the speak button stops the empty session
    return;
  }
  run->client = client;
  _openai_run = run;

  // The session thread: output stream first (under the sound device lock), then the client's loop.
  AudioOutputFactory factory =
      locked_output_factory(_realtime_output_factory ? _realtime_output_factory : portaudio_output_factory());
  std::shared_ptr<RealtimeOutputSlot> output = run->parts.output;
  std::shared_ptr<GuiLink> app_link = _rt_app_link;
  // The thread holds the run weakly, as the run owns the thread, but uses client as a plain
  // pointer: the client must stay until the thread has ended.
  run->parts.thread = QThread::create([this, client, output, factory, app_link, weak] {
    // Declared outside the guarded call so that the early return and a caught exception still
    // reach the post at the end, with their reason. An end without an error arrives there with an
    // empty one.
    QString reason;
    run_guarded("openai realtime session", [&] {
      try {
        QString error;
        std::unique_ptr<AudioOutputStream> out = factory(RT_OUTPUT_RATE, 1, RT_FRAMES_PER_BUFFER, &error);
        if (!out) {
          console(QStringLiteral("❌ Realtime error: Audioausgabe: ") + error);
          reason = QStringLiteral("Keine Audioausgabe: ") + error;
          return;
        }
        output->set(std::move(out));
        const SessionResult result = client->exec_session();
        if (!result.error.isEmpty()) reason = result.error;
      } catch (...) {
        const QString what = exception_text(std::current_exception());
        console(QStringLiteral("❌ Realtime error: ") + what);
        log_exception(QStringLiteral("openai realtime session: ") + what);
        reason = what;
      }
    });
    app_link->post([this, weak, reason] {
      if (std::shared_ptr<OpenAISessionRun> r = weak.lock()) _on_openai_session_end(r, reason);
    });
  });
  run->parts.thread->setObjectName(QStringLiteral("RealtimeSession"));
  // Must come before the start: Qt lets an object be moved only from the thread it lives in. Its
  // queued slots and timers then run on the session thread.
  client->moveToThread(run->parts.thread);
  run->parts.thread->start();
}

// Polls until the answer has died away, then returns the avatar and the button to listening. The
// timer is a child of the run's context, so a stop ends the wait with it. It keeps gen to notice a
// newer answer or a barge-in.
void ORVELApp::_openai_silence_wait(const std::shared_ptr<OpenAISessionRun>& run, long long gen) {
  auto* timer = new QTimer(run->parts.context);
  timer->setInterval(OPENAI_SILENCE_POLL_MS);
  std::weak_ptr<OpenAISessionRun> weak = run;
  connect(timer, &QTimer::timeout, run->parts.context, [this, timer, weak, gen] {
    const std::shared_ptr<OpenAISessionRun> r = weak.lock();
    if (!r || r->idle_gen.load() != gen) {
      timer->deleteLater();
      return;
    }
    // All three must be over: chunks arrive faster than they play, so a long answer can pass the
    // time test while much of it is still queued or sounding.
    if (steady_seconds() - r->last_audio_time.load() <= RT_SILENCE_AFTER_S || !r->parts.queue->empty() ||
        (r->parts.player && r->parts.player->audible())) {
      return;
    }
    // deleteLater, because this code runs inside the timer's own signal; a direct delete would
    // destroy the lambda while it runs.
    timer->deleteLater();
    if (!_faster_talk_active) return;
    _stop_talk_clip();
    emit ui_set_timer_interval(int(cfg_int(_load_config(), "timer_interval", 25)));
    emit ui_realtime_idle();
    _set_speak_btn_state(QStringLiteral("listening"));
  });
  timer->start();
}

// Can be called twice for one run, by a lost output and by the end of the session thread; the test
// lets only the run that is still current through.
void ORVELApp::_on_openai_session_end(const std::shared_ptr<OpenAISessionRun>& run, const QString& reason) {
  if (!_faster_talk_active || _openai_run != run) return;  // the user stopped it, or a newer session runs
  _rt_debug(QStringLiteral("⚠️ Session beendet!"), "#f44");
  console(QStringLiteral("⚠️ Realtime-Sitzung beendet") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
  _stop_faster_talk();
  const QString text = QString::fromUtf8(INTERRUPTED_TEXT);
  _rt_note(reason.isEmpty() ? text : text + QStringLiteral(" (") + reason + QStringLiteral(")"));
  QTimer::singleShot(RT_INTERRUPT_STATUS_DELAY_MS, this,
                     [this, text] { set_status(text, QString::fromLatin1(INTERRUPTED_COLOR)); });
}

void ORVELApp::_stop_openai_realtime() {
  // Raised even without a run, so that a key look-up still on its way comes to nothing.
  ++_openai_start_serial;
  std::shared_ptr<OpenAISessionRun> run = std::move(_openai_run);
  _openai_run.reset();
  if (!run) return;
  // The order matters: current goes false first, so that callbacks starting from now on queue no
  // more audio, then the link closes and the context goes. The end marker is put in after the
  // clear, which would otherwise remove it.
  run->parts.current = false;
  run->parts.link->close();
  delete run->parts.context;  // drops its queued calls and timers
  run->parts.context = nullptr;
  run->parts.queue->clear();
  run->parts.queue->put_end_marker();
  // Off the GUI thread: the output stream is taken (the voice stops at the next slot), the client
  // closes its socket, the threads are joined.
  run_stop_worker([run] { run->shut_down(std::chrono::seconds(5)); });
}

void ORVELApp::_openai_set_muted(bool muted) {
  // A start that failed while building the client leaves a run without one, hence the second test.
  if (_openai_run && _openai_run->client) _openai_run->client->muted = muted;
}

// Unlike the stop, this calls shut_down on the calling thread and so holds up the caller: the
// session's threads use this object and must not outlive it.
void ORVELApp::_openai_teardown() {
  std::shared_ptr<OpenAISessionRun> run = std::move(_openai_run);
  _openai_run.reset();
  if (!run) return;
  run->parts.current = false;
  run->parts.link->close();
  delete run->parts.context;
  run->parts.context = nullptr;
  run->shut_down(std::chrono::seconds(3));
}

// app and its _openai_run must still be alive when the guard is destroyed, because the teardown
// uses both.
ORVELApp::OpenAIGuard::~OpenAIGuard() { app->_openai_teardown(); }

}  // namespace orvel
