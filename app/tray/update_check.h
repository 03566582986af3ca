#pragma once
// The daily update check: the version number at <update_url>/version.txt, compared with the
// program's own. Parsing and the rules are pure; the fetch runs on a thread of its own and reports
// to the GUI thread. Nothing is ever downloaded or run: a newer version only gives a hint with a
// link, which the user may click.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <vector>

#include "core/config_store.h"

namespace orvel {

inline constexpr int UPDATE_CHECK_INTERVAL_S = 86400;
inline constexpr int UPDATE_FETCH_DEADLINE_MS = 8000;  // the whole request, connection to last byte
inline constexpr int UPDATE_BODY_MAX = 256;

// A dotted version: 1 to 4 numbers (each at most 9 digits) and an optional "-suffix" of letters,
// digits and dots ("1.2.0-beta"). Missing parts count as 0 (1.2 = 1.2.0).
struct DottedVersion {
  std::vector<unsigned> parts;  // always 4 entries
  QString suffix;               // without the "-"; empty for a release
};
std::optional<DottedVersion> parse_version(const QString& text);
// <0, 0, >0. A release ranks above any suffixed build of the same numbers; suffixes compare as text.
int compare_versions(const DottedVersion& a, const DottedVersion& b);

// The version in a version.txt body: strict UTF-8 (no byte-order mark, no NUL), white space
// trimmed, then a dotted version. Empty for anything else (HTML, markup, huge numbers, empty).
std::optional<QString> parse_version_body(const QByteArray& body);
// Whether `server` names a newer version than `own`.
bool is_newer_version(const QString& server, const QString& own);

// The stored last_update_check as seconds; a missing, non-numeric, negative or future value is 0.
double last_update_check_seconds(const Json& value, double now);
// Whether a check is due: at least UPDATE_CHECK_INTERVAL_S since the last successful one.
bool update_check_due(const Json& last_value, double now);

// The chat line of the hint (HTML): the version escaped; with a download link when the page's
// address is known.
QString update_hint_html(const QString& version, const QUrl& download_page);

// The endpoints: update_url / ORVEL_UPDATE_URL plus "/version.txt", and the download page
// update_download_url / ORVEL_UPDATE_DOWNLOAD_URL (https only). Unset: invalid URLs, no error.
struct UpdateEndpoints {
  QUrl version_url;    // invalid when off
  QUrl download_page;  // invalid when unknown
  QString error;       // a configured but refused version address
  QString download_error;  // a configured but refused download page
};
UpdateEndpoints update_endpoints();

struct UpdateCheckOptions {
  QString app_version;                 // empty: APP_VERSION
  std::function<double()> now;         // seconds since the epoch; empty: the system clock
  int deadline_ms = UPDATE_FETCH_DEADLINE_MS;
};

struct UpdateCheckOutcome {
  enum Kind { NotDue, Off, Failed, UpToDate, Newer } kind = Off;
  QString version;   // the server's version (UpToDate, Newer)
  QUrl download_page;
  QString download_error;  // why there is no download page although one is configured
  QString error;     // Failed
};

// The whole check on the calling thread (a worker): due test, fetch, parse, store last_update_check
// after a valid answer.
UpdateCheckOutcome run_update_check(const UpdateCheckOptions& options = {});

// Starts run_update_check on a new background thread; `done` is then called on the thread of
// `context` (queued) unless the context is gone by then.
void start_update_check(QObject* context, std::function<void(const UpdateCheckOutcome&)> done,
                        const UpdateCheckOptions& options = {});

}  // namespace orvel
