// ORVELApp members of the browser transcript channel: the hidden recognition page on its local
// server, and the chat line its results build. The results only show in the chat; they are never
// sent to the session.
#include <QTextCursor>
#include <QTimer>
#include <QTextDocument>
#include <QUrl>

#include <exception>

#include "conversation/text_turns.h"
#include "core/logging.h"
#include "core/orvel_app.h"
#include "realtime/realtime_session.h"
#include "ui/chat_bubble.h"
#include "ui/web_speech_view.h"

namespace orvel {

namespace {
constexpr double AFTER_ANSWER_AUDIO_S = 1.5;  // the answer's own sound must not come back as the user's words
const char ERROR_PREFIX[] = "⚠ WebSpeech Fehler: ";
}  // namespace

void ORVELApp::WebSpeechViewDeleter::operator()(WebSpeechView* v) const { delete v; }

void ORVELApp::_start_web_speech() {
  try {
    if (_web_speech_unavailable) return;
    if (!_web_speech_view) {
      QString why;
      if (!WebSpeechView::engine_available(&why)) {
        _web_speech_unavailable = true;
        _rt_debug(QString::fromUtf8(ERROR_PREFIX) + why, "#f44");
        return;
      }
      _web_speech_bridge = std::make_unique<WebSpeechBridge>();
      connect(_web_speech_bridge.get(), &WebSpeechBridge::interim_signal, this, &ORVELApp::_on_web_speech_interim);
      connect(_web_speech_bridge.get(), &WebSpeechBridge::final_signal, this, &ORVELApp::_on_web_speech_final);
      _web_speech_view.reset(new WebSpeechView());
      if (_web_speech_view_setup) _web_speech_view_setup(*_web_speech_view);
    }
    auto host = std::make_unique<WebSpeechHostObject>(_web_speech_bridge.get(),
                                                      [this](const QString& name) { _on_web_speech_error(name); });
    _web_speech_view->install_bridge(host.get());
    _web_speech_host = std::move(host);

    // One server at a time: the previous one is closed before the new one listens.
    _web_speech_server.reset();
    auto server = std::make_unique<WebSpeechServer>(web_speech_page_html());
    QString error;
    if (!server->start(&error)) {
      console(QStringLiteral("❌ Web Speech Fehler: ") + error);
      return;
    }
    _web_speech_server = std::move(server);
    const quint16 port = _web_speech_server->port();
    _web_speech_view->load_page(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)));
    _ws_close_line();
    console(QStringLiteral("🌐 Web Speech API gestartet (localhost:%1)").arg(port));
  } catch (...) {
    console(QStringLiteral("❌ Web Speech Fehler: ") + exception_text(std::current_exception()));
  }
}

void ORVELApp::_on_web_speech_error(const QString& name) {
  _rt_debug(QString::fromUtf8(ERROR_PREFIX) + name, "#f44");
  // This engine has no recogniser: the page has stopped, and later sessions need neither a server
  // nor a page load.
  if (name == QLatin1String("not-supported")) {
    _web_speech_unavailable = true;
    _web_speech_server.reset();
    // The page and its renderer process go too: they would only hold memory from now on. Later, as
    // this call comes from the page's own channel.
    QTimer::singleShot(0, this, [this] {
      _web_speech_view.reset();
      _web_speech_host.reset();
    });
  }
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
