// German number words shown as digits in the chat.
#include <gtest/gtest.h>

#include "conversation/number_words.h"
#include "conversation/text_turns.h"

using namespace orvel;

namespace {
// Checks how German number words turn into digits with dots between the thousands, in finished
// text and in an answer that arrives piece by piece. The tables give whole strings to the
// converter and compare the result. The buffer tests push pieces into an AnswerWordBuffer, which
// returns converted text up to the last separator and holds back the unfinished word; take_rest()
// must follow the last push, or that word is lost.
struct Case {
  const char* in;
  const char* out;
};
}  // namespace

// Rows whose output equals their input guard against converting too much.
// zweitausendvierundzwanzig is 2 x 1000 + 24 = 2024, shown as 2.024.
TEST(NumberWords, WordsBecomeDigitsOnlyWhenTheyAreLowerCaseNumbersOfTenOrMore) {
  const Case cases[] = {
      {"zweitausendvierundzwanzig", "2.024"},
      {"dreihundertzwölf", "312"},
      {"zehn", "10"},
      {"neun", "neun"},            // below ten
      {"elf", "elf"},              // three letters are not examined
      {"Zwanzig", "Zwanzig"},      // capitalised
      {"tausend", "1.000"},
      {"tausende", "tausende"},    // rest after "tausend" is no number
      {"dreimillionen", "3.000.000"},
      {"einemillion", "1.000.000"},
      {"zweimillionendreihunderttausend", "2.300.000"},
      {"einhundert", "100"},
      {"hundert", "100"},
      {"neunhundertneunundneunzig", "999"},
      {"einundzwanzig", "21"},
      {"fünfzehn", "15"},
      {"dreißig", "30"},
      {"zehntausend", "10.000"},
      {"hunderttausend", "100.000"},
      {"null", "null"},
      {"nulltausend", "nulltausend"},  // a total of zero is no number
      {"million", "million"},          // needs a count before it
      {"tausendeins", "tausendeins"},  // "eins" is not a unit of compounds
      {"achtung", "achtung"},
      {"einer", "einer"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_de_number_words_to_digits(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

// A hyphen separates words, so zwanzig-tausend becomes 20 and 1.000 on their own and not 20.000.
TEST(NumberWords, OnlyWholeWordsInsideSentencesAreReplaced) {
  const Case cases[] = {
      {"Es sind zwanzig Leute.", "Es sind 20 Leute."},
      {"Im Jahr zweitausendvierundzwanzig, ja!", "Im Jahr 2.024, ja!"},
      {"zwanzig-tausend", "20-1.000"},
      {"zwanzig2 und zwanzig_x", "zwanzig2 und zwanzig_x"},  // digits and underscores belong to the word
      {"ézwanzig", "ézwanzig"},
      {"🎉 zwanzig 🎉", "🎉 20 🎉"},
      {"", ""},
      {"نص عربي zwölf", "نص عربي 12"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(_de_number_words_to_digits(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
  }
}

TEST(NumberWords, ThousandsDots) {
  EXPECT_EQ(format_with_thousands_dots(6000), "6.000");
  EXPECT_EQ(format_with_thousands_dots(999), "999");
  EXPECT_EQ(format_with_thousands_dots(1000000), "1.000.000");
  EXPECT_EQ(format_with_thousands_dots(12345), "12.345");
}

// Converting zwanzig on arrival would leave 20 in the chat before tausend is known; held back, the
// joined word gives 20 x 1000 = 20.000.
TEST(AnswerWordBuffer, ANumberCutAcrossTwoPiecesIsConvertedAsOneWord) {
  AnswerWordBuffer buf;
  EXPECT_EQ(buf.push(QStringLiteral("Es sind zwanzig")), QStringLiteral("Es sind "));
  EXPECT_EQ(buf.pending(), QStringLiteral("zwanzig"));
  EXPECT_EQ(buf.push(QStringLiteral("tausend Leute.")), QStringLiteral("20.000 Leute."));
  EXPECT_TRUE(buf.pending().isEmpty());
}

TEST(AnswerWordBuffer, ReleasesUpToTheLastSeparatorRun) {
  struct Step {
    const char* piece;
    const char* shown;
    const char* kept;
  };
  const Step steps[] = {
      {"Hal", "", "Hal"},
      {"lo, wie", "Hallo, ", "wie"},
      {" geht", "wie ", "geht"},
      {"s dir?! ", "gehts dir?! ", ""},
      {"(zehn)", "(10)", ""},
      {"Gedanken–", "Gedanken–", ""},
      {"Ende", "", "Ende"},
  };
  // One buffer runs through all steps, so the order of the rows matters: the word kept by one row
  // begins the text shown by a later one, as Hal and lo make Hallo.
  AnswerWordBuffer buf;
  for (const Step& s : steps) {
    EXPECT_EQ(buf.push(QString::fromUtf8(s.piece)), QString::fromUtf8(s.shown)) << s.piece;
    EXPECT_EQ(buf.pending(), QString::fromUtf8(s.kept)) << s.piece;
  }
  EXPECT_EQ(buf.take_rest(), QStringLiteral("Ende"));
  EXPECT_TRUE(buf.pending().isEmpty());
}

TEST(AnswerWordBuffer, TheRestIsConvertedWhenTheAnswerEnds) {
  AnswerWordBuffer buf;
  EXPECT_EQ(buf.push(QStringLiteral("Antwort: zweiundvierzig")), QStringLiteral("Antwort: "));
  EXPECT_EQ(buf.take_rest(), QStringLiteral("42"));
  // The first call emptied the buffer, so a second one must not repeat the 42.
  EXPECT_EQ(buf.take_rest(), QString());
}
