/*
 * Turns configured addresses into checked URLs and builds the TLS settings for connecting to them.
 * The named endpoints pass their key, variable and default to resolve_endpoint, which picks one
 * text and sets ok only after the last check has passed. The avatar catalogue has no default, so
 * it adds checks before and after that call. Nothing is cached here: environment and configuration
 * are consulted on each call.
 */
#include "core/endpoints.h"

#include <QHostAddress>
#include <QSslCertificate>

#include "core/config_store.h"
#include "core/logging.h"

namespace orvel {

bool is_loopback_host(const QString& host) {
  if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
  QString h = host;
  // Accepts an IPv6 literal in URL form too: "[::1]" becomes "::1", which QHostAddress can parse.
  if (h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) h = h.mid(1, h.size() - 2);
  QHostAddress addr;
  // setAddress parses literals and does no DNS lookup, so a name other than localhost counts as
  // remote even if it resolves to 127.0.0.1.
  return addr.setAddress(h) && addr.isLoopback();
}

EndpointResult resolve_endpoint(const char* config_key, const char* env_var, const QString& default_url) {
  QString text = QString::fromLocal8Bit(qgetenv(env_var)).trimmed();
  // A variable holding only blanks is empty after trimming and falls through to the config key.
  if (text.isEmpty()) text = cfg_str(_load_config(), config_key);
  if (text.isEmpty()) text = default_url;
  EndpointResult r;
  r.url = QUrl(text, QUrl::StrictMode);
  const QString scheme = r.url.scheme().toLower();
  // The host check catches a forgotten scheme: "localhost:8080" parses as scheme "localhost" with
  // no host. On this and later refusals url stays filled, so callers must test ok.
  if (!r.url.isValid() || r.url.host().isEmpty()) {
    r.error = QStringLiteral("Ungültige Adresse für %1").arg(QString::fromLatin1(config_key));
    return r;
  }
  const bool tls = scheme == QLatin1String("wss") || scheme == QLatin1String("https");
  const bool plain = scheme == QLatin1String("ws") || scheme == QLatin1String("http");
  if (!tls && !plain) {
    r.error = QStringLiteral("Nicht unterstütztes Protokoll für %1: %2").arg(QString::fromLatin1(config_key), scheme);
    return r;
  }
  if (plain && !is_loopback_host(r.url.host())) {
    r.error = QStringLiteral("Unverschlüsselte Verbindung abgelehnt (%1): nur für 127.0.0.1 erlaubt, sonst wss:// oder https://")
                  .arg(QString::fromLatin1(config_key));
    return r;
  }
  r.ok = true;
  return r;
}

QSslConfiguration tls_configuration() {
  QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
  conf.setPeerVerifyMode(QSslSocket::VerifyPeer);
  QString ca = QString::fromLocal8Bit(qgetenv("ORVEL_TLS_CA_FILE")).trimmed();
  if (ca.isEmpty()) ca = cfg_str(_load_config(), "tls_ca_file");
  if (!ca.isEmpty()) {
    const auto extra = QSslCertificate::fromPath(ca, QSsl::Pem);
    if (extra.isEmpty()) {
      console(QStringLiteral("⚠️ Keine Zertifikate in %1").arg(ca));
    } else {
      // setCaCertificates replaces the whole list, so the extra certificates are appended to the
      // existing ones first.
      auto all = conf.caCertificates();
      all += extra;
      conf.setCaCertificates(all);
    }
  }
  return conf;
}

EndpointResult dashscope_ws_endpoint() {
  return resolve_endpoint("dashscope_ws_url", "ORVEL_DASHSCOPE_WS_URL", QString::fromLatin1(DASHSCOPE_WS_DEFAULT));
}

EndpointResult dashscope_http_endpoint() {
  return resolve_endpoint("dashscope_http_url", "ORVEL_DASHSCOPE_HTTP_URL", QString::fromLatin1(DASHSCOPE_HTTP_DEFAULT));
}

EndpointResult avatar_catalog_endpoint() {
  // Checked up front because the default is empty: resolve_endpoint would report a missing setting
  // as an invalid address.
  const bool unset = QString::fromLocal8Bit(qgetenv("ORVEL_AVATAR_CATALOG_URL")).trimmed().isEmpty() &&
                     cfg_str(_load_config(), "avatar_catalog_url").isEmpty();
  if (unset) {
    EndpointResult r;
    r.error = QStringLiteral("Kein Avatar-Katalog eingestellt (avatar_catalog_url / ORVEL_AVATAR_CATALOG_URL)");
    return r;
  }
  EndpointResult r = resolve_endpoint("avatar_catalog_url", "ORVEL_AVATAR_CATALOG_URL", QString());
  // A path is appended to this base, and after a "?" it would become part of the query.
  if (r.ok && !r.url.query().isEmpty()) {
    r.ok = false;
    r.error = QStringLiteral("Ungültige Adresse für avatar_catalog_url");
  }
  return r;
}

}  // namespace orvel
