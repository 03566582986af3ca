/*
 * Decides whether a spoken or typed line is a command by reducing it to bare lower-case words and
 * comparing these with two fixed phrase lists. Both checks normalise only the incoming text, so
 * the list entries must already be in that form: lower case, no punctuation, single blanks.
 * Nothing is stored between calls.
 */
#include "conversation/stop_phrases.h"

#include <QChar>

namespace orvel {

const QStringList STOP_WORDS = {
    QStringLiteral("abbrechen"), QStringLiteral("aufhoeren"),      QStringLiteral("aufhören"),
    QStringLiteral("danke"),     QStringLiteral("ende"),           QStringLiteral("es reicht"),
    QStringLiteral("genug"),     QStringLiteral("halt"),           QStringLiteral("hoer zu"),
    QStringLiteral("hoerzu"),    QStringLiteral("hör zu"),         QStringLiteral("hörzu"),
    QStringLiteral("schluss"),   QStringLiteral("sei ruhig"),      QStringLiteral("sofort stoppen"),
    QStringLiteral("stop"),      QStringLiteral("stopp"),
};

const QStringList DEACTIVATE_WORDS = {
    QStringLiteral("deactivate"),
    QStringLiteral("deaktivieren"),
    QStringLiteral("freisprechen aus"),
    QStringLiteral("freisprechen deaktivieren"),
    QStringLiteral("mikrofon aus"),
    QStringLiteral("orvel deactivate"),
    QStringLiteral("orvel deaktivieren"),
    QStringLiteral("orvel stop"),
    QStringLiteral("stop listening"),
    QStringLiteral("zuhören beenden"),
};

QString normalize_command_text(const QString& text) {
  // Work on code points so that characters outside the basic plane (emoji) become one blank and
  // letters outside it stay letters.
  const QVector<uint> cps = text.toUcs4();
  QString out;
  out.reserve(text.size());
  bool pending_blank = false;
  for (uint cp : cps) {
    const bool word = QChar::isLetterOrNumber(cp) || cp == '_';
    if (!word) {
      pending_blank = true;  // punctuation and white space alike separate words
      continue;
    }
    // The blank is written only once another word follows, so none appears at either end: "
    // Stopp, bitte!" gives "stopp bitte".
    if (pending_blank && !out.isEmpty()) out += QLatin1Char(' ');
    pending_blank = false;
    out += QString::fromUcs4(&cp, 1);
  }
  return out.toLower();
}

namespace {
QString without_blanks(QString s) { return s.remove(QLatin1Char(' ')); }
}  // namespace

bool _is_stop_command(const QString& text) {
  const QString t = normalize_command_text(text);
  if (t.isEmpty()) return false;
  const QString compact = without_blanks(t);
  for (const QString& phrase : STOP_WORDS) {
    // The compact comparison accepts words that were split or joined differently, so "s t o p"
    // still matches "stop".
    if (t == phrase || compact == without_blanks(phrase)) return true;
    // One-word phrases are kept out of this search because they occur in ordinary sentences: "stop
    // listening" fails here and is left to the deactivate check.
    if (phrase.contains(QLatin1Char(' ')) && t.contains(phrase)) return true;
  }
  return false;
}

bool _is_deactivate_command(const QString& text) {
  const QString t = normalize_command_text(text);
  if (t.isEmpty()) return false;
  for (const QString& phrase : DEACTIVATE_WORDS) {
    // A plain substring search, so "bitte mikrofon aus" matches as well.
    if (t.contains(phrase)) return true;
  }
  return false;
}

}  // namespace orvel
