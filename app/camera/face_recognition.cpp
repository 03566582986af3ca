/*
 * Keeps named face descriptors in memory and in a JSON file, and finds the entry closest to a new
 * face. load() passes the file's bytes through parse_known_faces into the list; save() changes the
 * list first and then writes the whole of it back through serialize_known_faces. encodings() hands
 * out a copy that nearest_known_face can search without holding the lock. The list and the write
 * block share one mutex. load() has to run before the first save(), which would otherwise replace
 * the stored people with just the new one.
 */
#include "camera/face_recognition.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextBoundaryFinder>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

const char KNOWN_FACES_FILE[] = "known_faces.json";
// Also the prefix remove_all searches for, which is how numbered copies such as
// known_faces.json.unreadable-2 are found.
const char KNOWN_FACES_UNREADABLE[] = "known_faces.json.unreadable";

QString _faces_db_path() { return config_path(QString::fromLatin1(KNOWN_FACES_FILE)); }

// ---- Names -------------------------------------------------------------------------------------

QString cut_to_characters(const QString& text, int max_chars) {
  // Grapheme boundaries keep a letter and its combining marks in one piece; counting QChars could
  // split them.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  int end = 0;
  while (count < max_chars) {
    const int next = finder.toNextBoundary();
    // toNextBoundary gives -1 past the end, so a text shorter than the limit is kept whole.
    if (next < 0) {
      end = text.size();
      break;
    }
    end = next;
    ++count;
  }
  // Trimming follows the cut, so the result can be shorter than the limit: "Anna Maria" cut to 5
  // is "Anna " and becomes "Anna".
  return text.left(end).trimmed();
}

// Without a known prefix the text itself supplies the name, so a bare "Anna" works. "Mein Name ist
// Anna Maria Schmidt" loses its prefix, splits into three words and gives "Anna Maria".
QString _extract_name_from_text(const QString& text) {
  // The trailing space makes a prefix end at a word boundary: "ich binär" does not start with "ich
  // bin ".
  static const char* const prefixes[] = {"ich bin ",  "ich heiße ", "ich heisse ", "mein name ist ", "my name is ",
                                         "i am ",     "i'm ",       "nennt mich ", "call me "};
  QString t = text.trimmed();
  for (const char* p : prefixes) {
    const QString prefix = QString::fromUtf8(p);
    if (t.startsWith(prefix, Qt::CaseInsensitive)) {
      t = t.mid(prefix.size()).trimmed();
      break;
    }
    // The introduction alone ("ich bin") names nobody.
    if (t.compare(prefix.trimmed(), Qt::CaseInsensitive) == 0) return {};
  }
  static const QRegularExpression space(QStringLiteral("\\s+"));
  const QStringList words = t.split(space, Qt::SkipEmptyParts);
  const QString name = words.isEmpty() ? t : words.mid(0, 2).join(QLatin1Char(' '));
  return cut_to_characters(name, FACE_NAME_MAX_CHARS);
}

// ---- The file format ---------------------------------------------------------------------------

