/*
 * Turns video files on disk into a list of avatars, each one an idle clip paired with a talk clip.
 * A scan collects the .mp4 files, the file name yields a family key and a role, and clips of one
 * family are joined into a pair. The chosen pair, the blacklist, the hand-added avatars and the
 * cached file list live in the configuration and are changed through try_update_config. The list
 * of known avatars, the assets folder override and the thumbnail cache are shared between threads,
 * each behind its own mutex. Two start-up steps fill the folders that later scans read.
 */
#include "avatars/avatar_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <system_error>

#include "core/config_store.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/platform.h"

namespace orvel {

namespace {

const QString kIdle = QStringLiteral("idle");
const QString kTalk = QStringLiteral("talk");
const QString kDefaultId = QStringLiteral("orvel_female");
const QString kDefaultIdleFile = QStringLiteral("orvel_female_idle.mp4");
const QString kDefaultTalkFile = QStringLiteral("orvel_female_talk.mp4");

// Lets \w, \d and \s match beyond ASCII, so a role word followed by an umlaut or other letter
// still counts as a tail that reaches the end of the name.
constexpr auto kUnicode = QRegularExpression::UseUnicodePropertiesOption;

QString trimmed(const QString& s) { return s.trimmed(); }

QString abs_path(const QString& p) { return QDir::cleanPath(QFileInfo(p).absoluteFilePath()); }

// True for folders as well; code that needs a regular file asks QFileInfo::isFile instead.
bool exists(const QString& p) { return !p.isEmpty() && QFileInfo::exists(p); }

// Same file by absolute path, or by resolved path when both exist (symbolic links).
bool same_file(const QString& a, const QString& b) {
  // Two empty paths would compare equal below, so they are refused first.
  if (a.isEmpty() || b.isEmpty()) return false;
  if (abs_path(a) == abs_path(b)) return true;
  const QString ca = QFileInfo(a).canonicalFilePath();
  // canonicalFilePath is empty for a missing file; without the first test two missing files would
  // count as the same one.
  return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

QString file_name_of(const QString& path) { return QFileInfo(path).fileName(); }

// The last extension with its dot (".MP4"); none for "name." or ".hidden".
QString suffix_of(const QString& path) {
  const QString name = file_name_of(path);
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return {};
  return name.mid(dot);
}

bool valid_role(const QString& role) { return role == kIdle || role == kTalk; }

// Both paths must already be absolute and clean, since this is a plain text comparison. The slash
// at the end keeps siblings apart: "/a/videos2/x.mp4" starts with "/a/videos" but not with
// "/a/videos/". A root folder already ends in a slash and gets no second one.
bool inside_folder(const QString& abs_file, const QString& abs_folder) {
  if (abs_folder.isEmpty()) return false;
  QString prefix = abs_folder;
  if (!prefix.endsWith(QLatin1Char('/'))) prefix += QLatin1Char('/');
  return abs_file.startsWith(prefix);
}

// Avatar video names ordered without regard to case; ties in a fixed order.
bool name_less_ci(const QString& a, const QString& b) {
  const int c = QString::compare(a, b, Qt::CaseInsensitive);
  return c != 0 ? c < 0 : a < b;
}

// Pre-order walk (a folder's files, then each subfolder in name order). Every folder is entered at most
// once by its resolved path, so symbolic-link loops end.
void walk_videos(const QString& root, const QSet<QString>& blacklist, QSet<QString>& kept,
                 QSet<QString>& visited, QStringList& out) {
  // An explicit stack in place of recursion, so deep folder trees cost no call stack. kept and
  // visited belong to the caller and carry over from one root to the next: a root that lies inside
  // an earlier one is not walked again.
  std::vector<QString> stack{abs_path(root)};
  while (!stack.empty()) {
    const QString dir = stack.back();
    stack.pop_back();
    const QString canonical = QFileInfo(dir).canonicalFilePath();
    // An empty resolved path means the folder does not exist or has vanished since it was listed.
    if (canonical.isEmpty() || visited.contains(canonical)) continue;
    visited.insert(canonical);
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                QDir::NoSort);
    QStringList files, dirs;
    for (const QFileInfo& fi : entries) {
      if (fi.isDir())
        dirs << fi.fileName();
      else if (fi.isFile())
        files << fi.fileName();
    }
    std::sort(files.begin(), files.end(), name_less_ci);
    std::sort(dirs.begin(), dirs.end(), name_less_ci);
    for (const QString& name : files) {
      if (!is_avatar_video_name(name)) continue;
      const QString path = QDir::cleanPath(dir + QLatin1Char('/') + name);
      // The blacklist holds file names without extension and is compared with case, although the
      // extension test above ignores case.
      if (blacklist.contains(_avatar_name(path)) || kept.contains(path)) continue;
      kept.insert(path);
      out << path;
    }
    // Pushed in reverse because the stack hands out the last entry first: for a, b, c the order
    // pushed is c, b, a, and a with all its subfolders is finished before b begins.
    for (auto it = dirs.crbegin(); it != dirs.crend(); ++it) stack.push_back(QDir::cleanPath(dir + QLatin1Char('/') + *it));
  }
}

struct RoleMap {
  QString idle;
  QString talk;
  bool complete() const { return !idle.isEmpty() && !talk.isEmpty(); }
};

// Family key -> role -> path; a later video of the same family and role wins.
std::map<QString, RoleMap> group_by_family(const QStringList& videos) {
  // The map is ordered by family key, which fixes the order in which callers see the families.
  // Given a list sorted by name, "anna_idle.mp4" comes before "anna_idle2.mp4" ('.' sorts before
  // '2'), both belong to family "anna", and so the second becomes its idle clip.
  std::map<QString, RoleMap> out;
  for (const QString& v : videos) {
    const QString family = _avatar_family_key(v);
    const QString role = _avatar_role_from_path(v);
    // A name without a role word cannot be placed in a pair, and one made of nothing but a role
    // word, such as "idle.mp4", has no family to join.
    if (family.isEmpty() || role.isEmpty()) continue;
    (role == kIdle ? out[family].idle : out[family].talk) = v;
  }
  return out;
}

// The names of a known avatar are tried in order, and the first that leaves a key after stripping
// stands for the whole entry.
QString first_spec_family(const AvatarSpec& spec) {
  for (const QString& name : spec.names) {
    const QString family = _avatar_family_key(name);
    if (!family.isEmpty()) return family;
  }
  return {};
}

// Empty means no override. Read and written only under program_assets_mutex.
QString program_assets_override;
std::mutex program_assets_mutex;

std::filesystem::path fs_path(const QString& p) { return std::filesystem::path(QFile::encodeName(p).toStdString()); }

// Copies src over dst through a temporary file beside dst, so a half-written copy never replaces a good one.
bool copy_replacing(const QString& src, const QString& dst) {
  std::error_code ec;
  const auto tmp = fs_path(dst + QStringLiteral(".part"));
  std::filesystem::copy_file(fs_path(src), tmp, std::filesystem::copy_options::overwrite_existing, ec);
  // The rename needs both names on one file system, which holds because they share a folder. The
  // ".part" ending also keeps the unfinished copy out of scans, which accept only names ending in
  // .mp4.
  if (!ec) std::filesystem::rename(tmp, fs_path(dst), ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return false;
  }
  return true;
}

}  // namespace

// ---- Known-avatar list --------------------------------------------------------------------------

AvatarSpecList AVATAR_PROFILE_SPECS;

// The fallback used until a list is set and again after reset: the default avatar alone.
AvatarSpecList::List AvatarSpecList::builtin() {
  AvatarSpec spec;
  spec.id = kDefaultId;
  spec.label = QStringLiteral("ORVEL Female");
  spec.names = QStringList{kDefaultId};
  return {spec};
}

// Returns a copy, so a caller can loop over it without the lock while another thread replaces the
// list.
AvatarSpecList::List AvatarSpecList::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!list_) return builtin();
  return *list_;
}

