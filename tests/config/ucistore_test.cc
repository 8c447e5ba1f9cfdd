/*
 * Tests the config Store, which reads and writes the daemon's Data document as a uci package,
 * either straight to a package file (a UCI built with an empty program path) or by running an
 * external uci program. FileFixture gives a store over a temporary package file. ProgramFixture
 * points the program at temporary directories through environment variables and reads back the log
 * of its runs. richDocument builds a document that touches most field kinds and awkward values,
 * and expectSameDocument compares two documents part by part. The tests cover round trips, the
 * exact saved text, fallbacks for bad values, warnings for unknown options, the size limit,
 * refusal of control characters, and a failure injected at each program run of a save.
 */
#include "config/ucistore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "config/uci_describe.h"
#include "config/ucistore_internal.h"
#include "oversize.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using namespace internal;
using test::CanExec;
using test::ReadText;
using test::TempDir;
using test::WriteText;

// A store over a package file in a temporary directory (no program).
struct FileFixture {
  // Holds the package file, always named dir/"dorv"; write, text and the tests address it by that
  // path.
  TempDir dir;
  // dir is declared before store, so it is built first and dir.path() is valid when the store is
  // made; swapping the two members would hand the UCI an unbuilt directory.
  Store store{UCI("", dir.path())};
  // Replaces the whole package file; write("") leaves an empty but existing package, unlike a
  // fixture that has never written.
  void write(const std::string& text) { WriteText(dir / "dorv", text); }
  std::string text() { return ReadText(dir / "dorv"); }
  // A failed load is recorded with EXPECT rather than ASSERT so the test keeps going; it then
  // returns an empty Data{}, not DefaultData(), so later expectations fail visibly instead of
  // matching defaults.
  Data load() {
    auto d = store.Load();
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : Data{};
  }
};

// Built to stress escaping and field coverage: a name with a single quote, double quotes and a
// '#', a remark with a newline and a trailing backslash, an IPv6 address, a zero port, a path with
// a query, and a rule and a subscription that set almost nothing.
Data richDocument() {
  Data d = DefaultData();
  d.Settings.Enabled = true;
  d.Settings.Mode = Mode::Tun;
  d.Settings.Active = "g1";
  d.Settings.ActiveKind = TargetKind::Group;
  d.Settings.SocksPort = 1080;
  d.Settings.DNS = "tls://1.1.1.1";
  d.Settings.DNSMode = DNSMode::Off;
  d.Settings.AllowLAN = false;
  d.Settings.IPv6 = true;
  d.Settings.LANDevice = "br-lan";
  d.Settings.FwMark = "0x99";
  d.Settings.BypassIP = {"192.168.9.0/24", "10.1.2.3"};
  d.Settings.BypassMAC = {"aa:bb:cc:dd:ee:ff"};

  Profile p;
  p.ID = "p1a2b3c4d";
  p.Name = "Bob's \"fast\" server # 1";
  p.Proto = Proto::VMess;
  p.Address = "2001:db8::1";
  p.Port = 443;
  p.UUID = "0b7f8a4e-5b2a-4a53-9c1e-123456789abc";
  p.AlterID = 2;
  p.Network = "ws";
  p.Security = "tls";
  p.SNI = "cdn.example";
  p.ALPN = "h2,http/1.1";
  p.Fingerprint = "chrome";
  p.AllowInsecure = true;
  p.PinAuto = true;
  // A 64-character value, kept so a long option value is part of the round trip.
  p.PinnedCert = std::string(64, 'a');
  p.Path = "/ws?ed=2048";
  p.Host = "cdn.example";
  p.Mux = true;
  // Refers to the subscription with this ID defined further down, so the document is internally
  // consistent.
  p.Subscription = "s00000001";
  p.Remark = "line one\nline two\\";
  Profile reality;
  reality.ID = "p2";
  reality.Proto = Proto::VLESS;
  reality.Address = "203.0.113.5";
  // A zero port must survive a round trip; the saved layout test shows port '0' is written out
  // rather than omitted.
  reality.Port = 0;
  reality.Network = "grpc";
  reality.Security = "reality";
  reality.PublicKey = "pbk";
  reality.ShortID = "ab";
  reality.SpiderX = "/";
  reality.ServiceName = "svc";
  reality.Flow = "xtls-rprx-vision";
  reality.Encryption = "none";
  Profile ss;
  ss.ID = "p3";
  ss.Proto = Proto::Shadowsocks;
  ss.Address = "198.51.100.7";
  ss.Port = 8388;
  ss.Method = "aes-128-gcm";
  ss.Password = "it's a secret";
  ss.Network = "kcp";
  ss.Security = "none";
  ss.HeaderType = "wechat-video";
  ss.Seed = "seed";
  ss.QUICSec = "aes-128-gcm";
  ss.QUICKey = "k";
  d.Profiles = {p, reality, ss};

  Group g;
  g.ID = "g1";
  g.Name = "all";
  g.Strategy = Strategy::RoundRobin;
  // Listed out of profile order on purpose: the lists are compared with ==, so a save or load that
  // reorders members fails the round trip.
  g.Members = {"p2", "p1a2b3c4d"};
  g.ProbeURL = "https://probe.example/204";
  g.ProbeInterval = "30s";
  d.Groups = {g};

  Rule r;
  r.ID = "r1";
  r.Name = "ads";
  r.Enabled = false;
  r.Action = RuleAction::Block;
  r.Domains = {"geosite:category-ads", "ads.example"};
  r.IPs = {"geoip:private"};
  r.Sources = {"192.168.1.50"};
  r.Protocols = {"bittorrent"};
  r.Port = "6881-6889";
  r.SourcePort = "1000";
  r.Network = "udp";
  // Only ID, Enabled and Action are set, so every optional rule field is empty and must come back
  // empty.
  Rule bare;
  bare.ID = "r2";
  bare.Enabled = true;
  bare.Action = RuleAction::Proxy;
  d.Rules = {r, bare};

  Subscription s;
  s.ID = "s00000001";
  s.Name = "provider";
  s.URL = "https://sub.example/x?token=1&b=2";
  s.Updated = "2026-12-01T10:00:00+01:00";
  s.Count = 12;
  // No name, update time or count, to check that empty subscription fields load back as empty.
  Subscription fresh;
  fresh.ID = "s2";
  fresh.URL = "https://sub.example/y";
  d.Subscriptions = {s, fresh};
  return d;
}

