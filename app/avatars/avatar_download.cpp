/*
 * Fetches an address into memory or into a file, within limits on size, time and cancellation.
 * Both ways share run_fetch, which checks the address, follows redirects itself and hands the body
 * on piece by piece, blocking its caller in a local event loop. The file variant writes to a
 * hidden temporary file beside the target and renames it only after the size and verify checks
 * pass. Claims are a separate, process-wide set of keys behind one mutex, which callers use to
 * keep two downloads of the same thing apart.
 */
#include "avatars/avatar_download.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTemporaryFile>
#include <QTimer>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/endpoints.h"

namespace orvel {

namespace {

// Part of each temporary name made in fetch_to_file and the mark by which leftovers are found
// again, so both uses must keep the same text.
const QLatin1String kPartialMark(".part-");

std::mutex g_claims_mutex;
QSet<QString>& claims() {
  static QSet<QString> set;
  return set;
}

QString mib(qint64 bytes) { return QString::number(double(bytes) / double(1 << 20), 'f', 1) + QStringLiteral(" MiB"); }

// One transfer; write_piece takes each piece of the body and returns false on a write error.
// Redirects are followed here, hop by hop, rather than by the network layer: Qt 5.15 loses the
// answer of the third request of a chain under its user-verified policy, and each hop's target has
// to pass our own rule anyway.
FetchResult run_fetch(const QUrl& first_url, const FetchOptions& o, const std::function<bool(const QByteArray&)>& write_piece) {
  FetchResult r;
  QString why;
  if (!is_allowed_download_url(first_url, &why)) {
    r.error = why;
    return r;
  }
  if (o.cancel && o.cancel->load()) {
    r.cancelled = true;
    r.error = QStringLiteral("Abgebrochen");
    return r;
  }

  QNetworkAccessManager nam;
  const QSslConfiguration tls = tls_configuration();
  const qint64 max = o.limits.max_bytes;
  // Started once for the whole redirect chain, so the deadline covers all hops together.
  QElapsedTimer clock;
  clock.start();
  QUrl current = first_url;
  constexpr int kMaxRedirects = 5;

  for (int hop = 0;; ++hop) {
    QNetworkRequest req(current);
    req.setSslConfiguration(tls);
    req.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("ORVEL/1.0"));
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // "No byte for this long": a slow line that keeps delivering still finishes.
    if (o.limits.idle_timeout_ms > 0) req.setTransferTimeout(o.limits.idle_timeout_ms);

    QNetworkReply* reply = nam.get(req);
    reply->setReadBufferSize(16 * DOWNLOAD_PIECE_BYTES);  // the body never piles up in memory
    QEventLoop loop;
    QString fail;      // our own reason for stopping the transfer
    QUrl redirect;     // set when this hop answered with a redirect
    int last_percent = -1;

    auto abort_with = [&](const QString& e) {
      // The first reason is kept. It is set before abort(), which can emit signals at once, so
      // handlers already find the transfer stopped.
      if (fail.isEmpty()) fail = e;
      if (!reply->isFinished()) reply->abort();
    };
    auto status_of = [&] { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); };
    // Whether the answer's head allows a body; false once this hop is being stopped.
    auto head_ok = [&]() -> bool {
      if (!fail.isEmpty() || redirect.isValid()) return false;
      const int status = status_of();
      if (status == 0) return true;  // not known yet
      if (status >= 300 && status < 400 && reply->hasRawHeader("Location")) {
        // A relative Location is resolved against the address of this hop, not the first one.
        const QUrl to = current.resolved(QUrl::fromEncoded(reply->rawHeader("Location")));
        QString reason;
        // Hops count from 0, so five redirects are followed and a redirect from the sixth request
        // is refused.
        if (hop >= kMaxRedirects) abort_with(QStringLiteral("Zu viele Weiterleitungen"));
        else if (!is_allowed_redirect(current, to, &reason))
          abort_with(QStringLiteral("Weiterleitung abgelehnt: ") + reason);
        else {
          redirect = to;
          reply->abort();
        }
        return false;
      }
      if (status < 200 || status >= 300) {
        abort_with(QStringLiteral("HTTP-Fehler %1").arg(status));
        return false;
      }
      bool has = false;
      const qint64 len = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&has);
      if (has) r.content_length = len;
      // An announced size over the limit stops the transfer before the body is read. A max of 0
      // means no limit.
      if (has && max > 0 && len > max) {
        abort_with(QStringLiteral("Antwort zu groß (%1 > %2)").arg(mib(len), mib(max)));
        return false;
      }
      return true;
    };
    auto drain = [&] {
      while (fail.isEmpty() && reply->bytesAvailable() > 0) {
        const QByteArray piece = reply->read(DOWNLOAD_PIECE_BYTES);
        if (piece.isEmpty()) break;
        r.bytes += piece.size();
        // Counted again on the bytes that arrive, since the length may not have been announced.
        if (max > 0 && r.bytes > max) {
          abort_with(QStringLiteral("Antwort zu groß (über %1)").arg(mib(max)));
          return;
        }
        if (!write_piece(piece)) {
          abort_with(QStringLiteral("Schreibfehler"));
          return;
        }
      }
      if (o.progress && r.content_length > 0) {
        // 512 of 2048 bytes give 25. The callback runs only when the whole percentage changes, and
        // not at all without a known length.
        const int percent = int(qMin<qint64>(100, r.bytes * 100 / r.content_length));
        if (percent != last_percent) {
          last_percent = percent;
          o.progress(percent);
        }
      }
    };

    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] { head_ok(); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
      if (head_ok()) drain();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply, [&] { abort_with(QStringLiteral("Zeitüberschreitung")); });
    // Each hop gets what is left: with a 10000 ms deadline and 4000 ms used, 6000 ms. A used-up
    // budget still starts the timer with 1 ms, so it fires almost at once.
    if (o.limits.deadline_ms > 0) deadline.start(int(qMax<qint64>(1, o.limits.deadline_ms - clock.elapsed())));
    QTimer cancel_poll;
    // The flag is set from elsewhere and wakes no event loop, so it is polled every 20 ms.
    QObject::connect(&cancel_poll, &QTimer::timeout, reply, [&] {
      if (o.cancel && o.cancel->load()) {
        r.cancelled = true;
        abort_with(QStringLiteral("Abgebrochen"));
      }
    });
    if (o.cancel) cancel_poll.start(20);

    // A reply that is already finished will not emit finished again, and exec() would then wait
    // without end.
    if (!reply->isFinished()) loop.exec();
    deadline.stop();
    cancel_poll.stop();

    const int status = status_of();
    r.status = status;
    // Takes bytes still in the buffer after the last readyRead; without this the end of the body
    // could be lost.
    if (fail.isEmpty() && !redirect.isValid() && reply->error() == QNetworkReply::NoError && head_ok()) drain();
    const QNetworkReply::NetworkError error = reply->error();
    const QString error_text = reply->errorString();
    // Deleted within the hop, after error and text are copied. The handlers refer to locals of
    // this pass and go with the reply.
    delete reply;

    if (fail.isEmpty() && redirect.isValid()) {
      current = redirect;
      continue;
    }
    // Our own reason comes first, because our abort() also shows up as OperationCanceledError.
    // Without such a reason, that error means the transfer timeout struck.
    if (!fail.isEmpty()) {
      r.error = fail;
    } else if (error == QNetworkReply::OperationCanceledError) {
      r.error = QStringLiteral("Zeitüberschreitung: keine Daten seit %1 s").arg(o.limits.idle_timeout_ms / 1000.0);
    } else if (status != 0 && (status < 200 || status >= 300)) {
      r.error = QStringLiteral("HTTP-Fehler %1").arg(status);
    } else if (error != QNetworkReply::NoError) {
      r.error = error_text;
    } else if (status == 0) {
      r.error = QStringLiteral("Keine HTTP-Antwort");
    } else if (r.content_length >= 0 && r.bytes != r.content_length) {
      // A connection can close early without a network error, so the bytes are compared with the
      // announced length.
      r.error = QStringLiteral("Download unvollständig: %1 von %2 Bytes").arg(r.bytes).arg(r.content_length);
    } else {
      r.ok = true;
    }
    return r;
  }
}

}  // namespace

