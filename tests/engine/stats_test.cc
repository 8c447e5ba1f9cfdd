/*
 * Exercises the traffic statistics. StatsState turns successive counter polls into samples with
 * per-second rates, tracks when each group member's counters last moved, ranks members from the
 * balancer's answer or from that movement, and rate-limits the conntrack and balancer warnings.
 * History keeps a bounded ring of samples and the peak rates over it. StatsTasks runs a traffic
 * loop and a member loop against an injected TaskClock. BudgetClock lets a fixed number of waits
 * pass at once and then parks each loop until Stop, so the numbers of calls can be checked
 * exactly.
 */
#include "engine/stats.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "support/net.h"

namespace dorv::engine {
namespace {

using namespace std::chrono_literals;
using Peak = std::pair<std::int64_t, std::int64_t>;

// A fixed epoch-second base plus an offset, so Sample.At reads as that base plus secs; negative
// offsets give earlier moments.
TimePoint at(int secs) {
  return TimePoint{} + std::chrono::seconds(1700000000 + secs);
}

core::Traffic traffic(std::int64_t up, std::int64_t down, std::map<std::string, core::TagTraffic> tags = {}) {
  core::Traffic t;
  t.Uplink = up;
  t.Downlink = down;
  t.Tags = std::move(tags);
  return t;
}

TEST(StatsState, RatesTotalsAndMovement) {
  StatsState s;
  auto first = s.applyPoll(at(0), traffic(1000, 50, {{"proxy-0", {10, 0}}}));
  EXPECT_EQ(first, (Sample{1700000000, 1000, 50, 0, 0}));  // no previous poll: no rate
  EXPECT_TRUE(s.memberLastMove.empty());                   // nothing to compare against yet

  // Two seconds later uplink grew 600, giving 300 per second; downlink grew 1, giving 0.
  auto second = s.applyPoll(at(2), traffic(1600, 51, {{"proxy-0", {10, 0}}, {"proxy-1", {5, 0}}}));
  EXPECT_EQ(second, (Sample{1700000002, 1600, 51, 300, 0}));
  EXPECT_EQ(s.memberLastMove.count("proxy-0"), 0u);  // did not grow
  // proxy-1 had no earlier value, so its 5 bytes count as movement from zero.
  EXPECT_EQ(s.memberLastMove.at("proxy-1"), at(2));  // new tag counts from 0
  // Moved at 2: live at 31, 29 s later, but not at 32, 30 s later.
  EXPECT_TRUE(s.liveAt("proxy-1", at(31)));
  EXPECT_FALSE(s.liveAt("proxy-1", at(32)));

  // After the reset, counters falling from 1600 to 7 yield no rate, as on a first poll.
  s.resetCounters();
  EXPECT_EQ(s.applyPoll(at(10), traffic(7, 7)).UplinkRate, 0);
}

TEST(StatsHistory, RingOrderPeakAndReset) {
  History h(300);
  EXPECT_EQ(h.Peak(), Peak(0, 0));
  // Rates are 900 at At 7 and 40 at At 9, negative elsewhere; 301 adds into a capacity of 300 push
  // out At 1.
  for (int i = 1; i <= 301; ++i) h.Add(Sample{i, 0, 0, i == 7 ? 900 : -5, i == 9 ? 40 : -1});
  auto all = h.Samples();
  ASSERT_EQ(all.size(), 300u);
  EXPECT_EQ(all.front().At, 2);
  EXPECT_EQ(all.back().At, 301);
  EXPECT_EQ(h.Peak(), Peak(900, 40));
  h.Reset();
  EXPECT_TRUE(h.Samples().empty());
  h.Add(Sample{5, 1, 1, -3, -3});
  // Negative rates never lift the peak above zero.
  EXPECT_EQ(h.Peak(), Peak(0, 0));
}

std::vector<config::Profile> members(int n) {
  std::vector<config::Profile> out;
  for (int i = 0; i < n; ++i) {
    config::Profile p;
    p.ID = "p" + std::to_string(i);
    p.Name = "server " + std::to_string(i);
    p.Address = "127.0.0.1";
    p.Port = 1;
    out.push_back(p);
  }
  return out;
}

TEST(StatsState, MemberUsageByStrategy) {
  struct Case {
    const char* strategy;
    std::vector<std::string> order;
    std::vector<bool> live;
    std::vector<int> rank;
  };
  // Tag proxy-k is member k. Rank is the 1-based place in the balancer's order, 0 when absent:
  // proxy-2 first gives member 2 rank 1, proxy-0 gives member 0 rank 2. leastPing marks only the
  // first live, balance every one listed.
  const Case cases[] = {
      {"leastPing", {"proxy-2", "proxy-0"}, {false, false, true}, {2, 0, 1}},
      {"balance", {"proxy-2", "proxy-0"}, {true, false, true}, {2, 0, 1}},
      // No balancer answer: liveness from byte movement within 30 seconds.
      {"roundRobin", {}, {false, true, false}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    StatsState s;
    s.memberOrder = c.order;
    s.memberBytes = {{"proxy-1", {100, 200}}};
    // At 10, proxy-1 moved 10 s ago and counts as live without a balancer order; proxy-2 moved 50
    // s ago and does not.
    s.memberLastMove = {{"proxy-1", at(0)}, {"proxy-2", at(-40)}};
    auto [usage, live] = s.memberUsageAt(at(10), members(3), config::Strategy(c.strategy));
    ASSERT_EQ(usage.size(), 3u);
    std::vector<std::string> wantLive;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(usage[k].Live, c.live[k]) << c.strategy << " member " << k;
      EXPECT_EQ(usage[k].Rank, c.rank[k]) << c.strategy << " member " << k;
      if (c.live[k]) wantLive.push_back(usage[k].Name);
    }
    EXPECT_EQ(live, wantLive) << c.strategy;
    EXPECT_EQ(usage[1].Uplink, 100);
    EXPECT_EQ(usage[1].ProfileID, "p1");
  }
}

// Without ping data the JSON omits latency_ms, unreachable and rank; a failed measurement shows as
// unreachable with no latency_ms, and rank 0 is left out.
TEST(StatsState, MemberLatencyKeys) {
  StatsState s;
  auto [before, _] = s.memberUsageAt(at(0), members(1), config::Strategy("random"));
  auto j = base::ToJSON(before[0]);
  EXPECT_FALSE(j.contains("latency_ms"));
  EXPECT_FALSE(j.contains("unreachable"));
  EXPECT_FALSE(j.contains("rank"));

  s.memberPing = {memberLatency{0, false, at(0)}, memberLatency{12, true, at(0)}};
  auto [after, __] = s.memberUsageAt(at(0), members(2), config::Strategy("random"));
  EXPECT_EQ(base::DumpJSON(base::ToJSON(after[0])),
            R"({"profile_id":"p0","name":"server 0","uplink":0,"downlink":0,"live":false,"unreachable":true})");
  EXPECT_EQ(after[1].LatencyMS, 12);
}

// Warned at 0: nothing at 300 or 599, again at 600; at 900 only 300 s have passed; at 1200 a low
// reading clears, so 1201 warns at once.
TEST(StatsState, ConntrackWarningEveryTenMinutesWhileFull) {
  StatsState s;
  diag::Capacity full{55706, 65536, 85, true}, fine{100, 65536, 0, true};
  auto w = s.checkConntrack(at(0), full);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->substr(0, 57), "the kernel's connection table is 85% full (55706 of 65536");
  // The advice names twice the 65536 maximum.
  EXPECT_NE(w->find("sysctl -w net.netfilter.nf_conntrack_max=131072  (and put it"), std::string::npos);
  EXPECT_FALSE(s.checkConntrack(at(300), full));
  EXPECT_FALSE(s.checkConntrack(at(599), full));
  EXPECT_TRUE(s.checkConntrack(at(600), full));
  // Below 80 percent clears it, so the next fill warns at once.
  EXPECT_FALSE(s.checkConntrack(at(900), full));
  EXPECT_FALSE(s.checkConntrack(at(1200), fine));
  EXPECT_TRUE(s.checkConntrack(at(1201), full));
  EXPECT_FALSE(s.checkConntrack(at(1202), fine));  // within 10 minutes: nothing, not even a clear
  EXPECT_EQ(s.conntrackWarnedAt, at(1201));
}

TEST(StatsState, BalancerFailureWarnsOncePerConnection) {
  StatsState s;
  EXPECT_FALSE(s.applyBalancer(std::vector<std::string>{"proxy-1"}));
  EXPECT_EQ(s.memberOrder, std::vector<std::string>{"proxy-1"});
  base::Result<std::vector<std::string>> bad = base::Error::New("xray api bi returned no selection: junk");
  // A failed answer warns once with the error embedded and empties the order; further failures
  // stay quiet until resetMembers re-arms it.
  auto w = s.applyBalancer(bad);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w,
            "the core did not say which group member it is using (xray api bi returned no selection: junk); the "
            "interface falls back to reading the traffic counters, which cannot tell your traffic apart from the "
            "health check");
  EXPECT_TRUE(s.memberOrder.empty());
  EXPECT_FALSE(s.applyBalancer(bad));
  s.resetMembers();
  EXPECT_TRUE(s.applyBalancer(bad));
}