// Settings are compared as JSON dumped with indent 1, so a mismatch shows as a readable
// line-by-line diff; the lists rely on operator==. Warnings are not compared, so callers check
// them on their own.
void expectSameDocument(const Data& want, const Data& got) {
  EXPECT_EQ(base::DumpJSON(base::ToJSON(want.Settings), 1), base::DumpJSON(base::ToJSON(got.Settings), 1));
  EXPECT_EQ(want.Profiles, got.Profiles);
  EXPECT_EQ(want.Groups, got.Groups);
  EXPECT_EQ(want.Rules, got.Rules);
  EXPECT_EQ(want.Subscriptions, got.Subscriptions);
}

// Save returns a base::Error that is false on success, which is why the tests wrap it in
// ASSERT_FALSE.
TEST(UCIStore, DocumentRoundTrips) {
  FileFixture f;
  Data d = richDocument();
  ASSERT_FALSE(f.store.Save(d));
  Data back = f.load();
  expectSameDocument(d, back);
  // A document written by the store itself must load without any warning.
  EXPECT_TRUE(back.Warnings.empty());
  // A second save writes the same text.
  std::string first = f.text();
  // Saving the loaded copy must reproduce the text byte for byte, so a save's output depends only
  // on the document.
  ASSERT_FALSE(f.store.Save(back));
  EXPECT_EQ(f.text(), first);
}

// Pins the exact text of a save. The settings section 'main' comes first and is written in full
// with defaults. The other sections follow in the order profile, group, rule, subscription, even
// though the group was added to d last. Empty profile fields are left out, while rules and
// subscriptions keep name '' and subscriptions keep url '' and count '0'.
TEST(UCIStore, SavedLayout) {
  FileFixture f;
  Data d = DefaultData();
  Profile p;
  p.ID = "p1";
  p.Proto = Proto::VLESS;
  p.Address = "a.example";
  p.Network = "tcp";
  p.Security = "none";
  d.Profiles = {p};
  Rule r;
  r.ID = "r1";
  r.Enabled = true;
  r.Action = RuleAction::Direct;
  d.Rules = {r};
  Subscription s;
  s.ID = "s1";
  d.Subscriptions = {s};
  Group g;
  g.ID = "g1";
  g.Name = "grp";
  d.Groups = {g};
  ASSERT_FALSE(f.store.Save(d));
  // The update repository and probe URL defaults are spliced in from DefaultSettings() and
  // DefaultProbeURL(), so this text follows those values if they change.
  EXPECT_EQ(f.text(),
            "package dorv\n\n"
            "config dorv 'main'\n"
            "\toption enabled '0'\n\toption mode 'mixed'\n\toption active ''\n\toption active_kind 'profile'\n"
            "\toption socks_port '10808'\n\toption http_port '10809'\n\toption tproxy_port '12345'\n"
            "\toption dns_port '15353'\n\toption api_port '8787'\n\toption stats_port '10085'\n"
            "\toption dns '1.1.1.1'\n\toption dns_mode 'redirect'\n\toption proxy_router '0'\n"
            "\toption block_quic '1'\n\toption log_level 'warning'\n\toption allow_lan '1'\n"
            "\toption auto_connect '1'\n\toption update_check '1'\n\toption update_repo '" +
                DefaultSettings().UpdateRepo +
                "'\n\toption ipv6 '0'\n\toption xray_bin 'xray'\n\toption hev_bin 'hev-socks5-tunnel'\n"
                "\toption run_dir '/var/run/dorv'\n\toption tun_name 'dorv0'\n\toption tun_addr '198.18.0.1'\n"
                "\toption tun_mask '255.255.0.0'\n\toption tun_mtu '8500'\n\toption fwmark '0x1e0'\n"
                "\toption route_table '180'\n\n"
                "config profile 'p1'\n\toption proto 'vless'\n\toption address 'a.example'\n\toption port '0'\n"
                "\toption net 'tcp'\n\toption security 'none'\n\n"
                "config group 'g1'\n\toption name 'grp'\n\toption strategy 'leastPing'\n"
                "\toption probe_url '" +
                DefaultProbeURL() +
                "'\n\toption probe_interval '60s'\n\n"
                "config rule 'r1'\n\toption name ''\n\toption enabled '1'\n\toption action 'direct'\n\n"
                "config subscription 's1'\n\toption name ''\n\toption url ''\n\toption count '0'\n\n");
}

