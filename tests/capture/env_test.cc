/*
 * Exercises capture detection by calling Detect on a Fixture whose Sources point at a fake ubus
 * runner, files in a temporary directory and a fixed interface list, then checking the Env it
 * returns. Each test supplies only the inputs it cares about and relies on detection carrying on
 * without the rest. A usable ubus dump is preferred. The kernel route file and interface list fill
 * in when the dump is absent or unusable, and explicit LAN and WAN arguments to Detect override
 * both. The last tests cover the memory and storage thresholds and the JSON form of Env.
 */
#include "capture/env.h"

#include <gtest/gtest.h>

#include "support/fakerunner.h"
#include "support/tempdir.h"

namespace dorv::capture {
namespace {

using Strings = std::vector<std::string>;

// A detection fixture: fake ubus, fixture files, a fixed interface list, every tool present.
struct Fixture {
  // Owns the directory that every fixture file lives in, so the paths set in the constructor stay
  // valid for the whole life of the fixture.
  test::TempDir dir;
  dorv::test::FakeRunner runner;
  // Returned by src.interfaces on every call through the captured this, so a test may change it
  // between runs. A copied or moved Fixture would still read the original object's list.
  std::vector<Interface> ifaces;
  Sources src;

  Fixture() {
    src.runner = &runner;
    // These are only paths. Nothing is written until a test calls Routes or WriteText, so a test
    // that skips them sees absent files.
    src.routeFile = dir / "route";
    src.meminfoFile = dir / "meminfo";
    // Two resolver files in order of preference. ResolverFilesAndFiltering shows the second is
    // used only when the first yields no usable nameserver.
    src.resolverFiles = {dir / "resolv.conf.d.auto", dir / "resolv.conf.auto"};
    src.interfaces = [this] { return ifaces; };
    // Every tool reports present, which selects nftables unless a test replaces this check.
    src.hasProgram = [](const std::string&) { return true; };
    src.storagePath = dir.path();
  }
  // Answers the exact ubus command line that Detect issues, returning the given JSON as its
  // output.
  void Ubus(const std::string& json) { runner.OnOutput("ubus -S call network.interface dump", json); }
  void Routes(const std::string& body) {
    // Prepends the /proc/net/route header row, so the body is laid out like the kernel's file,
    // header first.
    test::WriteText(src.routeFile,
                    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + body);
  }
  // Empty strings mean no override for the LAN or WAN side.
  Env Run(const std::string& lan = "", const std::string& wan = "") { return Detect(lan, wan, src); }
};

// A dump where ubus answers everything. Loopback and the down guest interface must be skipped, wan
// carries the IPv4 default route, and wan6 shares eth1 with its own IPv4 address and an IPv6-only
// route.
const char* kOpenWrtDump = R"({"interface":[
  {"interface":"lan","up":true,"device":"br-lan","l3_device":"br-lan","proto":"static",
   "ipv4-address":[{"address":"192.168.1.1","mask":24}],"route":[],"dns-server":[]},
  {"interface":"loopback","up":true,"device":"lo","l3_device":"lo","proto":"static",
   "ipv4-address":[{"address":"127.0.0.1","mask":8}]},
  {"interface":"wan","up":true,"device":"eth1","l3_device":"eth1","proto":"dhcp",
   "ipv4-address":[{"address":"10.0.0.57","mask":24}],
   "route":[{"target":"0.0.0.0","mask":0,"nexthop":"10.0.0.1","source":"10.0.0.57/32"}],
   "dns-server":["10.0.0.1","::1"]},
  {"interface":"wan6","up":true,"device":"eth1","l3_device":"eth1","proto":"dhcpv6",
   "ipv4-address":[{"address":"10.9.9.9","mask":16}],
   "route":[{"target":"::","mask":0,"nexthop":"fe80::1"}],"dns-server":["10.0.0.2","2001:db8::53"]},
  {"interface":"guest","up":false,"device":"br-guest","ipv4-address":[{"address":"192.168.9.1","mask":24}]}
]})";

