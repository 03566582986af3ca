// ORVELApp's chat relay turn (ask_ki): the user's content into the histories, the request streamed
// into the chat and the speech queue sentence by sentence, the answer into the histories, and one
// grey "Fehler: " line for whatever goes wrong. Every answer, finished or not, ends with one end
// marker, so the avatar never keeps talking.
#include <QDateTime>
#include <QMetaObject>

#include <chrono>
#include <thread>

#include "conversation/memory_profile.h"
#include "conversation/relay_client.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/credentials.h"
#include "ui/speak_button.h"

namespace orvel {

void ORVELApp::_setup_chat_relay() {
  // handle_input runs a copy of this hook on a detached thread, which can outlive the window. The
  // weak pointer lets the hook find that out before it touches `this`.
  std::weak_ptr<RelayLife> weak = _relay_life;
  conversation_hooks.relay_request = [this, weak](const QString& text, const QString& source,
                                                  const QString& image_path, const QString& camera_b64) {
    const std::shared_ptr<RelayLife> life = weak.lock();
    if (!life) return;
    {
      std::lock_guard<std::mutex> lock(life->lock);
      if (!life->open) return;  // the window is going
      // Counted under the same lock that ~RelayGuard takes to clear `open`: a turn is either
      // refused or already counted when the destructor starts to wait.
      ++life->running;
    }
    run_guarded("ask_ki", [&] { ask_ki(text, source, image_path, camera_b64); });
    std::lock_guard<std::mutex> lock(life->lock);
    --life->running;
    life->ended.notify_all();
  };
  // An interruption ends the running request at once (its generation is over anyway).
  std::weak_ptr<RelayClient> client = _relay_client;
  conversation_hooks.interrupt_steps.push_back([client] {
    if (auto c = client.lock()) c->abort();
  });
  _relay_memory_extraction = [](const QString& user, const QString& answer) {
    // Runs on its own thread, so the turn can end and release _ask_lock without waiting for the
    // extraction. It captures copies of the texts and not `this`, so it does not depend on the
    // window.
    std::thread([user, answer] {
      run_guarded("relay memory", [&] {
        const ApiKeyLookup found = lookup_service_key();
        if (!found.key.isEmpty()) _extract_and_save_memory(user, answer, found.key);
      });
    }).detach();
  };
}

// The order matters: first no new turn may start, then the client is closed to end the running
// request, and only then is the count awaited.
ORVELApp::RelayGuard::~RelayGuard() {
  {
    std::lock_guard<std::mutex> lock(app->_relay_life->lock);
    app->_relay_life->open = false;
  }
  // Called without the lock, because a turn that ends needs that lock to lower the count.
  app->_relay_client->close();
  std::unique_lock<std::mutex> lock(app->_relay_life->lock);
  // Bounded: an aborted request ends at once; a turn waiting for the lock gives up after its wait.
  const bool ended = app->_relay_life->ended.wait_for(lock, std::chrono::milliseconds(app->_ask_follow_ms + 3000),
                                                     [&] { return app->_relay_life->running == 0; });
  if (!ended) console(QStringLiteral("⚠️ Chat-Relay: Anfrage endete nicht rechtzeitig"));
}

// Runs on the turn's thread, so chat output goes through signals and the state change is queued to
// the window's thread. line_open tells whether ui_assistant_start was already emitted; only then
// is there an answer line to end.
void ORVELApp::_relay_failed(long long gen, const QString& source, const QString& error, bool line_open) {
  console(QStringLiteral("❌ Chat-Relay Fehler: ") + outside_text(error));
  if (line_open) emit ui_assistant_end();
  emit ui_append_html(italic_note_html(QStringLiteral("Fehler: ") + error, QLatin1String(NOTE_GREY)));
  const bool mic = source == QLatin1String("mic");
  QMetaObject::invokeMethod(
      this,
      [this, mic] {
        _set_idle_state(false);
        if (mic) _ui_set_mic_style(_s_idle());
      },
      Qt::QueuedConnection);
  _queue_tts_answer_end(gen);
}

void ORVELApp::ask_ki(const QString& text, const QString& source, const QString& image_path,
                      const QString& camera_b64) {
  // The mode is read afresh for each turn. A realtime mode returns before the lock, the histories
  // or the chat are touched.
  const QString gpt_mode = cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime"));
  if (gpt_mode == QLatin1String("qwen_realtime") || gpt_mode == QLatin1String("qwen_realtime_plus")) return;

  const bool spontan = source == QLatin1String("spontan");
  // Held until the function returns, so one turn at a time writes to the histories and uses the
  // client.
  std::unique_lock<std::timed_mutex> ask(_ask_lock, std::try_to_lock);
  if (!ask.owns_lock()) {
    if (spontan) {
      console(QStringLiteral("ℹ️ Chat-Relay belegt: spontane Bemerkung verworfen"));
      return;
    }
    // The user's turn wins over the one running: that one ends, this one follows.
    _next_gen();
    _relay_client->abort();
    // The wait is bounded: if the earlier turn does not release the lock in time, this question is
    // given up with a note and an end marker.
    if (!ask.try_lock_for(std::chrono::milliseconds(_ask_follow_ms))) {
      const long long gen = _current_gen();
      emit ui_append_html(italic_note_html(QStringLiteral("Fehler: Chat-Relay antwortet noch auf die vorige Frage"),
                                           QLatin1String(NOTE_GREY)));
      _queue_tts_answer_end(gen);
      return;
    }
  }

  // Read only once the lock is held. Any later _next_gen() makes it differ from _current_gen(),
  // which is how the check passed to post() sees that this answer is over.
  const long long gen = _current_gen();
  if (!spontan) {
    const bool mic = source == QLatin1String("mic");
    QMetaObject::invokeMethod(
        this,
        [this, mic] {
          _set_thinking_state();
          if (mic) _ui_set_mic_style(_s_thinking());
        },
        Qt::QueuedConnection);
  }

  const RelayUserContent content = relay_user_content(text, image_path, camera_b64);
  if (!content.error.isEmpty()) {
    _relay_failed(gen, source, content.error, false);
    return;
  }
  // Must come before relay_messages(), which builds the request from this history; otherwise the
  // request would lack the current question.
  conversation_history().add_split(QStringLiteral("user"), content.relay, content.history);
  emit ui_assistant_start();
  QMetaObject::invokeMethod(this, [this] { _mark_talk_session(); }, Qt::QueuedConnection);

  const EndpointResult endpoint = chat_relay_endpoint();
  if (!endpoint.ok) {
    _relay_failed(gen, source, endpoint.error, true);
    return;
  }
  const QString group = current_voice_group ? current_voice_group() : QString();
  const Json messages = relay_messages(conversation_history().history(), source, group);
  const QByteArray body = relay_request_body(relay_model_class(gpt_mode), messages, content.has_image);

  RelayClient* client = _relay_client.get();
  client->set_options(_relay_options);
  SentenceChunker chunker;
  // Each delta goes to the chat as it arrives, while speech gets text only when the chunker has a
  // whole sentence, tagged with this turn's generation.
  const RelayStreamResult result = client->post(
      endpoint.url, body, [this, gen] { return _current_gen() != gen; },
      [&](const QString& delta) {
        emit ui_assistant_chunk(delta);
        for (const QString& sentence : chunker.push(delta)) _queue_tts_answer_sentence(gen, sentence);
      });

  // Any other status goes on below, so the line is closed, result.answer is stored and the end
  // marker is queued.
  if (result.status == RelayStreamResult::Status::Failed) {
    _relay_failed(gen, source, result.error, true);
    return;
  }
  // The last words may lack a sentence end and still sit in the chunker. They have to be queued
  // before the end marker.
  const QString rest = chunker.finish();
  if (!rest.isEmpty()) _queue_tts_answer_sentence(gen, rest);
  emit ui_assistant_end();
  conversation_history().add_both(QStringLiteral("assistant"), jstr(result.answer));
  conversation_history().edit_history([](const Json& h) { return limit_history(h); });
  _queue_tts_answer_end(gen);
  if (!result.answer.isEmpty() && _relay_memory_extraction) _relay_memory_extraction(text, result.answer);
}

}  // namespace orvel
