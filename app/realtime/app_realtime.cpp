// ORVELApp members of the realtime voice session: starting it (key look-up, client, threads), the
// client's callbacks with barge-in, answer playback with the lip-sync feed, the silence wait, typed
// text waiting for a new session, microphone mute, the talk-time display and the stop.
//
// Threads never touch widgets. Each session has one context object on the GUI thread; every queued
// call and timer of the session goes through it (GuiLink), and the stop deletes it, so nothing of an
// ended session reaches the next one.
#include <QApplication>
#include <QDateTime>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <exception>
#include <thread>

#include "camera/camera_service.h"
#include "conversation/memory_profile.h"
#include "conversation/prompts.h"
#include "conversation/stop_phrases.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/localization.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/credentials.h"
#include "realtime/echo_canceller.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/qwen_protocol.h"
#include "realtime/realtime_session.h"
#include "ui/api_key_dialog.h"
#include "ui/chat_bubble.h"
#include "ui/look.h"
#include "ui/speak_button.h"
#include "ui/window_frame.h"

namespace orvel {

namespace {

constexpr char STATUS_PURPLE[] = "#a855f7";
constexpr char INTERRUPTED_COLOR[] = "#ff6600";
const char* const INTERRUPTED_TEXT = "⚠️ Verbindung unterbrochen – bitte erneut starten";
constexpr char RETRY_DONE_COLOR[] = "#9ca3af";
// Marks the chat block of the reconnect line, so that it is found again wherever the chat grew.
constexpr int RETRY_LINE_STATE = 0x52430001;

double wall_seconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }


bool english() { return app_language() == QLatin1String("en"); }

QString device_note(const QString& what, const QString& reason) {
  return what + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason);
}

}  // namespace

// ---- Set-up -------------------------------------------------------------------------------------

void ORVELApp::_setup_realtime() {
  _rt_app_link = std::make_shared<GuiLink>(this);
  _realtime_debug_log = [this](const QString& html) { _qwen_debug(html); };

  // A key that arrives after the user stopped the start (or while a session exists) starts nothing.
  connect(
      this, &ORVELApp::ui_qwen_start_with_key, this,
      [this](const QString& key) {
        if (!_faster_talk_active || _rt_run) return;
        _start_qwen_with_key(key);
      },
      Qt::QueuedConnection);

  ConversationHooks& h = conversation_hooks;
  h.session_active = [this] { return _faster_talk_active.load(); };
  h.session_exists = [this] { return _realtime_session.load() != nullptr; };
  h.session_loop_running = [this] {
    RealtimeQwen* c = _realtime_session.load();
    return c && c->_loop.is_running();
  };
  h.session_has_api_key = [this] {
    RealtimeQwen* c = _realtime_session.load();
    return c && !c->api_key.isEmpty();
  };
  h.start_session = [this] {
    _rt_key_prompt_allowed = true;
    _start_faster_talk();
  };
  h.post_text_when_ready = [this](const QString& text) {
    if (_rt_run) {
      _deliver_pending_text(_rt_run, text);
    } else {
      console(QStringLiteral("⚠️ Realtime-Sitzung nicht bereit: Text nicht gesendet"));
    }
  };
  h.start_session_with_text = [this](const QString& text) {
    _pending_qwen_text = text;
    _rt_key_prompt_allowed = true;
    _start_faster_talk();
  };
  h.stop_session = [this] { _stop_faster_talk(); };
  h.set_continuous = [this](bool on) { _ft_continuous = on; };
  h.toggle_mic_mute = [this] { _toggle_mic_mute(); };
  h.post_text = [this](const QString& text) {
    if (!_post_to_session([text](RealtimeQwen& c) { c.send_spontan_prompt(text, false); })) {
      console(QStringLiteral("⚠️ Realtime-Sitzung nicht bereit: Text nicht gesendet"));
    }
  };
  h.post_image = [this](const QString& b64, const QString& instruction) {
    if (!_post_to_session([b64, instruction](RealtimeQwen& c) { c.send_spontan_prompt(instruction, true, b64); })) {
      console(QStringLiteral("⚠️ Realtime-Sitzung nicht bereit: Bild nicht gesendet"));
    }
  };
}

