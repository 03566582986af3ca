#pragma once
// A throw-away certificate authority and a server certificate for 127.0.0.1 / localhost, made with the
// openssl program in a temporary folder (for the TLS modes of the stand-in servers).
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace orvel::test {

struct TestCertificates {
  bool ok = false;
  QString error;
  QTemporaryDir dir;
  QString ca_file;  // PEM of the authority that signed the server certificate
  QSslCertificate certificate;
  QSslKey key;
  // Server-side settings: this certificate and key, no client certificate asked for.
  QSslConfiguration server_configuration() const;
};

std::shared_ptr<TestCertificates> make_test_certificates();

}  // namespace orvel::test
