// The fake realtime service of the tests as a program of its own, for the shell benchmarks that run
// the real ORVEL against it. It prints "url <ws://...>" and then obeys one command per line on stdin,
// answering each with one line on stdout:
//   listening <n>      waits (up to 60 s) until n microphone blocks arrived since the last command:
//                      "listening" or "timeout"
//   answer <seconds>   one spoken answer of that length (a loud tone in 0.2 s deltas): "sent"
//   blocks             microphone blocks received so far: "blocks <n>"
//   quit (or the end of stdin) ends it.
#include <QCoreApplication>
#include <QMetaObject>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/session_test_util.h"
#include "fakes/fake_realtime_server.h"

using namespace orvel::test;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  FakeRealtimeServerOptions options;
  options.api_key.clear();  // any key
  FakeRealtimeServer server(options);
  if (!server.ok()) {
    std::printf("error %s\n", server.error().toStdString().c_str());
    return 1;
  }
  std::printf("url %s\n", server.url().toString().toStdString().c_str());
  std::fflush(stdout);

  long long blocks_total = 0;
  std::thread commands([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream in(line);
      std::string cmd;
      in >> cmd;
      // The recorded messages would grow for as long as the benchmark runs: count and forget them.
      const auto take_blocks = [&] {
        const int n = server.count("input_audio_buffer.append");
        blocks_total += n;
        server.clear_messages();
        return n;
      };
      if (cmd == "listening") {
        int n = 1;
        in >> n;
        take_blocks();
        const bool ok = server.wait_for("input_audio_buffer.append", n, std::chrono::seconds(60));
        take_blocks();
        std::printf(ok ? "listening\n" : "timeout\n");
      } else if (cmd == "answer") {
        double seconds = 1.0;
        in >> seconds;
        const int parts = std::max(1, int(seconds / 0.2));
        for (const auto& e : answer_events(QStringLiteral("Eine Antwort zum Messen."), answer_pcm(seconds), parts)) {
          server.send_event(e);
        }
        std::printf("sent\n");
      } else if (cmd == "blocks") {
        take_blocks();
        std::printf("blocks %lld\n", blocks_total);
      } else if (cmd == "quit") {
        break;
      } else {
        std::printf("unknown %s\n", cmd.c_str());
      }
      std::fflush(stdout);
    }
    QMetaObject::invokeMethod(&app, [&] { app.quit(); }, Qt::QueuedConnection);
  });
  app.exec();
  commands.join();
  return 0;
}