void ORVELApp::_realtime_on_show() {
  if (!is_realtime_mode(cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime")))) return;
  if (_faster_talk_active) return;
  QTimer::singleShot(RT_SHOW_START_DELAY_MS, this, [this] {
    if (!_faster_talk_active) _start_faster_talk();
  });
}

bool ORVELApp::_post_to_session(std::function<void(RealtimeQwen&)> fn) {
  RealtimeQwen* c = _realtime_session.load();
  if (!c || !c->_loop.is_running()) return false;
  // The call runs on the session thread, where the client is alive while its loop runs.
  return c->_loop.post([c, fn = std::move(fn)] { fn(*c); });
}

void ORVELApp::_rt_debug(const QString& text, const char* color) {
  if (!_realtime_debug_log) return;
  _realtime_debug_log(QStringLiteral("<span style='color:%1'>%2</span>").arg(QLatin1String(color), text.toHtmlEscaped()));
}

void ORVELApp::_rt_note(const QString& text) {
  emit ui_append_html(italic_note_html(text, QString::fromLatin1(INTERRUPTED_COLOR)));
}

// ---- Start --------------------------------------------------------------------------------------

void ORVELApp::_start_faster_talk() {
  if (QApplication::activePopupWidget()) return;
  if (_camera_question_open()) {
    QTimer::singleShot(500, this, &ORVELApp::_start_faster_talk);
    return;
  }
  const QString mode = cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime"));
  if (is_realtime_mode(mode)) {
    if (!_faster_talk_active) _start_qwen_realtime();
    return;
  }
  // The OpenAI client; the program itself never stores such a mode.
  if (_faster_talk_active) return;
  _faster_talk_active = true;
  _start_openai_realtime();
}

void ORVELApp::_start_qwen_realtime() {
  if (_faster_talk_active) return;
  _faster_talk_active = true;
  const long long serial = ++_rt_start_serial;
  const bool may_ask = std::exchange(_rt_key_prompt_allowed, false) || !_rt_key_prompted;
  _set_speak_btn_state(QStringLiteral("connecting"));
  set_status(QStringLiteral("🟣 Verbinde..."), QString::fromLatin1(STATUS_PURPLE), true);

  std::shared_ptr<GuiLink> link = _rt_app_link;
  std::thread([this, link, serial, may_ask] {
    run_guarded("realtime key lookup", [&] {
      const ApiKeyLookup found = lookup_service_key();
      if (found.key.isEmpty()) {
        const bool keyring = keyring_service_available();
        console(QStringLiteral("⚠️ Kein DashScope-API-Schlüssel (DASHSCOPE_API_KEY oder Schlüsselbund): Sitzung nicht "
                               "gestartet") +
                (found.error.isEmpty() ? QString() : QStringLiteral(" (") + found.error + QStringLiteral(")")));
        link->post([this, serial, keyring, may_ask] {
          if (serial != _rt_start_serial || _rt_run) return;  // stopped or restarted meanwhile
          _faster_talk_active = false;
          _speak_btn_to_idle();
          set_status(QStringLiteral("Bereit"), QString::fromLatin1(C_ACCENT));
          if (may_ask) _ask_for_api_key(keyring);
        });
        return;
      }
      const double started = wall_seconds();
      link->post([this, serial, started, key = found.key] {
        if (serial != _rt_start_serial || !_faster_talk_active || _rt_run) return;
        _qwen_session_start_time = started;
        _start_session_timer();
        emit ui_qwen_start_with_key(key);
      });
    });
  }).detach();
}

void ORVELApp::_start_qwen_with_key(const QString& key) {
  _cached_qwen_key = key;
  const Json cfg = _load_config();

  // A reconnect attempt keeps the connecting look until its connection opens.
  const bool resuming = _rt_reconnecting;

  _realtime_idle_gen = 0;
  _realtime_last_audio_time = 0.0;
  _reset_answer_line();
  if (!resuming) {
    _set_speak_btn_state(QStringLiteral("listening"));
    set_status(QStringLiteral("🟣 Verbunden"), QString::fromLatin1(STATUS_PURPLE), true);
  }

  // The session's own parts: context, queue, output slot, player.
  auto run = std::make_shared<RealtimeSessionRun>();
  run->key = key;
  run->context = new QObject();
  run->link = std::make_shared<GuiLink>(run->context);

  const std::weak_ptr<RealtimeSessionRun> weak = run;
  const std::shared_ptr<GuiLink> link = run->link;
  const std::shared_ptr<RealtimeSharedState> shared = _rt_shared;

  RealtimePlayerHooks hooks = _rt_avatar_hooks(link);
  hooks.session_active = [weak, shared] {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    return r && r->current && shared->faster_talk_active;
  };
  hooks.output_lost = [this, weak, app_link = _rt_app_link](const QString& error) {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r) return;
    app_link->post([this, r, error] {
      _on_realtime_thread_end(
          r, device_note(english() ? QStringLiteral("Audio output lost") : QStringLiteral("Audioausgabe verloren"), error));
    });
  };
  hooks.slot_written = _realtime_slot_observer;
  // The answer's own voice is taken out of the microphone path, so it does not count as the user.
  // Made per session: a new session on other devices starts from a fresh filter.
  std::shared_ptr<EchoCanceller> echo;
  if (cfg_bool(cfg, "echo_cancellation", true)) {
    constexpr int mic_rate = 16000;  // what the client opens the microphone at
    echo = std::make_shared<EchoCanceller>(RT_OUTPUT_RATE, mic_rate);
    if (!echo->ok()) {
      console(QStringLiteral("⚠️ Echounterdrückung aus: ") + echo->error());
      echo.reset();
    } else {
      echo->set_on_delay_measured([](int ms) { console(QStringLiteral("🔁 Echolaufzeit gemessen: %1 ms").arg(ms)); });
    }
  }
  RealtimePlayerOptions player_options = _realtime_player_options;
  player_options.echo = echo;
  run->player = std::make_unique<RealtimeAudioPlayer>(run->queue, run->output, hooks, player_options);
  run->player->start();

  const QString model = realtime_model_for_mode(cfg_str(cfg, "gpt_mode", QStringLiteral("qwen_realtime")));
  const QString voice = cfg_str(cfg, "qwen_realtime_voice", QStringLiteral("Jennifer"));

  // Client callbacks, on the session thread.
  auto on_audio = [weak, shared, this](const QByteArray& pcm) {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r || !r->current) return;
    r->queue->put(pcm);
    shared->last_audio_time = steady_seconds();
    if (r->speaking_post_pending.exchange(true)) return;  // one queued update covers a burst of blocks
    r->link->post([this, r] {
      r->speaking_post_pending = false;
      emit ui_set_timer_interval(RT_ACTIVE_TIMER_MS);
      emit ui_realtime_speaking();
      _set_speak_btn_state(QStringLiteral("speaking"));
    });
  };
  auto on_text = [weak, this](const QString& piece) {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r || !r->current) return;
    r->assistant_buffer << piece;
    r->link->post([this, piece] { emit ui_assistant_chunk(piece); });
  };
  auto on_user_text = [weak, this](const QString& text) {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r || !r->current) return;
    r->user_buffer << text;
    r->link->post([this, text] { emit ui_user_text(text); });
  };
  auto on_done = [weak, shared, this](const Json&) {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r) return;
    const QString user = join_transcript(r->user_buffer);
    const QString assistant = join_answer_transcript(r->assistant_buffer);
    r->user_buffer.clear();
    r->assistant_buffer.clear();
    _history_add_user_text(user);
    _history_add_answer(assistant);
    if (!user.isEmpty() && !assistant.isEmpty()) _extract_and_save_memory(user, assistant, r->key);
    if (!r->current) return;
    const long long gen = ++shared->idle_gen;
    r->link->post([this, r, gen] {
      _rt_debug(QStringLiteral("✅ response.done"), "#0f0");
      // Behind the answer's last chunk, which takes one more turn of the event loop.
      QMetaObject::invokeMethod(this, [this] { _finish_open_answer_line(); }, Qt::QueuedConnection);
      _start_silence_wait(r, gen);
    });
  };
  auto on_speech_started = [weak, shared, this] {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r) return;
    r->link->post([this] { _rt_debug(QStringLiteral("🎤 speech_started – Barge-in!"), "#ff0"); });
    if (!r->current || !shared->faster_talk_active) return;
    // Barge-in: the voice stops within one slot, and the service stops its answer if one is still
    // active. Decided here, on the session thread, in the order the service's events arrive.
    const bool playing = !r->queue->empty() || (r->player && r->player->playing());
    r->queue->clear();
    if (RealtimeQwen* c = r->client) c->cancel_active_response(playing);
    ++shared->idle_gen;
    if (r->listening_post_pending.exchange(true)) return;
    r->link->post([this, r] {
      r->listening_post_pending = false;
      _stop_talk_clip();
      _last_user_speech_time = wall_seconds();
      _set_speak_btn_state(QStringLiteral("listening"));
    });
  };
  auto on_speech_stopped = [weak, shared, this] {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r) return;
    r->link->post([this] {
      _rt_debug(QStringLiteral("🔇 speech_stopped"), "#0af");
      if (_faster_talk_active) _set_speak_btn_state(QStringLiteral("listening"));
    });
  };

  RealtimeQwen* client = nullptr;
  try {
    RealtimeQwenOptions options;
    if (_realtime_client_options) _realtime_client_options(options);
    options.audio_source = locked_input_factory(std::move(options.audio_source));
    if (echo) options.audio_source = echo_cancelling_input_factory(std::move(options.audio_source), echo);
    client = new RealtimeQwen(key, on_audio, on_text, on_done, on_speech_started, on_speech_stopped,
                              [] { return _grab_camera_b64(); },
                              resuming && !_rt_retry_instructions.isEmpty() ? _rt_retry_instructions
                                                                            : realtime_session_instructions(),
                              model, on_user_text,
                              std::move(options));
    client->startup_greeting = !resuming && !_qwen_startup_greeted;
    _qwen_startup_greeted = true;
    if (resuming) {
      // The conversation so far, as items: the new connection knows what was said.
      Json messages = conversation_history().full();
      // Text typed while reconnecting is already in the history and goes out as a prompt as well.
      if (!_pending_qwen_text.isEmpty() && messages.is_array() && !messages.empty() &&
          messages.back().value("role", std::string()) == "user" &&
          messages.back().value("content", Json()) == jstr(_pending_qwen_text.trimmed())) {
        messages.erase(messages.end() - 1);
      }
      client->context_items = qwen::context_items(messages);
    }
    client->on_opened = [this, weak] {
      const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
      if (!r) return;
      r->opened = true;
      r->link->post([this, r] { _rt_session_opened(r); });
    };
    client->greeting_language = greeting_language();
    client->voice = voice;
    client->muted = _mic_muted;
    client->stt_only_mode = false;
    client->debug_log = [this, link](const QString& html) {
      link->post([this, html] {
        if (_realtime_debug_log) _realtime_debug_log(html);
      });
    };
  } catch (...) {
    console(QStringLiteral("❌ Qwen Session Fehler: ") + exception_text(std::current_exception()));
    delete client;
    // The flag stays set: the button shows "listening" and the next press stops the empty session.
    _rt_run = run;
    return;
  }
  run->client = client;
  _rt_run = run;
  _realtime_session = client;
  _start_qwen_stt_loop();

  // The session thread: output stream first, then the client's loop until the session ends.
  // Opened and closed under the process-wide sound device lock, as the microphone is.
  // With the echo canceller the device gets a longer buffer: every under-run resets the canceller, and
  // on PulseAudio the shortest buffers under-ran all the time. A barge-in throws the held audio away
  // anyway; only the first sound of an answer comes later.
  constexpr double ECHO_OUTPUT_LATENCY_S = 0.12;
  AudioOutputFactory factory = locked_output_factory(
      _realtime_output_factory ? _realtime_output_factory
                               : portaudio_output_factory(std::chrono::milliseconds(1000), echo ? ECHO_OUTPUT_LATENCY_S : 0.0));
  std::shared_ptr<RealtimeOutputSlot> output = run->output;
  std::shared_ptr<GuiLink> app_link = _rt_app_link;
  run->thread = QThread::create([this, client, output, factory, app_link, weak, echo] {
    QString reason;
    bool retryable = false;
    run_guarded("realtime session", [&] {
      try {
        // The open waits under the sound device lock until the previous session's stream is closed.
        QString error;
        std::unique_ptr<AudioOutputStream> out = factory(RT_OUTPUT_RATE, 1, RT_FRAMES_PER_BUFFER, &error);
        if (!out) {
          console(QStringLiteral("❌ QWEN REALTIME FEHLER: Audioausgabe: ") + error);
          reason = device_note(english() ? QStringLiteral("No audio output") : QStringLiteral("Keine Audioausgabe"),
                               error);
          return;
        }
        if (echo && out->latency() > 0) echo->set_output_latency(out->latency());
        output->set(std::move(out));
        const SessionResult result = client->exec_session();
        if (!result.error.isEmpty()) reason = result.error;
        // A microphone that failed on an open connection is no drop.
        retryable = !(result.connected && !result.error.isEmpty());
      } catch (...) {
        const QString what = exception_text(std::current_exception());
        console(QStringLiteral("❌ QWEN REALTIME FEHLER: ") + what);
        log_exception(QStringLiteral("realtime session: ") + what);
        reason = what;
      }
    });
    app_link->post([this, weak, reason, retryable] {
      if (std::shared_ptr<RealtimeSessionRun> r = weak.lock()) _on_realtime_thread_end(r, reason, retryable);
    });
  });
  run->thread->setObjectName(QStringLiteral("RealtimeSession"));
  client->moveToThread(run->thread);
  run->thread->start();
  // The browser transcript channel, once the session is under way (it outlives the session).
  QTimer::singleShot(500, this, [this] { _start_web_speech(); });

  if (!_pending_qwen_text.isEmpty()) _deliver_pending_text(run, std::exchange(_pending_qwen_text, QString()));
}

