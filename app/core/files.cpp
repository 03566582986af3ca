/*
 * Replaces files whole, validates UTF-8 and moves damaged files aside. The functions share no
 * state and don't call one another. The two that touch the disk report failure through their
 * return value and put the reason in the optional error string.
 */
#include "core/files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

#include "core/logging.h"

namespace orvel {

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile f(path);
  const auto fail = [&](const QString& why) {
    if (error) *error = why.isEmpty() ? QStringLiteral("%1 nicht geschrieben").arg(QFileInfo(path).fileName()) : why;
    return false;
  };
  if (!f.open(QIODevice::WriteOnly)) return fail(f.errorString());
  // A short write counts as failure too. The reason is copied before cancelWriting() so that the
  // cancel can't affect it.
  if (f.write(bytes) != bytes.size()) {
    const QString why = f.errorString();
    f.cancelWriting();
    return fail(why);
  }
  // Until commit() succeeds, path keeps its old content.
  if (!f.commit()) return fail(f.errorString());
  return true;
}

bool is_valid_utf8(const QByteArray& bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
  const qsizetype n = bytes.size();
  qsizetype i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len = 0;
    unsigned cp = 0;
    // Smallest code point that needs this length. It exposes overlong forms: C0 80 decodes to 0,
    // below 0x80, and is refused.
    unsigned min = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1Fu, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0Fu, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07u, min = 0x10000;
    } else {
      return false;  // a continuation byte without a lead, or 0xF8..0xFF
    }
    // Must come before the loop, which would otherwise read past the end on a cut-off sequence.
    if (n - i < len) return false;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

QString keep_damaged_file(const QString& path, QString* error) {
  const QFileInfo info(path);
  const QString prefix = info.fileName() + QStringLiteral(".damaged-");
  // The UTC time sorts as text, so the names alone say which copies are the newest.
  const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss.zzz'Z'"));
  QDir dir = info.absoluteDir();
  QString target = dir.filePath(prefix + stamp);
  // QFile::rename doesn't overwrite, so a second copy within the same millisecond gets the suffix
  // "-2".
  for (int n = 2; QFileInfo::exists(target); ++n) target = dir.filePath(prefix + stamp + QStringLiteral("-%1").arg(n));
  QFile file(path);
  if (!file.rename(target)) {
    if (error) *error = file.errorString();
    return {};
  }
  QStringList copies = dir.entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System);
  std::sort(copies.begin(), copies.end());
  // The new copy is already in the list. With five copies and three kept, k = 0 and 1 are removed,
  // the oldest by name.
  for (int k = 0; k + DAMAGED_COPIES_KEPT < copies.size(); ++k) QFile::remove(dir.filePath(copies[k]));
  console(QStringLiteral("⚠️ %1 war beschädigt und wurde als %2 aufbewahrt")
              .arg(info.fileName(), QDir::toNativeSeparators(target)));
  return target;
}

}  // namespace orvel
