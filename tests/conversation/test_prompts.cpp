// Instruction texts and their assembly.
#include <gtest/gtest.h>

#include <QLocale>

#include "conversation/memory_profile.h"
#include "conversation/prompts.h"
#include "support/test_support.h"

using namespace orvel;

namespace {

// Pins the German instruction texts and the way they are assembled from date, voice, app language,
// profile, memory and camera state. Expected strings are written out or built by small helpers
// here and compared exactly with what the builders return. Most tests hand over a profile or a
// PromptContext; the short forms without these arguments read config.json, profile.json and
// memory.txt from the scoped app data instead. Two tests change state that outlives them, the
// default locale and the camera source, and put it back before they end.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

// The language rule's fixed sentence, written out here so that any edit of the program's text shows.
const char* const kRuleText =
    "Danach gilt immer: Antworte in der Sprache, in der der Nutzer dich in seiner letzten Äußerung angesprochen hat. "
    "Wechselt der Nutzer die Sprache oder bittet er dich, in einer anderen Sprache zu sprechen (zum Beispiel "
    "'parlez-vous français', 'sprich Deutsch', 'speak English', 'habla español'), wechsle sofort in diese Sprache "
    "und bleibe dabei, bis er wieder wechselt. Antworte niemals auf Deutsch, nur weil diese Anweisungen auf Deutsch "
    "geschrieben sind.";

// Spelled with ue and ae where the language rule has real umlauts. The comparison is exact, so the
// two spellings must not be evened out on one side alone.
const char* const kProfileTail =
    "Nutze diese Angaben natuerlich im Gespraech und passe Themen und Beispiele an die Interessen an. Nenne den Namen "
    "nur gelegentlich, nicht in jeder Antwort.";

// Takes the lines without a final line break; the blank line before the closing sentences is added
// here. A caller that ends its lines with a break would expect one too many.
QString profile_block(const QString& lines) {
  return U("\n\nProfil des Nutzers (vom Nutzer selbst angegeben):\n") + lines + U("\n\n") + U(kProfileTail);
}

// With a known language, the sentence naming it stands between the heading and the fixed rule;
// without one, the rule follows the heading directly.
QString german_rule() { return U("\n\nSPRACHE: Beginne das Gespräch in der Sprache German (Deutsch). ") + U(kRuleText); }

// Parsing throws on malformed text, so a typo in a table fails the test loudly. The damaged
// profile is therefore tested through a file and not through this helper.
Json J(const char* text) { return Json::parse(text); }

}  // namespace

TEST(Prompts, FixedTextsAsSent) {
  // Compares the beginning, one passage in the middle and the end; an edit elsewhere in the text
  // does not show here.
  const QString sp = U(SYSTEM_PROMPT);
  EXPECT_TRUE(sp.startsWith(U("Du bist ORVEL – dein KI-Assistent. ORVEL steht für 'Lebendige Sprech-Begleitung'. ")));
  EXPECT_TRUE(sp.contains(U("passt — aber sparsam, nicht übertreiben. NAME: ")));
  EXPECT_TRUE(sp.endsWith(U("wenn du nach deinem Namen gefragt wirst.")));
  // The base text is a single paragraph. The language, profile and memory blocks bring their own
  // leading blank line when they are appended.
  EXPECT_FALSE(sp.contains(QLatin1Char('\n')));
  EXPECT_EQ(camera_part(false),
            U(" Du kannst den Nutzer nicht sehen ausser wenn ein echtes Kamerabild in der Nachricht enthalten ist. "
              "Beschreibe NIEMALS Aussehen, Alter oder Kleidung ohne solches Bild. Wenn der Nutzer danach fragt, sage: "
              "'Um dich oder deine Umgebung sehen zu koennen, musst du deine Kamera aktivieren.'"));
  // The addon follows the base text and does not replace it. Both begin with a blank because they
  // are joined to the preceding text without a separator.
  EXPECT_EQ(camera_part(true), U(CAMERA_BASE_PROMPT) + U(CAMERA_SYSTEM_ADDON));
  EXPECT_TRUE(U(CAMERA_SYSTEM_ADDON).startsWith(U(" Du hast Zugang zur Kamera des Nutzers. ")));
  EXPECT_TRUE(U(CAMERA_SYSTEM_ADDON).endsWith(U("Reagiere auf Emotionen einfuehlsam ohne die Quelle zu erklaeren.")));

  struct TextCase {
    QString got;
    const char* want;
  };
  // The last row has an unknown code, which must give an empty text and not fall back to a default
  // language.
  const TextCase texts[] = {
      {language_prompt(U("de")), "Du bist ORVEL. Antworte IMMER auf DEUTSCH. Antworte lebendig und direkt."},
      {language_prompt(U("zh")), "你是ORVEL。始终用中文回答。回答要生动直接。"},
      {language_prompt(U("tr")), "Sen ORVEL'sın. Her zaman TÜRKÇE yanıt ver. Canlı ve doğrudan yanıt ver."},
      {language_prompt(U("el")), "Είσαι ο ORVEL. Απάντα ΠΑΝΤΑ στα ΕΛΛΗΝΙΚΑ. Απάντα ζωντανά και άμεσα."},
      {greeting_for(U("es")), "Hola, soy ORVEL – ¿en qué puedo ayudarte?"},
      {greeting_for(U("zh")), "你好，我是ORVEL – 我能为你做什么？"},
      {greeting_for(U("hi")), "नमस्ते, मैं ORVEL हूँ – मैं आपके लिए क्या कर सकता हूँ?"},
      {greeting_for(U("ar")), "مرحباً، أنا ORVEL – كيف يمكنني مساعدتك؟"},
      {profile_lang_native(U("vi")), "Tiếng Việt"},
      {profile_lang_native(U("is")), "Íslenska"},
      {profile_lang_english(U("no")), "Norwegian"},
      {profile_lang_english(U("tl")), "Tagalog"},
      {language_prompt(U("xx")), ""},
  };
  for (const auto& t : texts) EXPECT_EQ(t.got, U(t.want)) << t.want;
}

