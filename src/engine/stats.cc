/*
 * Builds the JSON tables for the traffic records, keeps the sample history behind its own
 * readers-writer lock, and does the per-connection bookkeeping that the engine runs under its
 * lock. StatsTasks drives it with two threads. The counter thread queries the core, passes the
 * answer to the poll hook and adds any sample it returns to the history. For groups, the member
 * thread calls the balancer and latency hooks on their own periods. Stop followed by Join, or the
 * destructor, ends both threads.
 */
#include "engine/stats.h"

#include <algorithm>
#include <mutex>

#include "base/strfmt.h"
#include "diag/conn.h"

namespace dorv::engine {

const base::JsonTable<Stats>& Stats::Table() {
  // A function-local static is built once on the first call, and C++ makes that first
  // initialisation thread-safe. Each string is the JSON key for the field beside it.
  static const auto t = base::JsonTable<Stats>("Stats")
                            .Add("uplink", &Stats::Uplink)
                            .Add("downlink", &Stats::Downlink)
                            .Add("uplink_rate", &Stats::UplinkRate)
                            .Add("downlink_rate", &Stats::DownlinkRate);
  return t;
}

const base::JsonTable<Sample>& Sample::Table() {
  static const auto t = base::JsonTable<Sample>("Sample")
                            .Add("at", &Sample::At)
                            .Add("uplink", &Sample::Uplink)
                            .Add("downlink", &Sample::Downlink)
                            .Add("uplink_rate", &Sample::UplinkRate)
                            .Add("downlink_rate", &Sample::DownlinkRate);
  return t;
}

const base::JsonTable<TrafficReport>& TrafficReport::Table() {
  static const auto t = base::JsonTable<TrafficReport>("TrafficReport")
                            .Add("connected", &TrafficReport::Connected)
                            .Add("samples", &TrafficReport::Samples)
                            .Add("peak_up", &TrafficReport::PeakUp)
                            .Add("peak_down", &TrafficReport::PeakDown)
                            .Add("interval_seconds", &TrafficReport::IntervalSeconds)
                            .Add("taken_at", &TrafficReport::TakenAt);
  return t;
}

const base::JsonTable<MemberUsage>& MemberUsage::Table() {
  // ProfileID, Rank, LatencyMS and Unreachable are left out of the output when empty. A zero
  // latency therefore disappears, which is why measureMembers never stores 0 for a success.
  static const auto t = base::JsonTable<MemberUsage>("MemberUsage")
                            .Add("profile_id", &MemberUsage::ProfileID, base::Omit::Empty)
                            .Add("name", &MemberUsage::Name)
                            .Add("uplink", &MemberUsage::Uplink)
                            .Add("downlink", &MemberUsage::Downlink)
                            .Add("live", &MemberUsage::Live)
                            .Add("rank", &MemberUsage::Rank, base::Omit::Empty)
                            .Add("latency_ms", &MemberUsage::LatencyMS, base::Omit::Empty)
                            .Add("unreachable", &MemberUsage::Unreachable, base::Omit::Empty);
  return t;
}

void History::Add(const Sample& s) {
  base::WriterLock lock(mu_);
  slots_.Push(s);
}

// The slots are copied out under the shared lock, so the caller can use the result without holding
// anything.
std::vector<Sample> History::Samples() const {
  base::ReaderLock lock(mu_);
  std::vector<Sample> out;
  out.reserve(slots_.Size());
  slots_.ForEach([&](const Sample& s) { out.push_back(s); });
  return out;
}

void History::Reset() {
  base::WriterLock lock(mu_);
  slots_.Clear();
}

// Both maxima start at 0, so an empty ring or only negative rates give {0, 0}.
std::pair<std::int64_t, std::int64_t> History::Peak() const {
  base::ReaderLock lock(mu_);
  std::int64_t up = 0, down = 0;
  slots_.ForEach([&](const Sample& s) {
    up = std::max(up, s.UplinkRate);
    down = std::max(down, s.DownlinkRate);
  });
  return {up, down};
}

// The closure captures limit and mark by value. Timing uses steady_clock, so wall-clock jumps
// cannot distort it. A dial error is passed through unchanged.
DialFunc dialLatency(std::chrono::milliseconds limit, std::int64_t mark) {
  return [limit, mark](const std::string& hostport) -> base::Result<std::chrono::microseconds> {
    auto t0 = std::chrono::steady_clock::now();
    auto c = diag::DialTCP(hostport, limit, mark);
    if (!c) return c.error();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  };
}

// A failed dial leaves MS 0 and OK false but still sets At, which memberUsageAt reads as
// unreachable. A success is clamped to at least 1 ms, so a 400 µs connect is stored as 1 rather
// than 0.
std::vector<memberLatency> measureMembers(const std::vector<config::Profile>& members, const DialFunc& dial,
                                          TimePoint now) {
  std::vector<memberLatency> out;
  out.reserve(members.size());
  for (const auto& m : members) {
    memberLatency l;
    l.At = now;
    auto took = dial(diag::JoinHostPort(m.Address, std::to_string(m.Port)));
    if (took) {
      l.MS = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*took).count());
      l.OK = true;
    }
    out.push_back(l);
  }
  return out;
}

