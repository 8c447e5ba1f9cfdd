/*
 * Tests the connection-table reader. parseLine turns one kernel conntrack line into a flow. Read
 * combines a table file, DHCP lease files, and the count, max and accounting files into a
 * Snapshot. EnableAccounting writes the accounting switch. Most tests point a ConntrackFiles at
 * files in a temporary directory, so the test writes every input. The last test reads the real
 * kernel table inside a private network namespace and is skipped without root.
 */
#include "diag/netmon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/json.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "support/netns.h"
#include "support/tempdir.h"

namespace dorv::diag {
namespace {

// A tracked TCP flow in the kernel's text format. The first src/dst/sport/dport/packets/bytes
// group is the original direction and the second is the reply direction, so upload counts come
// from the first group and download counts from the second.
const char* kTCP =
    "ipv4     2 tcp      6 431999 ESTABLISHED src=192.168.1.10 dst=93.184.216.34 sport=51000 dport=443 "
    "packets=12 bytes=1500 src=93.184.216.34 dst=203.0.113.5 sport=443 dport=51000 packets=10 bytes=9000 "
    "[ASSURED] mark=16 zone=0 use=2";
// A UDP flow carries no state word and has mark=0, so both State and Mark are expected to be
// empty.
const char* kUDP =
    "ipv4     2 udp      17 29 src=192.168.1.11 dst=1.1.1.1 sport=5353 dport=53 packets=1 bytes=60 "
    "src=1.1.1.1 dst=192.168.1.11 sport=53 dport=5353 packets=1 bytes=120 mark=0 use=1";

TEST(NetmonParseLine, Table) {
  // Total() is the sum of both byte counts: 1500 up plus 9000 down gives 10500.
  auto tcp = parseLine(kTCP);
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->Protocol, "tcp");
  EXPECT_EQ(tcp->State, "ESTABLISHED");
  EXPECT_EQ(tcp->Src, "192.168.1.10");
  EXPECT_EQ(tcp->Dst, "93.184.216.34");  // the reply direction's dst is not taken
  EXPECT_EQ(tcp->SPort, 51000);
  EXPECT_EQ(tcp->DPort, 443);
  EXPECT_EQ(tcp->BytesUp, 1500u);
  EXPECT_EQ(tcp->BytesDown, 9000u);
  EXPECT_EQ(tcp->PacketsUp, 12u);
  EXPECT_EQ(tcp->PacketsDown, 10u);
  EXPECT_EQ(tcp->Mark, "16");
  EXPECT_EQ(tcp->Total(), 10500u);

  auto udp = parseLine(kUDP);
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->Protocol, "udp");
  EXPECT_EQ(udp->State, "");
  EXPECT_EQ(udp->Mark, "");  // mark=0 means none

  // UNREPLIED never gives the state; an unknown protocol leaves it empty but is a flow.
  auto unrep =
      parseLine("ipv4 2 tcp 6 100 SYN_SENT src=10.0.0.1 dst=10.0.0.2 sport=x dport=80 [UNREPLIED] src=10.0.0.2");
  ASSERT_TRUE(unrep);
  EXPECT_EQ(unrep->State, "SYN_SENT");
  EXPECT_EQ(unrep->SPort, 0);  // not a number
  auto other = parseLine("ipv4 2 unknown 99 10 src=10.0.0.1 dst=10.0.0.2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Protocol, "");

  // IPv6 lines are parsed the same way, and Src is taken verbatim from the first src= field.
  auto v6 = parseLine("ipv6 10 udp 17 30 src=fd00::2 dst=2001:db8::1 sport=1 dport=2 src=2001:db8::1 dst=fd00::2");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Src, "fd00::2");

  // Each of these must be rejected as a whole line: too few fields, no dst, no src, empty address
  // values, or a byte counter whose 23 digits do not fit in 64 bits.
  for (const char* bad : {"", "ipv4 2 tcp", "ipv4 2 tcp 6 src=1.2.3.4", "ipv4 2 tcp 6 dst=1.2.3.4 x", "src= dst= a b",
                          "bytes=99999999999999999999999 a b c"})
    EXPECT_FALSE(parseLine(bad)) << bad;
}