// The new list is built before the lock is taken, which keeps the locked part to a pointer move.
// An empty list is kept as an empty list; only reset brings the built-in entry back.
void AvatarSpecList::replace(List specs) {
  auto fresh = std::make_shared<const List>(std::move(specs));
  std::lock_guard<std::mutex> lock(mutex_);
  list_ = std::move(fresh);
}

void AvatarSpecList::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  list_.reset();
}

// ---- Folders ------------------------------------------------------------------------------------

QString AVATAR_VIDEO_BASE_DIR() { return config_path(QStringLiteral("videos")); }

QString AVATAR_DOWNLOAD_DIR() { return config_path(QStringLiteral("avatars")); }

QString program_assets_dir() {
  {
    // The inner block ends the lock before resource_dir is called, so the mutex is held only for
    // reading the override.
    std::lock_guard<std::mutex> lock(program_assets_mutex);
    if (!program_assets_override.isEmpty()) return program_assets_override;
  }
  return resource_dir();
}

void set_program_assets_dir(const QString& dir) {
  std::lock_guard<std::mutex> lock(program_assets_mutex);
  program_assets_override = dir.trimmed();
}

// Must hold before an id is used as a folder or file name. It refuses path separators, the dot
// names that would lead out of the parent folder, control characters, characters Windows forbids
// in names, and outer blanks or a final dot, which Windows would drop. A dot inside, as in "a.b",
// is accepted.
bool is_safe_avatar_id(const QString& id) {
  if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) return false;
  if (id.trimmed() != id || id.endsWith(QLatin1Char('.'))) return false;
  // Counted in UTF-8 bytes, not characters: 120 bytes plus the 9 of "_idle.mp4" make 129, below
  // the usual limit of 255 for one name. An id of 60 two-byte letters just fits.
  if (id.toUtf8().size() > 120) return false;  // "{id}_idle.mp4" must stay a valid file name
  for (const QChar c : id)
    if (c.unicode() < 0x20 || QStringLiteral("/\\:<>\"|?*").contains(c)) return false;
  return true;
}

QString _avatar_video_base_dir() {
  // Reading can also write: when the configured folder is gone, its entry is erased and the
  // default folder is used from then on, even if the old folder comes back.
  const QString configured = cfg_str(_load_config(), "avatar_video_base_dir");
  if (!configured.isEmpty()) {
    if (QFileInfo(configured).isDir()) return configured;
    try_update_config([](Json& cfg) { cfg.erase("avatar_video_base_dir"); });
  }
  return AVATAR_VIDEO_BASE_DIR();
}