namespace {

// Replaces every number literal outside strings that does not fit a double (1e999) by null, so that
// one such value spoils its entry and not the whole file.
QByteArray neutralise_overflowing_numbers(const QByteArray& in) {
  QByteArray out;
  out.reserve(in.size());
  const int n = in.size();
  int i = 0;
  bool in_string = false;
  while (i < n) {
    const char c = in[i];
    if (in_string) {
      out += c;
      // A backslash and the byte after it are copied together, so an escaped quote does not end
      // the string.
      if (c == '\\' && i + 1 < n) {
        out += in[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    // The token is collected loosely, without checking JSON's grammar: 1e999 becomes infinite in
    // strtod and turns into null, while a malformed 1-2 is finite as far as strtod reads, passes
    // unchanged and is left for the parser to reject.
    if (c == '-' || (c >= '0' && c <= '9')) {
      int j = i + 1;
      while (j < n && (std::isdigit(static_cast<unsigned char>(in[j])) || in[j] == '.' || in[j] == 'e' ||
                       in[j] == 'E' || in[j] == '+' || in[j] == '-'))
        ++j;
      const QByteArray token = in.mid(i, j - i);
      const double v = std::strtod(token.constData(), nullptr);
      out += std::isfinite(v) ? token : QByteArray("null");
      i = j;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

}  // namespace

KnownFacesParse parse_known_faces(const QByteArray& bytes) {
  KnownFacesParse r;
  if (!is_valid_utf8(bytes)) {
    r.error = QStringLiteral("kein UTF-8");
    return r;
  }
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(neutralise_overflowing_numbers(bytes).toStdString());
  } catch (const std::exception& e) {
    r.error = QStringLiteral("kein JSON");
    return r;
  }
  if (!doc.is_object()) {
    r.error = QStringLiteral("kein JSON-Objekt");
    return r;
  }
  const auto it = doc.find("personen");
  if (it == doc.end()) {
    r.readable = true;  // an object without people: nobody known yet
    return r;
  }
  if (!it->is_array()) {
    r.error = QStringLiteral("\"personen\" ist keine Liste");
    return r;
  }
  // From here on a bad entry only raises skipped, so load() keeps the other people instead of
  // setting the file aside.
  r.readable = true;
  for (const auto& entry : *it) {
    KnownFace face;
    bool ok = entry.is_object();
    if (ok) {
      const auto name = entry.find("name");
      ok = name != entry.end() && name->is_string();
      if (ok) face.name = cut_to_characters(QString::fromStdString(name->get<std::string>()), FACE_NAME_MAX_CHARS);
      // A name of blanks is empty after trimming and counts as missing.
      ok = ok && !face.name.isEmpty();
    }
    if (ok) {
      const auto enc = entry.find("encoding");
      ok = enc != entry.end() && enc->is_array() && enc->size() == FACE_DESCRIPTOR_SIZE;
      // Testing ok first keeps enc from being dereferenced when the key is missing or the list has
      // the wrong length.
      for (int k = 0; ok && k < FACE_DESCRIPTOR_SIZE; ++k) {
        const auto& v = (*enc)[k];
        // An overflowing number arrives here as null and fails is_number.
        ok = v.is_number() && std::isfinite(v.get<double>());
        if (ok) face.encoding[k] = v.get<double>();
      }
    }
    if (ok) {
      r.faces.push_back(std::move(face));
    } else {
      ++r.skipped;
    }
  }
  return r;
}

QByteArray serialize_known_faces(const std::vector<KnownFace>& faces) {
  nlohmann::json people = nlohmann::json::array();
  for (const auto& f : faces) {
    nlohmann::json enc = nlohmann::json::array();
    for (double v : f.encoding) enc.push_back(v);
    // nlohmann turns a braced list of pairs that each start with a string into an object, not into
    // nested arrays.
    people.push_back({{"name", f.name.toStdString()}, {"encoding", std::move(enc)}});
  }
  const nlohmann::json doc = {{"personen", std::move(people)}};
  return QByteArray::fromStdString(doc.dump(2));
}

// ---- Comparing ---------------------------------------------------------------------------------

double face_distance(const FaceDescriptor& a, const FaceDescriptor& b) {
  // Two descriptors that differ by 0.3 in one place and 0.4 in another are sqrt(0.09 + 0.16) = 0.5
  // apart, just about at the default tolerance.
  double sum = 0.0;
  for (int k = 0; k < FACE_DESCRIPTOR_SIZE; ++k) {
    const double d = a[k] - b[k];
    sum += d * d;
  }
  return std::sqrt(sum);
}

std::optional<FaceMatch> nearest_known_face(const FaceDescriptor& face,
                                            const std::vector<std::pair<QString, FaceDescriptor>>& known,
                                            double tolerance) {
  std::optional<FaceMatch> best;
  for (int k = 0; k < int(known.size()); ++k) {
    const double d = face_distance(face, known[k].second);
    // Distances 0.62, 0.41, 0.41 give index 1, as an equal distance does not replace the earlier
    // one; 0.62 alone would then fail the tolerance of 0.5.
    if (!best || d < best->distance) best = FaceMatch{k, d};
  }
  if (best && best->distance <= tolerance) return best;
  return std::nullopt;
}

// ---- The store ---------------------------------------------------------------------------------

KnownFaces::KnownFaces(QString path) : _path(std::move(path)) {}

// The caller holds _lock; std::mutex is not recursive, so it must not be taken again here.
void KnownFaces::_set_aside_locked(const QString& why) {
  const QFileInfo info(_path);
  const QDir dir = info.absoluteDir();
  QString target = dir.filePath(QString::fromLatin1(KNOWN_FACES_UNREADABLE));
  // QFile::rename does not overwrite, so a free name is needed: first the plain one, then -2, -3
  // and so on.
  for (int k = 2; QFileInfo::exists(target); ++k)
    target = dir.filePath(QStringLiteral("%1-%2").arg(QString::fromLatin1(KNOWN_FACES_UNREADABLE)).arg(k));
  if (QFile::rename(_path, target)) {
    console(QStringLiteral("⚠️ %1 nicht lesbar (%2), aufbewahrt als %3")
                .arg(info.fileName(), why, QFileInfo(target).fileName()));
  } else {
    // The file still sits at _path, so save() leaves it alone until load() or remove_all() resets
    // the flag.
    _writes_blocked = true;
    console(QStringLiteral("⚠️ %1 nicht lesbar (%2) und nicht beiseitezulegen: Gesichter werden in diesem Lauf "
                           "nicht gespeichert")
                .arg(info.fileName(), why));
  }
}

void KnownFaces::load() {
  std::lock_guard<std::mutex> lock(_lock);
  // Reset before the checks, so that each early return below leaves an empty list.
  _faces.clear();
  _writes_blocked = false;
  const QFileInfo info(_path);
  // exists() follows links and is false for a dangling one; the second test sends that on to be
  // set aside.
  if (!info.exists() && !info.isSymLink()) return;
  if (!info.isFile()) return _set_aside_locked(QStringLiteral("keine Datei"));
  if (info.size() > KNOWN_FACES_MAX_BYTES) return _set_aside_locked(QStringLiteral("zu groß"));
  QFile f(_path);
  if (!f.open(QIODevice::ReadOnly)) return _set_aside_locked(f.errorString());
  // One byte more than allowed shows a file that has grown past the limit since size() was asked.
  const QByteArray bytes = f.read(KNOWN_FACES_MAX_BYTES + 1);
  if (bytes.size() > KNOWN_FACES_MAX_BYTES) return _set_aside_locked(QStringLiteral("zu groß"));
  f.close();
  KnownFacesParse parsed = parse_known_faces(bytes);
  if (!parsed.readable) return _set_aside_locked(parsed.error);
  if (parsed.skipped > 0)
    console(QStringLiteral("⚠️ %1: %2 Einträge ohne Namen oder ohne 128 Zahlen übersprungen")
                .arg(info.fileName())
                .arg(parsed.skipped));
  _faces = std::move(parsed.faces);
}

KnownFaces::SaveResult KnownFaces::save(const QString& name, const FaceDescriptor& encoding) {
  std::lock_guard<std::mutex> lock(_lock);
  SaveResult r;
  bool replaced = false;
  for (auto& f : _faces) {
    // The first match wins: saving "anna" when "Anna" is known replaces the descriptor and returns
    // "Anna".
    if (f.name.compare(name, Qt::CaseInsensitive) == 0) {
      f.encoding = encoding;
      r.stored_name = f.name;
      replaced = true;
      break;
    }
  }
  if (!replaced) {
    _faces.push_back({name, encoding});
    r.stored_name = name;
  }

  // Checked after the list has changed, so the person is still known for the rest of this run.
  if (_writes_blocked) {
    r.error = QStringLiteral("eine unlesbare Datei liegt im Weg");
    return r;
  }
  const QFileInfo info(_path);
  if (!QDir().mkpath(info.absolutePath())) {
    r.error = QStringLiteral("Ordner nicht anzulegen");
    return r;
  }
  const auto owner_only = QFile::ReadOwner | QFile::WriteOwner;
  // The replacement takes over the old file's permissions: make them the user's alone first.
  if (info.exists()) QFile::setPermissions(_path, owner_only);
  QString error;
  // The whole list is written, so an entry whose earlier write failed reaches the file with the
  // next successful save.
  if (!write_file_atomically(_path, serialize_known_faces(_faces), &error)) {
    r.error = error;
    return r;
  }
  // A first save had no old file to take permissions from, so the new file is restricted here.
  QFile::setPermissions(_path, owner_only);
  r.written = true;
  return r;
}

// Positions match FaceMatch::index when this copy is what nearest_known_face searched; a later
// save() does not alter it.
std::vector<std::pair<QString, FaceDescriptor>> KnownFaces::encodings() const {
  std::lock_guard<std::mutex> lock(_lock);
  std::vector<std::pair<QString, FaceDescriptor>> out;
  out.reserve(_faces.size());
  for (const auto& f : _faces) out.emplace_back(f.name, f.encoding);
  return out;
}

// The list is emptied before the files are touched, so it stays empty even when the result is
// false.
bool KnownFaces::remove_all() {
  std::lock_guard<std::mutex> lock(_lock);
  _faces.clear();
  const QDir dir = QFileInfo(_path).absoluteDir();
  bool ok = true;
  QStringList names{QFileInfo(_path).fileName()};
  for (const QString& aside :
       dir.entryList({QString::fromLatin1(KNOWN_FACES_UNREADABLE) + QLatin1Char('*')}, QDir::AllEntries | QDir::Hidden))
    names << aside;
  for (const QString& n : names) {
    const QString p = dir.filePath(n);
    const QFileInfo fi(p);
    // A file that is not there counts as removed.
    if (!fi.exists() && !fi.isSymLink()) continue;
    // A link to a folder is deleted as a link; following it would empty the folder it points to.
    const bool removed = fi.isDir() && !fi.isSymLink() ? QDir(p).removeRecursively() : QFile::remove(p);
    ok = ok && removed;
  }
  // Saving is allowed again only when nothing is left in the way.
  if (ok) _writes_blocked = false;
  return ok;
}

size_t KnownFaces::size() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _faces.size();
}

}  // namespace orvel
