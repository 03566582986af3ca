#pragma once
// Whole-file writes that never leave a half-written file behind, and the keeping of a damaged file
// before a save would replace it.
#include <QByteArray>
#include <QString>

namespace orvel {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a crash or a full
// disk mid-write leaves the old file intact. The folder must exist. On failure returns false and,
// when `error` is given, sets it to the reason.
bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error = nullptr);

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF,
// no cut-off sequence at the end).
bool is_valid_utf8(const QByteArray& bytes);

// How many damaged copies of one file are kept; older ones are removed.
inline constexpr int DAMAGED_COPIES_KEPT = 3;

// Moves `path` to "<path>.damaged-<UTC time>" in the same folder, removes all but the newest
// DAMAGED_COPIES_KEPT such copies and logs one console line naming the copy. Returns the copy's path;
// empty when the file could not be moved (then `error` holds why and the file is where it was).
QString keep_damaged_file(const QString& path, QString* error = nullptr);

}  // namespace orvel