// Every ConntrackFiles path points into a fresh temporary directory, and no file exists until a
// test writes it, so each test chooses which inputs are missing. Two lease files are listed so a
// test can check that the reader moves on to the second when the first is empty.
struct Files {
  test::TempDir dir;
  ConntrackFiles f;
  Files() {
    f.Table = dir / "nf_conntrack";
    f.Count = dir / "count";
    f.Max = dir / "max";
    f.Acct = dir / "acct";
    f.Leases = {dir / "tmp.leases", dir / "var.leases"};
  }
};

// Builds one ESTABLISHED flow line to a fixed remote host. The reply group mirrors the source
// address and port, and up and down become the byte counters of the original and reply groups.
std::string flowLine(const std::string& src, int sport, std::uint64_t up, std::uint64_t down,
                     const std::string& proto = "tcp") {
  return base::Sprintf(
      "ipv4 2 %s 6 100 ESTABLISHED src=%s dst=198.51.100.7 sport=%d dport=443 packets=1 bytes=%d "
      "src=198.51.100.7 dst=%s sport=443 dport=%d packets=1 bytes=%d\n",
      proto, src, sport, up, src, sport, down);
}

TEST(NetmonRead, ClientsFlowsLeasesAndNotes) {
  Files fx;
  test::WriteText(fx.f.Table, flowLine("192.168.1.10", 4000, 100, 100) + flowLine("192.168.1.11", 3000, 5000, 0) +
                                  flowLine("10.9.9.9", 1, 999999, 0) + "garbage line\n" +
                                  flowLine("192.168.1.10", 2000, 10, 10) + flowLine("192.168.1.12", 1000, 0, 0));
  test::WriteText(fx.f.Leases[0], "");  // present but empty: the next file is read
  test::WriteText(fx.f.Leases[1],
                  "1700000000 aa:bb:cc:dd:ee:01 192.168.1.10 laptop 01:aa\n"
                  "1700000000 aa:bb:cc:dd:ee:02 192.168.1.11 * 01:bb\nshort line\n");
  test::WriteText(fx.f.Count, "52429\n");
  test::WriteText(fx.f.Max, "65536\n");

  // Accounting off: flows by source address, then port; note names the sysctl.
  auto s = Read({"192.168.1.0/24", "not-a-cidr"}, 2, fx.f);
  EXPECT_TRUE(s.Available);
  EXPECT_FALSE(s.Accounting);
  EXPECT_EQ(s.TotalFlows, 6);
  EXPECT_EQ(s.LANFlows, 4);
  ASSERT_EQ(s.Flows.size(), 2u);
  EXPECT_EQ(s.Flows[0].Src, "192.168.1.10");
  EXPECT_EQ(s.Flows[0].SPort, 2000);
  EXPECT_EQ(s.Flows[1].SPort, 4000);
  EXPECT_EQ(s.Flows[0].Hostname, "laptop");
  EXPECT_NE(s.Note.find("sysctl -w net.netfilter.nf_conntrack_acct=1"), std::string::npos);
  // Clients cover every LAN flow, not just the kept ones; heaviest first.
  ASSERT_EQ(s.Clients.size(), 3u);
  // Clients sort by bytes: .11 has 5000, .10 has 100+100+10+10 = 220 and .12 has none. The BytesUp
  // of .10 is 100 + 10 = 110.
  EXPECT_EQ(s.Clients[0].IP, "192.168.1.11");
  EXPECT_EQ(s.Clients[0].Hostname, "");  // "*" gives no name
  EXPECT_EQ(s.Clients[1].IP, "192.168.1.10");
  EXPECT_EQ(s.Clients[1].Flows, 2);
  EXPECT_EQ(s.Clients[1].BytesUp, 110u);
  EXPECT_EQ(s.Clients[1].Hostname, "laptop");
  EXPECT_TRUE(s.Capacity.Known);
  // The table holds 52429 of 65536 entries, just over 80 percent, which the capacity table shows
  // is the first value counted as tight.
  EXPECT_EQ(s.Capacity.Percent, 80);
  EXPECT_TRUE(s.Capacity.Tight());

  // Accounting on: heaviest flows first, no note. No LAN network: every flow counts.
  test::WriteText(fx.f.Acct, " 1\n");
  // A limit of 0 still yields all five flows, and an acct file with surrounding whitespace still
  // reads as on.
  s = Read({}, 0, fx.f);
  EXPECT_TRUE(s.Accounting);
  EXPECT_EQ(s.Note, "");
  EXPECT_EQ(s.LANFlows, 5);
  ASSERT_EQ(s.Flows.size(), 5u);
  EXPECT_EQ(s.Flows[0].Src, "10.9.9.9");
  EXPECT_EQ(s.Flows[1].Src, "192.168.1.11");
  EXPECT_EQ(s.Flows[4].Src, "192.168.1.12");
}