bool is_allowed_download_url(const QUrl& url, QString* why) {
  auto refuse = [&](const QString& reason) {
    if (why) *why = reason;
    return false;
  };
  if (!url.isValid() || url.isRelative() || url.host().isEmpty())
    return refuse(QStringLiteral("Keine gültige absolute Adresse"));
  if (!url.userInfo().isEmpty()) return refuse(QStringLiteral("Adresse mit Benutzerdaten abgelehnt"));
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("https")) return true;
  if (scheme == QLatin1String("http")) {
    // Plain http is accepted for this machine only.
    if (is_loopback_host(url.host())) return true;
    return refuse(QStringLiteral("Unverschlüsselte Adresse abgelehnt (nur https)"));
  }
  return refuse(QStringLiteral("Nicht unterstütztes Protokoll: %1").arg(scheme));
}

bool is_allowed_redirect(const QUrl& from, const QUrl& to, QString* why) {
  if (!is_allowed_download_url(to, why)) return false;
  // Stricter than the address rule alone: a step from https down to http is refused even when the
  // target is a loopback host.
  if (from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
      to.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
    if (why) *why = QStringLiteral("von https auf http");
    return false;
  }
  return true;
}

QString loggable_url(const QUrl& url) {
  return QString::fromLatin1(url.toEncoded(QUrl::RemoveUserInfo | QUrl::FullyEncoded));
}