// accept is never called: the kernel completes the connect from the backlog, which is enough for
// the dial to succeed.
TEST(StatsMembers, MeasureOverRealSockets) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the kernel choose one; getsockname reads it back.
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  listen(l, 4);
  auto m = members(2);
  m[0].Port = ntohs(a.sin_port);
  m[1].Port = test::FreePort();  // nothing listens there
  auto got = measureMembers(m, dialLatency(1000ms, 0), at(5));
  close(l);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].OK);
  EXPECT_GE(got[0].MS, 1);
  EXPECT_FALSE(got[1].OK);
  // A failed dial keeps MS 0 but is stamped with the time passed in.
  EXPECT_EQ(got[1].MS, 0);
  EXPECT_EQ(got[1].At, at(5));
}

// A clock that lets a fixed number of waits pass at once (advancing its time), then
// holds every further wait until the task is stopped.
class BudgetClock : public TaskClock {
 public:
  explicit BudgetClock(int budget) : budget_(budget) {}
  TimePoint Now() override {
    std::lock_guard l(mu_);
    return now_;
  }
  // Each of the first budget waits returns at once and advances Now; later ones are counted as
  // held and block until the stop token fires, then report false.
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::unique_lock l(mu_);
    if (budget_ > 0 && !stop.stop_requested()) {
      --budget_;
      now_ += d;
      waited_ += d;
      return true;
    }
    ++held_;
    cv_.notify_all();
    // The predicate is never true, so only a stop request ends this wait.
    cv_.wait(l, stop, [] { return false; });
    return false;
  }
  // Returns once n waits are parked, here meaning both loops have used up the budget and are idle.
  void WaitHeld(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int budget_;
  int held_ = 0;
  TimePoint now_{};
  std::chrono::milliseconds waited_{0};
};