TEST(Detect, OpenWrtDumpFillsLanWanAndResolvers) {
  Fixture f;
  f.Ubus(kOpenWrtDump);
  // Routes and interfaces must not override what ubus said.
  f.Routes("eth9\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  f.ifaces = {{"br-other", true, {"10.5.5.5/24"}}};
  test::WriteText(f.src.resolverFiles[1], "nameserver 9.9.9.9\n");
  Env env = f.Run();
  EXPECT_EQ(env.LANDevices, (Strings{"br-lan"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"192.168.1.0/24"}));
  EXPECT_EQ(env.WANDevice, "eth1");
  EXPECT_EQ(env.WANGateway, "10.0.0.1");
  // ::1 and 2001:db8::53 from the dump are dropped as non-IPv4, leaving one resolver from wan and
  // one from wan6.
  EXPECT_EQ(env.WANAddress, "10.0.0.57");
  // wan6 is WAN: its IPv4 resolver is taken and it never becomes a LAN device.
  EXPECT_EQ(env.WANResolvers, (Strings{"10.0.0.1", "10.0.0.2"}));
}

TEST(Detect, UbusWanWithoutRouteAndMaskEdgeCases) {
  Fixture f;
  f.Ubus(R"({"interface":[
    {"interface":"WWAN","up":true,"device":"wlan1","ipv4-address":[{"address":"100.64.1.2","mask":10}]},
    {"interface":"lan","up":true,"device":"br-lan","l3_device":"",
     "ipv4-address":[{"address":"192.168.1.77","mask":0},{"address":"","mask":24},{"address":"172.16.5.9","mask":12}]}
  ]})");
  // The gateway column is little-endian hex, so 0140A8C0 reads as 192.168.64.1.
  f.Routes("wlan1\t00000000\t0140A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  Env env = f.Run();
  // No default route in the dump: the up WAN-named interface is the WAN device,
  // the gateway comes from the kernel's table.
  EXPECT_EQ(env.WANDevice, "wlan1");
  EXPECT_EQ(env.WANGateway, "192.168.64.1");
  EXPECT_EQ(env.WANAddress, "100.64.1.2");
  EXPECT_EQ(env.LANDevices, (Strings{"br-lan"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"192.168.1.77/32", "172.16.0.0/12"}));
}

TEST(Detect, BrokenUbusFallsBackToKernel) {
  // Unparsable output, an empty interface list and a bare array all count as no ubus data.
  for (const char* out : {"not json", "{\"interface\":[]}", "[]"}) {
    Fixture f;
    f.Ubus(out);
    f.ifaces = {{"eth0", true, {"192.168.0.2/24"}}, {"br0", true, {"10.1.1.1/24"}}};
    Env env = f.Run();
    // eth0 also holds a private address, yet only the bridge br0 is chosen.
    EXPECT_EQ(env.LANDevices, (Strings{"br0"})) << out;
    EXPECT_EQ(env.LANCIDRs, (Strings{"10.1.1.1/24"})) << out;
  }
}

