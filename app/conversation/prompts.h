#pragma once
// Instructions for the AI service: the fixed texts, the language chosen from the voice, the language
// rule, the profile, memory and camera blocks, the date line and the assemblies built from them.
//
// Every function that depends on something outside its arguments has a twin that takes it explicitly
// (app language, profile, memory, camera flag, today's date), so the rules can be checked without
// files or a clock. The short forms read the configuration, profile and memory afresh on each call.
#include <QDate>
#include <QString>

#include <array>
#include <functional>

#include "core/config_store.h"

namespace orvel {

// UTF-8 text tables, in the order the look-ups walk them.
struct CodeText {
  const char* code;
  const char* text;
};
struct VoiceKeyword {
  const char* keyword;  // found anywhere in the lower-cased voice name
  const char* code;
};

extern const char* const SYSTEM_PROMPT;
extern const char* const CAMERA_BASE_PROMPT;   // begins with a blank
extern const char* const CAMERA_SYSTEM_ADDON;  // begins with a blank
extern const std::array<CodeText, 24> LANGUAGE_PROMPTS;
extern const std::array<CodeText, 24> GREETINGS;  // same codes and order as LANGUAGE_PROMPTS
extern const std::array<VoiceKeyword, 31> MICROSOFT_VOICE_LANGUAGES;
extern const std::array<CodeText, 29> PROFILE_LANGS;    // code -> native name
extern const std::array<CodeText, 29> PROFILE_LANG_EN;  // code -> English name

// Pieces of the blocks (used by the assemblies below).
extern const char* const LANGUAGE_RULE_HEAD;   // "\n\nSPRACHE: "
extern const char* const LANGUAGE_RULE_START;  // "Beginne das Gespräch in der Sprache "
extern const char* const LANGUAGE_RULE_TEXT;
extern const char* const PROFILE_BLOCK_HEAD;
extern const char* const PROFILE_BLOCK_TAIL;
extern const char* const MEMORY_BLOCK_HEAD;
extern const char* const MEMORY_BLOCK_TAIL;

// Table look-ups; an unknown code gives empty text.
QString language_prompt(const QString& code);
QString greeting_for(const QString& code);
bool is_profile_language(const QString& code);  // one of the 29 profile codes
QString profile_lang_native(const QString& code);
QString profile_lang_english(const QString& code);

// Language prompt for a speech-synthesis voice name. app_lang "en" always gives the English prompt.
QString _get_system_prompt_for_voice(const QString& voice_name, const QString& app_lang);
QString _get_system_prompt_for_voice(const QString& voice_name);  // app language from the configuration
// Spoken greeting matching the voice's language prompt ("de" greeting when none matches).
QString _get_greeting(const QString& voice_name, const QString& app_lang);
QString _get_greeting(const QString& voice_name);

// Everything an assembly depends on besides the voice.
struct PromptContext {
  QString app_lang;             // the app language ("de", "en", or whatever the configuration holds)
  Json profile = Json::object();  // the profile record (see memory_profile.h)
  QString memory;               // the memory text, trimmed
  bool camera_enabled = false;  // the camera-enabled flag at the moment of assembly
  QDate today;                  // local date for the date line

  // Reads the configuration, profile.json, memory.txt, the camera flag and today's date now.
  static PromptContext load();
};

// Where the camera-enabled flag comes from. The camera service installs its own flag here; until then
// the stored setting `camera_enabled` is used. Thread-safe.
void set_camera_enabled_source(std::function<bool()> source);
bool prompt_camera_enabled();

// The language in which the conversation begins: the profile's language (with consent) when it is a
// profile code, else the app language when it is one, else empty.
QString _active_language(const Json& profile, const QString& app_lang);
QString _active_language();

QString _build_language_prompt(const QString& active_lang);
QString _build_language_prompt();
QString _build_profile_prompt(const Json& profile);  // empty without consent or without any line
QString _build_profile_prompt();
// Language rule + profile block + memory block (the latter only when the memory is not empty).
QString _build_memory_prompt(const PromptContext& ctx);
QString _build_memory_prompt();

// "Heute ist der 2026-03-15. "
QString date_line(const QDate& day);
// CAMERA_BASE_PROMPT, plus CAMERA_SYSTEM_ADDON when the camera is enabled.
QString camera_part(bool camera_enabled);

// The assemblies.
// Instructions of a realtime session: date line + SYSTEM_PROMPT + memory prompt.
QString realtime_session_instructions(const PromptContext& ctx);
QString realtime_session_instructions();
// Head of the conversation history at start-up: date line + voice prompt + memory prompt + camera part.
QString startup_history_prompt(const QString& voice_name, const PromptContext& ctx);
QString startup_history_prompt(const QString& voice_name);
// After the user picked another voice: voice prompt + memory prompt + camera part (no date line).
QString voice_change_prompt(const QString& voice_name, const PromptContext& ctx);
QString voice_change_prompt(const QString& voice_name);
// After the chat was cleared: date line + SYSTEM_PROMPT.
QString new_chat_prompt(const QDate& today);
QString new_chat_prompt();
// English name of the active language for the realtime greeting request, empty if none.
QString greeting_language(const Json& profile, const QString& app_lang);
QString greeting_language();

}  // namespace orvel