TEST(StatsTasks, ScheduleAndStop) {
  BudgetClock clock(2 * 30 + 12 + 2);  // the two tasks share the budget; the counts below bound it
  std::atomic<int> queries{0}, polls{0}, samples{0}, balancer{0}, latency{0};
  StatsHooks h;
  h.query = [&]() -> base::Result<core::Traffic> {
    // Every third query fails and its tick is skipped: 9 queries give 6 polls.
    if (++queries % 3 == 0) return base::Error::New("core did not answer");  // skipped ticks
    return traffic(1, 1);
  };
  h.poll = [&](const core::Traffic&) -> std::optional<Sample> {
    ++polls;
    return Sample{};
  };
  h.addSample = [&](const Sample&) { ++samples; };
  h.group = true;
  h.healthAware = true;
  h.refreshBalancer = [&] { ++balancer; };
  h.refreshLatency = [&] { ++latency; };
  {
    StatsTasks t(h, clock);
    clock.WaitHeld(2);
    t.Stop();
  }
  EXPECT_EQ(polls.load(), samples.load());
  EXPECT_EQ(polls.load(), queries.load() - queries.load() / 3);
  // The member task waits 10 s at a time: at its start one balancer and one latency
  // round, then a balancer round each wait and a latency round every sixth.
  int memberWaits = balancer.load() - 1;
  EXPECT_EQ(latency.load(), 1 + memberWaits / 6);
  // Holds only if the traffic loop queries once per passed wait and the member loop refreshes the
  // balancer once at start and once per passed wait, so together they spend the whole budget of
  // 74.
  EXPECT_EQ(queries.load() + memberWaits, 2 * 30 + 12 + 2);
}

TEST(StatsTasks, RealClockWaitSaysWhenItWasStopped) {
  std::stop_source src;
  // An unstopped short wait returns true; one stopped after about 20 ms returns false well before
  // its 60 s; an already stopped token gives false at once.
  EXPECT_TRUE(RealClock().Wait(src.get_token(), 1ms));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(RealClock().Wait(src.get_token(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  EXPECT_FALSE(RealClock().Wait(src.get_token(), 60s));  // already stopped: at once
}

TEST(StatsTasks, NonHealthAwareGroupPollsLatencyOnly) {
  BudgetClock clock(3);
  std::atomic<int> balancer{0}, latency{0};
  StatsHooks h;
  h.query = [] { return base::Result<core::Traffic>(base::Error::New("no")); };
  h.poll = [](const core::Traffic&) { return std::optional<Sample>(); };
  h.addSample = [](const Sample&) {};
  // healthAware is left unset: the member loop refreshes latency but never asks the balancer.
  h.group = true;
  h.refreshBalancer = [&] { ++balancer; };
  h.refreshLatency = [&] { ++latency; };
  StatsTasks t(h, clock);
  clock.WaitHeld(2);
  t.Stop();
  t.Join();
  EXPECT_EQ(balancer.load(), 0);
  EXPECT_GE(latency.load(), 1);
}

}  // namespace
}  // namespace dorv::engine