// 52000 of 65536 is about 79.3 percent: it reports 79 and is not tight, while 52429 gives 80 and
// is tight. A zero max, a non-numeric count and a missing count file all leave the capacity
// unknown.
TEST(NetmonRead, CapacityTable) {
  Files fx;
  struct Case {
    const char *count, *max;
    bool known;
    int percent;
    bool tight;
  } cases[] = {{"52000", "65536", true, 79, false},
               {"52429", "65536", true, 80, true},
               {"5", "0", false, 0, false},
               {"x", "10", false, 0, false},
               {nullptr, "10", false, 0, false}};
  for (const auto& c : cases) {
    // Removing the count file first makes the nullptr case really read a missing file instead of
    // the previous case's value.
    std::remove(fx.f.Count.c_str());
    if (c.count) test::WriteText(fx.f.Count, c.count);
    test::WriteText(fx.f.Max, c.max);
    auto cap = readCapacityFrom(fx.f.Count, fx.f.Max);
    EXPECT_EQ(cap.Known, c.known) << c.max;
    EXPECT_EQ(cap.Percent, c.percent);
    EXPECT_EQ(cap.Tight(), c.tight);
    if (!c.known) {
      // An unknown capacity must not keep half-read values, so count and max both stay zero.
      EXPECT_EQ(cap.Count + cap.Max, 0);
    }
  }
}

TEST(NetmonRead, UnavailableTableAndJSON) {
  Files fx;
  // With no table file the snapshot is marked unavailable. The note quotes the usual kernel path,
  // followed by the open error for the configured path.
  auto s = Read({"192.168.1.0/24"}, 10, fx.f);
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.Note,
            "connection tracking is not available on this device (/proc/net/nf_conntrack could not be read): "
            "open " +
                fx.f.Table + ": " + std::strerror(ENOENT));
  auto j = base::ToJSON(s);
  // An unavailable snapshot writes flows as null, not as an empty array.
  EXPECT_TRUE(j["flows"].is_null());
  EXPECT_FALSE(j["capacity"]["known"].get<bool>());

  test::WriteText(fx.f.Table, flowLine("192.168.1.10", 4000, 1, 1));
  j = base::ToJSON(Read({}, 10, fx.f));
  EXPECT_EQ(j["clients"].size(), 1u);
  // Empty fields such as mark and hostname are left out of a flow's JSON, and the remaining keys
  // keep this fixed order.
  EXPECT_EQ(j["flows"][0].dump(),
            R"({"protocol":"tcp","state":"ESTABLISHED","src":"192.168.1.10","dst":"198.51.100.7","sport":4000,)"
            R"("dport":443,"bytes_up":1,"bytes_down":1,"packets_up":1,"packets_down":1})");
  // taken_at must be a date-time text; only its 'T' separator is checked here.
  EXPECT_NE(j["taken_at"].get<std::string>().find('T'), std::string::npos);
}

