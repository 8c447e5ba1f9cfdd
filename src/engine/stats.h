// Traffic statistics and group member usage of the running connection: the records
// the status document and the traffic endpoint answer with, the 300-sample history,
// the per-connection state the engine keeps under its lock, and the two background
// tasks (counters every 2 seconds; balancer choice and member latency for groups).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsontime.h"
#include "base/ring.h"
#include "base/thread_annotations.h"
#include "config/model.h"
#include "core/xray.h"
#include "diag/netmon.h"

namespace dorv::engine {

using base::TimePoint;

struct Stats {
  std::int64_t Uplink = 0;
  std::int64_t Downlink = 0;
  std::int64_t UplinkRate = 0;
  std::int64_t DownlinkRate = 0;
  bool operator==(const Stats&) const = default;
  static const base::JsonTable<Stats>& Table();
};

struct Sample {
  std::int64_t At = 0;  // Unix seconds
  std::int64_t Uplink = 0;
  std::int64_t Downlink = 0;
  std::int64_t UplinkRate = 0;
  std::int64_t DownlinkRate = 0;
  bool operator==(const Sample&) const = default;
  static const base::JsonTable<Sample>& Table();
};

struct TrafficReport {
  bool Connected = false;
  base::List<Sample> Samples;
  std::int64_t PeakUp = 0;
  std::int64_t PeakDown = 0;
  int IntervalSeconds = 2;
  TimePoint TakenAt;
  static const base::JsonTable<TrafficReport>& Table();
};

struct MemberUsage {
  std::string ProfileID;
  std::string Name;
  std::int64_t Uplink = 0;
  std::int64_t Downlink = 0;
  bool Live = false;
  int Rank = 0;
  std::int64_t LatencyMS = 0;
  bool Unreachable = false;
  static const base::JsonTable<MemberUsage>& Table();
};

// A fixed ring of samples; readers and writers may be on different threads.
// Thread rules: every call takes the ring's own lock (shared for reads) and never blocks
// on anything else.
// Threads: any thread may call; mu_ (readers-writer) guards the slots and is held
// only to copy a sample in or the slots out, so no call blocks on anything else.
class History {
 public:
  explicit History(size_t slots = 300) : slots_(slots) {}
  void Add(const Sample& s);
  // The used slots, oldest first (a copy).
  std::vector<Sample> Samples() const;
  void Reset();
  // The highest uplink and downlink rates over every slot, never below 0.
  std::pair<std::int64_t, std::int64_t> Peak() const;

 private:
  mutable base::SharedMutex mu_;
  base::Ring<Sample> slots_ GUARDED_BY(mu_);
};

struct memberLatency {
  std::int64_t MS = 0;
  bool OK = false;
  TimePoint At{};
};

// Dials "host:port" and gives the connect time, or an error.
using DialFunc = std::function<base::Result<std::chrono::microseconds>(const std::string& hostport)>;

// A TCP connect with a time limit; with mark > 0 the probe socket carries that mark so
// the system's own capture rules leave it alone.
DialFunc dialLatency(std::chrono::milliseconds limit, std::int64_t mark);

// One latency round over the members, one after another; every entry gets the same At.
std::vector<memberLatency> measureMembers(const std::vector<config::Profile>& members, const DialFunc& dial,
                                          TimePoint now);

// The engine's statistics fields for the current connection. Not locked itself: the
// engine holds its lock around every call.
struct StatsState {
  Stats stats;
  Stats prevStats;
  TimePoint prevAt{};
  std::map<std::string, core::TagTraffic> memberBytes;
  std::map<std::string, TimePoint> memberLastMove;
  std::vector<std::string> memberOrder;
  bool balancerWarned = false;
  std::vector<memberLatency> memberPing;
  TimePoint conntrackWarnedAt{};

  // Takes one counter poll at `now`: member movement, rates, totals. Returns the sample
  // to add to the history (outside the engine's lock).
  Sample applyPoll(TimePoint now, const core::Traffic& t);
  // The connection-table warning text when one is due now (and notes that it was given).
  std::optional<std::string> checkConntrack(TimePoint now, const diag::Capacity& cap);
  // The tag's counters grew less than 30 seconds before now.
  bool liveAt(const std::string& tag, TimePoint now) const;
  // Per-member usage of a connected group and the live members' names.
  std::pair<std::vector<MemberUsage>, std::vector<std::string>> memberUsageAt(
      TimePoint now, const std::vector<config::Profile>& members, const config::Strategy& strategy) const;
  // A balancer answer: on success the order; on failure the order is emptied and the
  // warning text is returned the first time for this connection.
  std::optional<std::string> applyBalancer(const base::Result<std::vector<std::string>>& choice);
  // What a teardown clears: totals, rates and the previous poll.
  void resetCounters();
  // What a new connection starts without.
  void resetMembers();
};

// Time for the tasks: the real clock, or a test's.
class TaskClock {
 public:
  virtual ~TaskClock() = default;
  virtual TimePoint Now() = 0;
  // Waits d or until stop is requested; false when stopped.
  virtual bool Wait(std::stop_token stop, std::chrono::milliseconds d) = 0;
};
TaskClock& RealClock();

// What the tasks do on each tick; the engine fills these in (each takes the engine's
// lock only for its own short update, never across the core query or a probe).
struct StatsHooks {
  std::function<base::Result<core::Traffic>()> query;               // the core's counter query
  std::function<std::optional<Sample>(const core::Traffic&)> poll;  // under the lock; nullopt: not connected
  std::function<void(const Sample&)> addSample;                     // to the history
  // Groups only (empty otherwise):
  bool group = false;
  bool healthAware = false;
  std::function<void()> refreshBalancer;
  std::function<void()> refreshLatency;
};

// The counter task and, for groups, the member task of one connection. Stop() asks both
// to end at their next wait and returns at once (a task may be waiting for the engine's
// lock, which the caller holds); the threads are joined by Join() or the destructor.
class StatsTasks {
 public:
  StatsTasks(StatsHooks hooks, TaskClock& clock);
  ~StatsTasks();
  StatsTasks(const StatsTasks&) = delete;
  StatsTasks& operator=(const StatsTasks&) = delete;
  void Stop();
  void Join();

  static constexpr std::chrono::milliseconds kPoll{2000};
  static constexpr std::chrono::milliseconds kBalancer{10000};
  static constexpr std::chrono::milliseconds kLatency{60000};

 private:
  void counterLoop(std::stop_token stop);
  void memberLoop(std::stop_token stop);
  StatsHooks hooks_;
  TaskClock& clock_;
  std::jthread counter_;
  std::jthread member_;
};

// The connection-table warning for a nearly full table.
std::string conntrackWarning(const diag::Capacity& cap);

}  // namespace dorv::engine