TEST(DefaultRoute, MetricsGatewayOrderAndBadLines) {
  struct Case {
    const char* name;
    std::string body;
    std::string gw, dev;
  } cases[] = {
      {"lowest metric wins",
       "eth0\t00000000\t0100000A\t0003\t0\t0\t10\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
       "192.168.1.1", "eth1"},
      {"equal metrics: later line wins",
       "eth0\t00000000\t0100000A\t0003\t0\t0\t5\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0101A8C0\t0003\t0\t0\t5\t00000000\t0\t0\t0\n",
       "192.168.1.1", "eth1"},
      {"zero and unreadable gateways are ignored",
       "eth0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth2\t00000000\tzz00000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       "10.0.0.1", "eth1"},
      {"only default destination and mask count",
       "eth0\t0000A8C0\t0100000A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "eth0\t00000000\t0100000A\t0003\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
       "short\t00000000\t0100000A\n",
       "", ""},
      {"unreadable metric counts as 0",
       "eth0\t00000000\t0100000A\t0003\t0\t0\t1\t00000000\t0\t0\t0\n"
       "eth1\t00000000\t0200000A\t0003\t0\t0\tx\t00000000\t0\t0\t0\n",
       "10.0.0.2", "eth1"},
  };
  // Each case gets a fresh fixture with no ubus dump, so the WAN fields come only from the route
  // file.
  for (const auto& c : cases) {
    Fixture f;
    f.Routes(c.body);
    Env env = f.Run();
    EXPECT_EQ(env.WANGateway, c.gw) << c.name;
    EXPECT_EQ(env.WANDevice, c.dev) << c.name;
  }
}

TEST(Detect, InterfaceFallbackSkipsWanDownLoopbackAndPublic) {
  Fixture f;
  f.Routes("eth1\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  f.ifaces = {
      {"lo", true, {"127.0.0.1/8"}},       {"eth1", true, {"10.0.0.5/24"}},  // the WAN device
      {"eth3", true, {"192.168.3.1/24"}},  {"eth2", true, {"172.20.0.1/16", "198.51.100.1/24"}},
      {"eth4", false, {"192.168.4.1/24"}},  // down
      {"eth5", true, {"198.51.100.9/24"}},  // public only
      {"eth6", true, {"172.32.0.1/16"}},    // just outside 172.16/12
  };
  Env env = f.Run();
  // Devices come out sorted by name, and each keeps every configured address, public ones
  // included, once one of its addresses is private. eth1 is left out because it carries the
  // default route.
  EXPECT_EQ(env.LANDevices, (Strings{"eth2", "eth3"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"172.20.0.1/16", "198.51.100.1/24", "192.168.3.1/24"}));
  // The WAN address is eth1's address with its prefix removed.
  EXPECT_EQ(env.WANAddress, "10.0.0.5");
}

TEST(Detect, OverridesAndDeduplication) {
  Fixture f;
  f.Ubus(R"({"interface":[
    {"interface":"lan","up":true,"device":"br-lan","ipv4-address":[{"address":"192.168.1.1","mask":24},{"address":"192.168.1.2","mask":24}]},
    {"interface":"lan_b","up":true,"device":"br-lan","ipv4-address":[{"address":"192.168.1.3","mask":24}]},
    {"interface":"wan","up":true,"device":"eth1","ipv4-address":[{"address":"10.0.0.2","mask":8}],
     "route":[{"target":"0.0.0.0","mask":0,"nexthop":"10.0.0.1"}]}]})");
  Env env = f.Run();
  EXPECT_EQ(env.LANDevices, (Strings{"br-lan"}));
  // Both interfaces sit on br-lan, and their three addresses reduce to one network, so each list
  // holds a single entry.
  EXPECT_EQ(env.LANCIDRs, (Strings{"192.168.1.0/24"}));

  f.ifaces = {{"eth2", true, {"192.168.7.1/24", "192.168.8.1/24"}}};
  // The LAN override takes eth2's addresses from the interface list as configured. The WAN
  // override replaces only the device name, while the gateway and address still come from the ubus
  // wan interface.
  env = f.Run("eth2", "ppp0");
  EXPECT_EQ(env.LANDevices, (Strings{"eth2"}));
  EXPECT_EQ(env.LANCIDRs, (Strings{"192.168.7.1/24", "192.168.8.1/24"}));
  EXPECT_EQ(env.WANDevice, "ppp0");
  EXPECT_EQ(env.WANGateway, "10.0.0.1");
  EXPECT_EQ(env.WANAddress, "10.0.0.2");

  // An override naming a device that does not exist has no networks.
  env = f.Run("eth9", "");
  EXPECT_EQ(env.LANDevices, (Strings{"eth9"}));
  EXPECT_TRUE(env.LANCIDRs.empty());
}

TEST(Detect, ResolverFilesAndFiltering) {
  Fixture f;
  // The first file contributes nothing, so the second one is used.
  test::WriteText(f.src.resolverFiles[0], "# empty\nsearch lan\n");
  test::WriteText(f.src.resolverFiles[1],
                  "nameserver 127.0.0.1\nnameserver 0.0.0.0\nnameserver ::1\n  nameserver   8.8.8.8\n"
                  "nameserver dns.example\nnameserver 8.8.8.8\nnameservers 1.1.1.1\nnameserver\n");
  EXPECT_EQ(f.Run().WANResolvers, (Strings{"8.8.8.8"}));

  test::WriteText(f.src.resolverFiles[0], "nameserver 192.168.1.1\n");
  EXPECT_EQ(f.Run().WANResolvers, (Strings{"192.168.1.1"}));
}