void _save_avatar_video_base_dir(const QString& path) {
  const QString p = trimmed(path);
  // An empty path or one that is no folder clears the setting, which returns to the default
  // folder.
  const bool keep = !p.isEmpty() && QFileInfo(p).isDir();
  try_update_config([&](Json& cfg) {
    if (keep)
      cfg["avatar_video_base_dir"] = jstr(p);
    else
      cfg.erase("avatar_video_base_dir");
  });
}

// ---- Names --------------------------------------------------------------------------------------

QString _avatar_name(const QString& path) {
  // Works on the last path part and keeps its case. "a.b.mp4" gives "a.b", while ".hidden" and
  // "name." come back whole, by the same dot rule as suffix_of; for these suffix_of is empty, so
  // name plus suffix always rebuilds the file name.
  const QString name = file_name_of(path);
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  if (dot <= 0 || dot == name.size() - 1) return name;
  return name.left(dot);
}

// The key that joins the clips of one avatar, whatever their case, separator or number.
// "Orvel_Female_Idle.mp4" and "orvel_female-talk2.mp4" both give "orvel_female"; "anna2_idle.mp4"
// gives "anna". Empty when nothing remains, so callers must test for that.
QString _avatar_family_key(const QString& path) {
  static const QRegularExpression role_tail(QStringLiteral("[_\\-\\s]?(?:idle|talk|idl)\\w*$"), kUnicode);
  static const QRegularExpression trailing_separators(QStringLiteral("[_\\-\\s]+$"), kUnicode);
  static const QRegularExpression trailing_digits(QStringLiteral("\\d+$"), kUnicode);
  QString s = _avatar_name(trimmed(path)).toLower();
  if (s.isEmpty()) return {};
  // Two passes because \w* stops at a hyphen or blank: "anna_idle-talk" loses "-talk" first and
  // "_idle" second. With underscores, as in "anna_talk_idle", one match takes the whole tail.
  for (int pass = 0; pass < 2; ++pass) {
    const QRegularExpressionMatch m = role_tail.match(s);
    if (m.hasMatch()) s.truncate(m.capturedStart());
  }
  s.remove(trailing_separators);
  s.remove(trailing_digits);
  return s.trimmed();
}

// The role word may be followed by letters, digits or underscores up to the end of the name:
// "anna_talk_02" is a talk clip, "anna_talk-02" has no role.
QString _avatar_role_from_path(const QString& path) {
  static const QRegularExpression talk(QStringLiteral("talk\\w*$"), kUnicode);
  static const QRegularExpression idle(QStringLiteral("idl\\w*$"), kUnicode);  // "idle" and "idl"
  const QString s = _avatar_name(trimmed(path)).toLower();
  // Talk is tested first and so wins when both words fit: "anna_idle_talk" and "anna_talk_idle"
  // are both talk clips.
  if (talk.match(s).hasMatch()) return kTalk;
  if (idle.match(s).hasMatch()) return kIdle;
  return {};
}

// Makes a readable label from a key: "anna-marie_xl" becomes "Anna marie xl". Runs of separators
// shrink to one blank, and a key of separators alone falls back to "Avatar".
QString _avatar_display_name_from_family(const QString& family) {
  static const QRegularExpression blanks(QStringLiteral("\\s+"), kUnicode);
  QString s = family;
  s.replace(QLatin1Char('_'), QLatin1Char(' ')).replace(QLatin1Char('-'), QLatin1Char(' '));
  s = s.replace(blanks, QStringLiteral(" ")).trimmed();
  if (s.isEmpty()) return QStringLiteral("Avatar");
  // Upper-case the first character only; a surrogate pair counts as one character.
  const int first = (s.size() > 1 && s.at(0).isHighSurrogate()) ? 2 : 1;
  return s.left(first).toUpper() + s.mid(first);
}

// Only blanks are replaced, one for one: "My Clip" gives "my_clip", and two blanks in a row give
// two underscores.
QString _manual_profile_key(const QString& label) {
  return label.trimmed().toLower().replace(QLatin1Char(' '), QLatin1Char('_'));
}

bool is_avatar_video_name(const QString& file_name) {
  return file_name.endsWith(QLatin1String(".mp4"), Qt::CaseInsensitive);
}

// The order of candidates is the order of preference. The result carries the spelling found on
// disk: asking for "anna_talk.mp4" returns ".../Anna_Talk.MP4" if that is what the folder holds.
// Subfolders are not searched.
QString _find_case_insensitive_file(const QString& folder, const QStringList& candidates) {
  const QString dir = trimmed(folder);
  if (dir.isEmpty() || !QFileInfo(dir).isDir()) return {};
  QStringList names =
      QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::NoSort);
  if (names.isEmpty()) return {};
  // On a case-sensitive file system several entries can share one lower-case form: the exact
  // spelling wins, otherwise the first in name order.
  std::sort(names.begin(), names.end());
  QHash<QString, QString> by_lower;
  for (const QString& n : names)
    if (!by_lower.contains(n.toLower())) by_lower.insert(n.toLower(), n);
  const QDir d(dir);
  for (const QString& candidate : candidates) {
    if (candidate.isEmpty()) continue;
    QString stored;
    if (names.contains(candidate))
      stored = candidate;
    else
      stored = by_lower.value(candidate.toLower());
    if (stored.isEmpty()) continue;
    const QString full = d.filePath(stored);
    // The listing includes folders, so a folder that bears a candidate's name is passed over and
    // the next candidate is tried.
    if (QFileInfo(full).isFile()) return full;
  }
  return {};
}