TEST(NetmonRead, OverlongLineEndsTheRead) {
  Files fx;
  // The middle line is longer than 1 MiB, so the flow before it is counted and the flow after it
  // is never reached.
  test::WriteText(fx.f.Table, flowLine("192.168.1.10", 1, 1, 1) + std::string((1 << 20) + 10, 'x') + "\n" +
                                  flowLine("192.168.1.11", 1, 1, 1));
  auto s = Read({}, 10, fx.f);
  EXPECT_EQ(s.TotalFlows, 1);
  EXPECT_EQ(s.Flows.size(), 1u);
}

// The streaming cut must give exactly what sorting every flow and cutting would give,
// ties included, for both orders.
TEST(NetmonRead, StreamingCutMatchesFullSort) {
  Files fx;
  // A fixed seed makes the 3000-row table the same on every run.
  std::mt19937 rng(7);
  struct Row {
    std::string src;
    int sport;
    std::uint64_t total;
    int seq;
  };
  std::vector<Row> rows;
  std::string table;
  for (int i = 0; i < 3000; ++i) {
    // Only 20 sources and 50 ports give many ties. The dst octet seq % 250, together with sport,
    // lets each kept flow be matched to its expected row.
    Row r{base::Sprintf("192.168.1.%d", rng() % 20), static_cast<int>(rng() % 50), 0, i};
    std::uint64_t up = rng() % 8, down = rng() % 8;
    r.total = up + down;
    table += base::Sprintf(
        "ipv4 2 udp 17 10 src=%s dst=10.0.0.%d sport=%d dport=53 packets=1 bytes=%d "
        "src=10.0.0.1 dst=%s sport=53 dport=1 packets=1 bytes=%d\n",
        r.src, i % 250, r.sport, up, r.src, down);
    rows.push_back(r);
  }
  test::WriteText(fx.f.Table, table);
  for (bool acct : {false, true}) {
    test::WriteText(fx.f.Acct, acct ? "1" : "0");
    auto want = rows;
    std::stable_sort(want.begin(), want.end(), [acct](const Row& a, const Row& b) {
      if (acct) return a.total > b.total;
      return a.src != b.src ? a.src < b.src : a.sport < b.sport;
    });
    // A limit of 5000 exceeds the 3000 rows, so every flow must be kept in full order.
    for (int limit : {1, 37, 1000, 5000}) {
      auto s = Read({}, limit, fx.f);
      ASSERT_EQ(s.Flows.size(), std::min<size_t>(limit, rows.size()));
      for (size_t i = 0; i < s.Flows.size(); ++i) {
        ASSERT_EQ(s.Flows[i].Dst, base::Sprintf("10.0.0.%d", want[i].seq % 250)) << "acct " << acct << " i " << i;
        ASSERT_EQ(s.Flows[i].SPort, want[i].sport);
      }
    }
  }
}