void ORVELApp::_start_qwen_stt_loop() {
  _stop_qwen_stt_loop();
  RealtimeQwen* c = _realtime_session.load();
  if (!c || !_rt_run) return;
  std::shared_ptr<GuiLink> link = _rt_run->link;
  OfflineSttHooks hooks;
  hooks.log = [](const QString& line) { console(line); };
  hooks.session_active = [this] { return _faster_talk_active.load(); };
  // The hooks below run only until _stop_qwen_stt_loop() returns, and the stop comes before the
  // client is handed to its worker.
  hooks.take_block = [c](QByteArray& block, std::chrono::milliseconds timeout) {
    std::optional<QByteArray> b = c->vosk_queue.pop(timeout);
    if (!b) return 0;
    block = std::move(*b);
    return 1;
  };
  hooks.muted = [c] { return c->muted.load(); };
  hooks.is_stop_command = [](const QString& text) { return _is_stop_command(text); };
  hooks.interim = [this](const QString& text, bool final) { emit ui_update_interim(text, final); };
  hooks.final_text = [this, c, link](const QString& text) {
    if (!c->stt_only_mode) return;
    link->post([this, text] { _rt_debug(QStringLiteral("🎙 Vosk: ") + text, "#fa0"); });
    c->_loop.post([c, text] { c->send_spontan_prompt(text, false); });
  };
  _qwen_stt = std::make_unique<OfflineSttChannel>(
      _stt_recogniser_factory ? _stt_recogniser_factory : SpeechRecogniserFactory(make_vosk_recogniser),
      std::move(hooks));
  _qwen_stt->start();
}

