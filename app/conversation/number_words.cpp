/*
 * Finds German number words in a text and writes their values as digits.
 * _de_number_words_to_digits cuts the text into words and hands the eligible ones to
 * parse_german_number_word, which splits off the millions, then the thousands, and has
 * parse_below_thousand read each group from the tables. Values of 10 or more come back through
 * format_with_thousands_dots, and other text is copied through unchanged. Nothing is kept between
 * calls.
 */
#include "conversation/number_words.h"

#include <QChar>
#include <QVector>

#include <array>
#include <utility>

namespace orvel {

namespace {

struct Entry {
  const char* word;  // UTF-8
  int value;
};

// "eins" is not among them: only the forms used inside compounds and before nouns.
constexpr std::array<Entry, 14> kUnits = {{
    {"null", 0}, {"ein", 1}, {"eine", 1}, {"einen", 1}, {"einem", 1}, {"einer", 1}, {"zwei", 2},
    {"drei", 3}, {"vier", 4}, {"fünf", 5}, {"sechs", 6}, {"sieben", 7}, {"acht", 8}, {"neun", 9},
}};
constexpr std::array<Entry, 10> kTeens = {{
    {"zehn", 10}, {"elf", 11}, {"zwölf", 12}, {"dreizehn", 13}, {"vierzehn", 14}, {"fünfzehn", 15},
    {"sechzehn", 16}, {"siebzehn", 17}, {"achtzehn", 18}, {"neunzehn", 19},
}};
constexpr std::array<Entry, 8> kTens = {{
    {"zwanzig", 20}, {"dreißig", 30}, {"vierzig", 40}, {"fünfzig", 50}, {"sechzig", 60},
    {"siebzig", 70}, {"achtzig", 80}, {"neunzig", 90},
}};
// A plain "hundert" has no row because parse_below_thousand tests for it separately.
constexpr std::array<Entry, 9> kHundreds = {{
    {"zweihundert", 200}, {"dreihundert", 300}, {"vierhundert", 400}, {"fünfhundert", 500},
    {"sechshundert", 600}, {"siebenhundert", 700}, {"achthundert", 800}, {"neunhundert", 900},
    {"einhundert", 100},
}};

// Matches the whole string only, so a word with letters left over fails. The table words are
// decoded from UTF-8 because of ö, ü and ß.
template <std::size_t N>
std::optional<int> lookup(const std::array<Entry, N>& table, const QString& s) {
  for (const Entry& e : table) {
    if (s == QString::fromUtf8(e.word)) return e.value;
  }
  return std::nullopt;
}

// 0..999: an optional hundreds prefix, then nothing, unit + "und" + tens, a unit, a teen or a tens word.
std::optional<long long> parse_below_thousand(QString s) {
  long long total = 0;
  bool prefixed = false;
  // The hundreds have to go before the search for "und", because "hundert" itself contains those
  // letters.
  for (const Entry& e : kHundreds) {
    const QString w = QString::fromUtf8(e.word);
    if (s.startsWith(w)) {
      total = e.value;
      s = s.mid(w.size());
      prefixed = true;
      break;
    }
  }
  if (!prefixed && s.startsWith(QLatin1String("hundert"))) {
    total = 100;
    s = s.mid(7);
  }
  if (s.isEmpty()) return total;
  const int und = s.indexOf(QLatin1String("und"));
  // In "vierundzwanzig", "und" is at 4, which gives unit 4 plus tens 20.
  if (und > 0) {
    const auto unit = lookup(kUnits, s.left(und));
    const auto tens = lookup(kTens, s.mid(und + 3));
    if (unit && tens) return total + *unit + *tens;
  }
  if (auto v = lookup(kUnits, s)) return total + *v;
  if (auto v = lookup(kTeens, s)) return total + *v;
  if (auto v = lookup(kTens, s)) return total + *v;
  return std::nullopt;
}

bool is_examined_letter(uint cp) {
  return (cp >= 'a' && cp <= 'z') || cp == 0xE4 /*ä*/ || cp == 0xF6 /*ö*/ || cp == 0xFC /*ü*/ ||
         cp == 0xDF /*ß*/;
}

// Wider than is_examined_letter, so that "3tausend" is one word and stays whole instead of having
// its "tausend" converted.
bool is_word_char(uint cp) { return QChar::isLetterOrNumber(cp) || cp == '_'; }

}  // namespace

std::optional<long long> parse_german_number_word(const QString& word) {
  QString rest = word;
  long long total = 0;

  const int mio = rest.indexOf(QLatin1String("million"));
  // A bare "million" is found at 0, stays in rest and ends as no number.
  if (mio > 0) {
    const auto x = parse_below_thousand(rest.left(mio));
    if (!x) return std::nullopt;
    total += *x * 1000000LL;
    rest = rest.mid(mio + 7);
    if (rest.startsWith(QLatin1String("en"))) rest = rest.mid(2);
  }

  const int tsd = rest.indexOf(QLatin1String("tausend"));
  // "tausend" may open the word and then counts once; "sechstausend" has it at 5 and gives 6 *
  // 1000.
  if (tsd >= 0) {
    long long y = 1;
    if (tsd > 0) {
      const auto parsed = parse_below_thousand(rest.left(tsd));
      if (!parsed) return std::nullopt;
      y = *parsed;
    }
    total += y * 1000LL;
    rest = rest.mid(tsd + 7);
  }

  if (rest.isEmpty()) {
    // A zero total here comes from an empty word or from "nulltausend", and neither counts as a
    // number.
    if (total > 0) return total;
    return std::nullopt;
  }
  const auto below = parse_below_thousand(rest);
  if (!below) return std::nullopt;
  return total + *below;
}

QString format_with_thousands_dots(long long value) {
  const bool negative = value < 0;
  QString digits = QString::number(negative ? -value : value);
  // Works from the right so that the positions still to come don't shift: 1234567 becomes
  // "1234.567", then "1.234.567".
  for (int i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char('.'));
  return negative ? QLatin1Char('-') + digits : digits;
}

QString _de_number_words_to_digits(const QString& text) {
  // Code points rather than UTF-16 units, so an emoji is copied as one character.
  const QVector<uint> cps = text.toUcs4();
  QString out;
  out.reserve(text.size());
  int i = 0;
  const int n = cps.size();
  while (i < n) {
    if (!is_word_char(cps[i])) {
      out += QString::fromUcs4(&cps[i], 1);
      ++i;
      continue;
    }
    // One whole word: a maximal run of word characters.
    int j = i;
    bool examined = true;
    while (j < n && is_word_char(cps[j])) {
      if (!is_examined_letter(cps[j])) examined = false;
      ++j;
    }
    const QString word = QString::fromUcs4(cps.constData() + i, j - i);
    // "elf" is too short and stays although it is 11, while "acht" is long enough but fails the
    // value test below.
    if (examined && j - i >= 4) {
      const auto value = parse_german_number_word(word);
      if (value && *value >= 10) {
        out += format_with_thousands_dots(*value);
        i = j;
        continue;
      }
    }
    out += word;
    i = j;
  }
  return out;
}

}  // namespace orvel