// A package that does not exist and one that exists but is empty must both load as DefaultData()
// with no warnings.
TEST(UCIStore, EmptyPackageLoadsDefaults) {
  FileFixture f;
  // Nothing has been written yet, so this load exercises the missing-file path.
  Data missing = f.load();
  f.write("");
  Data empty = f.load();
  for (const Data* d : {&missing, &empty}) {
    EXPECT_TRUE(d->Warnings.empty());
    EXPECT_TRUE(d->Profiles.empty());
    expectSameDocument(DefaultData(), *d);
  }
}

// toBool trims spaces and ignores case. The words 1, on, yes, true and enabled read as true, and
// 0, no, off, false and disabled read as false. An empty or unrecognised word such as "maybe" or
// "2" yields the default.
TEST(UCIStore, ValueReaders) {
  struct B {
    const char* text;
    bool def, want;
  } bools[] = {
      {"1", false, true},       {" ON ", false, true},     {"Yes", false, true}, {"true", false, true},
      {"enabled", false, true}, {"0", true, false},        {"no", true, false},  {"OFF", true, false},
      {"false", true, false},   {"Disabled", true, false}, {"", true, true},     {"", false, false},
      {"maybe", true, true},    {"2", false, false},
  };
  // Streaming c.text names the failing case in the output.
  for (const auto& c : bools) EXPECT_EQ(toBool(c.text, c.def), c.want) << c.text;
  // toInt accepts an optional sign and surrounding spaces and returns the default for anything
  // else. This covers an empty string, letters, trailing junk such as "4x", a hex form, a decimal
  // point, and 99999999999, which is too large for an int.
  struct I {
    const char* text;
    int def, want;
  } ints[] = {
      {"", 7, 7},    {"42", 7, 42}, {" 42 ", 7, 42}, {"-3", 7, -3}, {"+5", 7, 5},
      {"abc", 7, 7}, {"4x", 7, 7},  {"0x10", 7, 7},  {"1.5", 7, 7}, {"99999999999", 7, 7},
  };
  for (const auto& c : ints) EXPECT_EQ(toInt(c.text, c.def), c.want) << c.text;
}

// A legacy proxy_udp option upgrades mode 'redirect' to 'mixed' when its value reads as true. A
// false or unreadable value such as "bogus" leaves redirect, and a tun mode ignores it. The option
// is still warned about as unrecognised, and the next save does not write it.
TEST(UCIStore, LegacyProxyUDP) {
  struct Case {
    const char* mode;
    const char* udp;  // nullptr: no option
    const char* want;
  } cases[] = {
      {"redirect", "1", "mixed"}, {"redirect", "0", "redirect"}, {"redirect", nullptr, "redirect"},
      {"tun", "1", "tun"},        {"redirect", "yes", "mixed"},  {"redirect", "bogus", "redirect"},
  };
  for (const auto& c : cases) {
    FileFixture f;
    std::string text = std::string("config dorv 'main'\n\toption mode '") + c.mode + "'\n";
    // A null udp leaves the option out entirely, which checks that redirect stays redirect on its
    // own.
    if (c.udp) text += std::string("\toption proxy_udp '") + c.udp + "'\n";
    f.write(text);
    Data d = f.load();
    EXPECT_EQ(d.Settings.Mode, c.want) << c.mode << " " << (c.udp ? c.udp : "-");
    // The warning is expected only when the option is present, so its absence gives no warning at
    // all.
    if (c.udp) {
      EXPECT_EQ(d.Warnings,
                (List<std::string>{"dorv \"main\": option \"proxy_udp\" is not recognised and was ignored"}));
    }
    // After the save the upgraded mode is stored directly, so the legacy option is no longer
    // needed and must not appear.
    ASSERT_FALSE(f.store.Save(d));
    EXPECT_FALSE(base::Contains(f.text(), "proxy_udp"));
  }
}

