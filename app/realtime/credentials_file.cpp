// The opt-in key file "credentials" of the configuration folder and the lookup over every source.
#include "realtime/credentials.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "core/paths.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace orvel {


// One rule for typed keys and for keys read back from the file, so whatever write_credentials_file
// accepts passes the reader's check too.
QString api_key_refusal(const QString& key) {
  const QString k = key.trimmed();
  if (k.isEmpty()) return QStringLiteral("Kein Schlüssel eingegeben.");
  if (k.size() > DASHSCOPE_KEY_MAX_CHARS) {
    return QStringLiteral("Der Schlüssel ist zu lang (höchstens %1 Zeichen).").arg(DASHSCOPE_KEY_MAX_CHARS);
  }
  for (const QChar c : k) {
    // The range is printable ASCII without the space (0x20). Outer blanks are trimmed before, so "
    // abcd " passes while "ab cd" is refused.
    if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
      return QStringLiteral("Der Schlüssel enthält Leer-, Steuer- oder Nicht-ASCII-Zeichen.");
    }
  }
  return {};
}

QString credentials_file_path() { return config_path(QStringLiteral("credentials")); }

// Each early return after the presence test leaves key empty and gives a reason in error; key is
// set only once every check has passed.
KeyFileRead read_credentials_file() {
  KeyFileRead r;
  const QString path = credentials_file_path();
  const QFileInfo info(path);
  // exists() follows links and is false for a dangling one; isSymLink() makes that count as
  // present, so the user gets a reason.
  r.present = info.exists() || info.isSymLink();
  if (!r.present) return r;
  QByteArray bytes;
#ifndef _WIN32
  // O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK keeps the open from hanging on a FIFO
  // without a writer. The checks below use this descriptor, not the path, so they judge the very
  // file that is read.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    r.error = errno == ELOOP ? QStringLiteral("credentials ist eine Verknüpfung und wird nicht gelesen")
                             : QStringLiteral("credentials ist nicht lesbar");
    return r;
  }
  struct stat st {};
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    ::close(fd);
    r.error = QStringLiteral("credentials ist keine gewöhnliche Datei und wird nicht gelesen");
    return r;
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    r.error = QStringLiteral("credentials gehört einem anderen Benutzer und wird nicht gelesen");
    return r;
  }
  // 077 covers every group and other bit, not just reading: 0600 leaves 0 and passes, 0640 leaves
  // 040 and is refused.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    r.error = QStringLiteral("credentials ist für andere lesbar (nötig: nur für dich, 0600) und wird nicht gelesen");
    return r;
  }
  if (st.st_size >= CREDENTIALS_FILE_MAX_BYTES) {
    ::close(fd);
    r.error = QStringLiteral("credentials ist zu groß und wird nicht gelesen");
    return r;
  }
  bytes.resize(int(CREDENTIALS_FILE_MAX_BYTES));
  qint64 got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
    // An interrupted read is tried again. End of file and other errors end the loop, and what has
    // arrived must still parse below.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  // The file can grow after fstat. A full buffer means 4096 bytes or more, so 4095 is the largest
  // size accepted.
  if (got >= CREDENTIALS_FILE_MAX_BYTES) {
    r.error = QStringLiteral("credentials ist zu groß und wird nicht gelesen");
    return r;
  }
  bytes.resize(int(got));
#else
  if (info.isSymLink() || !info.isFile() || info.size() >= CREDENTIALS_FILE_MAX_BYTES) {
    r.error = QStringLiteral("credentials wird nicht gelesen");
    return r;
  }
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    r.error = QStringLiteral("credentials ist nicht lesbar");
    return r;
  }
  bytes = f.read(CREDENTIALS_FILE_MAX_BYTES);
#endif
  // With exceptions switched off, broken JSON comes back as a discarded value instead of throwing.
  const nlohmann::json doc = nlohmann::json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  // The order matters: contains() must hold before the const operator[] is used, which is
  // undefined for a missing key.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains(KEYRING_DASHSCOPE_KEY) ||
      !doc[KEYRING_DASHSCOPE_KEY].is_string()) {
    r.error = QStringLiteral("credentials hat nicht die erwartete Form");
    return r;
  }
  const QString key = QString::fromStdString(doc[KEYRING_DASHSCOPE_KEY].get<std::string>()).trimmed();
  if (!api_key_refusal(key).isEmpty()) {
    r.error = QStringLiteral("credentials enthält keinen gültigen Schlüssel");
    return r;
  }
  r.key = key;
  return r;
}