// ---- Scanning -----------------------------------------------------------------------------------

QStringList _scan_avatar_video_files(const QString& base_dir) {
  // A blank base_dir stands for the configured folder. The download folder is scanned in addition,
  // whatever base is given.
  const QString base = trimmed(base_dir).isEmpty() ? _avatar_video_base_dir() : trimmed(base_dir);
  const QSet<QString> blacklist = _load_avatar_blacklist();
  QSet<QString> kept, visited;
  QStringList out;
  if (QFileInfo(base).isDir()) walk_videos(base, blacklist, kept, visited, out);
  const QString downloads = AVATAR_DOWNLOAD_DIR();
  if (QFileInfo(downloads).isDir()) walk_videos(downloads, blacklist, kept, visited, out);
  // Merges both folders into one order by file name. Being stable, it leaves equal names in walk
  // order, base folder before downloads, so in group_by_family a downloaded "anna_idle.mp4" wins
  // over one of the same name in the base folder.
  std::stable_sort(out.begin(), out.end(), [](const QString& a, const QString& b) {
    return file_name_of(a).toLower() < file_name_of(b).toLower();
  });
  return out;
}

// If at least one cached entry survives the tests, the survivors are returned without a scan, so a
// newly added file shows up only after the cache is saved anew. A scan runs, and its result is
// stored, when nothing survives.
QStringList _load_cached_avatar_video_list() {
  const Json cfg = _load_config();
  const QStringList cached = cfg_str_list(cfg, "avatar_video_list_cache");
  if (!cached.isEmpty()) {
    const QSet<QString> blacklist = _load_avatar_blacklist();
    const QString base = abs_path(_avatar_video_base_dir());
    const QString downloads = abs_path(AVATAR_DOWNLOAD_DIR());
    const bool downloads_exist = QFileInfo(downloads).isDir();
    QStringList kept;
    for (const QString& entry : cached) {
      const QString p = entry.trimmed();
      if (p.isEmpty() || !exists(p) || blacklist.contains(_avatar_name(p))) continue;
      const QString a = abs_path(p);
      // Entries from an earlier base folder still exist on disk but no longer belong to the list;
      // this drops them after the folder setting has changed.
      if (inside_folder(a, base) || (downloads_exist && inside_folder(a, downloads))) kept << p;
    }
    if (!kept.isEmpty()) return kept;
  }
  const QStringList fresh = _scan_avatar_video_files();
  try_update_config([&](Json& c) {
    Json list = Json::array();
    for (const QString& p : fresh) list.push_back(jstr(p));
    c["avatar_video_list_cache"] = list;
  });
  return fresh;
}

void _save_cached_avatar_video_list(const QStringList& paths) {
  try_update_config([&](Json& c) {
    Json list = Json::array();
    for (const QString& p : paths)
      if (!p.isEmpty()) list.push_back(jstr(p));
    c["avatar_video_list_cache"] = list;
  });
}

// ---- Pairing ------------------------------------------------------------------------------------

QString _resolve_avatar_partner_path(const QString& path, const QString& target_role, const QString& base_dir) {
  const QString p = trimmed(path);
  if (p.isEmpty() || !valid_role(target_role)) return {};
  // The path must itself name a family and a role. Without a family the candidates below would
  // shrink to names such as "_talk.mp4", which belong to no avatar.
  const QString family = _avatar_family_key(p);
  if (family.isEmpty() || _avatar_role_from_path(p).isEmpty()) return {};
  const QString ext = suffix_of(p);
  // For "Anna_Idle.MP4" and role talk these are "anna_talk.MP4", "anna-talk.MP4", "anna talk.MP4"
  // and "annatalk.MP4"; the lower case does no harm because the lookup ignores case. This lookup
  // does not consult the blacklist, the scan below does.
  const QStringList candidates{family + QLatin1Char('_') + target_role + ext, family + QLatin1Char('-') + target_role + ext,
                               family + QLatin1Char(' ') + target_role + ext, family + target_role + ext};
  const QString beside = _find_case_insensitive_file(QFileInfo(p).absolutePath(), candidates);
  if (!beside.isEmpty() && !same_file(beside, p)) return beside;
  // Reached when no plain name lies beside the clip. Comparing keys also finds partners in other
  // folders and numbered ones: "anna2_idle.mp4" has family "anna" and is matched here with
  // "anna2_talk.mp4".
  for (const QString& v : _scan_avatar_video_files(base_dir)) {
    if (same_file(v, p)) continue;
    if (_avatar_family_key(v) == family && _avatar_role_from_path(v) == target_role) return v;
  }
  return {};
}

