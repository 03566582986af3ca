/*
 * Turns the server's avatar list into known-avatar entries and into clips on disk. The answer is
 * checked for depth, parsed and filtered into entries; the refresh caches the raw list and merges
 * the entries, while the download check walks them and fetches clips that are missing or whose
 * marker differs. Clips and thumbnails go through fetch_to_file, which verifies a temporary file
 * before it replaces the target. A DownloadClaim per id keeps the check and the picker's own
 * download from working on one avatar together. The refresh and the check run on separate threads
 * that share one cancel flag.
 */
#include "avatars/avatar_catalogue.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSaveFile>
#include <QSet>

#include <chrono>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "core/config_store.h"
#include "core/endpoints.h"
#include "core/logging.h"
#include "core/paths.h"

namespace orvel {

namespace {

using OJson = nlohmann::ordered_json;

// Deeper nesting than any catalogue needs is refused before parsing.
constexpr int kMaxJsonDepth = 32;

// Counts open brackets without parsing and ignores those inside strings. With max_depth 2, the
// text [[{ fails at its third character. Balance is not judged here; that is left to the parser.
bool nesting_within(const QByteArray& body, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : body) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

QString str_member(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

// Accepts a string or a number, so an updated_at of 17 and one of "17" both give the text 17.
// Strings are trimmed because read_marker trims too and the two are compared for equality.
QString text_member(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>()).trimmed();
  if (it->is_number()) return QString::fromStdString(it->dump());
  return {};
}

// A short form of outside text for console lines.
QString shown(const QString& s) {
  // Control characters become question marks, so an id with a line break in it still fills one
  // console line.
  QString t = s.left(60);
  for (QChar& c : t)
    if (c.unicode() < 0x20) c = QLatin1Char('?');
  return t + (s.size() > 60 ? QStringLiteral("…") : QString());
}

QString now_with_micros() {
  // Seconds and fraction come from one clock reading, so they cannot disagree at a second
  // boundary. The fraction is padded to six digits: 1234 µs is written as 001234.
  const auto now = std::chrono::system_clock::now();
  const qint64 us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(us / 1000);
  return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.")) + QStringLiteral("%1").arg(us % 1000000, 6, 10, QLatin1Char('0'));
}

// A missing or unreadable marker gives empty text, which check_role takes as "not known to be
// current".
QString read_marker(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(f.read(4096)).trimmed();
}

// The bytes reach the real name only with commit(), so a failed write leaves the previous file in
// place.
bool write_text_atomic(const QString& path, const QByteArray& bytes) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  if (f.write(bytes) != bytes.size()) {
    f.cancelWriting();
    return false;
  }
  return f.commit();
}

void status_to(const AvatarCheckOptions& o, const QString& text) {
  if (o.status) o.status(text);
}

// One role of the check: true when a new file landed.
bool check_role(const CatalogueAvatar& a, const QString& role, const QString& address, const AvatarCheckOptions& o) {
  const QString target = avatar_download_target(a.id, role);
  const QString marker = avatar_download_marker(a.id, role);
  const QString suffix = QLatin1Char('_') + role;
  try {
    const QFileInfo fi(target);
    // A clip counts as current only when it has the minimum size and its marker equals the
    // catalogue's updated_at. An entry without updated_at never passes and is fetched on every
    // check.
    if (fi.isFile() && fi.size() >= AVATAR_VIDEO_MIN_BYTES && !a.updated_at.isEmpty()) {
      const QString have = read_marker(marker);
      if (!have.isEmpty() && have == a.updated_at) return false;
    }
  } catch (...) {
  }
  status_to(o, QStringLiteral("Lade %1 …").arg(a.id));
  if (!QDir().mkpath(avatar_download_folder(a.id))) {
    console(QStringLiteral("❌ Avatar-Download %1: Ordner nicht anlegbar").arg(a.id));
    return false;
  }
  const QUrl url(address, QUrl::StrictMode);
  // The address must be in the log before the transfer starts; when the log cannot be written,
  // nothing is downloaded.
  if (!append_log_text(QStringLiteral("\n[DEBUG] %1 Download URL (%2): %3\n")
                           .arg(now_with_micros(), suffix, loggable_url(url)))) {
    console(QStringLiteral("❌ Avatar-Download %1: Log nicht schreibbar").arg(a.id));
    return false;
  }
  FetchOptions fo;
  fo.limits = o.video;
  fo.progress = o.progress;
  fo.cancel = o.cancel;
  fo.min_bytes = AVATAR_VIDEO_MIN_BYTES;
  // Runs on the temporary file, so a clip that does not decode never replaces the one already
  // there.
  fo.verify = verify_video_first_frame;
  const FetchResult r = fetch_to_file(url, target, fo);
  // The body can be complete and still be rejected for its size or its first frame, so this line
  // may be logged for a download that fails below.
  if (r.body_complete)
    append_log_text(QStringLiteral("[DEBUG] %1 Download fertig (%2): %3 Bytes (Content-Length=%4)\n")
                        .arg(now_with_micros(), suffix)
                        .arg(r.bytes)
                        .arg(r.content_length < 0 ? 0 : r.content_length));
  if (!r.ok) {
    console(QStringLiteral("❌ Avatar-Download %1 (%2): %3").arg(a.id, role, r.error));
    return false;
  }
  // Written only after the clip is in place. If this step is missed or fails, the marker does not
  // match and the next check fetches the clip again.
  write_text_atomic(marker, a.updated_at.toUtf8());
  return true;
}

}  // namespace

