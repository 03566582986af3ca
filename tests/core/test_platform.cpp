// run_child on real child processes: output, input, exit code, a child that runs too long, a program
// that does not exist.
#include <gtest/gtest.h>

#include "core/platform.h"

using namespace orvel;

TEST(Platform, RunChildReportsWhatTheChildDid) {
  const struct {
    const char* name;
    QStringList args;
    QByteArray input;
    int timeout_ms;
    // Filled by position: started, timed_out, exit code, output, error. The octal \366 is the byte
    // 0xF6, which is not valid UTF-8 here and becomes U+FFFD. The plain cat ends only if its stdin
    // is closed. In the last row exec replaces the shell, so stopping the child stops the sleep
    // itself and leaves no grandchild holding the pipes.
    platform::ChildResult want;
  } cases[] = {
      {"input, output, error, exit code", {"-c", "cat; echo oops >&2; exit 3"}, "hallo", 30000,
       {true, false, 3, QStringLiteral("hallo"), QStringLiteral("oops\n")}},
      {"undecodable output", {"-c", "printf 'K\\366ln'"}, {}, 30000,
       {true, false, 0, QStringLiteral("K\uFFFDln"), QString()}},
      {"no input: stdin is closed", {"-c", "cat"}, {}, 30000, {true, false, 0, QString(), QString()}},
      {"runs too long", {"-c", "exec sleep 30"}, {}, 200, {true, true, -1, QString(), QString()}},
  };
  for (const auto& c : cases) {
    const platform::ChildResult r = platform::run_child(QStringLiteral("/bin/sh"), c.args, c.timeout_ms, c.input);
    EXPECT_EQ(r.started, c.want.started) << c.name;
    EXPECT_EQ(r.timed_out, c.want.timed_out) << c.name;
    EXPECT_EQ(r.exit_code, c.want.exit_code) << c.name;
    EXPECT_EQ(r.output, c.want.output) << c.name;
    EXPECT_EQ(r.error, c.want.error) << c.name;
  }
  const platform::ChildResult missing = platform::run_child(QStringLiteral("/nonexistent/orvel-child"), {});
  EXPECT_FALSE(missing.started);
  // A program that cannot be started still gives a reason in error. Its wording is not compared.
  EXPECT_FALSE(missing.error.isEmpty());
}