// Unknown options produce one warning each, with "did you mean" when a known option of that
// section type is close. Warnings come in file order by section, sorted by option name within a
// section: in main, bypass is reported before loglevel although loglevel comes first in the text.
// An unused section type is warned about once, with the expected types. An anonymous group is
// named "@group[0]" in its warning.
TEST(UCIStore, WarningsAndSuggestions) {
  FileFixture f;
  f.write(
      "config dorv 'main'\n\toption loglevel 'debug'\n\tlist bypass 'x'\n\toption lan_device 'br-lan'\n"
      "config profile 'p1'\n\toption type 'ws'\n\toption zzz '1'\n\toption fingerprint 'chrome'\n"
      "\tlist members 'a'\n"
      "config rule 'r1'\n\toption network 'tcp'\n\tlist domains 'x'\n"
      "config vpn 'x'\n\toption anything '1'\n"
      "config group\n\tlist member 'p1'\n\toption members 'p1'\n\tlist members 'p2'\n");
  Data d = f.load();
  EXPECT_EQ(d.Warnings, (List<std::string>{
                            "dorv \"main\": option \"bypass\" is not recognised and was ignored \u2014 did you mean "
                            "\"bypass_ip\"?",
                            "dorv \"main\": option \"loglevel\" is not recognised and was ignored \u2014 did you "
                            "mean \"log_level\"?",
                            "profile \"p1\": option \"fingerprint\" is not recognised and was ignored \u2014 did "
                            "you mean \"fp\"?",
                            // member is not a profile option, so no suggestion.
                            "profile \"p1\": option \"members\" is not recognised and was ignored",
                            "profile \"p1\": option \"type\" is not recognised and was ignored \u2014 did you mean "
                            "\"net\"?",
                            "profile \"p1\": option \"zzz\" is not recognised and was ignored",
                            "rule \"r1\": option \"domains\" is not recognised and was ignored \u2014 did you mean "
                            "\"domain\"?",
                            "section type \"vpn\" is not one dorv uses (expected one of: dorv, profile, group, "
                            "rule, subscription)",
                            "group \"@group[0]\": option \"members\" is not recognised and was ignored \u2014 did "
                            "you mean \"member\"?",
                        }));
  // loglevel was ignored, so the default "warning" stays in place; only the correctly spelled
  // lan_device took effect.
  EXPECT_EQ(d.Settings.LogLevel, "warning");
  EXPECT_EQ(d.Settings.LANDevice, "br-lan");
  ASSERT_EQ(d.Profiles.size(), 1u);
  // The profile's "type" is ignored, so Network keeps its default of tcp. The rule's network
  // option is a real rule option, so tcp there comes from the text.
  EXPECT_EQ(d.Profiles[0].Network, "tcp");
  ASSERT_EQ(d.Rules.size(), 1u);
  EXPECT_EQ(d.Rules[0].Network, "tcp");
  // The anonymous section still becomes a group. Its ID is the uci-style "@group[0]", and only the
  // list named member counts, so the option members and list members lines add nothing.
  ASSERT_EQ(d.Groups.size(), 1u);
  EXPECT_EQ(d.Groups[0].ID, "@group[0]");
  EXPECT_EQ(d.Groups[0].Members, (List<std::string>{"p1"}));

  // The next save drops what was not recognised, and the other section type.
  ASSERT_FALSE(f.store.Save(d));
  std::string text = f.text();
  for (const char* gone : {"vpn", "zzz", "loglevel", "fingerprint", "domains", "members", "anything"})
    EXPECT_FALSE(base::Contains(text, gone)) << gone;
  // The group came from an anonymous section; it is saved under a real id now.
  EXPECT_TRUE(std::regex_search(text, std::regex("config group 'g[0-9a-f]{8}'\n\toption name ''"))) << text;
  Data back = f.load();
  EXPECT_TRUE(back.Warnings.empty());
  ASSERT_EQ(back.Groups.size(), 1u);
  EXPECT_EQ(back.Groups[0].Members, (List<std::string>{"p1"}));
}

TEST(UCIStore, RecordReadDefaults) {
  FileFixture f;
  f.write(
      "config dorv 'main'\n\toption socks_port 'abc'\n\toption dns ''\n\toption enabled 'yes'\n"
      "\toption mode 'sideways'\n"
      "config profile 'p1'\n\toption port 'abc'\n\toption proto ''\n\toption allow_insecure 'on'\n"
      "config rule 'r1'\n"
      "config rule 'r2'\n\toption enabled 'off'\n\toption action ''\n"
      "config rule 'r3'\n\toption enabled 'maybe'\n"
      "config group 'g1'\n\toption strategy 'fastest'\n\toption probe_url ''\n"
      "config subscription 's1'\n\toption count 'many'\n");
  Data d = f.load();
  EXPECT_EQ(d.Settings.SocksPort, 10808);
  EXPECT_EQ(d.Settings.DNS, "1.1.1.1");
  EXPECT_TRUE(d.Settings.Enabled);
  EXPECT_EQ(d.Settings.Mode, "mixed");  // normalised
  ASSERT_EQ(d.Profiles.size(), 1u);
  EXPECT_EQ(d.Profiles[0].Port, 0);
  EXPECT_EQ(d.Profiles[0].Proto, "vless");
  EXPECT_EQ(d.Profiles[0].Network, "tcp");
  EXPECT_EQ(d.Profiles[0].Security, "none");
  EXPECT_TRUE(d.Profiles[0].AllowInsecure);
  ASSERT_EQ(d.Rules.size(), 3u);
  EXPECT_TRUE(d.Rules[0].Enabled);
  EXPECT_EQ(d.Rules[0].Action, "direct");
  EXPECT_FALSE(d.Rules[1].Enabled);
  EXPECT_EQ(d.Rules[1].Action, "direct");
  EXPECT_TRUE(d.Rules[2].Enabled);
  ASSERT_EQ(d.Groups.size(), 1u);
  EXPECT_EQ(d.Groups[0].Strategy, "leastPing");
  EXPECT_EQ(d.Groups[0].ProbeURL, DefaultProbeURL());
  EXPECT_EQ(d.Groups[0].ProbeInterval, "60s");
  ASSERT_EQ(d.Subscriptions.size(), 1u);
  EXPECT_EQ(d.Subscriptions[0].Count, 0);
}

