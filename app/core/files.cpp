#include "core/files.h"

#include <QFileInfo>
#include <QSaveFile>

namespace orvel {

bool write_file_atomically(const QString& path, const QByteArray& bytes, QString* error) {
  QSaveFile f(path);
  const auto fail = [&](const QString& why) {
    if (error) *error = why.isEmpty() ? QStringLiteral("%1 nicht geschrieben").arg(QFileInfo(path).fileName()) : why;
    return false;
  };
  if (!f.open(QIODevice::WriteOnly)) return fail(f.errorString());
  if (f.write(bytes) != bytes.size()) {
    const QString why = f.errorString();
    f.cancelWriting();
    return fail(why);
  }
  if (!f.commit()) return fail(f.errorString());
  return true;
}

}  // namespace orvel
