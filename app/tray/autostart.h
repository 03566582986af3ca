#pragma once
// Starting ORVEL at login. On Linux an XDG autostart entry ($XDG_CONFIG_HOME/autostart/orvel.desktop)
// whose Exec is the program's own path; on Windows the user's Run value "ORVEL". The writer is pure
// enough to test: the entry text and the quoting are free functions, the file writer takes its paths.
#include <QString>

#include <optional>

namespace orvel {

struct AutostartResult {
  bool ok = false;
  QString error;  // why it failed, for the console line
};

// The program's autostart entry file: $XDG_CONFIG_HOME/autostart/orvel.desktop, where an unset or
// relative XDG_CONFIG_HOME means ~/.config.
QString autostart_entry_path();

// `path` as one quoted argument of a desktop entry's Exec key, already escaped for the file:
// inside the quotes `"`, `` ` ``, `$` and `\` get a backslash, then every backslash is doubled for the
// string value, and `%` becomes `%%`. Empty for a path that no entry can hold (empty, not absolute,
// or with a line break or another control character).
std::optional<QString> desktop_exec_argument(const QString& path);

// The whole entry for an executable; empty when desktop_exec_argument refuses the path.
std::optional<QString> autostart_desktop_entry(const QString& executable);

// On: writes the entry for `executable` to `entry_path` atomically (creating its folder). Off:
// deletes the file; a missing file is fine.
AutostartResult write_autostart_entry(bool enabled, const QString& executable, const QString& entry_path);

// The platform's autostart switch for the running executable. Errors only go to the console as
// "Autostart-Eintrag fehlgeschlagen: <reason>"; the caller is not told.
void _set_windows_autostart(bool enabled);
// The same, returning the outcome (also logged on failure).
AutostartResult apply_autostart(bool enabled);

}  // namespace orvel