// Update loads the current document, runs the callback on it, saves it if the callback returns no
// error, and returns the saved document. The save fills every empty ID with a type letter plus
// eight lowercase hex digits and gives an empty group the default strategy and probe interval. The
// portal password and port are not written to the package.
TEST(UCIStore, SaveFillsIdsNormalisesGroupsAndDropsThePortalPassword) {
  FileFixture f;
  auto saved = f.store.Update([](Data& d) {
    d.Profiles.push_back(Profile{});
    d.Groups.push_back(Group{});
    d.Rules.push_back(Rule{});
    d.Subscriptions.push_back(Subscription{});
    d.Settings.PortalPassword = "pbkdf2$stored";
    d.Settings.PortalPort = 8080;
    return base::Error();
  });
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::regex hex8("[0-9a-f]{8}");
  // An ID is valid only at exactly nine characters: the prefix letter, then eight characters
  // matching hex8; for example "p0a1b2c3d".
  auto idOk = [&](const std::string& id, char prefix) {
    return id.size() == 9 && id[0] == prefix && std::regex_match(id.substr(1), hex8);
  };
  EXPECT_TRUE(idOk(saved->Profiles[0].ID, 'p')) << saved->Profiles[0].ID;
  EXPECT_TRUE(idOk(saved->Groups[0].ID, 'g')) << saved->Groups[0].ID;
  EXPECT_TRUE(idOk(saved->Rules[0].ID, 'r')) << saved->Rules[0].ID;
  EXPECT_TRUE(idOk(saved->Subscriptions[0].ID, 's')) << saved->Subscriptions[0].ID;
  EXPECT_EQ(saved->Groups[0].Strategy, "leastPing");
  EXPECT_EQ(saved->Groups[0].ProbeInterval, "60s");

  Data back = f.load();
  ASSERT_EQ(back.Profiles.size(), 1u);
  EXPECT_EQ(back.Profiles[0].ID, saved->Profiles[0].ID);
  EXPECT_EQ(back.Groups[0].ID, saved->Groups[0].ID);
  // Both portal fields read back as empty and zero, so neither was stored in the package.
  EXPECT_EQ(back.Settings.PortalPassword, "");
  EXPECT_EQ(back.Settings.PortalPort, 0);

  // A change that fails saves nothing; a failing load is returned unchanged.
  std::string before = f.text();
  // The callback's error is returned unchanged and the package text must stay byte-identical, so a
  // failed change never writes a partial document.
  auto failed = f.store.Update([](Data& d) {
    d.Profiles.clear();
    return base::Error::New("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no");
  EXPECT_EQ(f.text(), before);
  // The package path lies under the existing file dorv, so it cannot be opened; the error message
  // must still name the package.
  Store broken(UCI("", f.dir / "dorv"));  // the package path is a file's child
  auto bad = broken.Load();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Contains(bad.error().Message(), "dorv")) << bad.error().Message();
}

// The stand-in program over a fresh configuration directory, with a shared save
// directory and a log of its runs.
struct ProgramFixture {
  // dir is the configuration directory the program reads and commits, and shared is its save
  // directory, holding pending uncommitted changes. stage is the staging root the driver is given,
  // which the failure test expects to be empty after every save. logs holds the run log.
  TempDir dir, shared, stage, logs;
  // setenv with overwrite set changes the process environment, so each fixture replaces the
  // previous fixture's directories.
  ProgramFixture() {
    ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
    ::setenv("UCI_STANDIN_SAVEDIR", shared.path().c_str(), 1);
    ::setenv("UCI_STANDIN_LOG", (logs / "log").c_str(), 1);
  }
  // Also clears the failure index, so a test that stops partway through its failure loop cannot
  // leave later runs failing.
  ~ProgramFixture() {
    for (const char* v : {"UCI_STANDIN_DIR", "UCI_STANDIN_SAVEDIR", "UCI_STANDIN_LOG", "UCI_STANDIN_FAIL_AT"})
      ::unsetenv(v);
  }
  // DORV_TEST_BIN lets the build point at its own output directory; without it the path is
  // relative to the current directory.
  static std::string program() {
    const char* bin = std::getenv("DORV_TEST_BIN");
    return std::string(bin ? bin : "tests/support") + "/uci/uci";
  }
  // Builds a new UCI for each call, over the configuration directory and with the staging root
  // set, so every caller sees the same setup.
  UCI driver() const {
    UCI u(program(), dir.path());
    u.SetStagingRoot(stage.path());
    return u;
  }
  // The runs logged since the last call, options left out.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    for (const auto& line : base::Split(ReadText(logs / "log"), "\n")) {
      if (line.empty()) continue;
      std::vector<std::string> args;
      auto j = base::ParseJSON(line);
      // Relies on every line parsing as an array of strings, the format the program writes to its
      // log.
      for (const auto& a : *j) args.push_back(a.get<std::string>());
      if (args.size() > 2 && args[0] == "-t") args.erase(args.begin(), args.begin() + 2);
      out.push_back(base::Join(args, " "));
    }
    WriteText(logs / "log", "");
    return out;
  }
};

