// The translation table. Both languages hold the same keys.
#include "core/localization.h"

namespace orvel {

namespace {
QHash<QString, QString> make_de() {
  return {
      {QStringLiteral("ready"), QStringLiteral("BEREIT")},
      {QStringLiteral("listening"), QStringLiteral("HÖRT ZU")},
  };
}
QHash<QString, QString> make_en() {
  return {
      {QStringLiteral("ready"), QStringLiteral("READY")},
      {QStringLiteral("listening"), QStringLiteral("LISTENING")},
  };
}
}  // namespace

const QHash<QString, QString>& translation_table(const QString& lang) {
  static const QHash<QString, QString> de = make_de();
  static const QHash<QString, QString> en = make_en();
  static const QHash<QString, QString> none;
  if (lang == QLatin1String("de")) return de;
  if (lang == QLatin1String("en")) return en;
  return none;
}

}  // namespace orvel
