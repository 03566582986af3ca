/*
 * Assembles the instruction texts for the AI service and picks the greeting that fits a voice. The
 * functions with explicit arguments work only from what they are given, while their shorter
 * overloads first read the app language, profile, memory, camera state and date, mostly through
 * PromptContext::load. _build_memory_prompt joins the language rule, profile and memory blocks,
 * and the prompts for the separate occasions put different parts around it. The only state kept
 * here is the camera source, which is guarded by a mutex.
 */
#include "conversation/prompts.h"

#include <QStringList>

#include <mutex>

#include "conversation/memory_profile.h"

namespace orvel {

namespace {

// Returns an empty string for an unknown code, which callers use as "no such language". Codes are
// compared as Latin-1, but texts are decoded as UTF-8.
template <size_t N>
QString lookup(const std::array<CodeText, N>& table, const QString& code) {
  for (const auto& e : table)
    if (code == QLatin1String(e.code)) return QString::fromUtf8(e.text);
  return {};
}

bool is_language_prompt_code(const QString& code) {
  for (const auto& e : LANGUAGE_PROMPTS)
    if (code == QLatin1String(e.code)) return true;
  return false;
}

// A profile text field: strings trimmed, whole numbers as digits (an age typed into the file by hand),
// anything else absent.
QString profile_text(const Json& profile, const char* key) {
  if (!profile.is_object()) return {};
  auto it = profile.find(key);
  if (it == profile.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  // An age stored as the number 35 becomes "35"; 35.5 is not a whole number and counts as absent.
  if (it->is_number_integer() || it->is_number_unsigned()) return QString::number(it->get<long long>());
  return {};
}

// A profile without the field counts as no consent. Both the profile block and the stored language
// depend on this test.
bool profile_consent(const Json& profile) {
  if (!profile.is_object()) return false;
  auto it = profile.find("consent");
  return it != profile.end() && json_truthy(*it);
}

std::mutex g_camera_source_mutex;
// Hold g_camera_source_mutex while using the returned reference. The local static is created on
// first use, so a call during start-up finds it ready.
std::function<bool()>& camera_source() {
  static std::function<bool()> source;
  return source;
}

}  // namespace

QString language_prompt(const QString& code) { return lookup(LANGUAGE_PROMPTS, code); }
QString greeting_for(const QString& code) { return lookup(GREETINGS, code); }
QString profile_lang_native(const QString& code) { return lookup(PROFILE_LANGS, code); }
QString profile_lang_english(const QString& code) { return lookup(PROFILE_LANG_EN, code); }

bool is_profile_language(const QString& code) {
  for (const auto& e : PROFILE_LANGS)
    if (code == QLatin1String(e.code)) return true;
  return false;
}

// Tries the speaker names first, then language codes inside the voice name, and ends with
// SYSTEM_PROMPT. An English app overrides the voice; other app languages have no influence here.
QString _get_system_prompt_for_voice(const QString& voice_name, const QString& app_lang) {
  if (app_lang == QLatin1String("en")) return language_prompt(QStringLiteral("en"));
  const QString v = voice_name.toLower();
  for (const auto& k : MICROSOFT_VOICE_LANGUAGES)
    if (v.contains(QLatin1String(k.keyword))) return language_prompt(QLatin1String(k.code));
  for (const auto& e : LANGUAGE_PROMPTS) {
    const QString c = QLatin1String(e.code);
    // The code must be set off by separators, so that "de" isn't found inside an ordinary word.
    // "de_DE-thorsten-medium" is lowered and matches at its start through "de_".
    if (v.startsWith(c + QLatin1Char('-')) || v.startsWith(c + QLatin1Char('_')) ||
        v.contains(QLatin1Char('-') + c + QLatin1Char('-')) || v.contains(QLatin1Char('_') + c + QLatin1Char('_')))
      return QString::fromUtf8(e.text);
  }
  const QStringList pieces = v.split(QLatin1Char('-'));
  if (pieces.size() >= 2 && is_language_prompt_code(pieces.first())) return language_prompt(pieces.first());
  return QString::fromUtf8(SYSTEM_PROMPT);
}

QString _get_system_prompt_for_voice(const QString& voice_name) {
  return _get_system_prompt_for_voice(voice_name, _load_app_lang());
}

QString _get_greeting(const QString& voice_name, const QString& app_lang) {
  if (app_lang == QLatin1String("en")) return greeting_for(QStringLiteral("en"));
  // The prompt's text is traced back to its code, so greeting and prompt can't disagree about the
  // language. SYSTEM_PROMPT matches no row and leads to the German greeting.
  const QString prompt = _get_system_prompt_for_voice(voice_name, app_lang);
  for (const auto& e : LANGUAGE_PROMPTS)
    if (prompt == QString::fromUtf8(e.text)) return greeting_for(QLatin1String(e.code));
  return greeting_for(QStringLiteral("de"));
}

QString _get_greeting(const QString& voice_name) { return _get_greeting(voice_name, _load_app_lang()); }

// Takes one snapshot, so that all parts of a prompt are built from the same profile and settings.
// The files are read again on each call, which picks up changes made in between.
PromptContext PromptContext::load() {
  PromptContext ctx;
  ctx.app_lang = _load_app_lang();
  ctx.profile = _load_profile();
  ctx.memory = _load_memory();
  ctx.camera_enabled = prompt_camera_enabled();
  ctx.today = QDate::currentDate();
  return ctx;
}

// An empty function removes the source, and prompt_camera_enabled goes back to the saved camera
// setting.
void set_camera_enabled_source(std::function<bool()> source) {
  std::lock_guard<std::mutex> lock(g_camera_source_mutex);
  camera_source() = std::move(source);
}

bool prompt_camera_enabled() {
  std::function<bool()> source;
  {
    std::lock_guard<std::mutex> lock(g_camera_source_mutex);
    // Copied under the lock but called after its release, so a source that itself calls
    // set_camera_enabled_source doesn't deadlock.
    source = camera_source();
  }
  if (source) return source();
  return _load_camera_config().enabled;
}

// The profile language counts only with consent and a known code; otherwise the app language is
// tried. A profile with "fr" but no consent in a "de" app gives "de". Empty means that neither is
// usable.
QString _active_language(const Json& profile, const QString& app_lang) {
  if (profile_consent(profile)) {
    const QString lang = profile_text(profile, "language");
    if (is_profile_language(lang)) return lang;
  }
  if (is_profile_language(app_lang)) return app_lang;
  return {};
}

QString _active_language() { return _active_language(_load_profile(), _load_app_lang()); }

QString _build_language_prompt(const QString& active_lang) {
  QString out = QString::fromUtf8(LANGUAGE_RULE_HEAD);
  const QString name = profile_lang_english(active_lang);
  // Without a known language the opening sentence is dropped, but the general rule is still sent.
  if (!name.isEmpty()) {
    out += QString::fromUtf8(LANGUAGE_RULE_START) + name + QStringLiteral(" (") + profile_lang_native(active_lang) +
           QStringLiteral("). ");
  }
  out += QString::fromUtf8(LANGUAGE_RULE_TEXT);
  return out;
}

QString _build_language_prompt() { return _build_language_prompt(_active_language()); }

QString _build_profile_prompt(const Json& profile) {
  if (!profile_consent(profile)) return {};
  QStringList lines;
  const QString name = profile_text(profile, "name");
  if (!name.isEmpty()) lines << QStringLiteral("Name: ") + name;
  const QString age = profile_text(profile, "age");
  if (!age.isEmpty()) lines << QStringLiteral("Alter: ") + age;
  const QString gender = profile_text(profile, "gender");
  // Stored values are English, the prompt is German. Other values add no line.
  if (gender == QLatin1String("female")) lines << QStringLiteral("Geschlecht: weiblich");
  else if (gender == QLatin1String("male")) lines << QStringLiteral("Geschlecht: maennlich");
  else if (gender == QLatin1String("diverse")) lines << QStringLiteral("Geschlecht: divers");
  const QString lang = profile_text(profile, "language");
  // Tested with is_profile_language and not just for being filled, so an unknown code adds no
  // label without a name.
  if (is_profile_language(lang)) lines << QStringLiteral("Bevorzugte Sprache: ") + profile_lang_english(lang);
  const QString job = profile_text(profile, "job");
  if (!job.isEmpty()) lines << QStringLiteral("Beruf: ") + job;
  const QString hobbies = profile_text(profile, "hobbies");
  if (!hobbies.isEmpty()) lines << QStringLiteral("Hobbys und Interessen: ") + hobbies;
  // Consent alone is not enough: with no usable field, heading and closing instruction are dropped
  // too.
  if (lines.isEmpty()) return {};
  return QStringLiteral("\n\n") + QString::fromUtf8(PROFILE_BLOCK_HEAD) + QLatin1Char('\n') +
         lines.join(QLatin1Char('\n')) + QStringLiteral("\n\n") + QString::fromUtf8(PROFILE_BLOCK_TAIL);
}

QString _build_profile_prompt() { return _build_profile_prompt(_load_profile()); }

// The language rule is present in every result, while the profile and memory blocks join only when
// they have content. Each block brings its own leading blank line, so they can be chained without
// separators.
QString _build_memory_prompt(const PromptContext& ctx) {
  QString out = _build_language_prompt(_active_language(ctx.profile, ctx.app_lang)) + _build_profile_prompt(ctx.profile);
  const QString memory = ctx.memory.trimmed();
  if (memory.isEmpty()) return out;
  return out + QStringLiteral("\n\n") + QString::fromUtf8(MEMORY_BLOCK_HEAD) + QLatin1Char('\n') + memory +
         QStringLiteral("\n\n") + QString::fromUtf8(MEMORY_BLOCK_TAIL);
}

QString _build_memory_prompt() { return _build_memory_prompt(PromptContext::load()); }

// 5 March 2026 gives "Heute ist der 2026-03-05. ", and the closing space separates it from the
// prompt that follows.
QString date_line(const QDate& day) {
  // Digits only, so the machine's locale cannot change it.
  return QStringLiteral("Heute ist der ") + QString::asprintf("%04d-%02d-%02d", day.year(), day.month(), day.day()) +
         QStringLiteral(". ");
}

QString camera_part(bool camera_enabled) {
  QString out = QString::fromUtf8(CAMERA_BASE_PROMPT);
  if (camera_enabled) out += QString::fromUtf8(CAMERA_SYSTEM_ADDON);
  return out;
}

// Takes no voice name and uses SYSTEM_PROMPT for all sessions. No camera part is added.
QString realtime_session_instructions(const PromptContext& ctx) {
  return date_line(ctx.today) + QString::fromUtf8(SYSTEM_PROMPT) + _build_memory_prompt(ctx);
}

QString realtime_session_instructions() { return realtime_session_instructions(PromptContext::load()); }

// The fullest variant: date, voice-dependent prompt, language, profile, memory and camera. The
// date has to come first, since its text ends in a space but doesn't begin with one.
QString startup_history_prompt(const QString& voice_name, const PromptContext& ctx) {
  return date_line(ctx.today) + _get_system_prompt_for_voice(voice_name, ctx.app_lang) + _build_memory_prompt(ctx) +
         camera_part(ctx.camera_enabled);
}

QString startup_history_prompt(const QString& voice_name) {
  return startup_history_prompt(voice_name, PromptContext::load());
}

// Same as startup_history_prompt but without the date line; ctx.today is not used.
QString voice_change_prompt(const QString& voice_name, const PromptContext& ctx) {
  return _get_system_prompt_for_voice(voice_name, ctx.app_lang) + _build_memory_prompt(ctx) +
         camera_part(ctx.camera_enabled);
}

QString voice_change_prompt(const QString& voice_name) { return voice_change_prompt(voice_name, PromptContext::load()); }

// Carries neither the language rule nor profile, memory or camera text.
QString new_chat_prompt(const QDate& today) { return date_line(today) + QString::fromUtf8(SYSTEM_PROMPT); }

QString new_chat_prompt() { return new_chat_prompt(QDate::currentDate()); }

// Gives the English name, such as "Turkish" for "tr", or an empty string when no language is
// active.
QString greeting_language(const Json& profile, const QString& app_lang) {
  return profile_lang_english(_active_language(profile, app_lang));
}

QString greeting_language() { return greeting_language(_load_profile(), _load_app_lang()); }

}  // namespace orvel