// Guesses the partner from the spelling of the name, within the same folder and without family
// keys, so the role word may stand anywhere. For "Anna_Idle-02.mp4" and talk the first name tried
// is "Anna_talk-02.mp4". Empty when no candidate exists.
QString _derive_partner_video_path(const QString& path, const QString& target_role) {
  const QString p = trimmed(path);
  if (p.isEmpty() || !valid_role(target_role)) return {};
  const QString stem = _avatar_name(p);
  const QString ext = suffix_of(p);
  const QString lower = stem.toLower();
  QStringList stems;
  if (lower.contains(kIdle) || lower.contains(kTalk)) {
    for (const QString& word : {kIdle, kTalk}) {
      const QRegularExpression re(word, QRegularExpression::CaseInsensitiveOption);
      const QRegularExpressionMatch m = re.match(stem);
      // Only the first occurrence of the word is replaced, and the rest keeps its case. A word
      // that does not occur adds the stem unchanged, so the given file itself is a candidate and
      // can be the answer.
      stems << (m.hasMatch() ? stem.left(m.capturedStart()) + target_role + stem.mid(m.capturedEnd()) : stem);
    }
  }
  // Names to try after the replaced ones: the bare role ("talk.mp4"), then the role appended with
  // and without an underscore.
  stems << target_role << stem + QLatin1Char('_') + target_role << stem + target_role;
  QStringList candidates;
  QSet<QString> seen;
  for (const QString& s : stems) {
    const QString name = s + ext;
    // Compared in lower case because the folder lookup ignores case too; a second spelling could
    // not find anything new.
    if (seen.contains(name.toLower())) continue;
    seen.insert(name.toLower());
    candidates << name;
  }
  return _find_case_insensitive_file(QFileInfo(p).absolutePath(), candidates);
}

// Sorts two paths into their slots by the role in the name, not by argument order, so swapped
// arguments come out right. Missing files and names without a role are dropped; of two idle clips
// the first is kept.
AvatarPair _normalize_avatar_pair_paths(const QString& a, const QString& b, const QString& /*base_dir*/) {
  AvatarPair out;
  for (const QString& raw : {a, b}) {
    const QString p = trimmed(raw);
    if (!exists(p)) continue;
    const QString role = _avatar_role_from_path(p);
    if (role == kIdle && out.idle.isEmpty())
      out.idle = p;
    else if (role == kTalk && out.talk.isEmpty())
      out.talk = p;
  }
  return out;
}

AvatarPair _find_preferred_avatar_pair(const QString& base_dir) {
  const auto families = group_by_family(_scan_avatar_video_files(base_dir));
  // Families of the known avatars, in the order of their list and without repeats; they are tried
  // before the other families found on disk.
  QStringList preferred;
  for (const AvatarSpec& spec : AVATAR_PROFILE_SPECS.snapshot())
    for (const QString& name : spec.names) {
      const QString family = _avatar_family_key(name);
      if (!family.isEmpty() && !preferred.contains(family)) preferred << family;
    }
  for (const QString& family : preferred) {
    auto it = families.find(family);
    if (it != families.end() && it->second.complete()) return {it->second.idle, it->second.talk};
  }
  // No known avatar is complete, so the first complete family in key order is taken. Half pairs
  // are passed over, and with none complete the result is empty.
  for (const auto& [family, roles] : families)
    if (roles.complete()) return {roles.idle, roles.talk};
  return {};
}

// ---- Current avatar -----------------------------------------------------------------------------

AvatarPair _load_avatar_video_paths() {
  const Json cfg = _load_config();
  const QString saved_idle = cfg_str(cfg, "avatar_video_path");
  const QString saved_talk = cfg_str(cfg, "avatar_talk_video_path");
  // Hand-added avatars come first because their files may have names without a role word, which
  // _normalize_avatar_pair_paths would drop. Only an exact match of the stored idle path counts.
  if (exists(saved_idle)) {
    for (const ManualAvatarEntry& e : _load_manual_avatar_list()) {
      if (e.idle_path != saved_idle) continue;
      if (exists(e.talk_path)) return {saved_idle, e.talk_path};
      if (exists(saved_talk)) return {saved_idle, saved_talk};
      // With no talk clip left on disk, the idle clip serves for both roles.
      return {saved_idle, saved_idle};
    }
  }
  AvatarPair pair = _normalize_avatar_pair_paths(saved_idle, saved_talk);
  // The preferred pair steps in only when neither saved clip is usable. If one of them is, it
  // stays and just its partner is looked up; that slot remains empty when no partner is found.
  if (pair.idle.isEmpty() && pair.talk.isEmpty()) pair = _find_preferred_avatar_pair();
  if (!pair.idle.isEmpty() && pair.talk.isEmpty())
    pair.talk = _resolve_avatar_partner_path(pair.idle, kTalk);
  else if (pair.idle.isEmpty() && !pair.talk.isEmpty())
    pair.idle = _resolve_avatar_partner_path(pair.talk, kIdle);
  return pair;
}

void _save_avatar_video_paths(const QString& idle, const QString& talk) {
  const QString i = trimmed(idle);
  const QString t = trimmed(talk);
  // A talk clip that is missing or the same file as the idle clip is not stored. Its key is erased
  // so that no talk path of an earlier avatar stays behind, and the next load looks for the
  // partner itself.
  const bool keep_talk = exists(t) && !same_file(t, i);
  try_update_config([&](Json& cfg) {
    cfg["avatar_video_path"] = jstr(i);
    if (keep_talk)
      cfg["avatar_talk_video_path"] = jstr(t);
    else
      cfg.erase("avatar_talk_video_path");
  });
}

// ---- Blacklist ----------------------------------------------------------------------------------

namespace {

QSet<QString> blacklist_of(const Json& cfg) {
  const QStringList names = cfg_str_list(cfg, "avatar_blacklist");
  return QSet<QString>(names.begin(), names.end());
}

void store_blacklist(Json& cfg, const QSet<QString>& names) {
  // A QSet has no fixed order; sorting makes the same set always produce the same stored list.
  QStringList sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  Json list = Json::array();
  for (const QString& n : sorted) list.push_back(jstr(n));
  cfg["avatar_blacklist"] = list;
}

}  // namespace