// The package's size limit, in file mode and through the program: exactly the limit
// loads, one byte more is refused before anything is read or run.
TEST(UCIStore, SizeLimit) {
  FileFixture f;
  const std::string pkg = "config dorv 'main'\n\toption mode 'tun'\n";
  std::string atLimit = pkg + std::string(kMaxConfigBytes - pkg.size(), '\n');
  f.write(atLimit);
  EXPECT_EQ(f.load().Settings.Mode, "tun");

  f.write(atLimit + "\n");
  const std::string want = (f.dir / "dorv") +
                           " is 8388609 bytes, over the limit of 8388608 bytes (8 MiB) for a configuration; it was "
                           "not loaded and nothing was changed. Remove servers or subscriptions from it, or restore "
                           "a backup";
  auto big = f.store.Load();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), want);
  // Update is refused as well, and the file keeps all kMaxConfigBytes + 1 bytes, so a refused load
  // neither truncates nor rewrites it.
  EXPECT_FALSE(f.store.Update([](Data&) { return base::Error(); }));
  EXPECT_EQ(f.text().size(), kMaxConfigBytes + 1);

  ProgramFixture fx;
  // Without a runnable program binary, the program half of the test is skipped rather than failed.
  if (!CanExec(ProgramFixture::program())) GTEST_SKIP() << "the stand-in uci program cannot run here (emulated run)";
  Store viaProgram(fx.driver());
  WriteText(fx.dir / "dorv", atLimit + "\n");
  auto refused = viaProgram.Load();
  ASSERT_FALSE(refused);
  // The same message as in file mode, with the program's package path replacing the file-mode path
  // prefix.
  EXPECT_EQ(refused.error().Message(), (fx.dir / "dorv") + want.substr((f.dir / "dorv").size()));
  // An empty log shows the size was checked on the file itself before any program run.
  EXPECT_TRUE(fx.runs().empty());  // the program never ran

  // A document whose package would pass the limit is not saved.
  WriteText(fx.dir / "dorv", pkg);
  // The growth happens inside the update; the package on disk must keep its earlier text
  // afterwards.
  ExpectRefusedAsTooLarge(viaProgram.Update(GrowPastLimit));
  EXPECT_EQ(ReadText(fx.dir / "dorv"), pkg);
}

// Through the program, a save edits the package in place: removing a section logs "delete
// dorv.<id>", and clearing one option logs "delete dorv.<id>.<option>".
TEST(UCIStore, ThroughTheProgram) {
  ProgramFixture fx;
  if (!CanExec(ProgramFixture::program())) GTEST_SKIP() << "the stand-in uci program cannot run here (emulated run)";
  Store store(fx.driver());
  Data d = richDocument();
  ASSERT_FALSE(store.Save(d));
  auto back = store.Load();
  ASSERT_TRUE(back) << back.error().Message();
  expectSameDocument(d, *back);

  // Removing a profile and clearing an option through Update.
  auto saved = store.Update([](Data& doc) {
    // Index 1 is the profile with ID p2, which is why "delete dorv.p2" is expected below.
    doc.Profiles.erase(doc.Profiles.begin() + 1);
    doc.Profiles[0].SNI.clear();
    return base::Error();
  });
  ASSERT_TRUE(saved) << saved.error().Message();
  auto runs = fx.runs();
  EXPECT_NE(std::find(runs.begin(), runs.end(), "delete dorv.p2"), runs.end());
  EXPECT_NE(std::find(runs.begin(), runs.end(), "delete dorv.p1a2b3c4d.sni"), runs.end());
  auto again = store.Load();
  ASSERT_TRUE(again);
  expectSameDocument(*saved, *again);
}

