// Memory growth of a 200 MiB download against a 20 MiB one from the HTTP stand-in (the body goes to disk
// in pieces, so the growth should not scale with the size), and the downloader's throughput against a
// plain QTcpSocket reading the same answer. The stand-in runs in a child process, so its send buffers do
// not count as the downloader's memory. Goals: growth 200 / growth 20 <= 1.2; throughput >= 0.7.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "avatars/avatar_download.h"
#include "fakes/fake_http_server.h"

using namespace orvel;
using namespace orvel::test;

namespace {

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

FakeHttpResponse body_of(qint64 bytes) {
  FakeHttpResponse r;
  r.headers << qMakePair(QByteArrayLiteral("Content-Length"), QByteArray::number(bytes));
  const QByteArray piece(1 << 20, 'x');  // shared by every chunk
  for (qint64 left = bytes; left > 0; left -= piece.size()) r.chunks << (left >= piece.size() ? piece : piece.left(int(left)));
  r.chunked = false;
  return r;
}

struct Run {
  double growth_mib = 0;
  double seconds = 0;
};

QUrl url_of(quint16 port, const char* path) { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(QLatin1String(path))); }

Run download(quint16 port, const char* path, const QString& target) {
  const size_t before = heap_in_use();
  size_t peak = before;
  FetchOptions o;
  o.limits = FetchLimits{AVATAR_VIDEO_MAX_BYTES, 0, 30000};
  o.progress = [&](int) { peak = std::max(peak, heap_in_use()); };
  QElapsedTimer t;
  t.start();
  const FetchResult r = fetch_to_file(url_of(port, path), target, o);
  Run run;
  run.seconds = t.nsecsElapsed() / 1e9;
  run.growth_mib = double(peak - before) / double(1 << 20);
  if (!r.ok) std::printf("download %s failed: %s\n", path, r.error.toUtf8().constData());
  return run;
}

// file: when set, every piece is also written there (what the downloader has to do as well).
double plain_socket_seconds(quint16 port, const char* path, const QString& file = {}) {
  QFile out(file);
  if (!file.isEmpty() && !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 0;
  QTcpSocket s;
  QElapsedTimer t;
  t.start();
  s.connectToHost(QStringLiteral("127.0.0.1"), port);
  s.waitForConnected(5000);
  s.write(QByteArray("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  qint64 got = 0;
  while (s.state() == QAbstractSocket::ConnectedState || s.bytesAvailable() > 0) {
    if (!s.bytesAvailable() && !s.waitForReadyRead(5000)) break;
    const QByteArray piece = s.read(DOWNLOAD_PIECE_BYTES);
    got += piece.size();
    if (out.isOpen()) out.write(piece);
  }
  if (out.isOpen()) out.flush();
  return t.nsecsElapsed() / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {  // the stand-in
    QCoreApplication app(argc, argv);
    FakeHttpServer server;
    server.route("GET", "/20", body_of(qint64(20) << 20));
    server.route("GET", "/200", body_of(qint64(200) << 20));
    const quint16 port = server.port();
    if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    return app.exec();
  }
  quint16 port = 0;
  if (read(fds[0], &port, sizeof port) != sizeof port) return 1;
  int rc = 0;
  {
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    const QString target = tmp.filePath(QStringLiteral("x_idle.mp4"));
    download(port, "/20", target);  // warm-up
    const Run small = download(port, "/20", target);
    const Run large = download(port, "/200", target);
    const double plain = plain_socket_seconds(port, "/200");
    const double plain_file = plain_socket_seconds(port, "/200", tmp.filePath(QStringLiteral("plain.bin")));
    std::printf("heap growth: 20 MiB -> %.2f MiB, 200 MiB -> %.2f MiB, ratio %.2f (goal <= 1.2)\n", small.growth_mib,
                large.growth_mib, small.growth_mib > 0 ? large.growth_mib / small.growth_mib : 0.0);
    std::printf("200 MiB: downloader %.2f s, plain QTcpSocket %.2f s, throughput ratio %.2f (goal >= 0.7)\n",
                large.seconds, plain, large.seconds > 0 ? plain / large.seconds : 0.0);
    std::printf("200 MiB: plain QTcpSocket also writing the file %.2f s, throughput ratio %.2f\n", plain_file,
                large.seconds > 0 ? plain_file / large.seconds : 0.0);
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return rc;
}