void ORVELApp::_stop_qwen_stt_loop() {
  if (_qwen_stt) _qwen_stt->stop();
  _qwen_stt.reset();
}

void ORVELApp::_deliver_pending_text(const std::shared_ptr<RealtimeSessionRun>& run, const QString& text) {
  std::weak_ptr<RealtimeSessionRun> weak = run;
  QTimer::singleShot(RT_PENDING_FIRST_DELAY_MS, run->context,
                     [this, weak, text] { _deliver_pending_text_try(weak, text, RT_PENDING_RETRIES); });
}

void ORVELApp::_deliver_pending_text_try(const std::weak_ptr<RealtimeSessionRun>& weak, const QString& text,
                                         int retries_left) {
  const std::shared_ptr<RealtimeSessionRun> run = weak.lock();
  if (!run || run != _rt_run) return;  // stopped meanwhile: its timers went with its context
  RealtimeQwen* c = run->client;
  if (c && c->_loop.is_running() && c->_audio_sent) {
    c->_loop.post([c, text] { c->send_spontan_prompt(text, false); });
    return;
  }
  if (retries_left <= 0) {
    console(QStringLiteral("⚠️ Realtime-Sitzung wurde nicht bereit: getippter Text verworfen"));
    return;
  }
  QTimer::singleShot(RT_PENDING_RETRY_MS, run->context,
                     [this, weak, text, retries_left] { _deliver_pending_text_try(weak, text, retries_left - 1); });
}

