// Translation table and the TR lookup with its fallbacks.
#include <gtest/gtest.h>

#include <QStringList>

#include "core/config_store.h"
#include "core/localization.h"
#include "core/startup_logic.h"
#include "support/test_support.h"

using namespace orvel;

TEST(TranslationTable, BothLanguagesHoldTheSameNonEmptyKeys) {
  const auto& de = translation_table(QStringLiteral("de"));
  const auto& en = translation_table(QStringLiteral("en"));
  // Two empty tables would pass the comparison of the keys and the loop, so the German one is
  // checked first.
  ASSERT_FALSE(de.isEmpty());
  QStringList de_keys = de.keys();
  QStringList en_keys = en.keys();
  // Sorting makes the comparison independent of the order in which the tables hand out their keys.
  de_keys.sort();
  en_keys.sort();
  EXPECT_EQ(de_keys, en_keys);
  // The German keys are enough for both tables. A key that the English one lacks reads as an empty
  // text here and fails as well.
  for (const QString& key : de_keys) {
    EXPECT_FALSE(de.value(key).isEmpty()) << key.toStdString();
    EXPECT_FALSE(en.value(key).isEmpty()) << key.toStdString();
  }
  // The table of an unknown language is empty, not a copy of the German one. The step to German is
  // made by TR.
  EXPECT_TRUE(translation_table(QStringLiteral("fr")).isEmpty());
}

TEST(TranslationTable, TextsKeepTheirExactBytes) {
  // Double blanks after emoji, line breaks, variation selectors and typographic dashes are part of the texts.
  struct Text {
    const char* key;
    const char* de;
    const char* en;
  };
  const Text texts[] = {
      {"tray_open", "🟢  ORVEL öffnen", "🟢  Open ORVEL"},
      {"tray_tooltip", "ORVEL – Lebendige Sprech-Begleitung", "ORVEL – Living Speech Companion"},
      {"avatar_disabled_list", "⬇️ Standard Avatare laden", "🗒 Disabled avatars"},
      {"tooltip_speak",
       "Kurzer Klick: Sprechen starten / beenden\nIn der Sitzung 1 Sek. halten: Mikrofon stumm\nOhne Sitzung 2 Sek. "
       "halten: Dauerhören",
       "Short click: start / stop speaking\nDuring a session hold 1 sec: mute microphone\nWithout a session hold 2 "
       "sec: continuous"},
      {"speak_listening", "Bitte sprechen ...", "🎤 Please speak"},
      {"lang_de", "German", "German"},
  };
  for (const Text& t : texts) {
    // The literals are UTF-8 and have to be decoded as such; one character per byte would break
    // the umlauts, dashes and emoji. TR falls back to German, so a missing English text would show
    // up as the German one wherever the two differ.
    EXPECT_EQ(TR(QString::fromUtf8(t.key), QStringLiteral("de")), QString::fromUtf8(t.de)) << t.key;
    EXPECT_EQ(TR(QString::fromUtf8(t.key), QStringLiteral("en")), QString::fromUtf8(t.en)) << t.key;
  }
}

TEST(TranslationTable, LookupFallsBackToGermanThenToTheKey) {
  struct Case {
    const char* key;
    const char* lang;
    const char* expected;
  };
  // The search goes through the table of the language, then the German one, then gives the key
  // itself. For "ready" in "fr" the first is empty and the second gives BEREIT; "no_such_key" in
  // "en" is found in neither and comes back unchanged.
  const Case cases[] = {
      {"ready", "en", "READY"},
      {"ready", "de", "BEREIT"},
      {"ready", "fr", "BEREIT"},  // a language without a table reads German
      {"ready", "", "BEREIT"},
      {"close", "en", "Close"},
      {"no_such_key", "en", "no_such_key"},
      {"no_such_key", "de", "no_such_key"},
      {"no_such_key", "fr", "no_such_key"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TR(QString::fromUtf8(c.key), QString::fromUtf8(c.lang)), QString::fromUtf8(c.expected))
        << c.key << " / " << c.lang;
  }
}