TEST(Detect, ToolsMemoryAndStorage) {
  struct Case {
    Strings present;
    Firewall fw;
  } cases[] = {
      {{"fw4", "nft", "iptables"}, kFirewallNFTables},
      {{"iptables"}, kFirewallIPTables},
      {{"fw4"}, kFirewallNone},
  };
  // nft is preferred over iptables when both exist, and fw4 alone selects no firewall.
  for (const auto& c : cases) {
    Fixture f;
    f.src.hasProgram = [&](const std::string& n) {
      return std::find(c.present.begin(), c.present.end(), n) != c.present.end();
    };
    Env env = f.Run();
    EXPECT_EQ(env.firewall, c.fw) << c.present.size();
    // HasFW4 tracks fw4's presence whichever firewall was chosen.
    EXPECT_EQ(env.HasFW4, c.present[0] == "fw4");
  }

  Fixture f;
  test::WriteText(f.src.meminfoFile, "MemFree:  1000 kB\nMemTotal:       125428 kB\nMemTotal: 1 kB\n");
  Env env = f.Run();
  // Only the first MemTotal line counts: 125428 kB / 1024 is 122.49, truncated to 122 MB.
  EXPECT_EQ(env.MemTotalMB, 122);
  // The storage path is the real temporary directory, so only its bounds can be checked.
  EXPECT_GT(env.StorageTotalMB, 0);
  EXPECT_LE(env.StorageFreeMB, env.StorageTotalMB);

  f.src.storagePath = f.dir / "missing";
  env = f.Run();
  // A missing storage path gives zeros and leaves the memory figure untouched.
  EXPECT_EQ(env.StorageTotalMB, 0);
  EXPECT_EQ(env.StorageFreeMB, 0);
  EXPECT_EQ(env.MemTotalMB, 122);
}

TEST(Env, LowMemoryAndStorageWarnings) {
  struct Case {
    int64_t mb;
    bool low;
  } cases[] = {{120, false}, {104, false}, {103, true}, {64, true}, {1, true}, {0, false}};
  for (auto c : cases) {
    Env e;
    e.MemTotalMB = c.mb;
    e.StorageTotalMB = c.mb;
    EXPECT_EQ(e.LowMemory(), c.low) << c.mb;
    EXPECT_EQ(e.LowStorage(), c.low) << c.mb;
    // For every case, LowMemoryWarning is empty exactly when LowMemory is false.
    EXPECT_EQ(LowMemoryWarning(e).empty(), !c.low);
  }
  Env e;
  e.MemTotalMB = 64;
  e.StorageTotalMB = 16;
  EXPECT_EQ(LowMemoryWarning(e),
            "this device reports 64 MB of RAM; dorv targets 128 MB and above, so expect the core to be killed under "
            "load");
  EXPECT_EQ(LowStorageWarning(e),
            "the filesystem holding dorv is 16 MB; dorv targets 128 MB and above. Use extroot or a USB disk, or "
            "expect installs and upgrades to fail");
}

TEST(Env, JsonDocumentKeyOrderAndRoundTrip) {
  Fixture f;
  f.Ubus(kOpenWrtDump);
  test::WriteText(f.src.meminfoFile, "MemTotal: 262144 kB\n");
  Env env = f.Run();
  // Keys must come out in the fixed order checked below, not alphabetically.
  base::Json j = base::ToJSON(env);
  Strings keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (Strings{"lan_devices", "lan_cidrs", "wan_device", "wan_gateway", "wan_address", "wan_resolvers",
                           "firewall", "has_fw4", "has_nft", "has_iptables", "mem_total_mb", "storage_total_mb",
                           "storage_free_mb", "detected_at"}));
  EXPECT_EQ(j["firewall"], "nftables");
  // 262144 kB / 1024 is exactly 256.
  EXPECT_EQ(j["mem_total_mb"], 256);
  std::string at = j["detected_at"];
  // Only the shape of the timestamp is checked, since its value depends on when Detect ran.
  EXPECT_TRUE(at.size() >= 20 && at[4] == '-' && at[10] == 'T') << at;

  Env back;
  // FromJSON returns an error value that is false on success.
  ASSERT_FALSE(base::FromJSON(base::DumpJSON(j), back, base::DecodeMode::Strict));
  EXPECT_EQ(back.LANCIDRs, env.LANCIDRs);
  EXPECT_EQ(back.DetectedAt, env.DetectedAt);

  // Nothing found still gives lists, never null.
  Fixture empty;
  base::Json none = base::ToJSON(empty.Run());
  EXPECT_EQ(base::DumpJSON(none["lan_devices"]), "[]");
  EXPECT_EQ(base::DumpJSON(none["wan_resolvers"]), "[]");
}

}  // namespace
}  // namespace dorv::capture
