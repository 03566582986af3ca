#pragma once
// Starting the program anew (a language change): the single-instance guard is handed over first, or
// the new process would take itself for a second instance and quit silently.
#include <QString>

namespace orvel {

// Releases the guard and starts `exe` detached, in its own folder. True when it started (the caller
// then ends at once); on failure the guard is taken back and `error` says why.
bool start_replacement(const QString& exe, QString* error);

}  // namespace orvel
