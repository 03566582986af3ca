// When a dropped connection is tried again: the row of waits, how an attempt that opens but drops soon
// continues it, and how a connection that held starts it again.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "realtime/reconnect_policy.h"

namespace orvel {
namespace {

using ms = std::chrono::milliseconds;

// Waits handed out by a row of events: 'c' a connection opened, 'd' it dropped (or an attempt failed),
// each at the given time; -1 for "no more attempts".
std::vector<long long> run(ReconnectPolicy& p, const std::vector<std::pair<char, double>>& events) {
  std::vector<long long> waits;
  for (const auto& [what, t] : events) {
    if (what == 'c') {
      p.connected(t);
    } else {
      const std::optional<ms> d = p.next_delay(t);
      waits.push_back(d ? d->count() : -1);
    }
  }
  return waits;
}

TEST(ReconnectPolicy, RetriesAfterOneTwoFourEightAndSixteenSecondsThenGivesUp) {
  ReconnectPolicy p;
  EXPECT_EQ(p.max_attempts(), 5);
  // The first connection held for a minute; then every attempt fails without connecting.
  EXPECT_EQ(run(p, {{'c', 0}, {'d', 60}, {'d', 61}, {'d', 63}, {'d', 67}, {'d', 75}, {'d', 91}, {'d', 92}}),
            (std::vector<long long>{1000, 2000, 4000, 8000, 16000, -1, -1}));
  EXPECT_EQ(p.attempt(), 5);
}

TEST(ReconnectPolicy, HowLongAConnectionHeldDecidesWhereTheRowGoesOn) {
  struct Case {
    const char* what;
    std::vector<std::pair<char, double>> events;
    std::vector<long long> waits;
  };
  const Case cases[] = {
      {"a drop in the very first second is retried like any other", {{'c', 0}, {'d', 0.3}}, {1000}},
      {"attempts that open and drop at once use the row up",
       {{'c', 0}, {'d', 0.5}, {'c', 1.5}, {'d', 1.6}, {'c', 3.6}, {'d', 3.7}, {'c', 7.7}, {'d', 7.8}, {'c', 15.8},
        {'d', 15.9}, {'c', 31.9}, {'d', 32.0}},
       {1000, 2000, 4000, 8000, 16000, -1}},
      {"an attempt that held starts the row again",
       {{'c', 0}, {'d', 30}, {'d', 31}, {'c', 33}, {'d', 43}, {'d', 44}}, {1000, 2000, 1000, 2000}},
      {"just under the limit is not yet held", {{'c', 0}, {'d', 5}, {'c', 6}, {'d', 15.9}}, {1000, 2000}},
      {"a failed attempt does not count the last connection again", {{'c', 0}, {'d', 20}, {'d', 40}}, {1000, 2000}},
  };
  for (const Case& c : cases) {
    ReconnectPolicy p;
    EXPECT_EQ(run(p, c.events), c.waits) << c.what;
  }
}

TEST(ReconnectPolicy, ResetStartsAfreshAndTheRowCanBeChosen) {
  ReconnectPolicy p({ms(10), ms(20)}, 0.5);
  EXPECT_EQ(run(p, {{'d', 0}, {'d', 0}, {'d', 0}}), (std::vector<long long>{10, 20, -1}));
  p.reset();
  EXPECT_EQ(p.attempt(), 0);
  EXPECT_EQ(run(p, {{'d', 0}, {'c', 1}, {'d', 1.6}}), (std::vector<long long>{10, 10}));
  ReconnectPolicy none({}, 1.0);
  EXPECT_EQ(run(none, {{'c', 0}, {'d', 100}}), (std::vector<long long>{-1}));
}

}  // namespace
}  // namespace orvel