Sample StatsState::applyPoll(TimePoint now, const core::Traffic& t) {
  // The first poll of a connection has no baseline and would make every tag look moved, so
  // movement is only checked once memberBytes holds a previous poll. A tag absent before counts
  // from 0. A tag going from 1000 to 1500 total bytes gets its last-move time set to now.
  if (!memberBytes.empty()) {
    for (const auto& [tag, bytes] : t.Tags) {
      auto old = memberBytes.find(tag);
      std::int64_t before = old == memberBytes.end() ? 0 : old->second.Up + old->second.Down;
      if (bytes.Up + bytes.Down > before) memberLastMove[tag] = now;
    }
  }
  memberBytes = t.Tags;
  // Rates need a previous poll, and a default prevAt means this is the first one. The elapsed > 0
  // check avoids dividing by zero when two polls share a time. For example, uplink going from
  // 10000 to 14000 over 2 s gives 2000 per second. When no rate can be computed, the earlier rates
  // stay.
  if (prevAt != TimePoint{}) {
    double elapsed = std::chrono::duration<double>(now - prevAt).count();
    if (elapsed > 0) {
      stats.UplinkRate = static_cast<std::int64_t>(static_cast<double>(t.Uplink - prevStats.Uplink) / elapsed);
      stats.DownlinkRate = static_cast<std::int64_t>(static_cast<double>(t.Downlink - prevStats.Downlink) / elapsed);
    }
  }
  stats.Uplink = t.Uplink;
  stats.Downlink = t.Downlink;
  // Only the totals are kept as the baseline for the next poll's rates.
  prevStats = Stats{t.Uplink, t.Downlink, 0, 0};
  prevAt = now;
  // At is whole seconds of now since its clock's epoch.
  return Sample{std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(), stats.Uplink,
                stats.Downlink, stats.UplinkRate, stats.DownlinkRate};
}

// The suggested limit is double the current one, so a Max of 65536 suggests 131072.
std::string conntrackWarning(const diag::Capacity& cap) {
  return base::Sprintf(
      "the kernel's connection table is %d%% full (%d of %d). When it fills, new connections are dropped until old "
      "ones time out, which looks like a video freezing for a few seconds and then carrying on. The capture modes "
      "that use NAT — redirect and mixed — take a slot per client connection; TUN mode takes almost none, which is "
      "why the same device can be fine in TUN and stall in mixed. Raise it with: sysctl -w "
      "net.netfilter.nf_conntrack_max=%d  (and put it in /etc/sysctl.conf so it survives a reboot)",
      cap.Percent, cap.Count, cap.Max, cap.Max * 2);
}

std::optional<std::string> StatsState::checkConntrack(TimePoint now, const diag::Capacity& cap) {
  // After a warning, nothing further is said for 10 minutes, even if the table recovers in
  // between. Once that window ends, a still-tight table warns again and restarts the window.
  if (conntrackWarnedAt != TimePoint{} && now - conntrackWarnedAt < std::chrono::minutes(10)) return std::nullopt;
  if (cap.Tight()) {
    conntrackWarnedAt = now;
    return conntrackWarning(cap);
  }
  // A table that is not tight clears the mark, so the next tight reading warns at once.
  conntrackWarnedAt = TimePoint{};
  return std::nullopt;
}

bool StatsState::liveAt(const std::string& tag, TimePoint now) const {
  auto it = memberLastMove.find(tag);
  // A tag that never moved has no entry and is never live.
  return it != memberLastMove.end() && now - it->second < std::chrono::seconds(30);
}

std::pair<std::vector<MemberUsage>, std::vector<std::string>> StatsState::memberUsageAt(
    TimePoint now, const std::vector<config::Profile>& members, const config::Strategy& strategy) const {
  std::vector<MemberUsage> usage;
  std::vector<std::string> live;
  usage.reserve(members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    // Member tags are numbered by position in members, so the k-th profile must be the core's
    // "proxy-k".
    std::string tag = "proxy-" + std::to_string(k);
    MemberUsage u;
    u.ProfileID = members[k].ID;
    u.Name = members[k].Label();
    if (auto b = memberBytes.find(tag); b != memberBytes.end()) {
      u.Uplink = b->second.Up;
      u.Downlink = b->second.Down;
    }
    auto pos = std::find(memberOrder.begin(), memberOrder.end(), tag);
    // Rank is the 1-based position in the balancer's order, and 0 when the balancer did not list
    // the tag.
    u.Rank = pos == memberOrder.end() ? 0 : static_cast<int>(pos - memberOrder.begin()) + 1;
    // With a known order, a spreading strategy counts every ranked member as live, and any other
    // strategy counts only rank 1. Without an order, liveness falls back to counter movement
    // within 30 seconds.
    if (!memberOrder.empty())
      u.Live = strategy.Spreads() ? u.Rank > 0 : u.Rank == 1;
    else
      u.Live = liveAt(tag, now);
    if (k < memberPing.size()) {
      u.LatencyMS = memberPing[k].MS;
      // A member counts as unreachable only if a latency round actually ran for it (At is set) and
      // failed. Members beyond the ping list keep zero latency.
      u.Unreachable = !memberPing[k].OK && memberPing[k].At != TimePoint{};
    }
    if (u.Live) live.push_back(u.Name);
    usage.push_back(std::move(u));
  }
  return {std::move(usage), std::move(live)};
}

