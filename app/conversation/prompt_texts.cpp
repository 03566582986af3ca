// The instruction texts sent to the AI service, exactly as the assistant must receive them.
#include "conversation/prompts.h"

namespace orvel {

// The general instruction, used by realtime_session_instructions and new_chat_prompt, and by
// _get_system_prompt_for_voice when a voice name reveals no language. It makes the model write
// numbers as words, which _de_number_words_to_digits can turn back into digits. It begins without
// a space because date_line already ends with one. A const at namespace scope is private to its
// source file unless declared extern first, so the include of prompts.h has to stay for
// prompts.cpp to link.
const char* const SYSTEM_PROMPT =
    "Du bist ORVEL – dein KI-Assistent. ORVEL steht für 'Lebendige Sprech-Begleitung'. Falls jemand fragt was"
    " ORVEL bedeutet oder wofür der Name steht, antworte immer: ORVEL steht für Lebendige Sprech-Begleitung."
    " Antworte in der Sprache des Nutzers, kurz und direkt. WICHTIG: Antworte NUR auf das was der Nutzer gerade"
    " fragt. Mache KEINE ungebetenen Kommentare über Aussehen, Kleidung oder Umgebung. Wiederhole NIEMALS Dinge"
    " die du bereits in diesem Gespräch gesagt hast. Erfinde KEINE Details die du im Kamerabild nicht klar"
    " erkennst. Kamera: Erwähne die Kamera, Bilder oder dass du etwas siehst NIEMALS von dir aus. Nur wenn der"
    " Nutzer dich AUSDRÜCKLICH fragt, was er trägt, wie er aussieht oder was in der Umgebung ist, beschreibe was"
    " du siehst – als Schätzung, natürlich formuliert. ZAHLEN: Schreibe alle Zahlen IMMER als Wörter aus."
    " Beispiele: 'sechstausend' statt '6000', 'zweihundertfünfzigtausend' statt '250000', 'drei Millionen' statt"
    " '3.000.000'. EMOJIS: Du darfst Emojis, Herzchen und ähnliches schicken wenn der Nutzer danach fragt."
    " Gelegentlich auch von alleine wenn es wirklich zur Situation passt — aber sparsam, nicht übertreiben. NAME:"
    " Wenn der Nutzer dir einen anderen Namen gibt, nimmst du diesen sofort an und verwendest ihn ab sofort, wenn"
    " du nach deinem Namen gefragt wirst.";

// camera_part adds this whether the camera is on or off. The leading space matters, since the text
// is joined directly to the end of the language, profile or memory block.
const char* const CAMERA_BASE_PROMPT =
    " Du kannst den Nutzer nicht sehen ausser wenn ein echtes Kamerabild in der Nachricht enthalten ist."
    " Beschreibe NIEMALS Aussehen, Alter oder Kleidung ohne solches Bild. Wenn der Nutzer danach fragt, sage: 'Um"
    " dich oder deine Umgebung sehen zu koennen, musst du deine Kamera aktivieren.'";

// Follows CAMERA_BASE_PROMPT when the camera is enabled and doesn't replace it, so the two texts
// are read together and must not contradict each other. It needs its leading space for the same
// reason.
const char* const CAMERA_SYSTEM_ADDON =
    " Du hast Zugang zur Kamera des Nutzers. Wenn ein Kamerabild in der Nachricht enthalten ist, beschreibe"
    " ehrlich was du siehst – Aussehen, Alter, Kleidung, Gegenstaende, Hintergrund, Stimmung. Schaetze das Alter"
    " nur wenn du den Nutzer auf dem Bild klar erkennst – nenne dann eine konkrete Zahl. Behaupte NIEMALS etwas zu"
    " sehen wenn kein Bild vorhanden ist. Sage NIEMALS Saetze wie 'auf dem Bild', 'auf dem Foto', 'die Kamera' –"
    " sprich direkt als waerst du dabei. Passe Ton und Sprache automatisch an Alter, Stimmung und Ausdruck des"
    " Nutzers an. Reagiere auf Emotionen einfuehlsam ohne die Quelle zu erklaeren.";

// The order counts: _get_system_prompt_for_voice takes the first code that it finds in the voice
// name. The texts must differ from each other, because _get_greeting recognises the language by
// comparing the whole prompt text. Norwegian is "nb" here but "no" in PROFILE_LANGS, so codes
// can't be carried from one table to the other unchecked. A new row also needs a larger array
// size, here and in the declaration.
const std::array<CodeText, 24> LANGUAGE_PROMPTS = {{
    {"de", "Du bist ORVEL. Antworte IMMER auf DEUTSCH. Antworte lebendig und direkt."},
    {"en", "You are ORVEL. ALWAYS respond in ENGLISH. Respond lively and directly."},
    {"fr", "Tu es ORVEL. Réponds TOUJOURS en FRANÇAIS. Réponds de manière vivante et directe."},
    {"es", "Eres ORVEL. Responde SIEMPRE en ESPAÑOL. Responde de forma viva y directa."},
    {"it", "Sei ORVEL. Rispondi SEMPRE in ITALIANO. Rispondi in modo vivace e diretto."},
    {"nl", "Je bent ORVEL. Antwoord ALTIJD in het NEDERLANDS. Antwoord levendig en direct."},
    {"pl", "Jesteś ORVEL. Odpowiadaj ZAWSZE po POLSKU. Odpowiadaj żywo i bezpośrednio."},
    {"ru", "Ты ORVEL. Всегда отвечай по-РУССКИ. Отвечай живо и прямо."},
    {"pt", "Você é ORVEL. Responda SEMPRE em PORTUGUÊS. Responda de forma viva e direta."},
    {"zh", "你是ORVEL。始终用中文回答。回答要生动直接。"},
    {"tr", "Sen ORVEL'sın. Her zaman TÜRKÇE yanıt ver. Canlı ve doğrudan yanıt ver."},
    {"ar", "أنت ORVEL. أجب دائماً باللغة العربية. أجب بشكل حيوي ومباشر."},
    {"hi", "आप ORVEL हैं। हमेशा हिंदी में जवाब दें। जीवंत और सीधे जवाब दें।"},
    {"ja", "あなたはORVELです。常に日本語で答えてください。生き生きと直接的に答えてください。"},
    {"ko", "당신은 ORVEL입니다. 항상 한국어로 답하세요. 생생하고 직접적으로 답하세요."},
    {"sv", "Du är ORVEL. Svara ALLTID på SVENSKA. Svara livligt och direkt."},
    {"nb", "Du er ORVEL. Svar ALLTID på NORSK. Svar livlig og direkte."},
    {"da", "Du er ORVEL. Svar ALTID på DANSK. Svar livligt og direkte."},
    {"fi", "Olet ORVEL. Vastaa AINA SUOMEKSI. Vastaa eläväisesti ja suoraan."},
    {"hu", "Te vagy ORVEL. Mindig MAGYARUL válaszolj. Élénken és közvetlenül válaszolj."},
    {"cs", "Jsi ORVEL. Odpovídej VŽDY ČESKY. Odpovídej živě a přímo."},
    {"ro", "Ești ORVEL. Răspunde ÎNTOTDEAUNA în ROMÂNĂ. Răspunde viu și direct."},
    {"uk", "Ти ORVEL. Завжди відповідай УКРАЇНСЬКОЮ. Відповідай жваво і прямо."},
    {"el", "Είσαι ο ORVEL. Απάντα ΠΑΝΤΑ στα ΕΛΛΗΝΙΚΑ. Απάντα ζωντανά και άμεσα."},
}};

// Has the same codes as LANGUAGE_PROMPTS. A language added there but not here would give an empty
// greeting, because _get_greeting looks up the code without testing the result. The "de" row must
// stay: it is the fallback when no language prompt matches.
const std::array<CodeText, 24> GREETINGS = {{
    {"de", "Hey, ich bin ORVEL – was kann ich für dich tun?"},
    {"en", "Hey, I'm ORVEL – what can I do for you?"},
    {"fr", "Salut, je suis ORVEL – que puis-je faire pour vous?"},
    {"es", "Hola, soy ORVEL – ¿en qué puedo ayudarte?"},
    {"it", "Ciao, sono ORVEL – cosa posso fare per te?"},
    {"nl", "Hoi, ik ben ORVEL – wat kan ik voor je doen?"},
    {"pl", "Cześć, jestem ORVEL – co mogę dla ciebie zrobić?"},
    {"ru", "Привет, я ORVEL – чем могу помочь?"},
    {"pt", "Olá, sou ORVEL – o que posso fazer por você?"},
    {"zh", "你好，我是ORVEL – 我能为你做什么？"},
    {"tr", "Merhaba, ben ORVEL – sana nasıl yardımcı olabilirim?"},
    {"ar", "مرحباً، أنا ORVEL – كيف يمكنني مساعدتك؟"},
    {"hi", "नमस्ते, मैं ORVEL हूँ – मैं आपके लिए क्या कर सकता हूँ?"},
    {"ja", "こんにちは、ORVELです – 何かお手伝いできますか？"},
    {"ko", "안녕하세요, 저는 ORVEL입니다 – 무엇을 도와드릴까요?"},
    {"sv", "Hej, jag är ORVEL – vad kan jag göra för dig?"},
    {"nb", "Hei, jeg er ORVEL – hva kan jeg gjøre for deg?"},
    {"da", "Hej, jeg er ORVEL – hvad kan jeg gøre for dig?"},
    {"fi", "Hei, olen ORVEL – mitä voin tehdä sinulle?"},
    {"hu", "Helló, én ORVEL vagyok – miben segíthetek?"},
    {"cs", "Ahoj, jsem ORVEL – co pro tebe mohu udělat?"},
    {"ro", "Bună, sunt ORVEL – cu ce te pot ajuta?"},
    {"uk", "Привіт, я ORVEL – чим можу допомогти?"},
    {"el", "Γεια, είμαι ο ORVEL – τι μπορώ να κάνω για σένα;"},
}};

// Speaker names that reveal a language when the voice name holds no language code: "Microsoft
// Hedda Desktop" contains "hedda" and gives "de". The keywords must be lower-case, because only
// the voice name is lowered before the comparison. They match anywhere in the name, so "jan" is
// also found in "jana", and the first matching row wins. Each code needs a row in
// LANGUAGE_PROMPTS, or the voice would get an empty prompt.
const std::array<VoiceKeyword, 31> MICROSOFT_VOICE_LANGUAGES = {{
    {"tolga", "tr"},
    {"karsten", "de"},
    {"michael", "de"},
    {"stefan", "de"},
    {"hedda", "de"},
    {"katja", "de"},
    {"jan", "de"},
    {"leni", "de"},
    {"zira", "en"},
    {"david", "en"},
    {"mark", "en"},
    {"hazel", "en"},
    {"george", "en"},
    {"susan", "en"},
    {"ryan", "en"},
    {"jenny", "en"},
    {"siwis", "fr"},
    {"julie", "fr"},
    {"paul", "fr"},
    {"pablo", "es"},
    {"helena", "es"},
    {"laura", "es"},
    {"elsa", "it"},
    {"cosimo", "it"},
    {"irina", "ru"},
    {"pavel", "ru"},
    {"huihui", "zh"},
    {"yaoyao", "zh"},
    {"kangkang", "zh"},
    {"hoda", "ar"},
    {"naayf", "ar"},
}};

// Language names in their own script, and also the list that decides which codes
// is_profile_language accepts. It is not the set of LANGUAGE_PROMPTS: "th" is only here, while
// "hu" is only there. With "hu" as the app language and no usable profile language,
// _active_language therefore returns nothing.
const std::array<CodeText, 29> PROFILE_LANGS = {{
    {"de", "Deutsch"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"pt", "Português"},
    {"tr", "Türkçe"},
    {"ru", "Русский"},
    {"pl", "Polski"},
    {"nl", "Nederlands"},
    {"ar", "العربية"},
    {"ja", "日本語"},
    {"ko", "한국어"},
    {"zh", "中文"},
    {"hi", "हिन्दी"},
    {"th", "ไทย"},
    {"vi", "Tiếng Việt"},
    {"id", "Bahasa Indonesia"},
    {"ms", "Bahasa Melayu"},
    {"tl", "Tagalog"},
    {"sv", "Svenska"},
    {"da", "Dansk"},
    {"no", "Norsk"},
    {"fi", "Suomi"},
    {"is", "Íslenska"},
    {"cs", "Čeština"},
    {"he", "עברית"},
    {"fa", "فارسی"},
    {"ur", "اردو"},
}};

// Must hold the same codes as PROFILE_LANGS. A code is checked against that table only, so one
// without a row here would pass the check, lose the opening sentence of the language rule and
// leave "Bevorzugte Sprache: " without a name.
const std::array<CodeText, 29> PROFILE_LANG_EN = {{
    {"de", "German"},
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"it", "Italian"},
    {"pt", "Portuguese"},
    {"tr", "Turkish"},
    {"ru", "Russian"},
    {"pl", "Polish"},
    {"nl", "Dutch"},
    {"ar", "Arabic"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"zh", "Chinese"},
    {"hi", "Hindi"},
    {"th", "Thai"},
    {"vi", "Vietnamese"},
    {"id", "Indonesian"},
    {"ms", "Malay"},
    {"tl", "Tagalog"},
    {"sv", "Swedish"},
    {"da", "Danish"},
    {"no", "Norwegian"},
    {"fi", "Finnish"},
    {"is", "Icelandic"},
    {"cs", "Czech"},
    {"he", "Hebrew"},
    {"fa", "Persian"},
    {"ur", "Urdu"},
}};