TEST(TranslationTable, StoredLanguageDecidesAfterStartUp) {
  struct Case {
    const char* stored;
    const char* expected;
  };
  // "EN " must read as English, so the stored value is trimmed and its case ignored before it is
  // used. "fr" ends in German like an unknown language passed to TR.
  const Case cases[] = {{"EN ", "READY"}, {"en", "READY"}, {"de", "BEREIT"}, {"fr", "BEREIT"}, {"", "BEREIT"}};
  for (const Case& c : cases) {
    // Fresh application data for each row, so that a language stored by the row before cannot
    // decide the result.
    test::ScopedAppData appdata;
    _save_config(Json{{"app_lang", c.stored}});
    // Has to follow the save, since it takes the language from the stored configuration. TR
    // without a language argument then uses that choice.
    apply_app_language();
    EXPECT_EQ(TR(QStringLiteral("ready")), QString::fromUtf8(c.expected)) << '"' << c.stored << '"';
  }
}

TEST(TranslationTable, InfoPagesHoldTheirSectionsInOrder) {
  const QString de = TR(QStringLiteral("info_html"), QStringLiteral("de"));
  const QString en = TR(QStringLiteral("info_html"), QStringLiteral("en"));
  EXPECT_TRUE(de.contains(QStringLiteral("font-family:'Segoe UI'; font-size:19px;")));
  EXPECT_TRUE(de.contains(QStringLiteral("<h1 style=\"color:#00b4d8; font-size:24px;\">· ORVEL · Kurzanleitung</h1>")));
  const QStringList de_titles = {
      "Kamera-Erkennung", "Avatar wechseln", "Features", "Sprechen", "Sprechzeit", "Senden",
      "Bild oder Datei anhängen", "Chatverlauf", "Kontext", "Übergänge", "Einstellungen", "Option Tray", "Sprache",
      "Länder Sprachen / Stimmen Auswahl", "Info erneut lesen"};
  // A heading must lie beyond pos, so the first one may not stand at the very start of the page;
  // the h1 title comes before it.
  int pos = 0;
  for (const QString& title : de_titles) {
    const QString heading = QStringLiteral("<h2 style=\"color:#00b4d8;\">*** %1 ***</h2>").arg(title);
    // The search starts at the last heading found, so a title that stands too early is not found
    // and gives -1. After a failure pos stays where it was, and one missing title does not make
    // the following ones fail.
    const int at = de.indexOf(heading, pos);
    EXPECT_GT(at, pos) << title.toStdString();
    if (at > pos) pos = at;
  }
  // One thin rule between two sections.
  EXPECT_EQ(de.count(QStringLiteral("<hr style=\"background-color:#2a2a2a;")), de_titles.size() - 1);

  EXPECT_TRUE(en.contains(QStringLiteral("font-family:'Segoe UI'; font-size:20px;")));
  const QStringList en_headings = {
      "<h2 style=\"color:#00b4ff;\">📷 Camera Recognition</h2>", "<h2 style=\"color:#ffffff;\">Chat</h2>",
      "<h2 style=\"color:#ffffff;\">Voice</h2>", "<h2 style=\"color:#ffffff;\">Talk time</h2>",
      "<h2 style=\"color:#ffffff;\">Emojis &amp; Attachments</h2>",
      "<h2 style=\"color:#ffffff;\">Avatar &amp; Voice</h2>", "<h2 style=\"color:#ffffff;\">Window</h2>",
      "<h2 style=\"color:#ffffff;\">Tray</h2>"};
  // Here the search starts one past the last hit, so -1 makes it begin at 0.
  pos = -1;
  for (const QString& heading : en_headings) {
    const int at = en.indexOf(heading, pos + 1);
    EXPECT_GT(at, pos) << heading.toStdString();
    if (at > pos) pos = at;
  }
  // One list per section: eight headings, eight opening tags. The next check compares them with
  // the closing tags.
  EXPECT_EQ(en.count(QStringLiteral("<ul>")), en_headings.size());
  EXPECT_EQ(en.count(QStringLiteral("<ul>")), en.count(QStringLiteral("</ul>")));
}