// ---- Parsing ------------------------------------------------------------------------------------

CatalogueParse parse_avatar_list(const OJson& avatars) {
  CatalogueParse p;
  if (!avatars.is_array()) {
    p.error = QStringLiteral("Ungültige Antwort: 'avatars' ist keine Liste");
    return p;
  }
  // From here on the list is usable: a bad member adds a skipped line but does not fail the whole
  // answer.
  p.ok = true;
  // The raw list keeps the skipped members too. It is what the cache stores and what the download
  // check counts as listed.
  p.avatars = avatars;
  QSet<QString> seen;  // lower case
  int index = 0;
  for (const OJson& obj : avatars) {
    // Counts from 1 and includes skipped members, so the number in a message is the member's place
    // in the list.
    ++index;
    if (!obj.is_object()) {
      p.skipped << QStringLiteral("Katalog-Eintrag %1 übersprungen: kein Objekt").arg(index);
      continue;
    }
    auto id_it = obj.find("github_id");
    if (id_it == obj.end() || !id_it->is_string() || id_it->get<std::string>().empty()) {
      p.skipped << QStringLiteral("Katalog-Eintrag %1 übersprungen: keine github_id").arg(index);
      continue;
    }
    CatalogueAvatar a;
    a.id = QString::fromStdString(id_it->get<std::string>());
    if (!is_safe_avatar_id(a.id)) {
      p.skipped << QStringLiteral("Katalog-Eintrag %1 übersprungen: unzulässige id '%2'").arg(index).arg(shown(a.id));
      continue;
    }
    if (seen.contains(a.id.toLower())) {
      p.skipped << QStringLiteral("Katalog-Eintrag %1 übersprungen: id '%2' doppelt").arg(index).arg(shown(a.id));
      continue;
    }
    // Entered only after all checks, so a rejected member does not reserve its id. After "Anna" is
    // accepted, a later "anna" is dropped.
    seen.insert(a.id.toLower());
    // contains() comes first because operator[] on a const object needs an existing key. A missing
    // or non-string label falls back to the id; an empty string stays empty.
    a.label = obj.contains("label") && obj["label"].is_string() ? str_member(obj, "label") : a.id;
    a.idle_url = str_member(obj, "idle_url").trimmed();
    a.talk_url = str_member(obj, "talk_url").trimmed();
    a.updated_at = text_member(obj, "updated_at");
    a.thumb_url = str_member(obj, "thumb_url").trimmed();
    a.gender = str_member(obj, "gender");
    p.entries.push_back(a);
  }
  return p;
}

