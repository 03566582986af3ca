/*
 * Builds a table that pairs scripted server responses with the outcome a client must reach, so
 * several test suites can run the same faults. Each response is either a stream of prepared byte
 * pieces, a plain HTTP error or a connection that breaks or hangs. The expected side separates the
 * text that arrived before the fault from the start of the error message, because partial text has
 * to survive a failure. The time-out rows end only through the client's own silence bound, so
 * tests should set it short.
 */
#pragma once
// Hostile and broken relay answers, shared by the client's tests and the turn's tests on the window:
// what the fake relay sends, and what the turn must come to.
#include <QByteArray>
#include <QList>

#include <vector>

#include "fakes/fake_http_server.h"

namespace orvel::test {

// One "data:" record with a text delta.
inline QByteArray delta_record(const QByteArray& text_json_escaped) {
  // The text goes in as it is, so quotes, backslashes and line breaks must already be escaped by
  // the caller. The two line ends close the record, and without them a reader would go on waiting
  // for more.
  return QByteArrayLiteral("data: {\"choices\":[{\"delta\":{\"content\":\"") + text_json_escaped +
         QByteArrayLiteral("\"},\"index\":0}]}\n\n");
}
inline const QByteArray DONE_RECORD = QByteArrayLiteral("data: [DONE]\n\n");

// Each piece becomes a chunk of its own and the pause keeps them apart on the way. Pieces need not
// match records, so a case can cut a record anywhere.
inline FakeHttpResponse raw_stream(const QList<QByteArray>& pieces, int interval_ms = 10) {
  FakeHttpResponse r;
  r.headers << qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/event-stream"));
  r.chunks = pieces;
  r.chunk_interval_ms = interval_ms;
  return r;
}

// For a failing case, answer may still hold text: what had streamed before the fault is expected
// to remain.
struct RelayCase {
  const char* name;
  FakeHttpResponse response;
  bool ok;             // the answer finishes; otherwise one "Fehler: " line
  QByteArray answer;   // UTF-8: the text the chat shows after "ORVEL ›" (ok), or what streamed before the fault
  QByteArray error;    // the beginning of the text after "Fehler: " (not ok)
};

// silence_ms is the silence bound the client under test uses; max_chars its answer limit.
inline std::vector<RelayCase> relay_cases(int max_chars) {
  std::vector<RelayCase> cases;
  const QByteArray umlauts = QByteArray("Grüße dich.");
  // "ü" starts at byte 2 and takes two bytes, so the cut is at 3, after its first byte. A client
  // that decodes each chunk by itself would show broken characters here.
  const int cut = umlauts.indexOf("ü") + 1;  // inside the two bytes of "ü"
  {
    const QByteArray record = delta_record(umlauts);
    // Moves the cut from the text to its place in the whole record. The middle piece of five bytes
    // holds the rest of "ü", both bytes of "ß", the "e" and the space. The end marker is split as
    // well.
    const int at = record.indexOf(umlauts) + cut;
    cases.push_back({"cut mid-line and mid-UTF-8", raw_stream({record.left(at), record.mid(at, 5), record.mid(at + 5),
                                                               QByteArrayLiteral("data: [DO"), QByteArrayLiteral("NE]\n\n")}),
                     true, umlauts, {}});
  }
  // The blank line between records is then "\r\n\r\n", and a stray "\r" must not end up in the
  // text or in the end marker.
  cases.push_back({"CRLF line ends",
                   raw_stream({QByteArrayLiteral("data: {\"choices\":[{\"delta\":{\"content\":\"Hallo du.\"}}]}\r\n\r\n"),
                               QByteArrayLiteral("data: [DONE]\r\n\r\n")}),
                   true, "Hallo du.", {}});
  // Only content that is a string may reach the answer, so 42 must not appear as text. Every other
  // record is passed over without ending the stream.
  cases.push_back({"non-JSON, a JSON list, empty choices, null and number content, comments",
                   raw_stream({QByteArrayLiteral("data: kein json\n\n"), QByteArrayLiteral("data: [1,2,3]\n\n"),
                               QByteArrayLiteral("data: {\"choices\":[]}\n\n"),
                               QByteArrayLiteral("data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n"),
                               QByteArrayLiteral("data: {\"choices\":[{\"delta\":{\"content\":42}}]}\n\n"),
                               QByteArrayLiteral("data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"),
                               QByteArrayLiteral(": keep-alive\n\nevent: ping\n\n"), delta_record("Nur das."), DONE_RECORD}),
                   true, "Nur das.", {}});
  // The message has to arrive letter for letter. Escaping the markup is left to the display, and
  // "Moment " from before the error is kept.
  cases.push_back({"error object with markup",
                   raw_stream({delta_record("Moment "),
                               QByteArrayLiteral("data: {\"error\":true,\"message\":\"<b>kaputt</b> & weg\"}\n\n")}),
                   false, "Moment ", "<b>kaputt</b> & weg"});
  // With nothing to quote, a fixed text stands in, so the user never sees an empty error.
  cases.push_back({"error object without message", raw_stream({QByteArrayLiteral("data: {\"error\":true}\n\n")}), false, "",
                   "Lambda Fehler"});
  // Here the error is an object with the message inside it, not a flag with the message beside it.
  // Both shapes must be understood.
  cases.push_back({"error object in the service style",
                   raw_stream({QByteArrayLiteral("data: {\"error\":{\"message\":\"Incorrect API key\",\"code\":\"x\"}}\n\n")}),
                   false, "", "Incorrect API key"});
  // 10,485,760 bytes without a single line end. The client has to give up at a limit of its own
  // instead of collecting the line until memory runs out.
  cases.push_back({"a 10 MB line", FakeHttpResponse::generated(10 * 1024 * 1024, QByteArray(4096, 'x')), false, "",
                   "Antwortzeile zu lang"});
  {
    FakeHttpResponse r;
    r.headers << qMakePair(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/event-stream"));
    // Bytes keep arriving but none carry text. A time-out that restarts with every byte would
    // never fire, so only real content may count as a sign of life.
    r.repeat = QByteArrayLiteral(": keep-alive\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n");
    // Repeats without end, so it is up to the client to finish this case.
    r.repeat_bytes = -1;
    cases.push_back({"endless keep-alives", r, false, "", "Zeitüberschreitung"});
  }
  // The page's HTML is not part of the expected message, which begins with the status.
  cases.push_back({"500 with HTML",
                   FakeHttpResponse::text("<html><body><h1>Internal Server Error</h1></body></html>", 500,
                                          "text/html"),
                   false, "", "HTTP 500"});
  cases.push_back({"401", FakeHttpResponse::json(R"({"error":{"message":"no"}})", 401), false, "", "HTTP 401"});
  {
    FakeHttpResponse r;
    r.drop = true;
    cases.push_back({"reset before the header", r, false, "", "Verbindung abgebrochen"});
  }
  // A normal close is not a normal end: without the end marker the answer counts as cut off, and
  // "Halb " stays visible.
  cases.push_back({"closed without [DONE]", raw_stream({delta_record("Halb ")}), false, "Halb ", "Verbindung abgebrochen"});
  cases.push_back({"stall before the header", FakeHttpResponse::stalled(), false, "", "Zeitüberschreitung"});
  {
    FakeHttpResponse r = raw_stream({delta_record("Erst ")});
    // Keeps the connection open after the only delta, so the client sees neither data nor a close
    // and must rely on its silence bound.
    r.hold_open = true;
    cases.push_back({"stall after the header", r, false, "Erst ", "Zeitüberschreitung"});
  }
  // For an even limit such as 100 the deltas hold 50 and 51 characters, one too many. The delta
  // that crosses the limit is dropped as a whole, so only the first 50 are expected. An odd limit
  // would be met exactly and not exceeded.
  cases.push_back({"an answer over the limit", raw_stream({delta_record(QByteArray(max_chars / 2, 'a')),
                                                            delta_record(QByteArray(max_chars / 2 + 1, 'b')), DONE_RECORD}),
                   false, QByteArray(max_chars / 2, 'a'), "Antwort zu lang"});
  return cases;
}

}  // namespace orvel::test
