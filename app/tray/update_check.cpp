/*
 * Fetches a version number from the configured server, compares it with the running program's and
 * reports whether a newer one exists. run_update_check goes through schedule, endpoints, download
 * and parsing in that order, and the first step that cannot continue decides the outcome. Only a
 * valid answer stores last_update_check, so a failed check does not use up the interval.
 * start_update_check does this on a detached thread, since the download blocks, and posts the
 * outcome to the application's thread.
 */
#include "tray/update_check.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTextCodec>
#include <QTimer>

#include <cmath>
#include <thread>

#include "core/endpoints.h"
#include "core/logging.h"
#include "ui/look.h"

#ifndef ORVEL_UPDATE_URL_DEFAULT
#define ORVEL_UPDATE_URL_DEFAULT ""
#endif
#ifndef ORVEL_UPDATE_DOWNLOAD_URL_DEFAULT
#define ORVEL_UPDATE_DOWNLOAD_URL_DEFAULT ""
#endif

namespace orvel {

// ---- Versions -----------------------------------------------------------------------------------

std::optional<DottedVersion> parse_version(const QString& text) {
  // At most nine digits per part keep toUInt from overflowing: 999999999 still fits in 32 bits.
  static const QRegularExpression re(
      QStringLiteral("^(\\d{1,9})(?:\\.(\\d{1,9}))?(?:\\.(\\d{1,9}))?(?:\\.(\\d{1,9}))?(?:-([A-Za-z0-9.]{1,32}))?$"));
  const QRegularExpressionMatch m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  DottedVersion v;
  // Missing parts become 0, so there are exactly four: "1.2-beta" gives 1, 2, 0, 0 and the suffix
  // "beta".
  for (int i = 1; i <= 4; ++i) v.parts.push_back(m.captured(i).isEmpty() ? 0u : m.captured(i).toUInt());
  v.suffix = m.captured(5);
  return v;
}

// Both arguments need four parts, as parse_version delivers them. The parts compare as numbers, so
// 1.10 is above 1.9, and 1.2 equals 1.2.0.0.
int compare_versions(const DottedVersion& a, const DottedVersion& b) {
  for (size_t i = 0; i < 4; ++i) {
    if (a.parts[i] != b.parts[i]) return a.parts[i] < b.parts[i] ? -1 : 1;
  }
  if (a.suffix == b.suffix) return 0;
  if (a.suffix.isEmpty()) return 1;  // 1.2.0 > 1.2.0-beta
  if (b.suffix.isEmpty()) return -1;
  // Two different suffixes compare as text, character by character: "alpha" is below "beta".
  return a.suffix < b.suffix ? -1 : 1;
}

std::optional<QString> parse_version_body(const QByteArray& body) {
  if (body.isEmpty() || body.size() > UPDATE_BODY_MAX || body.contains('\0')) return std::nullopt;
  // A byte order mark is refused before decoding could drop it unnoticed.
  if (body.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
  const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(body.constData(), body.size(), &state);
  // remainingChars catches a multi-byte character cut off at the end of the body, which does not
  // count as invalid.
  if (state.invalidChars > 0 || state.remainingChars > 0) return std::nullopt;
  const QString trimmed = text.trimmed();
  if (!parse_version(trimmed)) return std::nullopt;
  return trimmed;
}

bool is_newer_version(const QString& server, const QString& own) {
  // If either version cannot be parsed the answer is false, so unreadable text never leads to a
  // hint.
  const auto s = parse_version(server);
  const auto o = parse_version(own);
  return s && o && compare_versions(*s, *o) > 0;
}

// ---- Schedule -----------------------------------------------------------------------------------

double last_update_check_seconds(const Json& value, double now) {
  // Numbers and numeric strings are accepted; any other value stays 0, which means never checked.
  double last = 0.0;
  if (value.is_number()) {
    last = value.get<double>();
  } else if (value.is_string()) {
    bool ok = false;
    last = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
    if (!ok) last = 0.0;
  }
  // A time in the future, as after the clock was set back, also counts as never checked. Otherwise
  // the check would wait until the clock had caught up.
  if (!std::isfinite(last) || last < 0.0 || last > now) return 0.0;
  return last;
}

bool update_check_due(const Json& last_value, double now) {
  return now - last_update_check_seconds(last_value, now) >= double(UPDATE_CHECK_INTERVAL_S);
}

// ---- Hint ---------------------------------------------------------------------------------------

QString update_hint_html(const QString& version, const QUrl& download_page) {
  const QString accent = QString::fromLatin1(C_ACCENT);
  QString html = QStringLiteral("<span style='color:%1'><b>🔔 Neue ORVEL Version %2 verfügbar!</b>")
                     .arg(accent, version.toHtmlEscaped());
  if (download_page.isValid() && !download_page.isEmpty()) {
    const QString address = download_page.toString(QUrl::FullyEncoded);
    // The two-argument arg() fills both places in one pass. Chained calls would take a percent
    // sequence in the encoded address, such as %20, for another placeholder.
    html += QStringLiteral(" Jetzt herunterladen: <a href=\"%1\" style='color:%2'>%1</a>")
                .arg(address.toHtmlEscaped(), accent);
  }
  html += QStringLiteral("</span>");
  return html;
}

// ---- Endpoints ----------------------------------------------------------------------------------

namespace {

// Tells "not set anywhere" from "set but unusable": the first makes the check Off, the second
// yields an error text and Failed.
bool configured(const char* key, const char* env, const char* def) {
  return !QString::fromLocal8Bit(qgetenv(env)).trimmed().isEmpty() || !cfg_str(_load_config(), key).isEmpty() ||
         def[0] != '\0';
}

}  // namespace

UpdateEndpoints update_endpoints() {
  UpdateEndpoints e;
  if (configured("update_url", "ORVEL_UPDATE_URL", ORVEL_UPDATE_URL_DEFAULT)) {
    const EndpointResult base =
        resolve_endpoint("update_url", "ORVEL_UPDATE_URL", QString::fromUtf8(ORVEL_UPDATE_URL_DEFAULT));
    if (base.ok) {
      QUrl url = base.url;
      // The file name is appended to the path without doubled slashes: "/orvel//" becomes "/orvel"
      // and then "/orvel/version.txt".
      QString path = url.path();
      while (path.endsWith(QLatin1Char('/'))) path.chop(1);
      url.setPath(path + QStringLiteral("/version.txt"));
      url.setQuery(QString());
      url.setFragment(QString());
      e.version_url = url;
    } else {
      e.error = base.error;
    }
  }
  if (configured("update_download_url", "ORVEL_UPDATE_DOWNLOAD_URL", ORVEL_UPDATE_DOWNLOAD_URL_DEFAULT)) {
    const EndpointResult page = resolve_endpoint("update_download_url", "ORVEL_UPDATE_DOWNLOAD_URL",
                                                 QString::fromUtf8(ORVEL_UPDATE_DOWNLOAD_URL_DEFAULT));
    // The user opens this page from the hint, so only https is accepted. Otherwise the hint
    // appears without a link and download_error holds the reason.
    if (page.ok && page.url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0) {
      e.download_page = page.url;
    } else {
      e.download_error = page.ok ? QStringLiteral("update_download_url: nur https:// erlaubt") : page.error;
    }
  }
  return e;
}

// ---- Fetch --------------------------------------------------------------------------------------

namespace {

struct FetchResult {
  bool ok = false;
  QByteArray body;
  QString error;
};

// Blocks the calling thread. The local event loop drives the request, so this also works on a
// thread that has no loop of its own.
FetchResult fetch_version_file(const QUrl& url, int deadline_ms) {
  FetchResult r;
  QNetworkAccessManager nam;
  QNetworkRequest req(url);
  // Redirects are not followed; a 302 ends below as the error "HTTP 302".
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("ORVEL/%1").arg(QLatin1String(APP_VERSION)));
  if (url.scheme() == QLatin1String("https")) req.setSslConfiguration(tls_configuration());

  QNetworkReply* reply = nam.get(req);
  // One byte more than allowed is enough to recognise an oversized body while the buffer stays
  // bounded.
  reply->setReadBufferSize(UPDATE_BODY_MAX + 1);
  QEventLoop loop;
  // Both limits end the request through abort(), so these flags keep the real reason for the error
  // text.
  bool timed_out = false;
  bool too_big = false;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, reply, [&] {
    timed_out = true;
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
    const QVariant len = reply->header(QNetworkRequest::ContentLengthHeader);
    // Refuses early by the announced length. The header can be absent, so the readyRead handler
    // counts the bytes as well.
    if (len.isValid() && len.toLongLong() > UPDATE_BODY_MAX) {
      too_big = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
    r.body += reply->readAll();
    if (r.body.size() > UPDATE_BODY_MAX) {
      too_big = true;
      reply->abort();
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  deadline.start(deadline_ms);
  // If the reply has already finished, its signal is past and would no longer end the loop. An
  // abort also emits finished, so the limits leave the loop the same way.
  if (!reply->isFinished()) loop.exec();
  deadline.stop();
  if (!too_big && !timed_out) r.body += reply->readAll();

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The order matters: the program's own aborts come first because Qt reports them as errors too.
  // Status 0 means no HTTP answer came; the last error branch catches a transfer that broke after
  // a 200.
  if (timed_out) {
    r.error = QStringLiteral("keine Antwort in %1 s").arg(deadline_ms / 1000.0);
  } else if (too_big || r.body.size() > UPDATE_BODY_MAX) {
    r.error = QStringLiteral("Antwort zu lang");
  } else if (reply->error() != QNetworkReply::NoError && status == 0) {
    r.error = reply->errorString();
  } else if (status != 200) {
    r.error = QStringLiteral("HTTP %1").arg(status);
  } else if (reply->error() != QNetworkReply::NoError) {
    r.error = reply->errorString();
  } else {
    r.ok = true;
  }
  delete reply;
  return r;
}

double system_now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

UpdateCheckOutcome run_update_check(const UpdateCheckOptions& options) {
  UpdateCheckOutcome out;
  const double now = options.now ? options.now() : system_now();
  const Json cfg = _load_config();
  const Json last = cfg.contains("last_update_check") ? cfg["last_update_check"] : Json();
  if (!update_check_due(last, now)) {
    out.kind = UpdateCheckOutcome::NotDue;
    return out;
  }
  const UpdateEndpoints ends = update_endpoints();
  out.download_page = ends.download_page;
  out.download_error = ends.download_error;
  if (!ends.version_url.isValid()) {
    // No error text means that no address is configured, which is not a failure.
    out.kind = ends.error.isEmpty() ? UpdateCheckOutcome::Off : UpdateCheckOutcome::Failed;
    out.error = ends.error;
    return out;
  }
  const FetchResult got = fetch_version_file(ends.version_url, options.deadline_ms);
  if (!got.ok) {
    out.kind = UpdateCheckOutcome::Failed;
    out.error = got.error;
    return out;
  }
  const std::optional<QString> version = parse_version_body(got.body);
  if (!version) {
    out.kind = UpdateCheckOutcome::Failed;
    out.error = QStringLiteral("keine gültige Versionsnummer");
    return out;
  }
  // Rounded down so that the stored time is never ahead of `now`: 1000.7 is stored as 1000. A
  // later time would be read back as never checked.
  try_update_config([now](Json& c) { c["last_update_check"] = (long long)std::floor(now); });
  const QString own = options.app_version.isEmpty() ? QString::fromLatin1(APP_VERSION) : options.app_version;
  out.version = *version;
  out.kind = is_newer_version(*version, own) ? UpdateCheckOutcome::Newer : UpdateCheckOutcome::UpToDate;
  return out;
}

void start_update_check(QObject* context, std::function<void(const UpdateCheckOutcome&)> done,
                        const UpdateCheckOptions& options) {
  // The context may be destroyed while the download runs; the QPointer then turns null and `done`
  // is not called.
  QPointer<QObject> target(context);
  std::thread([target, done = std::move(done), options] {
    run_guarded("update check", [&] {
      const UpdateCheckOutcome out = run_update_check(options);
      if (out.kind == UpdateCheckOutcome::Newer && !out.download_error.isEmpty()) {
        console(QStringLiteral("ℹ️ Update-Hinweis ohne Link: ") + out.download_error);
      }
      if (out.kind == UpdateCheckOutcome::Failed && !out.error.isEmpty()) {
        console(QStringLiteral("ℹ️ Update-Prüfung: ") + out.error);
      }
      if (!done) return;
      // The application object outlives this thread; the context is checked on its own thread.
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return;
      // `done` runs on the application object's thread, so the context has to live there for the
      // check and its deletion not to overlap.
      QMetaObject::invokeMethod(
          app, [target, done, out] { if (target) done(out); }, Qt::QueuedConnection);
    });
  }).detach();
}

}  // namespace orvel
