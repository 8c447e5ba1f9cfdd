/*
 * Builds a snapshot of the kernel's connection-tracking table. Read streams the table through
 * LineReader and splits each line into a FlowView of string views with parseView. Each new source
 * address is classified once against the LAN nets and named from readLeases, and LAN flows add to
 * their source's client totals. At most limit flows are held, in a heap ordered by ranksBefore, so
 * memory stays bounded however large the table is; the heap is sorted at the end and the clients
 * by volume. Capacity and the accounting switch come from single-number files.
 */
#include "diag/netmon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/fs.h"
#include "base/netaddr.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::diag {

using base::Error;

const base::JsonTable<Capacity>& Capacity::Table() {
  static const auto t = base::JsonTable<Capacity>("Capacity")
                            .Add("count", &Capacity::Count)
                            .Add("max", &Capacity::Max)
                            .Add("percent", &Capacity::Percent)
                            .Add("known", &Capacity::Known);
  return t;
}

const base::JsonTable<Client>& Client::Table() {
  static const auto t = base::JsonTable<Client>("Client")
                            .Add("ip", &Client::IP)
                            .Add("hostname", &Client::Hostname, base::Omit::Empty)
                            .Add("flows", &Client::Flows)
                            .Add("bytes_up", &Client::BytesUp)
                            .Add("bytes_down", &Client::BytesDown);
  return t;
}

const base::JsonTable<Flow>& Flow::Table() {
  static const auto t = base::JsonTable<Flow>("Flow")
                            .Add("protocol", &Flow::Protocol)
                            .Add("state", &Flow::State, base::Omit::Empty)
                            .Add("src", &Flow::Src)
                            .Add("dst", &Flow::Dst)
                            .Add("sport", &Flow::SPort)
                            .Add("dport", &Flow::DPort)
                            .Add("hostname", &Flow::Hostname, base::Omit::Empty)
                            .Add("bytes_up", &Flow::BytesUp)
                            .Add("bytes_down", &Flow::BytesDown)
                            .Add("packets_up", &Flow::PacketsUp)
                            .Add("packets_down", &Flow::PacketsDown)
                            .Add("mark", &Flow::Mark, base::Omit::Empty);
  return t;
}

const base::JsonTable<Snapshot>& Snapshot::Table() {
  static const auto t = base::JsonTable<Snapshot>("Snapshot")
                            .Add("accounting", &Snapshot::Accounting)
                            .Add("available", &Snapshot::Available)
                            .Add("note", &Snapshot::Note, base::Omit::Empty)
                            .Add("total_flows", &Snapshot::TotalFlows)
                            .Add("lan_flows", &Snapshot::LANFlows)
                            .Add("capacity", &Snapshot::Capacity)
                            .Add("clients", &Snapshot::Clients)
                            .Add("flows", &Snapshot::Flows)
                            .Add("taken_at", &Snapshot::TakenAt);
  return t;
}

ConntrackFiles ConntrackFiles::Under(std::string_view root) {
  ConntrackFiles f;
  // With root "/tmp/dev" the table is looked for at "/tmp/dev/proc/net/nf_conntrack", and likewise
  // for every other path including each lease file.
  auto under = [&](std::string& p) { p = base::PathJoin(root, p); };
  under(f.Table);
  under(f.Count);
  under(f.Max);
  under(f.Acct);
  for (auto& l : f.Leases) under(l);
  return f;
}