QSet<QString> _load_avatar_blacklist() { return blacklist_of(_load_config()); }

void _save_avatar_blacklist(const QSet<QString>& names) {
  try_update_config([&](Json& cfg) { store_blacklist(cfg, names); });
}

void _add_to_avatar_blacklist(const QString& name) { _add_to_avatar_blacklist(QStringList{name}); }

void _add_to_avatar_blacklist(const QStringList& names) {
  // The set is read from the configuration handed to the callback and written back within the same
  // update, not taken from an earlier load, which could overwrite names added in between.
  try_update_config([&](Json& cfg) {
    QSet<QString> set = blacklist_of(cfg);
    for (const QString& n : names)
      if (!n.trimmed().isEmpty()) set.insert(n.trimmed());
    store_blacklist(cfg, set);
  });
}

void _remove_from_avatar_blacklist(const QString& name) { _remove_from_avatar_blacklist(QStringList{name}); }

void _remove_from_avatar_blacklist(const QStringList& names) {
  try_update_config([&](Json& cfg) {
    QSet<QString> set = blacklist_of(cfg);
    // Trimmed in the same way as on adding, so both sides agree on the stored name. Names that are
    // not in the set are ignored.
    for (const QString& n : names) set.remove(n.trimmed());
    store_blacklist(cfg, set);
  });
}

// ---- Hand-added avatars -------------------------------------------------------------------------

namespace {

// A missing key, a number or null all read as empty text; the type is tested first because
// get<std::string> throws on other types.
QString json_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return qstr(it->get<std::string>()).trimmed();
}

}  // namespace

std::vector<ManualAvatarEntry> _load_manual_avatar_list() {
  std::vector<ManualAvatarEntry> out;
  const Json cfg = _load_config();
  auto it = cfg.find("manual_avatar_list");
  if (it == cfg.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_object()) continue;
    ManualAvatarEntry entry{json_text(e, "label"), json_text(e, "idle_path"), json_text(e, "talk_path")};
    // Both paths are required, the label is not. Whether the files exist is left to the users of
    // the list.
    if (entry.idle_path.isEmpty() || entry.talk_path.isEmpty()) continue;
    out.push_back(std::move(entry));
  }
  return out;
}

void _save_manual_avatar_entry(const ManualAvatarEntry& entry) {
  const ManualAvatarEntry e{entry.label.trimmed(), entry.idle_path.trimmed(), entry.talk_path.trimmed()};
  try_update_config([&](Json& cfg) {
    Json list = Json::array();
    auto it = cfg.find("manual_avatar_list");
    if (it != cfg.end() && it->is_array())
      for (const Json& old : *it) {
        // Entries are identified by both paths. Saving a known pair again replaces its label and
        // moves it to the end; a new talk clip for the same idle clip makes a second entry.
        // Elements that are not objects are carried over untouched.
        const bool same = old.is_object() && json_text(old, "idle_path") == e.idle_path &&
                          json_text(old, "talk_path") == e.talk_path;
        if (!same) list.push_back(old);
      }
    Json fresh = Json::object();
    fresh["label"] = jstr(e.label);
    fresh["idle_path"] = jstr(e.idle_path);
    fresh["talk_path"] = jstr(e.talk_path);
    list.push_back(fresh);
    cfg["manual_avatar_list"] = list;
  });
}

void _delete_manual_avatar_entry(const QString& idle_path, const QString& talk_path) {
  const QString idle = idle_path.trimmed();
  const QString talk = talk_path.trimmed();
  try_update_config([&](Json& cfg) {
    auto it = cfg.find("manual_avatar_list");
    if (it == cfg.end() || !it->is_array()) return;
    Json list = Json::array();
    for (const Json& old : *it) {
      const bool match =
          old.is_object() && json_text(old, "idle_path") == idle && json_text(old, "talk_path") == talk;
      if (!match) list.push_back(old);
    }
    cfg["manual_avatar_list"] = list;
  });
}

// ---- Thumbnails ---------------------------------------------------------------------------------

namespace {
// Thumbnail cache. Key: absolute path, modification time and size; a changed file gets a new key.
QHash<QString, QImage> thumb_cache;
std::mutex thumb_cache_mutex;

// Line breaks separate the parts, for example path, 1700000000000 and "160x90". An empty key means
// there is no such file and nothing to look up or store.
QString thumb_key(const QString& p, const QSize& size) {
  const QFileInfo fi(p);
  if (p.isEmpty() || !fi.exists()) return {};
  return abs_path(p) + QLatin1Char('\n') + QString::number(fi.lastModified().toMSecsSinceEpoch()) +
         QLatin1Char('\n') + QString::number(size.width()) + QLatin1Char('x') + QString::number(size.height());
}
}  // namespace

// Looks up and never decodes, so it returns at once; a null image means that _video_thumbnail has
// not yet stored one for this file state and size.
QImage _cached_video_thumbnail(const QString& path, const QSize& size) {
  const QString key = thumb_key(trimmed(path), size);
  if (key.isEmpty()) return {};
  std::lock_guard<std::mutex> lock(thumb_cache_mutex);
  auto it = thumb_cache.constFind(key);
  return it != thumb_cache.constEnd() ? it->copy() : QImage();
}