CatalogueParse parse_avatar_catalogue(const QByteArray& body) {
  CatalogueParse p;
  if (!nesting_within(body, kMaxJsonDepth)) {
    p.error = QStringLiteral("Ungültige Antwort: zu tief verschachtelt");
    return p;
  }
  // With exceptions switched off, broken text yields a discarded value, which is tested next.
  OJson doc = OJson::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (doc.is_discarded()) {
    p.error = QStringLiteral("Ungültige Antwort: kein JSON");
    return p;
  }
  if (!doc.is_object()) {
    p.error = QStringLiteral("Ungültige Antwort: kein JSON-Objekt");
    return p;
  }
  auto it = doc.find("avatars");
  // A missing or null list is a valid answer with no entries, not an error.
  if (it == doc.end() || it->is_null()) {
    p.ok = true;
    return p;
  }
  return parse_avatar_list(*it);
}

// ---- Known-avatar list and cache ----------------------------------------------------------------

AvatarSpecList::List specs_with_catalogue(const std::vector<CatalogueAvatar>& entries) {
  AvatarSpecList::List out;
  // Of the built-in entries only this one is carried over; the other ids in the result come from
  // the catalogue.
  for (const AvatarSpec& s : AvatarSpecList::builtin())
    if (s.id == QLatin1String("orvel_female")) out.push_back(s);
  for (const CatalogueAvatar& a : entries) {
    if (a.id.isEmpty() || a.id == QLatin1String("orvel_female")) continue;
    AvatarSpec s;
    s.id = a.id;
    s.label = a.label;
    // The id is the only name a catalogue avatar is given.
    s.names = QStringList{a.id};
    s.thumb_url = a.thumb_url;
    s.gender = a.gender;
    out.push_back(s);
  }
  return out;
}

void _apply_server_avatars_to_specs(const std::vector<CatalogueAvatar>& entries) {
  AvatarSpecList::List specs = specs_with_catalogue(entries);
  // A single entry means the catalogue contributed nothing beyond the built-in avatar, so the
  // present list stays.
  if (specs.size() <= 1) return;
  AVATAR_PROFILE_SPECS.replace(std::move(specs));
}

QString avatar_specs_cache_path() { return config_path(QStringLiteral("avatar_specs_cache.json")); }

std::vector<CatalogueAvatar> _load_cached_avatar_specs() {
  QFile f(avatar_specs_cache_path());
  if (!f.open(QIODevice::ReadOnly)) return {};
  // One byte more than the limit is requested, so a file exactly at the limit can be told from a
  // larger one.
  const QByteArray bytes = f.read(AVATAR_CATALOGUE_MAX_BYTES + 1);
  if (bytes.size() > AVATAR_CATALOGUE_MAX_BYTES || !nesting_within(bytes, kMaxJsonDepth)) return {};
  const OJson doc = OJson::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  // The cache passes through the same parser as a server answer, so its ids are checked again
  // before they name files. Skipped lines are not reported here.
  return parse_avatar_list(doc).entries;
}

bool _save_avatar_specs_cache(const OJson& avatars) {
  try {
    QDir().mkpath(config_dir());
    // Non-ASCII text is written unescaped, and invalid UTF-8 is replaced instead of making dump()
    // throw.
    const std::string text = avatars.dump(2, ' ', false, OJson::error_handler_t::replace);
    return write_text_atomic(avatar_specs_cache_path(), QByteArray::fromStdString(text));
  } catch (const std::exception&) {
    return false;
  }
}

// ---- Fetching -----------------------------------------------------------------------------------

