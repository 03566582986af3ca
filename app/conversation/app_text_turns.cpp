// ORVELApp members of a text turn: handle_input, the chat writers, the interruption of the current
// answer, and pictures sent into the conversation. Text that comes from outside the program (typed
// text, transcripts, recognised speech, file names, error texts) enters the chat only as plain text
// or escaped; only the program's own markup (headers, colours, italics) is markup.
#include <QDateTime>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <exception>
#include <thread>

#include "camera/camera_service.h"
#include "conversation/stop_phrases.h"
#include "conversation/text_turns.h"
#include "core/config_store.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "ui/chat_bubble.h"

namespace orvel {

namespace {

// The pair is replaced first; the other way round "a\r\nb" would become two line breaks instead of
// one.
QString plain_line_breaks(QString text) {
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return text;
}
}  // namespace

// Queued connections let a relay turn emit from its own thread while the slots run on the window's
// thread, in the order of the signals. Start, chunks and end of an answer depend on that order.
void ORVELApp::_connect_text_turn_signals() {
  connect(this, &ORVELApp::ui_append_html, this, &ORVELApp::_ui_append_html, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_assistant_start, this, &ORVELApp::_ui_assistant_start, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_assistant_chunk, this, &ORVELApp::_ui_assistant_chunk, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_assistant_end, this, &ORVELApp::_ui_assistant_end, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_user_text, this, &ORVELApp::_ui_user_text, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_set_speak_button, this, &ORVELApp::_ui_set_speak_button, Qt::QueuedConnection);
  connect(this, &ORVELApp::ui_handle_recognized, this, &ORVELApp::_ui_handle_recognized, Qt::QueuedConnection);
}

// Reads the configuration at each call, so a changed mode counts from the next turn on. A missing
// entry counts as "qwen_realtime".
bool ORVELApp::_is_realtime_mode() const {
  const QString mode = cfg_str(_load_config(), "gpt_mode", QStringLiteral("qwen_realtime"));
  return mode == QLatin1String("qwen_realtime") || mode == QLatin1String("qwen_realtime_plus");
}

// ---- Session links ------------------------------------------------------------------------------

bool ORVELApp::_session_active() {
  // An unset hook counts as "no" in these queries, so a turn can ask them before any session code
  // has registered.
  return conversation_hooks.session_active ? conversation_hooks.session_active() : false;
}

bool ORVELApp::_session_running() {
  // Says nothing about the session's loop: handle_input asks _session_loop_running() separately,
  // because a session that is still starting cannot take text directly.
  return _session_active() && conversation_hooks.session_exists && conversation_hooks.session_exists();
}

bool ORVELApp::_session_loop_running() {
  return conversation_hooks.session_loop_running ? conversation_hooks.session_loop_running() : false;
}

bool ORVELApp::_session_has_api_key() {
  return conversation_hooks.session_has_api_key ? conversation_hooks.session_has_api_key() : false;
}

void ORVELApp::_session_start() {
  if (conversation_hooks.start_session) {
    conversation_hooks.start_session();
  } else {
    console(QStringLiteral("ℹ️ Realtime-Sitzung: noch nicht verfügbar (Start angefragt)"));
  }
}

void ORVELApp::_session_stop() {
  if (conversation_hooks.stop_session) {
    conversation_hooks.stop_session();
  } else {
    console(QStringLiteral("ℹ️ Realtime-Sitzung: noch nicht verfügbar (Stopp angefragt)"));
  }
}

void ORVELApp::_session_set_continuous(bool on) {
  if (conversation_hooks.set_continuous) conversation_hooks.set_continuous(on);
}

void ORVELApp::_session_toggle_mute() {
  if (conversation_hooks.toggle_mic_mute) {
    conversation_hooks.toggle_mic_mute();
  } else {
    console(QStringLiteral("ℹ️ Realtime-Sitzung: noch nicht verfügbar (Stummschalten angefragt)"));
  }
}

void ORVELApp::_post_text_to_session(const QString& text) {
  if (conversation_hooks.post_text) {
    conversation_hooks.post_text(text);
  } else {
    console(QStringLiteral("ℹ️ Realtime-Sitzung: noch nicht verfügbar, Text nicht gesendet"));
  }
}

void ORVELApp::_post_image_to_session(const QString& jpeg_base64, const QString& instruction) {
  if (conversation_hooks.post_image) {
    conversation_hooks.post_image(jpeg_base64, instruction);
  } else {
    console(QStringLiteral("ℹ️ Realtime-Sitzung: noch nicht verfügbar, Bild nicht gesendet"));
  }
}

// ---- Chat writing -------------------------------------------------------------------------------

void ORVELApp::_chat_newline_if_needed() {
  if (!chat) return;
  QTextDocument* doc = chat->document();
  // A block's length includes its separator, so an empty last block has length 1 and a block
  // holding "a" has length 2.
  if (doc->lastBlock().length() <= 1) return;  // empty document, or it already ends with a line break
  _chat_line_break();
}

void ORVELApp::_chat_line_break() {
  if (!chat) return;
  QTextCursor c(chat->document());
  c.movePosition(QTextCursor::End);
  // Fresh block and character formats keep the new line from taking over the look of the line
  // before it.
  c.insertBlock(QTextBlockFormat(), QTextCharFormat());
}

void ORVELApp::_chat_write_header(const QString& label) {
  if (!chat) return;
  QTextCursor c(chat->document());
  c.movePosition(QTextCursor::End);
  c.insertHtml(speaker_header_html(label));
  // The space is inserted with a plain format, so it does not carry on the header's markup.
  c.insertText(QStringLiteral(" "), QTextCharFormat());
}

void ORVELApp::_chat_write_plain(const QString& text, bool user_colour) {
  if (!chat || text.isEmpty()) return;
  QTextCharFormat fmt;
  if (user_colour) fmt.setForeground(QColor(255, 255, 255, 224));  // the ordinary text colour, 0.88 opaque
  QTextCursor c(chat->document());
  c.movePosition(QTextCursor::End);
  // Inserted as text and not as HTML, so "<b>" typed by the user appears as those three
  // characters.
  c.insertText(plain_line_breaks(text), fmt);
}

void ORVELApp::_chat_scroll_to_end() {
  if (!chat) return;
  QScrollBar* bar = chat->verticalScrollBar();
  if (bar) bar->setValue(bar->maximum());
}

void ORVELApp::_write_user_line(const QString& text) {
  _chat_newline_if_needed();
  _chat_write_header(QString::fromUtf8(USER_LABEL));
  _chat_write_plain(text, true);
  // Leaves an empty block at the end, which _chat_newline_if_needed() recognises, so the next
  // speaker's line follows without a gap.
  _chat_line_break();
  _chat_scroll_to_end();
}

void ORVELApp::_focus_input() {
  if (input && _input_open && input->isVisible()) input->setFocus(Qt::OtherFocusReason);
}

// Goes through the queued signal, so it can be called from any thread; the note appears only after
// the running handler has returned to the event loop.
void ORVELApp::_note(const QString& html) { emit ui_append_html(html); }

void ORVELApp::_ui_append_html(const QString& html) {
  if (!chat) return;
  _chat_append_paragraph(html);
  _chat_scroll_to_end();
}

void ORVELApp::_ui_user_text(const QString& text) { _write_user_line(text); }

// Opens the line for relay answers, whose pieces are then written without a header. Session
// answers get their header with the first piece written.
void ORVELApp::_ui_assistant_start() {
  _chat_newline_if_needed();
  _chat_write_header(QString::fromUtf8(ASSISTANT_LABEL));
  _chat_scroll_to_end();
}

void ORVELApp::_ui_assistant_chunk(const QString& text) {
  if (_session_active() && !_qwen_chunk_started && !_orvel_text_delay_active && !_orvel_flushing) {
    // The first words of a new answer wait a moment, so that the line starts in step with the voice.
    _orvel_text_delay_active = true;
    // A leftover mark from an earlier answer would close this line as soon as the held text is
    // written.
    _orvel_end_pending = false;
    _orvel_text_delay_buf = QStringList{text};
    QTimer::singleShot(_orvel_text_delay_ms, this, &ORVELApp::_flush_held_answer);
    return;
  }
  if (_orvel_text_delay_active) {
    // Later pieces join the buffer while the delay runs; written directly, they would overtake the
    // first words.
    _orvel_text_delay_buf.append(text);
    return;
  }
  _write_answer_piece(text);
}

void ORVELApp::_flush_held_answer() {
  // With nothing held back there is nothing to write, so a second call does no harm to the line.
  if (!_orvel_text_delay_active) return;
  _orvel_text_delay_active = false;
  // While this is set, _ui_assistant_chunk() does not start another delay.
  _orvel_flushing = true;
  const QStringList held = std::exchange(_orvel_text_delay_buf, QStringList());
  // Held text belongs to a session answer even if the session ended meanwhile.
  for (const QString& piece : held) {
    if (!_qwen_chunk_started) {
      _qwen_chunk_started = true;
      _qwen_word.clear();
      _chat_newline_if_needed();
      _chat_write_header(QString::fromUtf8(ASSISTANT_LABEL));
    }
    // push() returns the part to write now; what it keeps back is written by take_rest() when the
    // line is finished.
    _chat_write_plain(_qwen_word.push(piece));
  }
  _orvel_flushing = false;
  _chat_scroll_to_end();
  // The end arrived during the delay and was only noted by _ui_assistant_end(); the line can be
  // closed now that its words are written.
  if (_orvel_end_pending) {
    _orvel_end_pending = false;
    _finish_answer_line();
  }
}

void ORVELApp::_write_answer_piece(const QString& text) {
  // Without an active session the piece belongs to a relay answer, whose header
  // _ui_assistant_start() has already written.
  if (!_session_active()) {
    _chat_write_plain(text);
    _chat_scroll_to_end();
    return;
  }
  if (!_qwen_chunk_started) {
    _qwen_chunk_started = true;
    _qwen_word.clear();
    _chat_newline_if_needed();
    _chat_write_header(QString::fromUtf8(ASSISTANT_LABEL));
  }
  _chat_write_plain(_qwen_word.push(text));
  _chat_scroll_to_end();
}

void ORVELApp::_ui_assistant_end() {
  if (_orvel_text_delay_active) {
    // The answer ended while its first words were still held back: finish after writing them.
    _orvel_end_pending = true;
    return;
  }
  _finish_answer_line();
}

// Writes the rest before the line break, so the last word stays on its line. Clearing the flag
// makes the next session answer begin with a new header.
void ORVELApp::_finish_answer_line() {
  _chat_write_plain(_qwen_word.take_rest());
  _chat_line_break();
  _qwen_chunk_started = false;
  _chat_scroll_to_end();
}

// Writes nothing and adds no line break; it only makes the next session piece open a line with its
// own header.
void ORVELApp::_reset_answer_line() { _qwen_chunk_started = false; }

void ORVELApp::_finish_open_answer_line() {
  // Only an answer line that was opened is finished: answers without words add no empty lines.
  if (_qwen_chunk_started || _orvel_text_delay_active) {
    _ui_assistant_end();
  } else {
    _qwen_chunk_started = false;
  }
}

void ORVELApp::_ui_handle_recognized(const QString& text) {
  // Has to be set before handle_input(), which reads the source once. The recognised text travels
  // through the input field, so speech and typing share one path.
  _pending_input_source = QStringLiteral("mic");
  if (input) input->setText(text);
  handle_input();
}

// ---- A turn -------------------------------------------------------------------------------------

void ORVELApp::handle_input() {
  _last_user_input_time = QDateTime::currentMSecsSinceEpoch() / 1000.0;
  // Taking the source also resets it to "text", so "mic" holds for a single turn and the next
  // typed line is not treated as speech.
  const QString source = std::exchange(_pending_input_source, QStringLiteral("text"));
  QString text;
  if (input) {
    text = input->text().trimmed();
    input->clear();
  }
  // Copied before the pending picture is cleared, so the same picture is not sent again with the
  // next turn.
  const QString image = _pending_image_path;
  _clear_pending_image();

  if (text.isEmpty() && image.isEmpty()) return;

  // A stop phrase only interrupts: it is neither written to the chat nor sent on as a question.
  if (!text.isEmpty() && _is_stop_command(text)) {
    _interrupt_current_response();
    return;
  }

  const bool realtime = _is_realtime_mode();
  // Typed text in a realtime mode goes to the session and not to the relay. A running loop takes
  // it directly, a session that is still starting gets it through post_text_when_ready, and
  // without a session one is started with it.
  if (realtime && !text.isEmpty()) {
    _write_user_line(text);
    _focus_input();
    if (_session_running()) {
      if (_session_loop_running()) {
        _post_text_to_session(text);
      } else if (conversation_hooks.post_text_when_ready) {
        conversation_hooks.post_text_when_ready(text);  // the session is starting
      } else {
        console(QStringLiteral("⚠️ Keine Sitzung für getippten Text"));
      }
      // A picture sent together with the text follows it.
      if (!image.isEmpty()) _on_image_dropped(image);
    } else {
      if (conversation_hooks.start_session_with_text) {
        conversation_hooks.start_session_with_text(text);
      } else {
        console(QStringLiteral("⚠️ Keine Sitzung für getippten Text"));
      }
      if (!image.isEmpty()) _on_image_dropped(image);
    }
    return;
  }

  if (!realtime && !text.isEmpty() && conversation_hooks.take_face_name) conversation_hooks.take_face_name(text);
  if (_is_answering()) _interrupt_current_response();

  if (_session_running()) {
    if (!text.isEmpty()) _write_user_line(text);
    _focus_input();
    if (!image.isEmpty()) _on_image_dropped(image);
    return;
  }

  if (!image.isEmpty()) _insert_image_in_chat(image, QString::fromUtf8(USER_LABEL));
  if (!text.isEmpty()) _write_user_line(text);
  _focus_input();
  QString camera_b64;
  // The camera picture is added only when the user attached none. A failed grab gives an empty
  // string, and the turn goes on as text.
  if (camera_enabled() && image.isEmpty()) camera_b64 = _grab_camera_b64().value_or(QString());
  if (!conversation_hooks.relay_request) return;
  // The thread holds its own copy of the hook and does not use `this` here; the hook itself checks
  // whether the window still exists.
  auto relay = conversation_hooks.relay_request;
  std::thread([relay, text, source, image, camera_b64] {
    run_guarded("chat relay", [&] { relay(text, source, image, camera_b64); });
  }).detach();
}

void ORVELApp::_interrupt_current_response() {
  // Comes first: a relay request compares its own generation with the current one, so its answer
  // counts as over before the steps below run.
  _next_gen();
  _set_idle_state(true);
  _stop_talk_clip(true);
  for (const auto& step : conversation_hooks.interrupt_steps) {
    // Each step is guarded on its own, so one that throws does not keep the later ones from ending
    // their part of the answer.
    try {
      if (step) step();
    } catch (const std::exception& e) {
      log_exception("interrupt", e);
    }
  }
}

// ---- Pictures -----------------------------------------------------------------------------------

void ORVELApp::_on_image_dropped(const QString& path) {
  // Shown before any check, so a failure note appears below the picture it belongs to.
  _insert_image_in_chat(path, QString::fromUtf8(USER_LABEL));

  if (!_is_realtime_mode()) {
    // Outside the realtime modes the picture becomes an ordinary turn: path and standard question
    // are put in place, and handle_input() collects both 100 ms later.
    _set_pending_image_path(path);
    if (input) input->setText(QString::fromUtf8(IMAGE_QUESTION));
    QTimer::singleShot(100, this, &ORVELApp::handle_input);
    return;
  }

  // Reports a failure in three places: the markup goes to the chat and the session's debug output,
  // the plain line to the console.
  const auto fail = [this](const QString& html, const QString& line) {
    _note(html);
    _qwen_debug(html);
    console(line);
  };
  // Session and key are checked before the file is read, so no picture is decoded that could not
  // be sent.
  if (!conversation_hooks.session_exists || !conversation_hooks.session_exists()) {
    fail(italic_note_html(QString::fromUtf8(NOTE_IMAGE_NO_SESSION), QLatin1String(NOTE_RED)),
         QStringLiteral("⚠️ ") + QString::fromUtf8(NOTE_IMAGE_NO_SESSION));
    return;
  }
  if (!_session_has_api_key()) {
    fail(italic_note_html(QString::fromUtf8(NOTE_IMAGE_NO_KEY), QLatin1String(NOTE_RED)),
         QStringLiteral("⚠️ ") + QString::fromUtf8(NOTE_IMAGE_NO_KEY));
    return;
  }
  try {
    const ImageReadResult read =
        read_image_guarded(path, QSize(SESSION_IMAGE_MAX_SIDE, SESSION_IMAGE_MAX_SIDE));
    if (read.image.isNull()) {
      fail(attach_error_html(read.error), QString::fromUtf8(NOTE_ATTACH_ERROR) + read.error);
      return;
    }
    const SessionImage packed = encode_image_for_session(read.image);
    if (!packed.error.isEmpty()) {
      fail(attach_error_html(packed.error), QString::fromUtf8(NOTE_ATTACH_ERROR) + packed.error);
      return;
    }
    // Asked only after reading and encoding, because the loop may have started or ended in the
    // meantime.
    if (_session_loop_running()) {
      _post_image_to_session(QString::fromLatin1(packed.base64), QString::fromUtf8(IMAGE_SESSION_PROMPT));
    } else {
      fail(italic_note_html(QString::fromUtf8(NOTE_ATTACH_NOT_READY), QLatin1String(NOTE_RED)),
           QStringLiteral("⚠️ ") + QString::fromUtf8(NOTE_ATTACH_NOT_READY));
    }
  } catch (const std::exception& e) {
    const QString error = QString::fromUtf8(e.what());
    fail(attach_error_html(error), QString::fromUtf8(NOTE_ATTACH_ERROR) + error);
  }
}

void ORVELApp::_send_attached_image() {
  if (_pending_image_path.isEmpty()) return;
  if (!_session_running()) {
    _ui_append_html(italic_note_html(QString::fromUtf8(NOTE_ATTACH_START_FIRST), QLatin1String(NOTE_GREY)));
    // Without a running session the attachment is discarded and not kept for later; the note tells
    // the user to start one first.
    _clear_pending_image();
    return;
  }
  // A copy is needed, since clearing the pending picture empties the member before the path is
  // used.
  const QString path = _pending_image_path;
  _clear_pending_image();
  _on_image_dropped(path);
}

}  // namespace orvel
