#pragma once
// The people the assistant has been introduced to: a small file of names with one face descriptor
// each, kept in the configuration folder, and the rules that turn an introduction sentence into a
// name. Names and descriptors are personal data: nothing here writes them into a log line.
#include <QByteArray>
#include <QString>

#include <array>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace orvel {

inline constexpr int FACE_DESCRIPTOR_SIZE = 128;
using FaceDescriptor = std::array<double, FACE_DESCRIPTOR_SIZE>;

// Longest name kept, in user-perceived characters.
inline constexpr int FACE_NAME_MAX_CHARS = 40;
// A match is a Euclidean distance of at most this.
inline constexpr double FACE_MATCH_TOLERANCE = 0.5;
// A known-faces file larger than this is not read (a real one holds a few kilobytes per person).
inline constexpr qint64 KNOWN_FACES_MAX_BYTES = 16LL * 1024 * 1024;

extern const char KNOWN_FACES_FILE[];        // "known_faces.json"
extern const char KNOWN_FACES_UNREADABLE[];  // "known_faces.json.unreadable"

struct KnownFace {
  QString name;
  FaceDescriptor encoding{};
};

// The known-faces file in the configuration folder.
QString _faces_db_path();

// The name from an introduction sentence ("Ich bin Anna", "my name is Bob Smith" ...): the first two
// words after a known prefix, at most FACE_NAME_MAX_CHARS characters. Empty when nothing is left.
QString _extract_name_from_text(const QString& text);
// The first `max_chars` user-perceived characters of `text`, trimmed (never half an emoji).
QString cut_to_characters(const QString& text, int max_chars);

// ---- The file format ---------------------------------------------------------------------------
struct KnownFacesParse {
  bool readable = false;  // false: not JSON, not an object, or "personen" not a list
  QString error;          // why it is not readable
  std::vector<KnownFace> faces;
  int skipped = 0;        // entries without a text name or without 128 finite numbers
};
// Reads the file's bytes. A number too large for a double spoils only its own entry.
KnownFacesParse parse_known_faces(const QByteArray& bytes);
// {"personen": [{"name": ..., "encoding": [...]}, ...]}, indented by 2, non-ASCII as it is.
QByteArray serialize_known_faces(const std::vector<KnownFace>& faces);

// ---- Comparing descriptors ---------------------------------------------------------------------
double face_distance(const FaceDescriptor& a, const FaceDescriptor& b);
struct FaceMatch {
  int index = -1;  // into the list compared with
  double distance = 0.0;
};
// The nearest descriptor (the first on a tie) when it lies within `tolerance`; none otherwise.
std::optional<FaceMatch> nearest_known_face(const FaceDescriptor& face,
                                            const std::vector<std::pair<QString, FaceDescriptor>>& known,
                                            double tolerance = FACE_MATCH_TOLERANCE);

// ---- The store ---------------------------------------------------------------------------------
// The list in memory and its file. Every member may be called from any thread; the file is rewritten
// under the same lock, so two saves never interleave.
class KnownFaces {
 public:
  explicit KnownFaces(QString path = _faces_db_path());

  // Reads the file into memory (a missing file gives an empty list). A file that exists but cannot
  // be read is moved aside once as KNOWN_FACES_UNREADABLE; when even that fails, this run never
  // writes the file, so nothing unreadable is overwritten.
  void load();
  // Adds a person, or replaces the descriptor of the entry with the same name in any letter case
  // (keeping its spelling), and rewrites the file (atomically, readable by the user only). The entry
  // stays in memory when the write fails; the result then says why.
  struct SaveResult {
    bool written = false;
    QString error;
    QString stored_name;  // the spelling kept for that person
  };
  SaveResult save(const QString& name, const FaceDescriptor& encoding);
  // Names and descriptors of every entry, copied under the lock.
  std::vector<std::pair<QString, FaceDescriptor>> encodings() const;
  // Removes the file and a set-aside copy and empties the list. False when a file stayed.
  bool remove_all();

  size_t size() const;
  QString path() const { return _path; }

 private:
  void _set_aside_locked(const QString& why);

  const QString _path;
  mutable std::mutex _lock;
  std::vector<KnownFace> _faces;  // _lock
  bool _writes_blocked = false;   // _lock: an unreadable file is still in the way
};

}  // namespace orvel
