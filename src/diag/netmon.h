// The connection monitor: the kernel's connection-tracking table per LAN client and
// flow, the table's fill level, and the switch for per-connection byte counters.
// Nothing is kept between reads; the table is streamed and only the flows that can
// still make the cut are held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/jsontime.h"

namespace dorv::diag {

struct Capacity {
  std::int64_t Count = 0;
  std::int64_t Max = 0;
  int Percent = 0;
  bool Known = false;

  bool Tight() const { return Known && Percent >= 80; }
  static const base::JsonTable<Capacity>& Table();
};

struct Client {
  std::string IP;
  std::string Hostname;
  int Flows = 0;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  static const base::JsonTable<Client>& Table();
};

struct Flow {
  std::string Protocol;
  std::string State;
  std::string Src;
  std::string Dst;
  int SPort = 0;
  int DPort = 0;
  std::string Hostname;
  std::uint64_t BytesUp = 0;
  std::uint64_t BytesDown = 0;
  std::uint64_t PacketsUp = 0;
  std::uint64_t PacketsDown = 0;
  std::string Mark;

  std::uint64_t Total() const { return BytesUp + BytesDown; }
  static const base::JsonTable<Flow>& Table();
};

struct Snapshot {
  bool Accounting = false;
  bool Available = false;
  std::string Note;
  std::int64_t TotalFlows = 0;
  std::int64_t LANFlows = 0;
  diag::Capacity Capacity;
  base::List<Client> Clients;
  base::List<Flow> Flows;  // null in JSON when there is none
  base::TimePoint TakenAt;
  static const base::JsonTable<Snapshot>& Table();
};

// Where the kernel's files are. Under() puts every path below a root directory, so a
// development run with its own root never reads or writes the host's settings.
struct ConntrackFiles {
  std::string Table = "/proc/net/nf_conntrack";
  std::string Count = "/proc/sys/net/netfilter/nf_conntrack_count";
  std::string Max = "/proc/sys/net/netfilter/nf_conntrack_max";
  std::string Acct = "/proc/sys/net/netfilter/nf_conntrack_acct";
  std::vector<std::string> Leases{"/tmp/dhcp.leases", "/var/dhcp.leases"};

  static ConntrackFiles Under(std::string_view root);
};

// Takes a snapshot. lanNets are CIDR texts (invalid ones are skipped); a limit below 1
// means 100. Never fails: problems show in Available and Note.
Snapshot Read(const std::vector<std::string>& lanNets, int limit, const ConntrackFiles& files = {});

// Turns the kernel's per-connection byte counters on.
base::Error EnableAccounting(const ConntrackFiles& files = {});

Capacity readCapacityFrom(const std::string& countFile, const std::string& maxFile);

// One line of the table; nullopt when it is not a flow.
std::optional<Flow> parseLine(std::string_view line);

}  // namespace dorv::diag
