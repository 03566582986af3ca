/*
 * Keeps the current interface language behind a mutex and looks texts up by key; TR holds the lock
 * only while it copies the language, since the tables are constant once built.
 */
#include "core/localization.h"

#include <mutex>

#include "core/platform.h"

namespace orvel {

namespace {
std::mutex g_lang_mutex;
QString g_lang = QStringLiteral("de");
}  // namespace

QString _system_default_lang() { return platform::system_ui_language(); }

QString app_language() {
  std::lock_guard<std::mutex> lock(g_lang_mutex);
  return g_lang;
}

void set_app_language(const QString& lang) {
  std::lock_guard<std::mutex> lock(g_lang_mutex);
  g_lang = lang;
}

QString TR(const QString& key, const QString& lang) {
  const auto& table = translation_table(lang);
  auto it = table.constFind(key);
  if (it != table.constEnd()) return it.value();
  // An unknown language code has an empty table, so its keys are answered in German from here.
  const auto& de = translation_table(QStringLiteral("de"));
  auto jt = de.constFind(key);
  if (jt != de.constEnd()) return jt.value();
  return key;
}

QString TR(const QString& key) { return TR(key, app_language()); }

}  // namespace orvel
