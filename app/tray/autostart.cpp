/*
 * Turns a program path into an XDG autostart entry and writes or deletes the entry's file. The
 * path is escaped first, then set into the entry text, then written; a path that cannot be escaped
 * comes back as an empty optional through these layers and becomes an error text before any folder
 * or file is touched.
 */
#include "tray/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/logging.h"

namespace orvel {

QString autostart_entry_path() {
  QString base = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
  // The XDG rule: a relative value is ignored.
  if (base.isEmpty() || !QDir::isAbsolutePath(base)) base = QDir::homePath() + QStringLiteral("/.config");
  return QDir(base).filePath(QStringLiteral("autostart/orvel.desktop"));
}

std::optional<QString> desktop_exec_argument(const QString& path) {
  if (path.isEmpty() || !QDir::isAbsolutePath(path)) return std::nullopt;
  QString quoted;
  for (const QChar c : path) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) return std::nullopt;  // no entry can carry these
    // First of two passes: a$b becomes a\$b here and a\\$b after the doubling below. A backslash
    // in the path itself ends up as four.
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
      quoted += QLatin1Char('\\');
    }
    quoted += c;
  }
  // The string-value escape applies before the Exec quoting is read, so each backslash doubles;
  // field codes start with '%', so a literal one doubles too.
  quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
  quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
  return QStringLiteral("\"") + quoted + QStringLiteral("\"");
}

std::optional<QString> autostart_desktop_entry(const QString& executable) {
  const std::optional<QString> exec = desktop_exec_argument(executable);
  if (!exec) return std::nullopt;
  // arg() does not scan the text it inserts, so percent signs in the path stay as they were
  // escaped.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=ORVEL\n"
             "Comment=Lebendige Sprech-Begleitung\n"
             "Exec=%1\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(*exec);
}

AutostartResult write_autostart_entry(bool enabled, const QString& executable, const QString& entry_path) {
  AutostartResult r;
  if (!enabled) {
    QFile f(entry_path);
    if (!f.exists() || f.remove()) {
      r.ok = true;
    } else {
      r.error = QStringLiteral("%1: %2").arg(entry_path, f.errorString());
    }
    return r;
  }
  const std::optional<QString> text = autostart_desktop_entry(executable);
  if (!text) {
    // simplified() turns line breaks in a refused path into spaces, which keeps the message on one
    // line.
    r.error = QStringLiteral("Programmpfad nicht verwendbar: %1").arg(executable.simplified());
    return r;
  }
  const QString dir = QFileInfo(entry_path).absolutePath();
  if (!QDir().mkpath(dir)) {
    r.error = QStringLiteral("Ordner %1 nicht anlegbar").arg(dir);
    return r;
  }
  // Writes go to a temporary file that replaces the entry only in commit(); every earlier return
  // leaves an existing entry as it was.
  QSaveFile out(entry_path);
  if (!out.open(QIODevice::WriteOnly)) {
    r.error = QStringLiteral("%1: %2").arg(entry_path, out.errorString());
    return r;
  }
  // The result needs no check here: QSaveFile remembers a write error, and commit() then fails.
  out.write(text->toUtf8());
  if (!out.commit()) {
    r.error = QStringLiteral("%1: %2").arg(entry_path, out.errorString());
    return r;
  }
  r.ok = true;
  return r;
}

// Despite the name this calls whichever platform's apply_autostart is built in, and drops the
// outcome.
void _set_windows_autostart(bool enabled) { apply_autostart(enabled); }

}  // namespace orvel
