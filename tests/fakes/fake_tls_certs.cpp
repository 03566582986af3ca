/*
 * Runs the openssl program three times in a temporary folder to make a certificate authority, a
 * server key with its signing request, and the server certificate signed by that authority. The
 * results are then read back into Qt objects. The first failing step ends the work and leaves its
 * reason in error; ok turns true only once everything has been loaded.
 */
#include "fakes/fake_tls_certs.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace orvel::test {

namespace {

// Runs one openssl command inside dir, so bare file names in args resolve there. False covers a
// program that does not start, a crash, a non-zero exit code and a run longer than 30 seconds. As
// the channels are merged, the error text includes what openssl wrote to stderr.
bool openssl(const QString& dir, const QStringList& args, QString* error) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(QStringLiteral("openssl"), args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    *error = QStringLiteral("openssl %1 failed: %2").arg(args.value(0), QString::fromLocal8Bit(p.readAll()));
    return false;
  }
  return true;
}

}  // namespace

QSslConfiguration TestCertificates::server_configuration() const {
  QSslConfiguration c = QSslConfiguration::defaultConfiguration();
  c.setLocalCertificate(certificate);
  c.setPrivateKey(key);
  c.setPeerVerifyMode(QSslSocket::VerifyNone);
  return c;
}

// The folder is removed together with the returned object, so a caller must keep that object for
// as long as ca_file is to be read.
std::shared_ptr<TestCertificates> make_test_certificates() {
  auto t = std::make_shared<TestCertificates>();
  if (!t->dir.isValid()) {
    t->error = QStringLiteral("no temporary folder");
    return t;
  }
  const QString d = t->dir.path();
  const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                          QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
  {
    // The file is closed at the end of this block, which flushes it before the signing command
    // reads it.
    QFile ext(QDir(d).filePath(QStringLiteral("server.ext")));
    ext.open(QIODevice::WriteOnly);
    ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  }
  // The order matters: signing needs ca.pem, ca.key and server.csr from the two commands before
  // it, and || stops at the first failure so that its message is kept.
  if (!openssl(d,
               QStringList{QStringLiteral("req"), QStringLiteral("-x509")} + ec +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("ca.key"), QStringLiteral("-out"),
                               QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                               QStringLiteral("-subj"), QStringLiteral("/CN=ORVEL Test HTTP CA"),
                               QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                               QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")},
               &t->error) ||
      !openssl(d,
               QStringList{QStringLiteral("req")} + ec +
                   QStringList{QStringLiteral("-keyout"), QStringLiteral("server.key"), QStringLiteral("-out"),
                               QStringLiteral("server.csr"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost")},
               &t->error) ||
      !openssl(d,
               {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), QStringLiteral("server.csr"),
                QStringLiteral("-CA"), QStringLiteral("ca.pem"), QStringLiteral("-CAkey"), QStringLiteral("ca.key"),
                QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), QStringLiteral("server.pem"),
                QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"), QStringLiteral("server.ext")},
               &t->error))
    return t;
  const auto certs = QSslCertificate::fromPath(QDir(d).filePath(QStringLiteral("server.pem")));
  QFile key_file(QDir(d).filePath(QStringLiteral("server.key")));
  if (certs.isEmpty() || !key_file.open(QIODevice::ReadOnly)) {
    t->error = QStringLiteral("certificate files missing");
    return t;
  }
  // No passphrase is needed because -nodes left the key unencrypted; the algorithm must match the
  // ec key requested above.
  t->key = QSslKey(key_file.readAll(), QSsl::Ec, QSsl::Pem);
  if (t->key.isNull()) {
    t->error = QStringLiteral("server key unreadable");
    return t;
  }
  t->certificate = certs.first();
  t->ca_file = QDir(d).filePath(QStringLiteral("ca.pem"));
  t->ok = true;
  return t;
}

}  // namespace orvel::test