TEST(Prompts, TablesKeepTheirOrderAndCodes) {
  // The greeting look-up pairs the two tables by position, so they must list the same codes.
  for (size_t i = 0; i < LANGUAGE_PROMPTS.size(); ++i)
    EXPECT_STREQ(LANGUAGE_PROMPTS[i].code, GREETINGS[i].code) << i;
  for (size_t i = 0; i < PROFILE_LANGS.size(); ++i)
    EXPECT_STREQ(PROFILE_LANGS[i].code, PROFILE_LANG_EN[i].code) << i;
  // Position decides the result when a voice name holds two codes: fr-de-x in the look-up test
  // below gives de, because de comes first in this table.
  EXPECT_STREQ(LANGUAGE_PROMPTS.front().code, "de");
  EXPECT_STREQ(LANGUAGE_PROMPTS.back().code, "el");
  EXPECT_STREQ(MICROSOFT_VOICE_LANGUAGES.front().keyword, "tolga");
  EXPECT_STREQ(MICROSOFT_VOICE_LANGUAGES.back().keyword, "naayf");
  EXPECT_STREQ(PROFILE_LANGS.front().code, "de");
  EXPECT_STREQ(PROFILE_LANGS.back().code, "ur");
  // Every keyword leads to a language that has a prompt.
  for (const auto& k : MICROSOFT_VOICE_LANGUAGES) EXPECT_FALSE(language_prompt(U(k.code)).isEmpty()) << k.keyword;
}