QUrl avatar_catalogue_url(QString* error) {
  const EndpointResult ep = avatar_catalog_endpoint();
  if (!ep.ok) {
    if (error) *error = ep.error;
    return {};
  }
  QUrl url = ep.url;
  // Trailing slashes go first, so a base path of /orvel/ gives /orvel/api_avatars.php, without a
  // double slash.
  QString path = url.path();
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  url.setPath(path + QStringLiteral("/api_avatars.php"));
  return url;
}

CatalogueFetch fetch_avatar_catalogue(int deadline_ms, const CancelFlag& cancel) {
  CatalogueFetch out;
  const QUrl url = avatar_catalogue_url(&out.error);
  // The reason is already in out.error, put there by avatar_catalogue_url.
  if (url.isEmpty()) return out;
  FetchOptions fo;
  // The last value, the idle timeout, is 0 and therefore off; the deadline alone bounds the time.
  fo.limits = FetchLimits{AVATAR_CATALOGUE_MAX_BYTES, deadline_ms, 0};
  fo.cancel = cancel;
  const FetchResult r = fetch_to_memory(url, fo);
  if (!r.ok) {
    out.error = r.error;
    return out;
  }
  out.parse = parse_avatar_catalogue(r.body);
  for (const QString& line : out.parse.skipped) console(QStringLiteral("⚠️ ") + line);
  if (!out.parse.ok) {
    out.error = out.parse.error;
    return out;
  }
  out.ok = true;
  return out;
}

void _refresh_avatar_specs_from_server(const CancelFlag& cancel) {
  const CatalogueFetch f = fetch_avatar_catalogue(AVATAR_CATALOGUE_REFRESH_MS, cancel);
  if (!f.ok) {
    console(QStringLiteral("Avatar-Katalog nicht geladen: %1").arg(f.error));
    return;
  }
  // An answer without usable entries leaves both the cache and the known-avatar list untouched.
  if (f.parse.entries.empty()) return;
  // The list is cached as received, then merged; a failed cache write does not hold back the
  // merge.
  _save_avatar_specs_cache(f.parse.avatars);
  _apply_server_avatars_to_specs(f.parse.entries);
}

// ---- Files of a catalogue avatar ----------------------------------------------------------------

QString avatar_download_folder(const QString& id) { return QDir(AVATAR_DOWNLOAD_DIR()).filePath(id); }

QString avatar_download_target(const QString& id, const QString& role) {
  return QDir(avatar_download_folder(id)).filePath(id + QLatin1Char('_') + role + QStringLiteral(".mp4"));
}

QString avatar_download_marker(const QString& id, const QString& role) {
  return QDir(avatar_download_folder(id)).filePath(QStringLiteral(".last_dl_") + role);
}

// Opens the file with FFmpeg and decodes one frame; empty text means success, as
// FetchOptions::verify expects. An exception ends in the same reason as an unreadable frame.
QString verify_video_first_frame(const QString& path) {
  try {
    cv::VideoCapture cap;
    bool ok = false;
    if (cap.open(QFile::encodeName(path).toStdString(), cv::CAP_FFMPEG)) {
      cv::Mat frame;
      ok = cap.read(frame) && !frame.empty();
    }
    // The file is closed here, before fetch_to_file goes on to rename it.
    cap.release();
    if (ok) return {};
  } catch (const std::exception&) {
  }
  return QStringLiteral("Video nicht lesbar");
}

// ---- The download check -------------------------------------------------------------------------

