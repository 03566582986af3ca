// ORVELApp members of the browser transcript channel: the helper program that holds the hidden
// recognition page and its local server, and the chat line its results build. The results only
// show in the chat; they are never sent to the session.
#include <QTextCursor>
#include <QTextDocument>

#include <exception>

#include "conversation/text_turns.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/realtime_session.h"
#include "ui/chat_bubble.h"

namespace orvel {

namespace {
constexpr double AFTER_ANSWER_AUDIO_S = 1.5;  // the answer's own sound must not come back as the user's words
const char ERROR_PREFIX[] = "⚠ WebSpeech Fehler: ";
}  // namespace

void ORVELApp::_start_web_speech() {
  try {
    if (_web_speech_unavailable) return;
    if (!_web_speech) {
      _web_speech = std::make_unique<WebSpeechHelper>(_web_speech_helper_arguments);
      WebSpeechHelper* h = _web_speech.get();
      connect(h, &WebSpeechHelper::interim, this, &ORVELApp::_on_web_speech_interim);
      connect(h, &WebSpeechHelper::final_text, this, &ORVELApp::_on_web_speech_final);
      connect(h, &WebSpeechHelper::error, this, &ORVELApp::_on_web_speech_error);
      connect(h, &WebSpeechHelper::unavailable, this, &ORVELApp::_web_speech_gone);
      connect(h, &WebSpeechHelper::failed, this,
              [this](const QString& error) { console(QStringLiteral("❌ Web Speech Fehler: ") + error); });
      connect(h, &WebSpeechHelper::started, this, [this](quint16 port) {
        _ws_close_line();
        console(QStringLiteral("🌐 Web Speech API gestartet (localhost:%1)").arg(port));
      });
    }
    _web_speech->start();
  } catch (...) {
    console(QStringLiteral("❌ Web Speech Fehler: ") + exception_text(std::current_exception()));
  }
}

void ORVELApp::_web_speech_gone(const QString& why) {
  _rt_debug(QString::fromUtf8(ERROR_PREFIX) + why, "#f44");
  _web_speech_unavailable = true;
  if (_web_speech) _web_speech->stop();
}

void ORVELApp::_on_web_speech_error(const QString& name) {
  // This engine has no recogniser: the page has stopped, and later sessions need neither a server
  // nor a page load. The helper ends, and the engine's memory with it.
  if (name == QLatin1String("not-supported")) {
    _web_speech_gone(name);
    return;
  }
  _rt_debug(QString::fromUtf8(ERROR_PREFIX) + name, "#f44");
}

bool ORVELApp::_web_speech_ignored() const {
  if (_mic_muted || _realtime_session.load() != nullptr) return true;
  return steady_seconds() - _realtime_last_audio_time.load() < AFTER_ANSWER_AUDIO_S;
}

void ORVELApp::_on_web_speech_interim(const QString& text) {
  if (!chat || _web_speech_ignored()) return;
  if (!_ws_line_open()) {
    if (text.trimmed().isEmpty()) return;
    _ws_open_line();
  }
  _ws_show(text);
  _chat_scroll_to_end();
}

void ORVELApp::_on_web_speech_final(const QString& text) {
  if (!chat || _web_speech_ignored() || text.trimmed().isEmpty()) return;
  if (!_ws_line_open()) _ws_open_line();
  _ws_show(text);
  _chat_line_break();
  _ws_close_line();
  _chat_scroll_to_end();
  _rt_debug(QStringLiteral("🎙 WebSpeech: ") + text, "#fa0");
}

// The line is still the chat's last text and holds what was written there.
bool ORVELApp::_ws_line_open() {
  if (!_ws_interim_started) return false;
  QTextDocument* doc = chat->document();
  const int end = doc->characterCount() - 1;
  bool same = end == _ws_interim_end_pos && _ws_interim_cursor_pos <= end;
  if (same) {
    QTextCursor c(doc);
    c.setPosition(_ws_interim_cursor_pos);
    c.setPosition(end, QTextCursor::KeepAnchor);
    same = c.selectedText() == _ws_interim_shown;
  }
  if (!same) _ws_close_line();
  return same;
}

void ORVELApp::_ws_open_line() {
  _chat_newline_if_needed();
  _chat_write_header(QString::fromUtf8(USER_LABEL));
  _ws_interim_started = true;
  _ws_interim_text.clear();
  _ws_interim_shown.clear();
  _ws_interim_cursor_pos = _ws_interim_end_pos = chat->document()->characterCount() - 1;
}

void ORVELApp::_ws_show(const QString& text) {
  QTextDocument* doc = chat->document();
  QTextCursor c(doc);
  c.setPosition(_ws_interim_cursor_pos);
  c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  c.removeSelectedText();
  _chat_write_plain(text, true);  // plain text, at the end, in the user's colour
  _ws_interim_text = text;
  _ws_interim_end_pos = doc->characterCount() - 1;
  c.setPosition(_ws_interim_cursor_pos);
  c.setPosition(_ws_interim_end_pos, QTextCursor::KeepAnchor);
  _ws_interim_shown = c.selectedText();
}

void ORVELApp::_ws_close_line() {
  _ws_interim_started = false;
  _ws_interim_text.clear();
  _ws_interim_shown.clear();
  _ws_interim_cursor_pos = _ws_interim_end_pos = 0;
}

}  // namespace orvel