TEST(Prompts, VoiceLookUp) {
  struct Case {
    const char* app_lang;
    const char* voice;
    const char* code;  // nullptr: SYSTEM_PROMPT
    // Kept apart from code because a voice that matches nothing gets the general system prompt,
    // yet still the German greeting.
    const char* greeting_code;
  };
  // The rows fix the order of decision: English interface, then keyword, then language tag, then
  // the fallback. en-US-MichaelNeural gives de because a keyword is found before the tag en is
  // looked at; en-GB-RyanNeural has no keyword and falls through to its tag.
  const Case cases[] = {
      {"en", "de-DE-KatjaNeural", "en", "en"},            // the English interface wins over the voice
      {"de", "de-DE-KatjaNeural", "de", "de"},            // keyword "katja"
      {"de", "de-DE-ConradNeural", "de", "de"},           // no keyword, language tag
      {"de", "fr-FR-DeniseNeural", "fr", "fr"},
      {"de", "en-US-MichaelNeural", "de", "de"},          // keywords come before tags
      {"de", "en-GB-RyanNeural", "en", "en"},
      {"de", "Microsoft Zira Desktop", "en", "en"},
      {"de", "Microsoft Tolga", "tr", "tr"},
      {"de", "DE-DE-KATJANEURAL", "de", "de"},            // compared in lower case
      {"de", "Robot", nullptr, "de"},                     // nothing matches
      {"de", "", nullptr, "de"},
      {"fr", "it-IT-IsabellaNeural", "it", "it"},         // only "en" overrides the voice
      {"de", "voice_ja_female", "ja", "ja"},              // code between two underscores
      {"de", "x-ko-y", "ko", "ko"},                       // code between two hyphens
      {"de", "pt_BR_x", "pt", "pt"},                      // code and underscore at the start
      {"de", "fr-de-x", "de", "de"},                      // codes are tried in table order
      {"de", "nb-NO-FinnNeural", "nb", "nb"},
      {"de", "el-GR-NestorasNeural", "el", "el"},
      {"de", "deutsch", nullptr, "de"},                   // "de" without a separator is no tag
  };
  for (const auto& c : cases) {
    const QString want = c.code ? language_prompt(U(c.code)) : U(SYSTEM_PROMPT);
    EXPECT_EQ(_get_system_prompt_for_voice(U(c.voice), U(c.app_lang)), want) << c.app_lang << " " << c.voice;
    EXPECT_EQ(_get_greeting(U(c.voice), U(c.app_lang)), greeting_for(U(c.greeting_code)))
        << c.app_lang << " " << c.voice;
  }
  // Each language's tag leads to its own prompt and greeting.
  for (size_t i = 0; i < LANGUAGE_PROMPTS.size(); ++i) {
    // Builds names such as fr-ZZ-Q, where the tag alone can decide. A keyword hidden in such a
    // name would win over the tag and break the row.
    const QString voice = U(LANGUAGE_PROMPTS[i].code) + U("-ZZ-Q");
    EXPECT_EQ(_get_system_prompt_for_voice(voice, U("de")), U(LANGUAGE_PROMPTS[i].text)) << voice.toStdString();
    EXPECT_EQ(_get_greeting(voice, U("de")), U(GREETINGS[i].text)) << voice.toStdString();
  }
}

TEST(Prompts, ActiveLanguage) {
  struct Case {
    const char* profile;
    const char* app_lang;
    const char* want;
  };
  // The profile language counts with consent and a known profile code; otherwise the app language
  // is tried, and it must be a profile code too. So nb in the profile gives de when the app
  // language is de, but an empty result when the app language is nb as well.
  const Case cases[] = {
      {"{}", "de", "de"},
      {"{}", "en", "en"},
      {R"({"consent": true, "language": "fr"})", "de", "fr"},
      {R"({"consent": true, "language": " es "})", "de", "es"},
      {R"({"consent": false, "language": "fr"})", "de", "de"},   // no consent: profile ignored
      {R"({"language": "fr"})", "en", "en"},
      {R"({"consent": true, "language": "nb"})", "de", "de"},    // not a profile code
      {R"({"consent": true, "language": "nb"})", "nb", ""},
      {R"({"consent": true, "language": ""})", "xx", ""},
      {R"({"consent": true, "language": "ur"})", "de", "ur"},
      {"{}", "fr", "fr"},
      {R"([1, 2])", "de", "de"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_active_language(J(c.profile), U(c.app_lang)), U(c.want)) << c.profile << " " << c.app_lang;
    // Ties the two functions together: the greeting language is the English name of whatever code
    // the active language yields.
    EXPECT_EQ(greeting_language(J(c.profile), U(c.app_lang)), profile_lang_english(U(c.want))) << c.profile;
  }
  // Written out as a literal, because the loop takes its expected name from the same look-up and
  // would not notice a wrong name there.
  EXPECT_EQ(greeting_language(J(R"({"consent": true, "language": "ja"})"), U("de")), U("Japanese"));
}

TEST(Prompts, LanguageRuleBlock) {
  // A null language leaves out the opening sentence but keeps the rule itself.
  EXPECT_EQ(_build_language_prompt(QString()), U("\n\nSPRACHE: ") + U(kRuleText));
  EXPECT_EQ(_build_language_prompt(U("de")), german_rule());
  // The language is named twice, first in English and then in its own script in brackets.
  EXPECT_EQ(_build_language_prompt(U("ja")),
            U("\n\nSPRACHE: Beginne das Gespräch in der Sprache Japanese (日本語). ") + U(kRuleText));
}