RealtimePlayerHooks ORVELApp::_rt_avatar_hooks(const std::shared_ptr<GuiLink>& link) {
  RealtimePlayerHooks hooks;
  hooks.next_frame = [this, link] { link->post([this] { emit ui_rt_next_frame(); }); };
  hooks.answer_idle = [this, link] {
    link->post([this] {
      _stop_talk_clip();
      emit ui_realtime_idle();
      if (_faster_talk_active) _set_speak_btn_state(QStringLiteral("listening"));
    });
  };
  return hooks;
}

void ORVELApp::_start_silence_wait(const std::shared_ptr<RealtimeSessionRun>& run, long long gen) {
  auto* timer = new QTimer(run->context);
  timer->setInterval(RT_SILENCE_POLL_MS);
  std::weak_ptr<RealtimeSessionRun> weak = run;
  connect(timer, &QTimer::timeout, run->context, [this, timer, weak, gen] {
    const std::shared_ptr<RealtimeSessionRun> r = weak.lock();
    if (!r || _realtime_idle_gen.load() != gen) {
      timer->deleteLater();
      return;
    }
    // Also while a block is still playing or still in the device: one long delta can outlast its
    // arrival by many seconds, and the last slots are heard a device buffer after their hand-over.
    if (steady_seconds() - _realtime_last_audio_time.load() <= RT_SILENCE_AFTER_S || !r->queue->empty() ||
        (r->player && r->player->audible())) {
      return;
    }
    timer->deleteLater();
    if (!_faster_talk_active) return;
    _stop_talk_clip();
    emit ui_set_timer_interval(int(cfg_int(_load_config(), "timer_interval", 25)));
    emit ui_realtime_idle();
    _set_speak_btn_state(QStringLiteral("listening"));
  });
  timer->start();
}