// Decodes the first frame when the cache has none. The lock is released while decoding, so a slow
// video does not hold up other lookups; two threads may then decode the same video, and the later
// one stores its image under the same key.
QImage _video_thumbnail(const QString& path, const QSize& size) {
  auto& cache = thumb_cache;
  auto& cache_mutex = thumb_cache_mutex;
  const QString p = trimmed(path);
  const QString key = thumb_key(p, size);
  if (!key.isEmpty()) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    auto it = cache.constFind(key);
    if (it != cache.constEnd()) return it->copy();
  }
  if (p.isEmpty() || size.width() <= 0 || size.height() <= 0) return {};
  QImage image;
  try {
    cv::VideoCapture cap;
    if (cap.open(QFile::encodeName(p).toStdString(), cv::CAP_FFMPEG)) {
      cv::Mat frame;
      if (cap.read(frame) && !frame.empty()) {
        cv::Mat rgb;
        // OpenCV delivers colour frames in blue, green, red order, while the QImage format below
        // expects red first.
        if (frame.channels() == 1)
          cv::cvtColor(frame, rgb, cv::COLOR_GRAY2RGB);
        else if (frame.channels() == 4)
          cv::cvtColor(frame, rgb, cv::COLOR_BGRA2RGB);
        else
          cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
        // Wraps the pixels of rgb without copying them. The row length is passed because QImage
        // otherwise expects rows padded to 4 bytes: at a width of 101 a packed row has 303 bytes,
        // not 304.
        const QImage view(rgb.data, rgb.cols, rgb.rows, int(rgb.step), QImage::Format_RGB888);
        // Fits the frame inside size, so the result can be smaller in one direction: 1920x1080
        // into 160x160 gives 160x90. When the size already fits, scaled may return the same shared
        // pixels, which end with rgb.
        image = view.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (image.constBits() == view.constBits()) image = image.copy();  // detach from the cv::Mat
      }
    }
    cap.release();
  } catch (const std::exception&) {
    // A failed decode yields a null image and is not cached, so the next call tries again.
    image = QImage();
  }
  if (!image.isNull() && !key.isEmpty()) {
    std::lock_guard<std::mutex> lock(cache_mutex);
    cache.insert(key, image.copy());
  }
  return image;
}

// ---- Avatar list --------------------------------------------------------------------------------

std::vector<AvatarProfileEntry> _build_avatar_profile_entries(const QStringList& avatars, const QString& base_dir) {
  // An empty list means "scan now", not "no avatars". A list passed in is used in its own order,
  // which decides between several clips of one family and role.
  const QStringList inventory = avatars.isEmpty() ? _scan_avatar_video_files(base_dir) : avatars;
  const auto families = group_by_family(inventory);
  std::vector<AvatarProfileEntry> out;
  QSet<QString> listed;

  auto make_entry = [](const QString& label, const QString& family, const QString& idle, const QString& talk) {
    AvatarProfileEntry e;
    e.label = label.trimmed().isEmpty() ? _avatar_display_name_from_family(family) : label.trimmed();
    e.family = family;
    e.idle_path = idle;
    e.talk_path = talk;
    // A list handed in may name files that are gone by now; the preview then comes from the talk
    // clip.
    e.preview_path = exists(idle) ? idle : talk;
    return e;
  };

  // Three sources follow in order of rank: known avatars, other complete families, hand-added
  // ones. listed holds the families already taken, so a later source cannot add the same family
  // twice.
  for (const AvatarSpec& spec : AVATAR_PROFILE_SPECS.snapshot()) {
    const QString family = first_spec_family(spec);
    if (family.isEmpty() || listed.contains(family)) continue;
    RoleMap roles;
    if (auto it = families.find(family); it != families.end()) roles = it->second;
    if (!roles.complete() && is_safe_avatar_id(spec.id)) {
      // The avatar's own download folder, even when its stems are blacklisted.
      const QDir sub(QDir(AVATAR_DOWNLOAD_DIR()).filePath(spec.id));
      QStringList names = sub.entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
      std::sort(names.begin(), names.end());
      for (const QString& name : names) {
        if (!is_avatar_video_name(name)) continue;
        const QString full = sub.filePath(name);
        if (!QFileInfo(full).isFile()) continue;
        const QString role = _avatar_role_from_path(name);
        // Fills only the roles still open, so a clip from the scan is kept. Here the first file in
        // name order wins, whereas group_by_family lets the last one win.
        if (role == kIdle && roles.idle.isEmpty())
          roles.idle = full;
        else if (role == kTalk && roles.talk.isEmpty())
          roles.talk = full;
      }
    }
    if (!roles.complete() && spec.id == kDefaultId) {
      const QDir assets(program_assets_dir());
      const QString idle = assets.filePath(kDefaultIdleFile);
      const QString talk = assets.filePath(kDefaultTalkFile);
      // The shipped clips are taken as a pair or not at all; they replace a single clip found
      // before, so idle and talk come from one source.
      if (QFileInfo(idle).isFile() && QFileInfo(talk).isFile()) roles = {idle, talk};
    }
    if (!roles.complete()) continue;
    out.push_back(make_entry(spec.label, family, roles.idle, roles.talk));
    listed.insert(family);
  }

  for (const auto& [family, roles] : families) {
    if (listed.contains(family) || !roles.complete()) continue;
    out.push_back(make_entry(QString(), family, roles.idle, roles.talk));
    listed.insert(family);
  }

  QSet<QString> manual_idles;
  for (const ManualAvatarEntry& m : _load_manual_avatar_list()) {
    if (!exists(m.idle_path) || !exists(m.talk_path)) continue;
    QString family = _avatar_family_key(m.idle_path);
    // A name like "idle.mp4" or "1234.mp4" leaves no key after stripping; the whole stem, "idle"
    // or "1234", then stands in, so such avatars can still be told apart.
    if (family.isEmpty()) family = _avatar_name(m.idle_path).toLower();
    // The first entry for an idle clip wins, and a hand-added avatar whose family is already
    // listed above does not appear a second time.
    if (manual_idles.contains(m.idle_path) || listed.contains(family)) continue;
    AvatarProfileEntry e = make_entry(m.label, family, m.idle_path, m.talk_path);
    e.preview_path = m.idle_path;
    e.manual = true;
    e.profile_key = _manual_profile_key(m.label);
    out.push_back(std::move(e));
    manual_idles.insert(m.idle_path);
    listed.insert(family);
  }
  return out;
}

