// Stop and deactivate phrases.
#include <gtest/gtest.h>

#include "conversation/stop_phrases.h"

using namespace orvel;

namespace {
struct Case {
  const char* text;
  bool expected;
};
}  // namespace

// Case, punctuation, emoji and runs of whitespace are levelled, while umlauts, digits and
// underscores survive. Text made of nothing but signs ends as an empty string, which compares
// equal to QString().
TEST(StopPhrases, Normalisation) {
  EXPECT_EQ(normalize_command_text(QStringLiteral("  Stopp!  ")), QStringLiteral("stopp"));
  EXPECT_EQ(normalize_command_text(QStringLiteral("Hör\tzu, bitte")), QStringLiteral("hör zu bitte"));
  EXPECT_EQ(normalize_command_text(QStringLiteral("snake_case 42")), QStringLiteral("snake_case 42"));
  EXPECT_EQ(normalize_command_text(QStringLiteral("🛑🛑 halt 🛑")), QStringLiteral("halt"));
  EXPECT_EQ(normalize_command_text(QStringLiteral("?!…")), QString());
}

// Punctuation separates words, so "hör-zu" matches like "hör zu". In the last row a stop word
// stands between other words once the markup signs are gone, so it is no longer the whole text.
TEST(StopPhrases, StopTable) {
  const Case cases[] = {
      {"Stopp!", true},
      {"HALT", true},
      {"stop", true},
      {"hör zu, ich habe eine Frage", true},  // a phrase of two words anywhere
      {"Hoer zu", true},
      {"hoerzu", true},
      {"hoer   zu!", true},
      {"hör-zu", true},
      {"es reicht jetzt", true},
      {"Sofort stoppen!!", true},
      {"danke", true},
      {"Danke.", true},
      {"danke für alles", false},  // a one-word phrase matches only the whole text
      {"danke schön", false},
      {"bitte stopp", false},
      {"haltestelle", false},
      {"", false},
      {"   ", false},
      {"...", false},
      {"🛑 stopp 🛑", true},
      {"توقف", false},
      {"<script>stop</script>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_stop_command(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// A bare "stop" is a stop command but must not deactivate. It takes a longer phrase, and a
// trailing word as in "stop listening now" does no harm.
TEST(StopPhrases, DeactivateTable) {
  const Case cases[] = {
      {"Bitte deaktivieren", true},
      {"deactivate", true},
      {"Mikrofon aus!", true},
      {"ORVEL, stop.", true},
      {"freisprechen   deaktivieren", true},
      {"Zuhören beenden bitte", true},
      {"stop listening now", true},
      {"stop", false},
      {"mikrofon an", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_deactivate_command(QString::fromUtf8(c.text)), c.expected) << c.text;
}

// Guards additions to the two lists: an entry that its own matcher cannot recognise fails here and
// is named in the message.
TEST(StopPhrases, EveryListedPhraseMatchesItself) {
  for (const QString& p : STOP_WORDS) EXPECT_TRUE(_is_stop_command(p)) << p.toStdString();
  for (const QString& p : DEACTIVATE_WORDS) EXPECT_TRUE(_is_deactivate_command(p)) << p.toStdString();
}
