// The wake word's rules without processes: the phrase list, the helper's line protocol, the line
// splitter's cap, the grammar and the detection rule.
#include <gtest/gtest.h>

#include <QStringList>

#include "tray/wake_recognizer.h"
#include "tray/wake_word.h"

namespace orvel {
namespace {

// Checks the wake word's rules as plain functions, with no process or microphone. The phrase list
// is turned into a grammar for the recogniser, whose JSON result is_wake_detection() judges
// against the phrases. On the listener's side, WakeLineSplitter cuts the helper's output into
// lines and parse_wake_line() sorts them by their first word. The scripted recogniser joins the
// first half together by producing results that the detection rule accepts.
TEST(WakeRules, PhrasesLowerCasedWithoutDuplicates) {
  EXPECT_EQ(wake_word_phrases(),
            (QStringList{QStringLiteral("orvel"), QStringLiteral("orfel"), QStringLiteral("hallo orvel"),
                         QStringLiteral("hallo orfel"), QStringLiteral("chat öffnen"), QStringLiteral("chat aufmachen"),
                         QStringLiteral("öffne chat"), QStringLiteral("orvel aufmachen")}));
}

TEST(WakeRules, LineTable) {
  struct Case {
    const char* line;
    WakeLine kind;
    const char* reason;
  };
  // The first word decides, with exact case, after surrounding whitespace and a carriage return
  // are removed. ERROR takes its second word as the reason, and a bare ERROR has an empty one. The
  // last row starts with U+FFFD, the mark that replaces invalid bytes; it counts as a first word,
  // so the line is no detection.
  const Case cases[] = {
      {"DETECTED", WakeLine::Detected, ""},       {"DETECTED extra", WakeLine::Detected, ""},
      {"  DETECTED\r", WakeLine::Detected, ""},   {"UNDETECTED", WakeLine::Other, ""},
      {"detected", WakeLine::Other, ""},          {"NOT DETECTED", WakeLine::Other, ""},
      {"DETECTEDX", WakeLine::Other, ""},         {"READY", WakeLine::Ready, ""},
      {"ERROR no-model", WakeLine::Error, "no-model"}, {"ERROR", WakeLine::Error, ""},
      {"", WakeLine::Other, ""},                  {"\xEF\xBF\xBD DETECTED", WakeLine::Other, ""},
  };
  for (const Case& c : cases) {
    const ParsedWakeLine p = parse_wake_line(QString::fromUtf8(c.line));
    EXPECT_EQ(int(p.kind), int(c.kind)) << c.line;
    EXPECT_EQ(p.reason, QString::fromUtf8(c.reason)) << c.line;
  }
  // These four reasons switch the listener off for good. A missing microphone is not among them,
  // so it does not count as final.
  for (const char* r : {"no-model", "model", "library", "no-phrases"}) EXPECT_TRUE(wake_error_is_final(QString::fromLatin1(r))) << r;
  EXPECT_FALSE(wake_error_is_final(QStringLiteral("no-microphone")));
}

TEST(WakeRules, SplitterCapsLongLinesAndKeepsTheRest) {
  WakeLineSplitter s;
  // feed() returns only the lines that this call completes and keeps the rest: REA waits for DY,
  // and DETEC for TED.
  EXPECT_EQ(s.feed("REA"), QStringList{});
  EXPECT_EQ(s.feed("DY\nDETEC"), QStringList{QStringLiteral("READY")});
  EXPECT_EQ(s.feed("TED\n"), QStringList{QStringLiteral("DETECTED")});
  // 1 MB without a line break, in pieces: dropped, and the line after it still counts.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(s.feed(QByteArray(4096, 'x')).isEmpty());
  // This line break ends the dropped line. Its tail must not come out as a line of its own, or the
  // end of a long line could pass for a message.
  EXPECT_TRUE(s.feed("tail of the long line\n").isEmpty());
  EXPECT_EQ(s.feed("DETECTED\n"), QStringList{QStringLiteral("DETECTED")});
  // Invalid UTF-8 is replaced, not fatal.
  const QStringList bad = s.feed("\xff\xfe\n");
  ASSERT_EQ(bad.size(), 1);
  EXPECT_EQ(int(parse_wake_line(bad[0]).kind), int(WakeLine::Other));
}

TEST(WakeRules, GrammarDropsPhrasesWithUnknownWords) {
  // The words orfel, aufmachen and öffne are absent, so three of the eight phrases remain. One
  // unknown word removes the whole phrase; the others keep their order.
  const QStringList known = {QStringLiteral("hallo"), QStringLiteral("orvel"), QStringLiteral("chat"),
                             QStringLiteral("öffnen")};
  const WakeGrammar g = build_wake_grammar(wake_word_phrases(), [&](const std::string& w) {
    return known.contains(QString::fromStdString(w));
  });
  EXPECT_EQ(g.phrases, (QStringList{QStringLiteral("orvel"), QStringLiteral("hallo orvel"), QStringLiteral("chat öffnen")}));
  // The extra [unk] entry gives the recogniser somewhere to put other speech, so it need not force
  // it into a wake phrase.
  EXPECT_EQ(g.json, "[\"orvel\",\"hallo orvel\",\"chat öffnen\",\"[unk]\"]");
  const WakeGrammar none = build_wake_grammar(wake_word_phrases(), [](const std::string&) { return false; });
  EXPECT_TRUE(none.phrases.isEmpty());
  // With no phrase left the grammar is empty, not a list that holds just [unk].
  EXPECT_TRUE(none.json.empty());
}

TEST(WakeRules, DetectionTable) {
  const QStringList phrases = {QStringLiteral("orvel"), QStringLiteral("hallo orvel")};
  struct Case {
    const char* json;
    bool detected;
  };
  // The text must equal a whole phrase and match the listed words, and each word needs a numeric
  // confidence of at least 0.6. The weakest word decides: 0.59 beside 1.0 fails. Missing or quoted
  // confidences and broken JSON give false instead of an exception.
  const Case cases[] = {
      {R"({"result":[{"conf":0.6,"word":"hallo"},{"conf":0.9,"word":"orvel"}],"text":"hallo orvel"})", true},
      {R"({"result":[{"conf":0.59,"word":"hallo"},{"conf":1.0,"word":"orvel"}],"text":"hallo orvel"})", false},
      {R"({"result":[{"conf":1.0,"word":"orvel"}],"text":"orvel"})", true},
      {R"({"result":[{"conf":1.0,"word":"hallo"}],"text":"hallo"})", false},          // part of a phrase
      {R"({"result":[{"conf":1.0,"word":"[unk]"}],"text":"[unk]"})", false},
      {R"({"result":[{"conf":1.0,"word":"orvel"},{"conf":1.0,"word":"orvel"}],"text":"orvel orvel"})", false},
      {R"({"text":"orvel"})", false},                                                 // no confidences
      {R"({"result":[{"conf":"1","word":"orvel"}],"text":"orvel"})", false},
      {R"({"result":[{"conf":1.0,"word":"hallo"}],"text":"orvel"})", false},           // words differ from text
      {R"({"text":""})", false},
      {"not json", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_wake_detection(c.json, phrases), c.detected) << c.json;
}

TEST(WakeRules, ScriptedRecognizer) {
  // The script needs a phrase, a colon and a number; without a valid number there is no
  // recogniser.
  EXPECT_EQ(make_scripted_recognizer(QStringLiteral("orvel")), nullptr);
  EXPECT_EQ(make_scripted_recognizer(QStringLiteral("orvel:x")), nullptr);
  auto r = make_scripted_recognizer(QStringLiteral("hallo orvel:0.6"));
  ASSERT_NE(r, nullptr);
  std::vector<int16_t> block(1600);
  int ended = 0;
  // Ten blocks of 1600 samples make 16000, one second at 16 kHz. Two ends in that time means one
  // per 8000 samples on average, even though the blocks hold nothing but zeros.
  for (int i = 0; i < 10; ++i) ended += r->accept(block.data(), 1600) ? 1 : 0;  // 1 s
  EXPECT_EQ(ended, 2);
  // The scripted 0.6 must come through the JSON without falling below the threshold.
  EXPECT_TRUE(is_wake_detection(r->result(), {QStringLiteral("hallo orvel")}));
}

}  // namespace
}  // namespace orvel