// A hand edit can turn a list into an option and back ("uci set dorv.r1.domain=x"):
// list fields read an option as a list of one, single-valued fields the last value
// of a list with a warning, and the next save keeps the user's values. The same
// through the program and in file mode.
TEST(UCIStore, ListsAndOptionsReadEitherWay) {
  const std::string text =
      "config dorv 'main'\n\tlist mode 'redirect'\n\tlist mode 'tun'\n\toption bypass_ip '10.0.0.0/8'\n"
      "config profile 'p1'\n\toption address 'a.example'\n\tlist port '443'\n"
      "config group 'g1'\n\toption member 'p1'\n"
      "config rule 'r1'\n\toption domain 'example.com'\n\toption action 'proxy'\n\tlist ip '10.1.0.0/16'\n";
  auto check = [](const Data& d) {
    EXPECT_EQ(d.Settings.Mode, "tun");
    EXPECT_EQ(d.Settings.BypassIP, (List<std::string>{"10.0.0.0/8"}));
    ASSERT_EQ(d.Profiles.size(), 1u);
    EXPECT_EQ(d.Profiles[0].Port, 443);
    ASSERT_EQ(d.Groups.size(), 1u);
    EXPECT_EQ(d.Groups[0].Members, (List<std::string>{"p1"}));
    ASSERT_EQ(d.Rules.size(), 1u);
    EXPECT_EQ(d.Rules[0].Domains, (List<std::string>{"example.com"}));
    EXPECT_EQ(d.Rules[0].IPs, (List<std::string>{"10.1.0.0/16"}));
  };
  const List<std::string> warnings = {
      "dorv \"main\": option \"mode\" is written as a list, but it takes one value; \"tun\", the last of 2, was used",
      "profile \"p1\": option \"port\" is written as a list, but it takes one value; \"443\", the last of 1, was "
      "used",
  };

  FileFixture f;
  f.write(text);
  Data d = f.load();
  check(d);
  EXPECT_EQ(d.Warnings, warnings);
  ASSERT_FALSE(f.store.Save(d));
  EXPECT_TRUE(base::Contains(f.text(), "\tlist domain 'example.com'\n")) << f.text();
  Data again = f.load();
  check(again);
  EXPECT_TRUE(again.Warnings.empty());

  ProgramFixture fx;
  if (!CanExec(ProgramFixture::program())) GTEST_SKIP() << "the stand-in uci program cannot run here (emulated run)";
  Store store(fx.driver());
  Data start = DefaultData();
  Rule r;
  r.ID = "r1";
  r.Enabled = true;
  r.Action = RuleAction::Proxy;
  r.Domains = {"a.example", "b.example"};
  start.Rules = {r};
  // The starting package is written in file mode over the same directory. set followed by commit
  // then turns the two-value domain list into a single option, as a hand edit would.
  ASSERT_FALSE(Store(UCI("", fx.dir.path())).Save(start));
  ASSERT_TRUE(fx.driver().run({"set", "dorv.r1.domain=example.com"}));
  ASSERT_TRUE(fx.driver().run({"commit", "dorv"}));
  auto viaProgram = store.Load();
  ASSERT_TRUE(viaProgram);
  EXPECT_EQ(viaProgram->Rules[0].Domains, (List<std::string>{"example.com"}));
  ASSERT_FALSE(store.Save(*viaProgram));
  // The program path also keeps the single value as a one-item list across a save and reload.
  EXPECT_EQ(store.Load()->Rules[0].Domains, (List<std::string>{"example.com"}));
}

// Text fields with control characters never reach the program: the save is
// refused first, naming the field, whichever way the package is stored.
TEST(UCIStore, ControlCharactersAreRefusedBeforeAnyRun) {
  ProgramFixture fx;
  if (!CanExec(ProgramFixture::program())) GTEST_SKIP() << "the stand-in uci program cannot run here (emulated run)";
  Store viaProgram(fx.driver());
  FileFixture f;
  for (Store* store : {&viaProgram, &f.store}) {
    Data d = richDocument();
    // Each pass first writes the clean document in file mode to the directory that store uses,
    // then empties the run log, so the refused save starts from a known file and no earlier runs.
    ASSERT_FALSE(Store(UCI("", store == &viaProgram ? fx.dir.path() : f.dir.path())).Save(d));
    fx.runs();
    std::string before = store == &viaProgram ? ReadText(fx.dir / "dorv") : f.text();
    // Profiles[1] is p2, which the message names as the section; \x01 is shown escaped in the
    // message.
    d.Profiles[1].Name = "imported\x01name";
    base::Error e = store->Save(d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message(),
              "cannot store option \"name\" of section \"p2\" in uci: its value \"imported\\x01name\" holds a "
              "control character");
    // No run was logged, so the value was checked before the program was started.
    EXPECT_TRUE(fx.runs().empty());
    EXPECT_EQ(store == &viaProgram ? ReadText(fx.dir / "dorv") : f.text(), before);
  }
}