std::optional<std::string> StatsState::applyBalancer(const base::Result<std::vector<std::string>>& choice) {
  if (choice) {
    memberOrder = *choice;
    return std::nullopt;
  }
  // Clearing the order on failure makes memberUsageAt fall back to liveAt.
  memberOrder.clear();
  // The warning is given once per connection, and resetMembers clears balancerWarned for the next
  // connection.
  if (balancerWarned) return std::nullopt;
  balancerWarned = true;
  return base::Sprintf(
      "the core did not say which group member it is using (%v); the interface falls back to reading the traffic "
      "counters, which cannot tell your traffic apart from the health check",
      choice.error());
}

// memberBytes, memberLastMove and the connection-table warning time are kept. Only the rate
// baseline and the totals start over.
void StatsState::resetCounters() {
  stats = Stats{};
  prevStats = Stats{};
  prevAt = TimePoint{};
}

// Byte counts and movement times are left in place here.
void StatsState::resetMembers() {
  memberOrder.clear();
  memberPing.clear();
  balancerWarned = false;
}

namespace {

class SystemClock : public TaskClock {
 public:
  TimePoint Now() override { return std::chrono::system_clock::now(); }
  // Nothing notifies this local condition variable. Only the stop token's overload of wait_for can
  // end the wait early. The result is true when the full duration passed without a stop request.
  bool Wait(std::stop_token stop, std::chrono::milliseconds d) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate never holds, so wait_for's answer says nothing: ask the token.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

TaskClock& RealClock() {
  // One shared instance serves every caller.
  static SystemClock c;
  return c;
}

StatsTasks::StatsTasks(StatsHooks hooks, TaskClock& clock) : hooks_(std::move(hooks)), clock_(clock) {
  // The threads start in the constructor body, after hooks_ and clock_ are set, because both
  // lambdas use this.
  counter_ = std::jthread([this](std::stop_token st) { counterLoop(st); });
  // Without a group, member_ stays a default jthread that is not joinable, which Join allows for.
  if (hooks_.group) member_ = std::jthread([this](std::stop_token st) { memberLoop(st); });
}

StatsTasks::~StatsTasks() {
  // Both threads are asked to stop before either is waited for, so neither join waits on a thread
  // that has not been told to end.
  Stop();
  Join();
}

void StatsTasks::Stop() {
  // No joining happens here, so a caller holding the engine's lock can call it without deadlocking
  // against a hook.
  counter_.request_stop();
  member_.request_stop();
}

void StatsTasks::Join() {
  if (counter_.joinable()) counter_.join();
  if (member_.joinable()) member_.join();
}

void StatsTasks::counterLoop(std::stop_token stop) {
  // The loop waits first, so the first poll comes kPoll after start.
  while (clock_.Wait(stop, kPoll)) {
    auto t = hooks_.query();
    if (!t) continue;  // the core did not answer: skip this tick
    // The query may take long, so stop is checked again before the poll hook runs. Without this
    // check, a poll could land after a teardown has reset the counters.
    if (stop.stop_requested()) return;
    auto sample = hooks_.poll(*t);
    // A nullopt from poll means the connection is gone, and no sample is added.
    if (sample) hooks_.addSample(*sample);
  }
}

void StatsTasks::memberLoop(std::stop_token stop) {
  // One refresh runs right away, then countdowns take over.
  if (hooks_.healthAware) hooks_.refreshBalancer();
  hooks_.refreshLatency();
  auto nextBalancer = kBalancer, nextLatency = kLatency;
  while (!stop.stop_requested()) {
    // The wait lasts until the nearer deadline. With health awareness it is min(10 s, 60 s) = 10
    // s, and after six such waits the latency countdown hits 0, so both refresh at 60 s. Without
    // health awareness each wait is 60 s.
    auto step = hooks_.healthAware ? std::min(nextBalancer, nextLatency) : nextLatency;
    if (!clock_.Wait(stop, step)) return;
    nextBalancer -= step;
    nextLatency -= step;
    if (hooks_.healthAware && nextBalancer <= std::chrono::milliseconds::zero()) {
      hooks_.refreshBalancer();
      nextBalancer = kBalancer;
    }
    if (nextLatency <= std::chrono::milliseconds::zero()) {
      hooks_.refreshLatency();
      nextLatency = kLatency;
    }
  }
}

}  // namespace dorv::engine