std::pair<int, int> _check_and_download_avatars(const AvatarCheckOptions& o) {
  status_to(o, QStringLiteral("Verbinde mit ORVEL-Server..."));
  const CatalogueFetch f = fetch_avatar_catalogue(o.catalogue_deadline_ms, o.cancel);
  if (!f.ok) {
    console(QStringLiteral("Avatar-Prüfung: %1").arg(f.error));
    status_to(o, QStringLiteral("⚠  Server nicht erreichbar."));
    return {0, 0};
  }
  // Counts the list as received, so members that were skipped in parsing are included.
  const int listed = int(f.parse.avatars.size());
  QDir().mkpath(AVATAR_DOWNLOAD_DIR());
  // Leftovers of downloads that a closed program never finished.
  const QDir downloads(AVATAR_DOWNLOAD_DIR());
  // The folder name is the avatar id and so also the claim key. A claimed folder is passed over
  // because its partial file belongs to a running transfer.
  for (const QString& sub : downloads.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden))
    if (!download_claimed(sub)) remove_partial_downloads(downloads.filePath(sub));

  const QSet<QString> blacklist = _load_avatar_blacklist();
  int fresh = 0;
  for (const CatalogueAvatar& a : f.parse.entries) {
    // Stops between avatars; a transfer under way watches the same flag through its fetch options.
    if (o.cancel && o.cancel->load()) break;
    if (a.idle_url.isEmpty()) continue;
    // The plain id or either role name on the blacklist blocks both clips of the avatar.
    if (blacklist.contains(a.id) || blacklist.contains(a.id + QStringLiteral("_idle")) ||
        blacklist.contains(a.id + QStringLiteral("_talk")))
      continue;
    // Held until the end of this loop pass, so one claim covers the idle and the talk clip.
    DownloadClaim claim(a.id);
    if (!claim.acquired()) continue;  // the download list is fetching it right now
    if (check_role(a, QStringLiteral("idle"), a.idle_url, o)) ++fresh;
    // The talk clip is tried even when the idle clip was current or failed.
    if (!a.talk_url.isEmpty() && check_role(a, QStringLiteral("talk"), a.talk_url, o)) ++fresh;
  }
  const QString done = fresh > 0 ? QStringLiteral("✓  %1 neue Datei(en) heruntergeladen.").arg(fresh)
                                 : QStringLiteral("✓  Alle Avatare sind aktuell.");
  status_to(o, done);
  console(QStringLiteral("Avatar-Prüfung: ") + done);
  return {fresh, listed};
}

// ---- Thumbnails ---------------------------------------------------------------------------------

QString _get_avatar_thumb_path(const QString& id, const QString& address, int deadline_ms) {
  // The id becomes a file name below, so it is checked before any path is built.
  if (id.isEmpty() || !is_safe_avatar_id(id)) return {};
  const QString folder = config_path(QStringLiteral("thumbs"));
  QDir().mkpath(folder);
  const QString path = QDir(folder).filePath(id + QStringLiteral(".jpg"));
  // An existing file wins before the address is looked at: it serves offline starts, and a changed
  // thumb_url does not renew it.
  if (QFileInfo(path).isFile()) return path;
  if (address.trimmed().isEmpty()) return {};
  FetchOptions fo;
  fo.limits = FetchLimits{AVATAR_THUMB_MAX_BYTES, deadline_ms, 0};
  fo.verify = [](const QString& tmp) {
    QImage image;
    return image.load(tmp) && !image.isNull() ? QString() : QStringLiteral("kein Bild");
  };
  const FetchResult r = fetch_to_file(QUrl(address.trimmed(), QUrl::StrictMode), path, fo);
  return r.ok ? path : QString();
}

// ---- Download list ------------------------------------------------------------------------------

bool is_catalogue_avatar_installed(const QString& id) {
  if (!is_safe_avatar_id(id)) return false;
  const QDir base(_avatar_video_base_dir());
  // The idle clip decides, in the download folder or directly in the base folder as mp4 or avi. A
  // missing talk clip does not matter.
  return QFileInfo::exists(avatar_download_target(id, QStringLiteral("idle"))) ||
         QFileInfo::exists(base.filePath(id + QStringLiteral("_idle.mp4"))) ||
         QFileInfo::exists(base.filePath(id + QStringLiteral("_idle.avi")));
}