// The store's save sequence with a failure at each of its program runs in turn: a
// failed save leaves the file and what export shows exactly as they were, and a run
// whose failure the sequence may pass over still ends in the document saved.
TEST(UCIStore, FailureAtEachRunOfTheSaveSequence) {
  // A save is first recorded as a run sequence that starts with export and ends with revert. Then,
  // for each n, the package file and the pending changes are restored, run n is made to fail, and
  // the same change is saved again. A failed save must leave the file and the exported view,
  // pending change included, as they were. A save that succeeds despite the failure must have
  // failed only on an option delete or the final revert.
  ProgramFixture fx;
  if (!CanExec(ProgramFixture::program())) GTEST_SKIP() << "the stand-in uci program cannot run here (emulated run)";
  Store store(fx.driver());
  ASSERT_FALSE(Store(UCI("", fx.dir.path())).Save(richDocument()));
  const std::string file = ReadText(fx.dir / "dorv");
  // Someone else's pending change, which export shows.
  ASSERT_TRUE(fx.driver().run({"set", "dorv.main.log_level=debug"}));
  auto shown = fx.driver().Load("dorv");
  ASSERT_TRUE(shown);
  const std::string exported = describe(*shown);
  const std::string pending = ReadText(fx.shared / "dorv");
  // current is read through the program, so it includes the pending log_level change.
  Data current = *store.Load();
  fx.runs();

  auto change = [](Data& d) {
    d.Profiles.erase(d.Profiles.begin() + 2);  // a section goes
    d.Profiles[0].SNI.clear();                 // an option goes
    d.Profiles[0].Name = "renamed";
    d.Rules[0].Domains = {"new.example"};  // a list is rewritten
    Profile added;
    added.ID = "p9";
    added.Address = "added.example";
    added.Port = 1;
    d.Profiles.push_back(added);  // a section comes
  };
  Data next = current;
  change(next);
  ASSERT_FALSE(store.Save(next));
  const std::vector<std::string> sequence = fx.runs();
  const Data saved = *store.Load();
  fx.runs();
  // More than ten runs makes sure the loop injects failures into a real sequence of edits.
  ASSERT_GT(sequence.size(), 10u);
  EXPECT_EQ(sequence.front(), "export dorv");
  EXPECT_EQ(sequence.back(), "revert dorv");

  for (size_t n = 1; n <= sequence.size(); ++n) {
    SCOPED_TRACE("failing run " + std::to_string(n) + ": " + sequence[n - 1]);
    WriteText(fx.dir / "dorv", file);
    WriteText(fx.shared / "dorv", pending);
    ::setenv("UCI_STANDIN_FAIL_AT", std::to_string(n).c_str(), 1);
    Data attempt = current;
    change(attempt);
    base::Error e = store.Save(attempt);
    ::unsetenv("UCI_STANDIN_FAIL_AT");
    // The failing run is logged, and it must be the same command as in the recorded sequence, so
    // the sequence does not depend on earlier failures.
    EXPECT_EQ(fx.runs()[n - 1], sequence[n - 1]);
    // The staging root is empty after every attempt, failed or not.
    EXPECT_TRUE(std::filesystem::is_empty(fx.stage.path()));
    if (e) {
      EXPECT_TRUE(base::Contains(e.Message(), sequence[n - 1] + ": uci: I/O error")) << e.Message();
      EXPECT_EQ(ReadText(fx.dir / "dorv"), file);
      auto p = fx.driver().Load("dorv");
      ASSERT_TRUE(p);
      EXPECT_EQ(describe(*p), exported);
    } else {
      // Only the deletes of options that may be missing and the closing revert
      // are passed over.
      const std::string& run = sequence[n - 1];
      // Split on '.' gives three parts only for an option delete: "delete dorv.p1a2b3c4d.sni"
      // gives three, while a section delete such as "delete dorv.p3" gives two.
      EXPECT_TRUE(run == "revert dorv" || (base::HasPrefix(run, "delete dorv.") && base::Split(run, ".").size() == 3))
          << run;
      // When only the closing revert failed, the document must still be saved in full, equal to
      // the clean save recorded above.
      if (run == "revert dorv") expectSameDocument(saved, *store.Load());
    }
    fx.runs();
  }
}

// The daemon's own package written by hand in the usual style loads, saves and
// loads again to the same document.
TEST(UCIStore, HandWrittenPackageRoundTrips) {
  const char* src = std::getenv("DORV_SOURCE_DIR");
  FileFixture f;
  f.write(ReadText(std::string(src ? src : ".") + "/tests/config/testdata/openwrt/dorv"));
  Data first = f.load();
  EXPECT_TRUE(first.Warnings.empty()) << first.Warnings.size();
  ASSERT_EQ(first.Profiles.size(), 2u);
  EXPECT_EQ(first.Profiles[1].Password, "s3cr3t #1");
  EXPECT_EQ(first.Rules[0].Domains, (List<std::string>{"domain:lan", "full:router.example"}));
  ASSERT_FALSE(f.store.Save(first));
  expectSameDocument(first, f.load());
}

}  // namespace
}  // namespace dorv::config
