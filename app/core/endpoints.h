#pragma once
// Outside endpoints: each one is a config key with a published default, overridden by an ORVEL_...
// environment variable. Plain ws:// and http:// are accepted only for loopback hosts.
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

namespace orvel {

struct EndpointResult {
  bool ok = false;
  QUrl url;
  QString error;  // German one-line reason when !ok, for the console and the owner
};

// Environment variable (when non-empty) > config key (when a non-empty string) > default.
// Refuses a non-TLS scheme for a non-loopback host and any scheme but ws/wss/http/https.
EndpointResult resolve_endpoint(const char* config_key, const char* env_var, const QString& default_url);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(const QString& host);

// The TLS settings every outside connection uses: the system CAs plus the PEM file named by
// the environment variable ORVEL_TLS_CA_FILE or the config key `tls_ca_file` (for private or test CAs).
// Peer verification always stays on.
QSslConfiguration tls_configuration();

// Known endpoints.
inline constexpr const char* DASHSCOPE_WS_DEFAULT = "wss://dashscope-intl.aliyuncs.com/api-ws/v1/realtime";
inline constexpr const char* DASHSCOPE_HTTP_DEFAULT = "https://dashscope-intl.aliyuncs.com/compatible-mode/v1";
EndpointResult dashscope_ws_endpoint();    // key dashscope_ws_url, env ORVEL_DASHSCOPE_WS_URL
EndpointResult dashscope_http_endpoint();  // key dashscope_http_url, env ORVEL_DASHSCOPE_HTTP_URL
// The avatar catalogue's base (GET base + "/api_avatars.php"); key avatar_catalog_url, env
// ORVEL_AVATAR_CATALOG_URL. No host is published: unset means no catalogue (not ok, the error names
// the key).
EndpointResult avatar_catalog_endpoint();

}  // namespace orvel
