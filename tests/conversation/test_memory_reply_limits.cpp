// Replies of the memory service that are too large or never end: the request fails without the reply
// being read whole, and memory.txt stays as it was.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "conversation/memory_profile.h"
#include "fakes/fake_http_server.h"
#include "support/test_support.h"

using namespace orvel;
using orvel::test::FakeHttpResponse;
using orvel::test::FakeHttpServer;

namespace {

QString U(const char* utf8) { return QString::fromUtf8(utf8); }

struct AppGuard {
  AppGuard() {
    static int argc = 1;
    static char arg0[] = "test_memory_reply_limits";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
};

const char* const kPath = "/compatible-mode/v1/chat/completions";
constexpr qint64 kMiB = 1 << 20;

// A well-formed completion of exactly `size` bytes whose content is one fact line and padding.
QByteArray completion_of_size(qint64 size) {
  const auto make = [](int pad) {
    Json j = {{"choices", Json::array({Json{{"message", {{"role", "assistant"},
                                                          {"content", "- Name: Tom\n" + std::string(size_t(pad), ' ')}}}}})}};
    return QByteArray::fromStdString(j.dump());
  };
  const QByteArray empty = make(0);
  return make(int(size - empty.size()));
}

class MemoryReplyLimits : public ::testing::Test {
 protected:
  MemoryExtractionOptions options(int timeout_ms) const {
    MemoryExtractionOptions o;
    o.base_url = server.url(QStringLiteral("/compatible-mode/v1"));
    o.timeout_ms = timeout_ms;
    o.today = [] { return QDate(2026, 3, 5); };
    return o;
  }

  AppGuard app;
  test::ScopedAppData appdata;
  FakeHttpServer server;
};

TEST_F(MemoryReplyLimits, AReplyOverOneMegabyteFailsWithoutBeingReadWhole) {
  struct Case {
    const char* name;
    FakeHttpResponse response;
    int timeout_ms;
    MemoryExtractionOutcome outcome;
    const char* error_part;  // in the error text when it fails
  };
  FakeHttpResponse undeclared = FakeHttpResponse::json(completion_of_size(kMiB + 1));
  undeclared.chunks << undeclared.body.left(1000) << undeclared.body.mid(1000);  // chunked: no length up front
  FakeHttpResponse started_never_ends = FakeHttpResponse::json({});
  started_never_ends.chunks << QByteArray("{\"choices\": [");
  started_never_ends.hold_open = true;
  const Case cases[] = {
      {"exactly 1 MB", FakeHttpResponse::json(completion_of_size(kMiB)), 60000, MemoryExtractionOutcome::Saved, nullptr},
      {"1 MB and one byte, declared", FakeHttpResponse::json(completion_of_size(kMiB + 1)), 60000,
       MemoryExtractionOutcome::Failed, "1 MB"},
      {"1 MB and one byte, chunked", undeclared, 60000, MemoryExtractionOutcome::Failed, "1 MB"},
      {"50 MB, declared", FakeHttpResponse::generated(50 * kMiB), 60000, MemoryExtractionOutcome::Failed, "1 MB"},
      {"without end", FakeHttpResponse::generated(-1), 60000, MemoryExtractionOutcome::Failed, "1 MB"},
      {"started and then silent", started_never_ends, 500, MemoryExtractionOutcome::Failed, "Zeitüberschreitung"},
  };
  const QByteArray before = "[01.03.2026]\n- Hat einen Hund";
  for (const Case& c : cases) {
    appdata.write_file(U("memory.txt"), before);
    server.clear_routes();
    server.route("POST", kPath, c.response);
    const qint64 sent_before = server.generated_bytes_sent();
    const int ended_before = server.generated_answers_ended();
    const MemoryExtractionResult r =
        run_memory_extraction(U("Ich heiße Tom"), U("Hallo Tom"), U("sk-test"), options(c.timeout_ms));
    EXPECT_EQ(int(r.outcome), int(c.outcome)) << c.name << ": " << r.error.toStdString();
    if (c.error_part) {
      EXPECT_TRUE(r.error.contains(U(c.error_part))) << c.name << ": " << r.error.toStdString();
      EXPECT_EQ(appdata.read_file(U("memory.txt")), before) << c.name;
    }
    if (!c.response.repeat.isEmpty()) {
      // The client hung up: the server's answer ends before its 50 MB, or at all. (What the server got
      // written beyond the limit went into the kernel's socket buffers, not into the program.)
      EXPECT_TRUE(test::wait_until([&] { return server.generated_answers_ended() > ended_before; }, std::chrono::seconds(10)))
          << c.name;
      if (c.response.repeat_bytes > 0) EXPECT_LT(server.generated_bytes_sent() - sent_before, c.response.repeat_bytes) << c.name;
    }
    server.close_stalled();
  }
}

}  // namespace