AvatarInstallResult download_catalogue_avatar(const CatalogueAvatar& a, const std::function<void(int)>& progress,
                                              const CancelFlag& cancel, FetchLimits video) {
  AvatarInstallResult out;
  if (!is_safe_avatar_id(a.id)) {
    out.error = QStringLiteral("Unzulässige Avatar-id");
    return out;
  }
  // Lives until the function returns, so the download check skips this avatar during both
  // transfers.
  DownloadClaim claim(a.id);
  if (!claim.acquired()) {
    out.error = QStringLiteral("Wird bereits geladen");
    return out;
  }
  // An error while changing the blacklist does not stop the download.
  try {
    _remove_from_avatar_blacklist(QStringList{a.id, a.id + QStringLiteral("_idle"), a.id + QStringLiteral("_talk")});
  } catch (...) {
  }
  if (!QDir().mkpath(avatar_download_folder(a.id))) {
    out.error = QStringLiteral("Ordner nicht anlegbar");
    return out;
  }
  std::vector<std::pair<QString, QString>> roles;
  if (!a.idle_url.isEmpty()) roles.emplace_back(QStringLiteral("idle"), a.idle_url);
  if (!a.talk_url.isEmpty()) roles.emplace_back(QStringLiteral("talk"), a.talk_url);
  if (roles.empty()) {
    out.error = QStringLiteral("Keine Download-URL verfügbar");
    return out;
  }
  for (size_t i = 0; i < roles.size(); ++i) {
    FetchOptions fo;
    fo.limits = video;
    fo.cancel = cancel;
    fo.min_bytes = AVATAR_VIDEO_MIN_BYTES;
    fo.verify = verify_video_first_frame;
    if (progress) {
      const int n = int(roles.size());
      // Each clip gets an equal share. With two clips, the second at 50 percent reports (100 + 50)
      // / 2 = 75; a lone clip's percentage passes through unchanged.
      fo.progress = [progress, i, n](int p) { progress(int((int(i) * 100 + p) / n)); };
    }
    const FetchResult r = fetch_to_file(QUrl(roles[i].second, QUrl::StrictMode),
                                        avatar_download_target(a.id, roles[i].first), fo);
    // The first failure ends the job. An idle clip that was already fetched stays on disk.
    if (!r.ok) {
      out.cancelled = r.cancelled;
      out.error = r.error;
      return out;
    }
  }
  out.ok = true;
  return out;
}

// ---- Start-up jobs ------------------------------------------------------------------------------

void AvatarCatalogueJobs::merge_cached() {
  const std::vector<CatalogueAvatar> cached = _load_cached_avatar_specs();
  if (!cached.empty()) _apply_server_avatars_to_specs(cached);
}

void AvatarCatalogueJobs::start_refresh() {
  // A thread stays joinable after its work is done until it is joined, so repeated calls do not
  // start a second refresh.
  if (refresh_.joinable()) return;
  // The thread captures its own copy of the flag handle and does not touch this object.
  CancelFlag cancel = cancel_;
  refresh_ = std::thread([cancel] { run_guarded("avatar catalogue refresh", [&] { _refresh_avatar_specs_from_server(cancel); }); });
}

void AvatarCatalogueJobs::start_check() {
  if (check_.joinable()) return;
  CancelFlag cancel = cancel_;
  check_ = std::thread([cancel] {
    run_guarded("avatar download check", [&] {
      AvatarCheckOptions o;
      o.cancel = cancel;
      _check_and_download_avatars(o);
    });
  });
}

void AvatarCatalogueJobs::stop() {
  // Both jobs see the flag before the first join, so they wind down side by side. The flag is
  // never reset: a job started after this has its fetch cancelled at once.
  cancel_->store(true);
  if (refresh_.joinable()) refresh_.join();
  if (check_.joinable()) check_.join();
}

// Destroying a std::thread that is still joinable ends the program, so both must be joined first.
AvatarCatalogueJobs::~AvatarCatalogueJobs() { stop(); }

}  // namespace orvel
