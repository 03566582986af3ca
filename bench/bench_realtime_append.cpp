// Cost of turning one 64 ms microphone block into its upload message (base64 + JSON + the send
// call on a live WebSocket), as a share of the block's own 64 ms. Printed beside the same message
// built with the general JSON writer, for comparison.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <cstdio>

#include "core/config_store.h"
#include "realtime/orvel_realtime_qwen.h"
#include "realtime/qwen_protocol.h"

namespace {

constexpr double kBlockMs = 64.0;

class SilentInput : public orvel::AudioInputSource {
 public:
  QString open(int, int, unsigned long, BlockHandler) override { return {}; }
  void close() override {}
};

QByteArray test_block() {
  QByteArray b(orvel::qwen::BLOCK_BYTES, '\0');
  for (int i = 0; i < b.size(); ++i) b[i] = char((i * 131 + 7) & 0xff);
  return b;
}

double per_block_us(QElapsedTimer& t, int rounds) { return double(t.nsecsElapsed()) / 1000.0 / rounds; }

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QByteArray block = test_block();

  // 1. The message alone, as the client builds it and with the general JSON writer.
  constexpr int kBuildRounds = 20000;
  QByteArray out;
  QElapsedTimer t;
  t.start();
  for (int i = 0; i < kBuildRounds; ++i) orvel::qwen::audio_append_into(out, block.constData(), size_t(block.size()));
  const double build_us = per_block_us(t, kBuildRounds);
  size_t sink = 0;
  t.restart();
  for (int i = 0; i < kBuildRounds; ++i) {
    orvel::Json j;
    j["type"] = "input_audio_buffer.append";
    j["audio"] = block.toBase64().toStdString();
    sink += j.dump().size();
  }
  const double generic_us = per_block_us(t, kBuildRounds);

  // 2. The client's own send path on a live local connection: a receiving server on a thread of its own.
  std::atomic<int> received{0};
  QThread server_thread;
  server_thread.start();
  auto* server = new QWebSocketServer(QStringLiteral("bench"), QWebSocketServer::NonSecureMode);
  server->moveToThread(&server_thread);
  quint16 port = 0;
  QMetaObject::invokeMethod(
      server,
      [&] {
        server->listen(QHostAddress::LocalHost, 0);
        port = server->serverPort();
        QObject::connect(server, &QWebSocketServer::newConnection, server, [&] {
          QWebSocket* ws = server->nextPendingConnection();
          ws->setParent(server);
          QObject::connect(ws, &QWebSocket::textMessageReceived, ws, [&](const QString&) { ++received; });
        });
      },
      Qt::BlockingQueuedConnection);

  orvel::RealtimeQwenOptions options;
  options.endpoint = QUrl(QStringLiteral("ws://127.0.0.1:%1/api-ws/v1/realtime").arg(port));
  options.audio_source = [] { return std::make_unique<SilentInput>(); };
  auto* client = new orvel::RealtimeQwen(QStringLiteral("bench-key"), {}, {}, {}, {}, {}, {}, {}, {}, {}, options);
  QThread* session = QThread::create([client] { client->exec_session(); });
  client->moveToThread(session);
  session->start();
  QElapsedTimer wait;
  wait.start();
  while (!client->running && wait.elapsed() < 10000) QThread::msleep(5);
  if (!client->running) {
    std::fprintf(stderr, "bench_realtime_append: no connection to the local server\n");
    return 1;
  }

  constexpr int kSendRounds = 5000;
  std::atomic<double> send_us{0}, flushed_us{0};
  std::atomic<bool> measured{false};
  client->_loop.post([&] {
    QElapsedTimer s;
    s.start();
    for (int i = 0; i < kSendRounds; ++i) client->send_audio(block);
    send_us = per_block_us(s, kSendRounds);
    // As in a session: one block, then the loop writes it out before the next one.
    s.restart();
    for (int i = 0; i < kSendRounds; ++i) {
      client->send_audio(block);
      QCoreApplication::processEvents();
    }
    flushed_us = per_block_us(s, kSendRounds);
    measured = true;
  });
  while (!measured) QThread::msleep(5);
  client->stop();
  session->wait(10000);
  delete session;
  delete client;
  QMetaObject::invokeMethod(server, [server] { delete server; }, Qt::BlockingQueuedConnection);
  server_thread.quit();
  server_thread.wait();

  std::printf("append message for one 64 ms block (2048 bytes):\n");
  std::printf("  build (base64 + JSON):            %7.2f us = %.4f %% of 64 ms\n", build_us, 100.0 * build_us / 1000.0 / kBlockMs);
  std::printf("  same with the general JSON writer: %7.2f us (x%.1f)\n", generic_us, generic_us / build_us);
  std::printf("  build + send call:                %7.2f us = %.4f %% of 64 ms\n", send_us.load(),
              100.0 * send_us.load() / 1000.0 / kBlockMs);
  std::printf("  build + send + socket write:      %7.2f us = %.4f %% of 64 ms\n", flushed_us.load(),
              100.0 * flushed_us.load() / 1000.0 / kBlockMs);
  std::printf("  (server received %d messages; checksum %zu)\n", received.load(), sink % 10);
  return 0;
}