// ---- Start-up -----------------------------------------------------------------------------------

void _migrate_videos_to_appdata() { _migrate_videos_to_appdata(program_dir()); }

void _migrate_videos_to_appdata(const QString& program_folder) {
  const QString old_dir = QDir(program_folder).filePath(QStringLiteral("videos"));
  if (!QFileInfo(old_dir).isDir()) return;
  const QString base = AVATAR_VIDEO_BASE_DIR();
  if (abs_path(old_dir) == abs_path(base)) return;
  QDir().mkpath(base);
  int copied = 0;
  bool failed = false;
  const QFileInfoList files = QDir(old_dir).entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
  for (const QFileInfo& fi : files) {
    if (!is_avatar_video_name(fi.fileName()) || !fi.isFile()) continue;
    const QString target = QDir(base).filePath(fi.fileName());
    // A file already in the new folder is kept and not counted. If every name exists there,
    // nothing is copied and the old folder stays in place.
    if (QFileInfo::exists(target)) continue;
    if (!copy_replacing(fi.absoluteFilePath(), target)) {
      failed = true;
      continue;
    }
    // The copy would otherwise carry the time of copying. ReadWrite matters here: QFile empties an
    // existing file when it is opened with WriteOnly alone.
    QFile out(target);
    if (out.open(QIODevice::ReadWrite)) {
      out.setFileTime(fi.lastModified(), QFileDevice::FileModificationTime);
      out.setFileTime(fi.lastRead(), QFileDevice::FileAccessTime);
    }
    ++copied;
  }
  // The old folder goes only when nothing is left behind uncopied: a failed copy is tried again next start.
  if (copied > 0 && !failed) QDir(old_dir).removeRecursively();
}

void _install_bundled_orvel_female() {
  const QString assets = program_assets_dir();
  // Without a shipped assets folder resource_dir() falls back to the program folder: nothing to install.
  if (abs_path(assets) == abs_path(program_dir())) return;
  _install_bundled_orvel_female(assets, platform::executable_path());
}

void _install_bundled_orvel_female(const QString& assets_dir, const QString& executable) {
  if (assets_dir.trimmed().isEmpty() || !QFileInfo(assets_dir).isDir()) return;
  const QString target_dir = QDir(AVATAR_DOWNLOAD_DIR()).filePath(kDefaultId);
  QDir().mkpath(target_dir);
  const QString marker_path = QDir(target_dir).filePath(QStringLiteral(".bundle_ts"));
  // Stays 0 when the marker file is missing or unreadable, which makes an existing program file
  // count as newer and leads to a fresh install.
  double marker = 0.0;
  {
    QFile f(marker_path);
    if (f.open(QIODevice::ReadOnly)) {
      bool ok = false;
      const double v = QString::fromUtf8(f.readAll()).trimmed().toDouble(&ok);
      if (ok && std::isfinite(v)) marker = v;
    }
  }
  double exe_time = 0.0;
  const QFileInfo exe(executable);
  if (!executable.isEmpty() && exe.exists()) exe_time = exe.lastModified().toMSecsSinceEpoch() / 1000.0;
  // Both times are seconds since the epoch. The margin of one second absorbs rounding in the
  // stored text and coarse file times: marker 1700000000.500 and program time 1700000001.2 give no
  // update, 1700000002.0 does. Without a program file the time is 0, and only missing clips are
  // installed.
  const bool update = exe_time > marker + 1.0;
  for (const QString& name : {kDefaultIdleFile, kDefaultTalkFile}) {
    const QString src = QDir(assets_dir).filePath(name);
    const QString dst = QDir(target_dir).filePath(name);
    if (!QFileInfo(src).isFile()) continue;
    // An update overwrites both clips, even ones changed by hand; otherwise only a clip that is
    // absent is restored.
    if (update || !QFileInfo::exists(dst)) copy_replacing(src, dst);
  }
  // Written after the copying, so a run cut short before this point leaves the old marker and the
  // next start copies again.
  if (update) {
    QFile f(marker_path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(QByteArray::number(exe_time, 'f', 3));
  }
}

}  // namespace orvel
