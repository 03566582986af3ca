#pragma once
// Interface texts in German and English.
#include <QHash>
#include <QString>

namespace orvel {

// "de" when the system user interface is German, else "en".
QString _system_default_lang();

// The language TR uses now ("de" or "en"). Start-up sets it from _load_app_lang(); the settings
// dialog changes it. Thread-safe.
QString app_language();
void set_app_language(const QString& lang);

// The text of key in the current language, else the German text, else the key itself.
QString TR(const QString& key);
QString TR(const QString& key, const QString& lang);

// The whole table of one language ("de" or "en"); empty for any other code.
const QHash<QString, QString>& translation_table(const QString& lang);

}  // namespace orvel