namespace {

constexpr size_t kMaxLine = 1 << 20;

// Reads a file line by line through a fixed buffer. A line longer than kMaxLine ends
// the reading, as does a read error (a file that vanishes mid-read just ends early).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The view points into buf_ and is valid only until the next call, which may erase from or
  // reallocate the buffer.
  bool Next(std::string_view& line) {
    for (;;) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        if (nl - pos_ > kMaxLine) return false;
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
      }
      // With no newline yet, more than kMaxLine pending bytes already means an overlong line, so
      // reading stops before appending more.
      if (buf_.size() - pos_ > kMaxLine) return false;
      if (eof_) {
        // At end of input a trailing line without a newline is still returned once; an empty
        // remainder ends the iteration.
        if (pos_ >= buf_.size()) return false;
        line = std::string_view(buf_).substr(pos_);
        pos_ = buf_.size();
        return true;
      }
      // Drops the bytes already handed out before reading, so the buffer holds only the pending
      // partial line plus one 64 KiB chunk.
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      ssize_t n;
      do n = ::read(fd_, chunk, sizeof chunk);
      while (n < 0 && errno == EINTR);
      // End of file and a read error both set eof_; the next pass returns any leftover text as the
      // last line.
      if (n <= 0)
        eof_ = true;
      else
        buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool parseU64(std::string_view s, std::uint64_t& out) {
  // Twenty digits is the length of UINT64_MAX, 18446744073709551615; the division check rejects
  // anything larger, so "18446744073709551616" fails instead of wrapping. Empty text and any
  // non-digit, a sign included, fail too.
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// ok is false for a missing file or text that is not an integer after trimming, and 0 is returned
// then.
std::int64_t readNumber(const std::string& path, bool& ok) {
  auto text = base::ReadFile(path);
  long long v = 0;
  ok = text && base::ParseInt(base::TrimView(*text), v);
  return ok ? v : 0;
}

std::unordered_map<std::string, std::string> readLeases(const std::vector<std::string>& files) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& path : files) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    Fd closer(fd);
    LineReader r(fd);
    std::string_view line;
    while (r.Next(line)) {
      auto f = base::Fields(line);
      if (f.size() < 4 || f[3] == "*" || f[3].empty()) continue;
      names[f[2]] = f[3];
    }
    // Files are tried in order and the first that yields any name is used alone; files that cannot
    // be opened are skipped.
    if (!names.empty()) break;
  }
  return names;
}

bool inNets(std::string_view addr, const std::vector<base::IPNet>& nets) {
  auto a = base::IPAddr::Parse(addr);
  if (!a) return false;
  for (const auto& n : nets)
    if (n.Contains(*a)) return true;
  return false;
}

bool isOneOf(std::string_view w, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// One line's fields as views into the line; a Flow is made only for the flows kept.
struct FlowView {
  std::string_view Protocol, State, Src, Dst, Mark;
  int SPort = 0, DPort = 0;
  std::uint64_t BytesUp = 0, BytesDown = 0, PacketsUp = 0, PacketsDown = 0;

  Flow ToFlow() const {
    Flow f;
    f.Protocol = Protocol;
    f.State = State;
    f.Src = Src;
    f.Dst = Dst;
    f.SPort = SPort;
    f.DPort = DPort;
    f.BytesUp = BytesUp;
    f.BytesDown = BytesDown;
    f.PacketsUp = PacketsUp;
    f.PacketsDown = PacketsDown;
    f.Mark = Mark;
    return f;
  }
};

// Bare words give the protocol or state, the first match from each list winning; other bare words
// are ignored. A second src= starts the reply direction: from then on dst, sport and dport are
// ignored and bytes and packets count as down. For "tcp 6 src=A dst=B sport=1 dport=2 packets=3
// bytes=4 src=B dst=A sport=2 dport=1 packets=5 bytes=6" the result is Src A, Dst B, ports 1 and
// 2, BytesUp 4, BytesDown 6.
bool parseView(std::string_view line, FlowView& f) {
  int fields = 0;
  bool reply = false, haveSrc = false, haveDst = false;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::IsSpace(line[i])) ++i;
    size_t b = i;
    while (i < line.size() && !base::IsSpace(line[i])) ++i;
    if (b == i) break;
    std::string_view w = line.substr(b, i - b);
    ++fields;
    auto eq = w.find('=');
    if (eq == std::string_view::npos) {
      if (f.Protocol.empty() && isOneOf(w, {"tcp", "udp", "udplite", "icmp", "gre", "dccp", "sctp"}))
        f.Protocol = w;
      else if (f.State.empty() && isOneOf(w, {"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT", "CLOSE_WAIT",
                                              "LAST_ACK", "TIME_WAIT", "CLOSE"}))
        f.State = w;
      continue;
    }
    std::string_view key = w.substr(0, eq), val = w.substr(eq + 1);
    if (key == "src") {
      if (!haveSrc) {
        f.Src = val;
        haveSrc = true;
      } else {
        reply = true;
      }
    } else if (key == "dst") {
      if (!reply && !haveDst) {
        f.Dst = val;
        haveDst = true;
      }
    } else if (key == "sport" || key == "dport") {
      if (reply) continue;
      std::uint64_t v = 0;
      // Ports that do not parse or exceed the int range become 0 instead of rejecting the line.
      int port = parseU64(val, v) && v <= 0x7fffffff ? static_cast<int>(v) : 0;
      (key == "sport" ? f.SPort : f.DPort) = port;
    } else if (key == "bytes" || key == "packets") {
      std::uint64_t v = 0;
      parseU64(val, v);
      if (key == "bytes")
        (reply ? f.BytesDown : f.BytesUp) = v;
      else
        (reply ? f.PacketsDown : f.PacketsUp) = v;
    } else if (key == "mark") {
      // A mark of "0" stays empty, so Omit::Empty drops it from the JSON.
      if (val != "0") f.Mark = val;
    }
  }
  return fields >= 4 && !f.Src.empty() && !f.Dst.empty();
}