TEST(Prompts, ProfileBlock) {
  struct Case {
    const char* profile;
    const char* lines;  // nullptr: no block
  };
  // Consent must be true, values are trimmed and blank ones dropped, and an unknown gender or
  // language code yields no line. In the long row the padded name becomes Tom, male becomes
  // maennlich, tr becomes Turkish, and the unknown field extra leaves no trace.
  const Case cases[] = {
      {R"({"consent": true, "gender": "female"})", "Geschlecht: weiblich"},
      {R"({"consent": true, "gender": "male"})", "Geschlecht: maennlich"},
      {R"({"consent": true, "gender": "diverse"})", "Geschlecht: divers"},
      {R"({"consent": true, "gender": "robot"})", nullptr},
      {R"({"consent": false, "name": "Tom", "age": "33"})", nullptr},
      {R"({"name": "Tom"})", nullptr},
      {R"({"consent": true})", nullptr},
      {R"({"consent": true, "name": "   ", "job": ""})", nullptr},
      {R"({"consent": true, "language": "nb"})", nullptr},
      {R"({"consent": true, "age": 33})", "Alter: 33"},
      {R"({"consent": true, "name": "  Tom  ", "age": "33", "gender": "male", "language": "tr",
          "job": "Koch", "hobbies": "Schach, Laufen", "extra": "x"})",
       "Name: Tom\nAlter: 33\nGeschlecht: maennlich\nBevorzugte Sprache: Turkish\nBeruf: Koch\n"
       "Hobbys und Interessen: Schach, Laufen"},
      {R"({"hobbies": "Kochen", "consent": true, "job": "Ärztin", "name": "Zoë"})",
       "Name: Zoë\nBeruf: Ärztin\nHobbys und Interessen: Kochen"},  // fixed line order
  };
  for (const auto& c : cases) {
    // Without any line the whole block must vanish, heading and closing sentences included; a null
    // string compares equal to an empty one.
    const QString want = c.lines ? profile_block(U(c.lines)) : QString();
    EXPECT_EQ(_build_profile_prompt(J(c.profile)), want) << c.profile;
  }
}

TEST(Prompts, MemoryPrompt) {
  PromptContext ctx;
  ctx.app_lang = U("de");
  // No consent, no memory: exactly the German language rule.
  EXPECT_EQ(_build_memory_prompt(ctx), german_rule());

  // The blank space around the memory must go, while the line break between date and fact has to
  // stay.
  ctx.memory = U("  \n[05.03.2026]\n- Name: Tom\n\n");
  ctx.profile = J(R"({"consent": true, "gender": "female", "language": "en"})");
  // The blocks come in a fixed order: language, profile, memory. The profile's language en also
  // replaces the app language de in the first block.
  EXPECT_EQ(_build_memory_prompt(ctx),
            U("\n\nSPRACHE: Beginne das Gespräch in der Sprache English (English). ") + U(kRuleText) +
                profile_block(U("Geschlecht: weiblich\nBevorzugte Sprache: English")) +
                U("\n\nLangzeitgedaechtnis ueber den Nutzer (aus frueheren Gespraechen):\n[05.03.2026]\n- Name: Tom"
                  "\n\nNutze dieses Wissen natuerlich im Gespraech ohne es explizit zu erwaehnen."));
}

TEST(Prompts, Assemblies) {
  PromptContext ctx;
  ctx.app_lang = U("de");
  ctx.today = QDate(2026, 3, 15);
  ctx.memory = U("- Mag Tee");
  // Computed once, before the camera flag changes, and reused for all the expectations below; this
  // also shows that the flag has no influence on the memory block.
  const QString memory_prompt = _build_memory_prompt(ctx);
  const QString date = U("Heute ist der 2026-03-15. ");
  const QString de = language_prompt(U("de"));
  const QString fr = language_prompt(U("fr"));

  EXPECT_EQ(realtime_session_instructions(ctx), date + U(SYSTEM_PROMPT) + memory_prompt);
  ctx.camera_enabled = false;
  // The voice's language prompt takes the place of the general system prompt here; it is not added
  // to it.
  EXPECT_EQ(startup_history_prompt(U("de-DE-KatjaNeural"), ctx), date + de + memory_prompt + U(CAMERA_BASE_PROMPT));
  // A change of voice carries no date line, unlike the start of the history.
  EXPECT_EQ(voice_change_prompt(U("fr-FR-HenriNeural"), ctx), fr + memory_prompt + U(CAMERA_BASE_PROMPT));
  ctx.camera_enabled = true;
  const QString cam = U(CAMERA_BASE_PROMPT) + U(CAMERA_SYSTEM_ADDON);
  EXPECT_EQ(startup_history_prompt(U("de-DE-KatjaNeural"), ctx), date + de + memory_prompt + cam);
  EXPECT_EQ(voice_change_prompt(U("fr-FR-HenriNeural"), ctx), fr + memory_prompt + cam);
  // The realtime instructions never carry the camera part.
  EXPECT_EQ(realtime_session_instructions(ctx), date + U(SYSTEM_PROMPT) + memory_prompt);
  // A new chat gets the date and the system prompt alone, without language rule, profile or
  // memory.
  EXPECT_EQ(new_chat_prompt(QDate(2026, 3, 15)), date + U(SYSTEM_PROMPT));
}