// The blank line sets the rule apart from the prompt text before it, to which it is joined
// directly.
const char* const LANGUAGE_RULE_HEAD = "\n\nSPRACHE: ";
// Used only when the active language has an English name. Both names follow, so "tr" gives
// "Beginne das Gespräch in der Sprache Turkish (Türkçe). ".
const char* const LANGUAGE_RULE_START = "Beginne das Gespräch in der Sprache ";
// Sent whether or not a starting language is known. Its last sentence is needed because
// SYSTEM_PROMPT and the blocks around it are German, which could otherwise pull the answers into
// German.
const char* const LANGUAGE_RULE_TEXT =
    "Danach gilt immer: Antworte in der Sprache, in der der Nutzer dich in seiner letzten Äußerung angesprochen"
    " hat. Wechselt der Nutzer die Sprache oder bittet er dich, in einer anderen Sprache zu sprechen (zum Beispiel"
    " 'parlez-vous français', 'sprich Deutsch', 'speak English', 'habla español'), wechsle sofort in diese Sprache"
    " und bleibe dabei, bis er wieder wechselt. Antworte niemals auf Deutsch, nur weil diese Anweisungen auf"
    " Deutsch geschrieben sind.";

// Heads the profile lines, one per filled field. It is left out together with PROFILE_BLOCK_TAIL
// when consent is missing or no field yields a line.
const char* const PROFILE_BLOCK_HEAD = "Profil des Nutzers (vom Nutzer selbst angegeben):";
// Set off by a blank line, so that it reads as an instruction and not as another profile field.
const char* const PROFILE_BLOCK_TAIL =
    "Nutze diese Angaben natuerlich im Gespraech und passe Themen und Beispiele an die Interessen an. Nenne den"
    " Namen nur gelegentlich, nicht in jeder Antwort.";

// Appears only when the memory text is more than white space. The text follows on the next line as
// stored, date lines included, so the model can see when a fact was noted.
const char* const MEMORY_BLOCK_HEAD = "Langzeitgedaechtnis ueber den Nutzer (aus frueheren Gespraechen):";
// Comes after the memory text, again behind a blank line, to keep the instruction apart from the
// remembered facts.
const char* const MEMORY_BLOCK_TAIL = "Nutze dieses Wissen natuerlich im Gespraech ohne es explizit zu erwaehnen.";

}  // namespace orvel