bool write_credentials_file(const QString& key, QString* error) {
  const QString refusal = api_key_refusal(key);
  if (!refusal.isEmpty()) {
    if (error) *error = refusal;
    return false;
  }
  if (!ensure_config_dir()) {
    if (error) *error = QStringLiteral("Konfigurationsordner kann nicht angelegt werden");
    return false;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc[KEYRING_DASHSCOPE_KEY] = key.trimmed().toStdString();
  const std::string text = doc.dump() + "\n";
  const QString path = credentials_file_path();
  const QFileInfo existing(path);
  // The reader refuses links and special files, so none is written over; a rename would replace
  // the link itself, not its target.
  if (existing.isSymLink() || (existing.exists() && !existing.isFile())) {
    if (error) *error = QStringLiteral("credentials ist keine gewöhnliche Datei");
    return false;
  }
#ifndef _WIN32
  // Next to the target, so the rename stays within one file system and swaps the file in one step.
  // A leftover of the same name is unlinked first, since O_EXCL would fail on it.
  const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp-%1").arg(::getpid()));
  ::unlink(tmp.constData());
  const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = QStringLiteral("credentials kann nicht angelegt werden: ") + QString::fromLocal8Bit(strerror(errno));
    return false;
  }
  // The mode is set before the first byte, whatever the umask.
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t done = 0;
  // write() may take only part of the text, so done advances by what was accepted; a result of 0
  // counts as failure and cannot loop forever.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += size_t(n);
  }
  // Flushed before the rename, so that a crash does not leave the final name on a file whose
  // content never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close() stands on the left so that it runs even after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.constData(), QFile::encodeName(path).constData()) == 0;
  if (!ok) {
    // Saved before unlink, which may change errno.
    const QString why = QString::fromLocal8Bit(strerror(errno));
    ::unlink(tmp.constData());
    if (error) *error = QStringLiteral("credentials kann nicht geschrieben werden: ") + why;
    return false;
  }
  return true;
#else
  QSaveFile f(path);
  // QSaveFile replaces the target only in commit(), so a short write leaves the old file as it
  // was.
  if (!f.open(QIODevice::WriteOnly) || f.write(text.data(), qint64(text.size())) != qint64(text.size()) || !f.commit()) {
    if (error) *error = QStringLiteral("credentials kann nicht geschrieben werden");
    return false;
  }
  return true;
#endif
}

bool remove_credentials_file(QString* error) {
  const QString path = credentials_file_path();
  const QFileInfo info(path);
  if (!info.exists() && !info.isSymLink()) return true;
  // isDir() follows links, so a link to a folder is let through here and treated as a link.
  if (info.isDir() && !info.isSymLink()) {
    if (error) *error = QStringLiteral("credentials ist ein Ordner");
    return false;
  }
  if (!QFile::remove(path)) {
    if (error) *error = QStringLiteral("credentials kann nicht entfernt werden");
    return false;
  }
  return true;
}

ApiKeyLookup lookup_service_key(int timeout_ms) {
  ApiKeyLookup r = lookup_dashscope_api_key(timeout_ms);
  if (!r.key.isEmpty()) return r;
  const KeyFileRead file = read_credentials_file();
  if (!file.key.isEmpty()) {
    r.key = file.key;
    r.source = QStringLiteral("file");
    // A key was found after all, so the keyring's complaint no longer matters.
    r.error.clear();
  } else if (file.present) {
    // Both reasons are kept, keyring first. Without a key file, the keyring's own error stands
    // alone.
    r.error = r.error.isEmpty() ? file.error : r.error + QStringLiteral("; ") + file.error;
  }
  return r;
}

ServiceKeyStore store_service_key(const QString& key, bool allow_file) {
  ServiceKeyStore r;
  const QString refusal = api_key_refusal(key);
  if (!refusal.isEmpty()) {
    r.error = refusal;
    return r;
  }
  if (keyring_service_available()) {
    const KeyStoreResult stored = store_dashscope_api_key(key.trimmed());
    // A keyring that answers but refuses the key ends the attempt; the file is not used instead,
    // even with allow_file set.
    if (!stored.ok) {
      r.error = stored.error;
      return r;
    }
    r.ok = true;
    r.where = QStringLiteral("keyring");
    // The keyring holds it now: no copy stays in the plain file.
    remove_credentials_file(&r.error);
    return r;
  }
  if (!allow_file) {
    r.error = QStringLiteral("Kein Schlüsselbund-Dienst verfügbar. Kreuze die Datei-Option an, um den Schlüssel "
                             "unverschlüsselt zu speichern.");
    return r;
  }
  r.ok = write_credentials_file(key, &r.error);
  if (r.ok) r.where = QStringLiteral("file");
  return r;
}

ServiceKeyStore remove_service_key() {
  ServiceKeyStore r;
  QStringList errors;
  if (keyring_service_available()) {
    // An empty key asks for deletion of the entry. A failure is noted and the file is still
    // removed, so one stuck place does not keep the other.
    const KeyStoreResult removed = store_dashscope_api_key(QString());
    if (!removed.ok) errors << removed.error;
  }
  QString error;
  if (!remove_credentials_file(&error)) errors << error;
  r.ok = errors.isEmpty();
  r.error = errors.join(QStringLiteral("; "));
  return r;
}

}  // namespace orvel