TEST(Prompts, DatesIgnoreTheLocale) {
  // A default-constructed QLocale copies the current default, so it has to be taken before the
  // next line changes it. The checks use EXPECT, which carries on after a failure, so the
  // restoring line at the end is still reached.
  const QLocale old;
  QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
  EXPECT_EQ(date_line(QDate(2026, 3, 5)), U("Heute ist der 2026-03-05. "));
  // The year is padded to four digits, so 999 appears as 0999.
  EXPECT_EQ(date_line(QDate(999, 12, 31)), U("Heute ist der 0999-12-31. "));
  EXPECT_EQ(memory_date_line(QDate(2026, 3, 5)), U("[05.03.2026]"));
  QLocale::setDefault(old);
}

TEST(Prompts, ShortFormsReadTheFilesAfresh) {
  test::ScopedAppData appdata;
  // With no source installed the camera flag comes from config.json, which the first part of this
  // test relies on.
  set_camera_enabled_source(nullptr);
  appdata.write_file(U("config.json"), R"({"app_lang": "en", "camera_enabled": false, "tts_voice_name": "x"})");

  PromptContext ctx = PromptContext::load();
  EXPECT_EQ(ctx.app_lang, U("en"));
  // A missing profile file must read as an empty object, not as null, so that look-ups in it work
  // the same way.
  EXPECT_TRUE(ctx.profile.is_object() && ctx.profile.empty());
  EXPECT_TRUE(ctx.memory.isEmpty());
  EXPECT_FALSE(ctx.camera_enabled);
  EXPECT_EQ(ctx.today, QDate::currentDate());
  EXPECT_EQ(_active_language(), U("en"));
  // The voice is German, but the stored app language en wins, just as when it is passed in.
  EXPECT_EQ(_get_system_prompt_for_voice(U("de-DE-KatjaNeural")), language_prompt(U("en")));
  EXPECT_EQ(_build_profile_prompt(), QString());

  // A change of the files shows in the next assembly.
  appdata.write_file(U("config.json"), R"({"app_lang": "de"})");
  appdata.write_file(U("profile.json"), R"({"consent": true, "name": "Tom", "language": "it"})");
  appdata.write_file(U("memory.txt"), "- Name: Tom\n");
  EXPECT_EQ(_active_language(), U("it"));
  EXPECT_EQ(greeting_language(), U("Italian"));
  // The greeting follows the voice and not the profile: Katja greets in German although the active
  // language is now Italian.
  EXPECT_EQ(_get_greeting(U("de-DE-KatjaNeural")), greeting_for(U("de")));
  EXPECT_EQ(_build_language_prompt(), _build_language_prompt(U("it")));
  EXPECT_EQ(_build_profile_prompt(), profile_block(U("Name: Tom\nBevorzugte Sprache: Italian")));
  // Loaded again because the context is a snapshot; the earlier one still holds the app language
  // en and an empty memory.
  ctx = PromptContext::load();
  EXPECT_TRUE(ctx.camera_enabled);  // the stored default
  // The file ends in a line break, which loading removes.
  EXPECT_EQ(ctx.memory, U("- Name: Tom"));
  EXPECT_EQ(_build_memory_prompt(), _build_memory_prompt(ctx));
  EXPECT_EQ(voice_change_prompt(U("de-DE-KatjaNeural")), voice_change_prompt(U("de-DE-KatjaNeural"), ctx));
  EXPECT_TRUE(startup_history_prompt(U("de-DE-KatjaNeural")).startsWith(date_line(QDate::currentDate())));

  // The camera service's own flag is what counts once it is installed.
  set_camera_enabled_source([] { return false; });
  // config.json no longer names the camera, so its default would be true; the false can only come
  // from the installed source.
  EXPECT_FALSE(PromptContext::load().camera_enabled);
  // This would fail if the addon followed, since the base text would then no longer be the end.
  EXPECT_TRUE(voice_change_prompt(U("de-DE-KatjaNeural")).endsWith(U(CAMERA_BASE_PROMPT)));
  // The source is not tied to this test's objects, so it would stay in force for later tests.
  set_camera_enabled_source(nullptr);

  // A damaged profile reads as none: no profile block, language from the app language.
  appdata.write_file(U("profile.json"), "{\"consent\": true, \"name\": ");
  EXPECT_EQ(_build_profile_prompt(), QString());
  // The profile had just given it; with the file cut off in mid-value, the de from config.json
  // takes over again.
  EXPECT_EQ(_active_language(), U("de"));
}