// What decides a flow's place in the list: the heaviest first with accounting on,
// else by source address and port; the position in the table breaks ties.
struct Rank {
  std::uint64_t total;
  std::string_view src;
  int sport;
  std::uint64_t seq;
};

bool ranksBefore(bool byBytes, const Rank& a, const Rank& b) {
  if (byBytes) {
    if (a.total != b.total) return a.total > b.total;
  } else {
    if (a.src != b.src) return a.src < b.src;
    if (a.sport != b.sport) return a.sport < b.sport;
  }
  return a.seq < b.seq;
}

struct Ranked {
  Flow flow;
  std::uint64_t seq;
  Rank rank() const { return Rank{flow.Total(), flow.Src, flow.SPort, seq}; }
};

// Per source address: whether it is on the LAN, and its client totals.
struct Source {
  bool lan = false;
  Client client;
};

// is_transparent, together with std::equal_to<> in the map, lets sources be found with a
// string_view from the line without building a std::string for each flow.
struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::optional<Flow> parseLine(std::string_view line) {
  FlowView v;
  if (!parseView(line, v)) return std::nullopt;
  return v.ToFlow();
}

Capacity readCapacityFrom(const std::string& countFile, const std::string& maxFile) {
  Capacity c;
  bool okCount = false, okMax = false;
  std::int64_t count = readNumber(countFile, okCount), max = readNumber(maxFile, okMax);
  // A missing or unparsable file, or a maximum below 1, leaves Known false and every figure zero,
  // which also rules out dividing by zero. Percent rounds down: 52000 of 65536 gives 79, just
  // under the 80 that Tight() needs.
  if (!okCount || !okMax || max < 1) return c;
  c.Count = count;
  c.Max = max;
  c.Percent = static_cast<int>(count * 100 / max);
  c.Known = true;
  return c;
}