TEST(NetmonAccounting, WritesOneAndReportsFailure) {
  Files fx;
  // An empty error means success: the file gets "1\n" and is created readable by everyone (0644).
  ASSERT_FALSE(EnableAccounting(fx.f));
  EXPECT_EQ(test::ReadText(fx.f.Acct), "1\n");
  struct stat st;
  ASSERT_EQ(stat(fx.f.Acct.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A path whose directory does not exist makes the open fail, and the error is wrapped with
  // "enable connection accounting".
  fx.f.Acct = fx.dir / "missing/acct";
  auto err = EnableAccounting(fx.f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "enable connection accounting: open " + fx.f.Acct + ": " + std::strerror(ENOENT));
}

TEST(NetmonAccounting, FilesUnderRoot) {
  // Under prefixes every default path with the given root; the second lease file is
  // var/dhcp.leases.
  auto f = ConntrackFiles::Under("/tmp/r");
  EXPECT_EQ(f.Table, "/tmp/r/proc/net/nf_conntrack");
  EXPECT_EQ(f.Leases[1], "/tmp/r/var/dhcp.leases");
}

// The kernel's own table: TCP and UDP flows of two clients inside a namespace of the
// test's own, with byte counting switched on through EnableAccounting.
TEST(NetmonKernel, FlowsPerClientWithBytes) {
  if (!test::IsRoot()) GTEST_SKIP() << "needs root for a network namespace";
  test::Netns ns("netmon");
  ASSERT_FALSE(ns.error()) << ns.error().Message();
  ASSERT_FALSE(ns.Ip({"addr", "add", "10.77.0.2/32", "dev", "lo"}));
  ASSERT_FALSE(ns.Ip({"addr", "add", "10.77.0.3/32", "dev", "lo"}));
  // Connection tracking starts in a namespace once a rule there needs it.
  auto nft =
      ns.Exec("nft", {"-f", "-"},
              "table inet netmon {\n chain out {\n  type filter hook output priority 0; ct state new counter\n }\n}\n");
  ASSERT_TRUE(nft) << nft.error().Message();

  ConntrackFiles files;
  // /proc/thread-self/net shows the calling thread's network namespace, so the Read inside ns.Run
  // sees the namespace's table. There are no lease files, so no hostnames are expected.
  files.Table = "/proc/thread-self/net/nf_conntrack";
  files.Leases = {};
  Snapshot snap;
  base::Error runErr = ns.Run([&] {
    ASSERT_FALSE(EnableAccounting(files));
    int srv = socket(AF_INET, SOCK_STREAM, 0), usrv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at 0 so the kernel picks a free one, which getsockname then reads back into
    // the address the clients connect to.
    a.sin_addr.s_addr = htonl(0x7f000001);
    ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(bind(usrv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
    listen(srv, 4);
    sockaddr_in ua{};
    len = sizeof ua;
    getsockname(usrv, reinterpret_cast<sockaddr*>(&ua), &len);
    std::vector<int> open{srv, usrv};
    // Each client address opens one TCP connection carrying 4000 bytes and sends one UDP datagram,
    // which gives two flows per client.
    for (const char* src : {"10.77.0.2", "10.77.0.3"}) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, src, &from.sin_addr);
      int c = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_EQ(bind(c, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(bind(u, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::string payload(4000, 'p');
      ASSERT_EQ(send(c, payload.data(), payload.size(), 0), static_cast<ssize_t>(payload.size()));
      ASSERT_EQ(sendto(u, "hello", 5, 0, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 5);
      open.insert(open.end(), {c, u});
    }
    // Read runs before the sockets close, so every flow is still in the table.
    snap = Read({"10.77.0.0/24"}, 100, files);
    for (int fd : open) close(fd);
  });
  ASSERT_FALSE(runErr) << runErr.Message();
  auto count = ns.Exec("cat", {"/proc/sys/net/netfilter/nf_conntrack_max"});

  ASSERT_TRUE(snap.Available) << snap.Note;
  EXPECT_TRUE(snap.Accounting);
  ASSERT_EQ(snap.Clients.size(), 2u);
  for (const auto& c : snap.Clients) {
    EXPECT_EQ(c.Flows, 2) << c.IP;
    // Counted bytes include packet headers, so each client's upload exceeds the 4000-byte TCP
    // payload.
    EXPECT_GT(c.BytesUp, 4000u) << c.IP;
  }
  int tcp = 0, udp = 0;
  // Adds one to tcp for a TCP flow and one to udp for a UDP flow; any other protocol adds zero.
  for (const auto& f : snap.Flows) (f.Protocol == "tcp" ? tcp : udp) += f.Protocol == "tcp" || f.Protocol == "udp";
  EXPECT_EQ(tcp, 2);
  EXPECT_EQ(udp, 2);
  EXPECT_TRUE(snap.Capacity.Known);
  ASSERT_TRUE(count);
  // Max must equal the namespace's own nf_conntrack_max, read with cat inside that namespace.
  EXPECT_EQ(std::to_string(snap.Capacity.Max), base::Trim(*count));
  EXPECT_GE(snap.Capacity.Count, 4);
}

}  // namespace
}  // namespace dorv::diag
