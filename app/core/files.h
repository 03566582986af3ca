#pragma once
// Whole-file writes that never leave a half-written file behind.
#include <QByteArray>
#include <QString>

namespace orvel {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a crash or a full
// disk mid-write leaves the old file intact. The folder must exist. On failure returns false and,
// when `error` is given, sets it to the reason.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

}  // namespace orvel