Snapshot Read(const std::vector<std::string>& lanNets, int limit, const ConntrackFiles& files) {
  if (limit < 1) limit = 100;
  Snapshot s;
  s.TakenAt = std::chrono::system_clock::now();
  // Accounting is on only when the file reads exactly "1" after trimming; a missing file leaves it
  // off.
  if (auto acct = base::ReadFile(files.Acct)) s.Accounting = base::TrimView(*acct) == "1";
  s.Capacity = readCapacityFrom(files.Count, files.Max);

  int fd = ::open(files.Table.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string why = base::Errorf("open %s: %w", files.Table, base::ErrnoError(errno)).Message();
    s.Note = "connection tracking is not available on this device (/proc/net/nf_conntrack could not be read): " + why;
    return s;
  }
  Fd closer(fd);
  s.Available = true;
  s.Clients.MarkFilled();

  std::vector<base::IPNet> nets;
  for (const auto& text : lanNets)
    if (auto n = base::IPNet::Parse(base::TrimView(text))) nets.push_back(*n);
  auto names = readLeases(files.Leases);

  // Only the best `limit` flows are kept while streaming: a heap whose top is the
  // flow that would be cut first.
  const bool byBytes = s.Accounting;
  auto before = [byBytes](const Ranked& a, const Ranked& b) { return ranksBefore(byBytes, a.rank(), b.rank()); };
  std::vector<Ranked> kept;
  std::unordered_map<std::string, Source, ViewHash, std::equal_to<>> sources;

  LineReader reader(fd);
  std::string_view line;
  std::uint64_t seq = 0;
  while (reader.Next(line)) {
    // TotalFlows counts every line read, including ones that fail to parse and flows from outside
    // the LAN.
    ++s.TotalFlows;
    FlowView v;
    if (!parseView(line, v)) continue;
    // Each distinct source is classified and named once; sources outside the LAN are cached too,
    // with lan false, so their later flows skip the net test. With no valid LAN nets every source
    // counts as LAN.
    auto it = sources.find(v.Src);
    if (it == sources.end()) {
      Source src;
      src.lan = nets.empty() || inNets(v.Src, nets);
      src.client.IP = v.Src;
      if (auto n = names.find(src.client.IP); n != names.end()) src.client.Hostname = n->second;
      it = sources.emplace(src.client.IP, std::move(src)).first;
    }
    Source& src = it->second;
    if (!src.lan) continue;
    ++s.LANFlows;
    src.client.Flows++;
    src.client.BytesUp += v.BytesUp;
    src.client.BytesDown += v.BytesDown;

    Rank r{v.BytesUp + v.BytesDown, v.Src, v.SPort, seq++};
    if (kept.size() < static_cast<size_t>(limit)) {
      kept.push_back(Ranked{v.ToFlow(), r.seq});
      kept.back().flow.Hostname = src.client.Hostname;
      std::push_heap(kept.begin(), kept.end(), before);
    } else if (ranksBefore(byBytes, r, kept.front().rank())) {
      std::pop_heap(kept.begin(), kept.end(), before);
      kept.back() = Ranked{v.ToFlow(), r.seq};
      kept.back().flow.Hostname = src.client.Hostname;
      std::push_heap(kept.begin(), kept.end(), before);
    }
  }

  std::sort_heap(kept.begin(), kept.end(), before);
  for (auto& r : kept) s.Flows.push_back(std::move(r.flow));

  // Only LAN sources with at least one flow become clients; ordering is by combined bytes, then
  // flow count, then IP text.
  for (auto& [ip, src] : sources)
    if (src.lan && src.client.Flows > 0) s.Clients.push_back(std::move(src.client));
  std::sort(s.Clients.begin(), s.Clients.end(), [](const Client& a, const Client& b) {
    auto ta = a.BytesUp + a.BytesDown, tb = b.BytesUp + b.BytesDown;
    if (ta != tb) return ta > tb;
    if (a.Flows != b.Flows) return a.Flows > b.Flows;
    return a.IP < b.IP;
  });

  if (!s.Accounting)
    s.Note =
        "the kernel is tracking connections but not counting bytes, so volumes read zero; enable it with sysctl -w "
        "net.netfilter.nf_conntrack_acct=1";
  return s;
}

Error EnableAccounting(const ConntrackFiles& files) {
  // O_CREAT lets the file be created below a development root where it does not exist yet.
  int fd = ::open(files.Acct.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return base::Errorf("enable connection accounting: %w",
                        base::Errorf("open %s: %w", files.Acct, base::ErrnoError(errno)));
  Fd closer(fd);
  static constexpr char kOn[] = "1\n";
  ssize_t n;
  do n = ::write(fd, kOn, 2);
  while (n < 0 && errno == EINTR);
  // A short write sets no errno, so it is reported as EIO.
  if (n != 2)
    return base::Errorf("enable connection accounting: %w",
                        base::Errorf("write %s: %w", files.Acct, base::ErrnoError(n < 0 ? errno : EIO)));
  return Error();
}

}  // namespace dorv::diag
