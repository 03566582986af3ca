#pragma once
// German number words back into digits, for the chat display only ("zweitausendvierundzwanzig" is
// shown as "2.024"). Pure text rules, no widgets.
#include <QString>

#include <optional>

namespace orvel {

// The value of one lower-case German number word ("dreihundertzwölf" -> 312, "tausend" -> 1000), or
// nothing when the word is not a number word. Values up to the millions.
std::optional<long long> parse_german_number_word(const QString& word);

// Writes a whole number with "." between groups of three digits (6000 -> "6.000").
QString format_with_thousands_dots(long long value);

// Replaces every lower-case word of at least four letters that is a number word of value 10 or more
// by its digits. Capitalised words, shorter words and smaller values stay as they are.
QString _de_number_words_to_digits(const QString& text);

}  // namespace orvel