void ORVELApp::_on_realtime_thread_end(const std::shared_ptr<RealtimeSessionRun>& run, const QString& reason,
                                       bool retryable) {
  if (!_faster_talk_active || _rt_run != run) return;  // the user stopped it, or a newer session runs
  // Read before the stop hands the client to its worker.
  const int refused = run->client ? run->client->key_refused_status.load() : 0;
  const bool resuming = _rt_reconnecting;
  // A drop of an open connection, or a failed attempt after one, is tried again when asked for.
  if (!refused && retryable && (run->opened || resuming) && cfg_bool(_load_config(), "realtime_auto_reconnect", false)) {
    if (const std::optional<std::chrono::milliseconds> delay = _rt_reconnect.next_delay(steady_seconds())) {
      console(QStringLiteral("⚠️ Realtime-Verbindung verloren") +
              (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason) +
              QStringLiteral(" – neuer Versuch in %1 s").arg(double(delay->count()) / 1000.0));
      _rt_debug(QStringLiteral("🔄 Verbindung verloren – neuer Versuch in %1 s").arg(double(delay->count()) / 1000.0),
                "#fa0");
      _rt_schedule_retry(run, *delay);
      return;
    }
    console(QStringLiteral("⚠️ Realtime: alle %1 Verbindungsversuche fehlgeschlagen").arg(_rt_reconnect.max_attempts()));
  }
  _rt_debug(QStringLiteral("⚠️ Session beendet!"), "#f44");
  console(QStringLiteral("⚠️ Realtime-Sitzung beendet") + (reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
  _stop_faster_talk();

  if (refused) {
    // Starting again with the same key cannot help: say where the key comes from and how to replace it.
    const bool from_env = dashscope_key_from_environment();
    const QString head = english() ? QStringLiteral("⚠️ The service refused the API key (HTTP %1).").arg(refused)
                                   : QStringLiteral("⚠️ Der Dienst hat den API-Schlüssel abgelehnt (HTTP %1).").arg(refused);
    QString advice;
    if (from_env) {
      advice = english() ? QStringLiteral(" It comes from the environment variable %1: put a valid key there and "
                                          "start ORVEL again.")
                         : QStringLiteral(" Er stammt aus der Umgebungsvariablen %1: Dort einen gültigen Schlüssel "
                                          "eintragen und ORVEL neu starten.");
      advice = advice.arg(QLatin1String(DASHSCOPE_KEY_ENV));
    } else {
      advice = english() ? QStringLiteral(" Please enter a valid key in the window that opened.")
                         : QStringLiteral(" Bitte im geöffneten Fenster einen gültigen Schlüssel eingeben.");
    }
    console(head + advice);
    if (resuming) {
      _rt_retry_line(head + advice, INTERRUPTED_COLOR);  // the retries end here, on their line
    } else {
      _rt_note(head + advice);
    }
    const QString status_text = english() ? QStringLiteral("⚠️ API key refused") : QStringLiteral("⚠️ API-Schlüssel abgelehnt");
    QTimer::singleShot(RT_INTERRUPT_STATUS_DELAY_MS, this,
                       [this, status_text] { set_status(status_text, QString::fromLatin1(INTERRUPTED_COLOR)); });
    if (!from_env) {
      // The keyring answers over D-Bus: asked off the GUI thread, then the dialog opens.
      std::shared_ptr<GuiLink> link = _rt_app_link;
      std::thread([this, link] {
        run_guarded("realtime key refused", [&] {
          const bool keyring = keyring_service_available();
          link->post([this, keyring] { _ask_for_api_key(keyring, true); });
        });
      }).detach();
    }
    return;
  }
  const QString note = reason.isEmpty() ? QString::fromUtf8(INTERRUPTED_TEXT)
                                        : QString::fromUtf8(INTERRUPTED_TEXT) + QStringLiteral(" (") + reason +
                                              QStringLiteral(")");
  if (resuming) {
    _rt_retry_line(note, INTERRUPTED_COLOR);
  } else {
    _rt_note(note);
  }
  QTimer::singleShot(RT_INTERRUPT_STATUS_DELAY_MS, this, [this] {
    set_status(QString::fromUtf8(INTERRUPTED_TEXT), QString::fromLatin1(INTERRUPTED_COLOR));
  });
}

// ---- Missing key --------------------------------------------------------------------------------

void ORVELApp::_ask_for_api_key(bool keyring_available, bool key_refused) {
  if (_api_key_dialog && _api_key_dialog->isVisible()) {
    _api_key_dialog->raise();
    return;
  }
  _rt_key_prompted = true;
  auto* dlg = new ApiKeyDialog(this, keyring_available, app_language(),
                               key_refused ? ApiKeyDialog::Reason::Refused : ApiKeyDialog::Reason::Missing);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  connect(dlg, &QDialog::finished, dlg, &QObject::deleteLater);
  _api_key_dialog = dlg;
  if (!keyring_available) _offer_key_file(dlg);
  connect(dlg, &ApiKeyDialog::key_entered, this, [this](const QString& key) {
    std::shared_ptr<GuiLink> link = _rt_app_link;
    // The keyring answers over D-Bus: off the GUI thread.
    std::thread([this, link, key] {
      run_guarded("realtime key store", [&] {
        // The settings' key page stores the same way: a keyring store removes the plain key file.
        const ServiceKeyStore stored = store_service_key(key, false);
        if (!stored.error.isEmpty()) console(QStringLiteral("⚠️ API-Schlüssel: ") + stored.error);
        link->post([this, key, stored] {
          if (!stored.ok) {
            auto* warn = new MessageDialog(this, ApiKeyDialog::title_text(app_language()),
                                           (english() ? QStringLiteral("The key could not be stored in the keyring; "
                                                                       "it is used for this session only.\n\n")
                                                      : QStringLiteral("Der Schlüssel konnte nicht im Schlüsselbund "
                                                                       "gespeichert werden und gilt nur für diese "
                                                                       "Sitzung.\n\n")) +
                                               stored.error,
                                           MessageDialog::Kind::Info);
            warn->setAttribute(Qt::WA_DeleteOnClose);
            warn->center_over_parent();
            warn->open();
          }
          _start_with_entered_key(key);
        });
      });
    }).detach();
  });
  dlg->center_over_parent();
  dlg->open();
}

void ORVELApp::_start_with_entered_key(const QString& key) {
  if (_faster_talk_active) return;
  _faster_talk_active = true;
  ++_rt_start_serial;
  _set_speak_btn_state(QStringLiteral("connecting"));
  set_status(QStringLiteral("🟣 Verbinde..."), QString::fromLatin1(STATUS_PURPLE), true);
  _qwen_session_start_time = wall_seconds();
  _start_session_timer();
  emit ui_qwen_start_with_key(key);
}

// ---- Stop ---------------------------------------------------------------------------------------

std::shared_ptr<RealtimeSessionRun> ORVELApp::_rt_release_run() {
  _stop_qwen_stt_loop();
  std::shared_ptr<RealtimeSessionRun> run = std::move(_rt_run);
  _rt_run.reset();
  _realtime_session = nullptr;
  if (run) {
    run->current = false;
    run->link->close();
    delete run->context;  // drops its queued calls and timers
    run->context = nullptr;
    run->queue->clear();
    run->queue->put_end_marker();
    // Stopping the client, closing the stream and the bounded joins happen off the GUI thread: a
    // vanished sound device or a stalled connection cannot freeze the window.
    run_stop_worker([run] { run->shut_down(std::chrono::seconds(5)); });
  }
  return run;
}

void ORVELApp::_stop_faster_talk() {
  const bool was_retrying = _rt_reconnecting;
  _rt_cancel_retries();
  _stop_openai_realtime();
  _stop_qwen_stt_loop();
  _stop_session_timer();
  _faster_talk_active = false;
  ++_rt_start_serial;
  _stop_talk_clip();

  _rt_release_run();
  if (was_retrying) {
    _rt_retry_line(english() ? QStringLiteral("Reconnecting stopped") : QStringLiteral("Wiederverbinden abgebrochen"),
                   RETRY_DONE_COLOR);
  }

  QTimer::singleShot(0, this, [this] {
    if (_faster_talk_active) return;  // a new session started in the same turn
    _speak_btn_to_idle();
    if (speak_btn) {
      speak_btn->setIcon(QIcon());
      speak_btn->setText(TR(QStringLiteral("speak_start")));
      speak_btn->setEnabled(true);
    }
    _set_idle_state(true);
    set_status(QStringLiteral("Bereit"), QString::fromLatin1(C_ACCENT));
  });
}

std::shared_ptr<std::atomic<int>> ORVELApp::_stop_faster_talk_within(std::chrono::milliseconds budget) {
  auto state = std::make_shared<std::atomic<int>>(1);  // 0 ending, 1 ended, 2 cut by the budget
  _rt_cancel_retries();
  _stop_openai_realtime();
  _stop_qwen_stt_loop();
  _stop_session_timer();
  _faster_talk_active = false;
  ++_rt_start_serial;
  std::shared_ptr<RealtimeSessionRun> run = std::move(_rt_run);
  _rt_run.reset();
  _realtime_session = nullptr;
  if (!run) return state;
  *state = 0;
  run->current = false;
  run->link->close();
  delete run->context;
  run->context = nullptr;
  run->queue->clear();
  run->queue->put_end_marker();
  run_stop_worker([run, budget, state] { *state = run->shut_down(budget) ? 1 : 2; });
  return state;
}

void ORVELApp::_speak_btn_to_idle() { _set_speak_btn_state(QStringLiteral("idle")); }

void ORVELApp::_realtime_teardown() {
  _rt_cancel_retries();
  _faster_talk_active = false;
  if (_rt_app_link) _rt_app_link->close();
  std::shared_ptr<RealtimeSessionRun> run = std::move(_rt_run);
  _realtime_session = nullptr;
  if (run) {
    run->current = false;
    run->link->close();
    delete run->context;
    run->context = nullptr;
    run->shut_down(std::chrono::seconds(3));
  }
  wait_for_stop_workers(std::chrono::seconds(3));
}

ORVELApp::RealtimeGuard::~RealtimeGuard() { app->_realtime_teardown(); }

// ---- Reconnect ----------------------------------------------------------------------------------

void ORVELApp::_rt_session_opened(const std::shared_ptr<RealtimeSessionRun>& run) {
  if (run != _rt_run || !_faster_talk_active) return;
  _rt_reconnect.connected(steady_seconds());
  if (!_rt_reconnecting) return;
  _rt_reconnecting = false;
  _rt_retry_key.clear();
  _rt_retry_instructions.clear();
  console(QStringLiteral("✅ Realtime-Verbindung wiederhergestellt"));
  _rt_retry_line(english() ? QStringLiteral("✅ Connection restored") : QStringLiteral("✅ Verbindung wiederhergestellt"),
                 RETRY_DONE_COLOR);
  _set_speak_btn_state(QStringLiteral("listening"));
  set_status(QStringLiteral("🟣 Verbunden"), QString::fromLatin1(STATUS_PURPLE), true);
}

void ORVELApp::_rt_schedule_retry(const std::shared_ptr<RealtimeSessionRun>& run, std::chrono::milliseconds delay) {
  // What was said of a turn the drop cut short still belongs to the conversation. The session
  // thread has left its callbacks: its buffers are ours now.
  _history_add_user_text(join_transcript(run->user_buffer));
  _history_add_answer(join_answer_transcript(run->assistant_buffer));
  run->user_buffer.clear();
  run->assistant_buffer.clear();
  _finish_open_answer_line();

  if (!_rt_reconnecting || _rt_retry_key.isEmpty()) {
    _rt_retry_key = run->key;
    _rt_retry_instructions = run->client ? run->client->system_prompt : QString();
  }
  _rt_reconnecting = true;
  ++_rt_start_serial;
  _rt_release_run();
  _stop_talk_clip();
  _set_idle_state(true);
  _set_speak_btn_state(QStringLiteral("connecting"));
  set_status(QStringLiteral("🟣 Verbinde..."), QString::fromLatin1(STATUS_PURPLE), true);

  const int attempt = _rt_reconnect.attempt();
  const int total = _rt_reconnect.max_attempts();
  if (attempt == 1) _rt_forget_retry_line();  // a new incident gets a line of its own
  const QString seconds = QString::number(double(delay.count()) / 1000.0);
  _rt_retry_line(english() ? QStringLiteral("🔄 Connection lost – trying again in %1 s (%2/%3)").arg(seconds).arg(attempt).arg(total)
                           : QStringLiteral("🔄 Verbindung unterbrochen – neuer Versuch in %1 s (%2/%3)")
                                 .arg(seconds)
                                 .arg(attempt)
                                 .arg(total),
                 INTERRUPTED_COLOR);

  if (!_rt_retry_timer) {
    _rt_retry_timer = new QTimer(this);
    _rt_retry_timer->setSingleShot(true);
    connect(_rt_retry_timer, &QTimer::timeout, this, &ORVELApp::_rt_retry_now);
  }
  const int scheduled = int(delay.count());
  _rt_retry_timer->start(std::max(0, _realtime_retry_wait ? _realtime_retry_wait(scheduled) : scheduled));
}

void ORVELApp::_rt_retry_now() {
  if (!_rt_reconnecting || !_faster_talk_active || _rt_run || _rt_retry_key.isEmpty()) return;
  const int attempt = _rt_reconnect.attempt();
  const int total = _rt_reconnect.max_attempts();
  _rt_retry_line(english() ? QStringLiteral("🔄 Connection lost – reconnecting (%1/%2)…").arg(attempt).arg(total)
                           : QStringLiteral("🔄 Verbindung unterbrochen – verbinde erneut (%1/%2)…").arg(attempt).arg(total),
                 INTERRUPTED_COLOR);
  _start_qwen_with_key(_rt_retry_key);
}

void ORVELApp::_rt_cancel_retries() {
  _rt_reconnecting = false;
  _rt_retry_key.clear();
  _rt_retry_instructions.clear();
  if (_rt_retry_timer) _rt_retry_timer->stop();
  _rt_reconnect.reset();
}

namespace {
QTextBlock find_retry_block(QTextDocument* doc) {
  for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous()) {
    if (b.userState() == RETRY_LINE_STATE) return b;
  }
  return {};
}
}  // namespace

void ORVELApp::_rt_retry_line(const QString& text, const char* color) {
  if (!chat) return;
  QTextDocument* doc = chat->document();
  const QString html = italic_note_html(text, QString::fromLatin1(color));
  if (QTextBlock block = find_retry_block(doc); block.isValid()) {
    QTextCursor c(block);
    c.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    c.insertHtml(html);
    return;
  }
  _ui_append_html(html);
  // The line ends in its own block: what the chat writes next goes below it.
  QTextBlock line = doc->lastBlock();
  if (line.length() <= 1 && line.previous().isValid()) line = line.previous();
  line.setUserState(RETRY_LINE_STATE);
  _chat_line_break();
}

void ORVELApp::_rt_forget_retry_line() {
  if (!chat) return;
  if (QTextBlock block = find_retry_block(chat->document()); block.isValid()) block.setUserState(-1);
}

// ---- Mute and talk time -------------------------------------------------------------------------

void ORVELApp::_toggle_mic_mute() {
  _mic_muted = !_mic_muted;
  if (speak_btn) speak_btn->setMuted(_mic_muted);
  if (RealtimeQwen* c = _realtime_session.load()) c->muted = _mic_muted;
  _openai_set_muted(_mic_muted);
  if (_mic_muted) set_status(QStringLiteral("🔇 Mikrofon stumm (Strg+M)"), QStringLiteral("#ff4444"));
}

void ORVELApp::_start_session_timer() {
  if (!_session_timer_qt) {
    _session_timer_qt = new QTimer(this);
    _session_timer_qt->setInterval(1000);
    connect(_session_timer_qt, &QTimer::timeout, this, &ORVELApp::_tick_session_timer);
  }
  _session_timer_qt->start();
  _tick_session_timer();
  if (title_bar) title_bar->set_talk_time_visible(true);
}

void ORVELApp::_tick_session_timer() {
  if (!_qwen_session_start_time || !title_bar) return;
  const long long seconds = (long long)std::floor(wall_seconds() - *_qwen_session_start_time);
  title_bar->set_talk_time(talk_time_html(seconds));
}

void ORVELApp::_stop_session_timer() {
  if (_session_timer_qt) _session_timer_qt->stop();
  if (title_bar) title_bar->set_talk_time_visible(false);
}

// ---- Restart ------------------------------------------------------------------------------------

void ORVELApp::_restart_faster_talk() {
  if (!_faster_talk_active) return;
  _stop_faster_talk();
  _start_faster_talk();
}

// ---- Key file without a keyring -----------------------------------------------------------------

void ORVELApp::_offer_key_file(ApiKeyDialog* dlg) {
  dlg->offer_file_opt_in(key_file_note());
  connect(dlg, &ApiKeyDialog::key_entered_for_file, this, [this](const QString& key) {
    std::shared_ptr<GuiLink> link = _rt_app_link;
    std::thread([this, link, key] {
      run_guarded("realtime key file", [&] {
        const ServiceKeyStore stored = store_service_key(key, true);
        link->post([this, key, stored] {
          if (!stored.ok) {
            auto* warn = new MessageDialog(this, ApiKeyDialog::title_text(app_language()), stored.error,
                                           MessageDialog::Kind::Info);
            warn->setAttribute(Qt::WA_DeleteOnClose);
            warn->center_over_parent();
            warn->open();
            return;
          }
          _start_with_entered_key(key);
        });
      });
    }).detach();
  });
}

}  // namespace orvel