FetchResult fetch_to_memory(const QUrl& url, const FetchOptions& options) {
  QByteArray body;
  FetchResult r = run_fetch(url, options, [&](const QByteArray& piece) {
    body += piece;
    return true;
  });
  // A failed fetch returns no partial body.
  if (r.ok) r.body = body;
  return r;
}

FetchResult fetch_to_file(const QUrl& url, const QString& target, const FetchOptions& options) {
  FetchResult r;
  const QFileInfo ti(target);
  const QString dir = ti.absolutePath();
  if (!QDir().mkpath(dir)) {
    r.error = QStringLiteral("Ordner nicht anlegbar: %1").arg(dir);
    return r;
  }
  // In the target's own folder, so the rename stays within one file system. For a_idle.mp4 the
  // name is like .a_idle.mp4.part-Ab12Cd.
  QTemporaryFile tmp(dir + QStringLiteral("/.") + ti.fileName() + kPartialMark + QStringLiteral("XXXXXX"));
  tmp.setAutoRemove(true);  // every failure drops it
  if (!tmp.open()) {
    r.error = QStringLiteral("Datei nicht schreibbar: %1").arg(tmp.errorString());
    return r;
  }
  r = run_fetch(url, options, [&](const QByteArray& piece) { return tmp.write(piece) == piece.size(); });
  if (!r.ok) return r;
  r.body_complete = true;
  // Brings out write errors that buffering has held back, before the file is judged.
  if (!tmp.flush()) {
    r.ok = false;
    r.error = QStringLiteral("Schreibfehler");
    return r;
  }
  // Closed before verify opens it by name; the name stays valid afterwards.
  tmp.close();
  if (r.bytes < options.min_bytes) {
    r.ok = false;
    r.error = QStringLiteral("Download unvollständig: %1 Bytes").arg(r.bytes);
    return r;
  }
  if (options.verify) {
    const QString bad = options.verify(tmp.fileName());
    if (!bad.isEmpty()) {
      r.ok = false;
      r.error = bad;
      return r;
    }
  }
  // QTemporaryFile creates files for the owner alone; the finished file is made readable for
  // others too.
  tmp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
  std::error_code ec;
  // Unlike QFile::rename, this replaces an existing target, so an older clip stays until the new
  // one takes its name.
  std::filesystem::rename(std::filesystem::path(QFile::encodeName(tmp.fileName()).toStdString()),
                          std::filesystem::path(QFile::encodeName(ti.absoluteFilePath()).toStdString()), ec);
  if (ec) {
    r.ok = false;
    r.error = QStringLiteral("Umbenennen fehlgeschlagen: %1").arg(QString::fromStdString(ec.message()));
    return r;
  }
  tmp.setAutoRemove(false);  // it is the target now
  return r;
}

bool is_partial_download_name(const QString& file_name) {
  return file_name.startsWith(QLatin1Char('.')) && file_name.contains(kPartialMark);
}

int remove_partial_downloads(const QString& folder) {
  int removed = 0;
  const QDir d(folder);
  // The names begin with a dot, so Hidden is needed to list them. Running transfers look the same
  // as leftovers; callers check download_claimed first.
  for (const QString& name : d.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
    if (is_partial_download_name(name) && QFile::remove(d.filePath(name))) ++removed;
  }
  return removed;
}

// Does not wait: when the key is taken, acquired_ stays false and the caller must give up. Lower
// case makes "Anna" and "anna" one claim.
DownloadClaim::DownloadClaim(const QString& key) : key_(key.toLower()) {
  std::lock_guard<std::mutex> lock(g_claims_mutex);
  if (claims().contains(key_)) return;
  claims().insert(key_);
  acquired_ = true;
}

DownloadClaim::~DownloadClaim() {
  // A claim that failed must not release the key, which belongs to another holder.
  if (!acquired_) return;
  std::lock_guard<std::mutex> lock(g_claims_mutex);
  claims().remove(key_);
}

bool download_claimed(const QString& key) {
  std::lock_guard<std::mutex> lock(g_claims_mutex);
  return claims().contains(key.toLower());
}

}  // namespace orvel
