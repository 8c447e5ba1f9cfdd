// LAN devices with a policy of their own: their check, and both stores keeping them
// while a configuration written without them stays exactly as it was.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "config/filestore.h"
#include "config/model.h"
#include "config/ucistore.h"
#include "support/tempdir.h"

namespace dorv::config {
namespace {

using test::ReadText;
using test::TempDir;
using test::WriteText;

// Builds a device from its four text fields.
Device Dev(const char* id, const char* name, const char* address, const char* policy) {
  Device d;
  d.ID = id;
  d.Name = name;
  d.Address = address;
  d.Policy = policy;
  return d;
}

TEST(Devices, CheckInOrder) {
  struct Case {
    std::vector<Device> list;
    const char* want;  // empty: accepted
  };
  // MAC addresses may use colons or dashes in any case, and an IPv4 address may have spaces around
  // it.
  const Case cases[] = {
      {{Dev("d1", "tv", "02:00:5E:10:00:03", "direct"), Dev("d2", "", "192.168.1.20", "proxy"),
        Dev("d3", "", " 192.168.1.21 ", "default"), Dev("d4", "", "02-00-5e-10-00-04", "direct")},
       ""},
      {{Dev("d1", "tv", "", "direct")},
       "device \"tv\" has no address; give its MAC address (like 02:00:5e:10:00:01) or its IPv4 address (like "
       "192.168.1.20)"},
      {{Dev("d1", "", " ", "direct")}, "device \"d1\" has no address;"},
      {{Dev("d1", "tv", "192.168.1.0/24", "direct")},
       "the device address \"192.168.1.0/24\" is not a MAC address (like 02:00:5e:10:00:01) or an IPv4 address "
       "(like 192.168.1.20)"},
      {{Dev("d1", "", "tv.lan", "bogus")}, "the device address \"tv.lan\" is not"},
      {{Dev("d1", "", "02:00:5e:10:00:03 } accept", "direct")}, "the device address \"02:00:5e:10:00:03 } accept\""},
      {{Dev("d1", "", "192.168.001.20", "direct")}, "the device address \"192.168.001.20\""},
      {{Dev("d1", "tv", "192.168.1.20", "Direct")},
       "device \"tv\": unknown policy \"Direct\"; use one of: direct, proxy, default"},
      {{Dev("d1", "", "192.168.1.20", "")}, "device \"192.168.1.20\": unknown policy \"\""},
      {{Dev("d1", "tv\x01", "192.168.1.20", "direct")}, "device \"tv\\x01\": name \"tv\\x01\" holds a control"},
      // The same device twice, written differently.
      {{Dev("d1", "", "02:00:5e:10:00:03", "direct"), Dev("d2", "", "192.168.1.20", "direct"),
        Dev("d3", "", "02-00-5E-10-00-03", "proxy")},
       "devices 1 and 3 both name 02:00:5e:10:00:03; a device can have only one policy"},
      {{Dev("d1", "", "192.168.1.20", "direct"), Dev("d1", "", "192.168.1.21", "direct")},
       "two devices share the id \"d1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error e = CheckDevices(c.list);
    // An empty expected message means the list must pass.
    if (!*c.want) {
      EXPECT_FALSE(e) << e.Message();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_TRUE(base::HasPrefix(e.Message(), c.want)) << e.Message();
  }

  // The document check lists every device problem, after all the others.
  Data d = DefaultData();
  d.Settings.Active = "gone";
  d.Settings.Devices = {Dev("d1", "", "nowhere", "direct"), Dev("d2", "", "192.168.1.20", "direct"),
                        Dev("d3", "", "192.168.1.20", "proxy")};
  auto problems = d.Check();
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_TRUE(base::HasPrefix(problems[0], "the active selection is \"gone\""));
  EXPECT_TRUE(base::HasPrefix(problems[1], "the device address \"nowhere\""));
  EXPECT_EQ(problems[2], "devices 2 and 3 both name 192.168.1.20; a device can have only one policy");
}

// A file as this program wrote it before devices existed.
const char kOldFile[] = R"({
  "settings": {
    "enabled": true,
    "mode": "redirect",
    "active": "p1",
    "active_kind": "profile",
    "socks_port": 10808,
    "http_port": 10809,
    "tproxy_port": 12345,
    "dns_port": 15353,
    "api_port": 8787,
    "stats_port": 10085,
    "dns": "1.1.1.1",
    "dns_mode": "redirect",
    "log_level": "warning",
    "allow_lan": true,
    "auto_connect": true,
    "ipv6": false,
    "proxy_router": false,
    "block_quic": true,
    "xray_bin": "xray",
    "hev_bin": "hev-socks5-tunnel",
    "run_dir": "/var/run/dorv",
    "tun_name": "dorv0",
    "tun_addr": "198.18.0.1",
    "tun_mask": "255.255.0.0",
    "tun_mtu": 8500,
    "fwmark": "0x1e0",
    "route_table": 180,
    "lan_device": "",
    "wan_device": "",
    "update_check": true,
    "update_repo": "owner/name",
    "portal_port": 8080,
    "bypass_ip": [
      "203.0.113.0/24"
    ],
    "bypass_mac": null
  },
  "profiles": [
    {
      "id": "p1",
      "name": "one",
      "proto": "vless",
      "address": "a.example",
      "port": 443,
      "uuid": "0b7f8a4e-5b2a-4a53-9c1e-123456789abc",
      "network": "tcp",
      "security": "tls"
    }
  ],
  "groups": null,
  "rules": [],
  "subscriptions": null
}
)";

// Loading a file written before devices existed and saving it unchanged must give back the same
// bytes.
TEST(Devices, JSONFileStore) {
  TempDir dir;
  FileStore store(dir / "config.json");
  WriteText(dir / "config.json", kOldFile);
  auto old = store.Load();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_TRUE(old->Settings.Devices.empty());
  EXPECT_TRUE(old->Settings.DeviceDefault.empty());
  // Empty device fields add no keys on save.
  ASSERT_FALSE(store.Save(*old));
  EXPECT_EQ(ReadText(dir / "config.json"), kOldFile);

  Data d = *old;
  d.Settings.DeviceDefault = "direct";
  d.Settings.Devices = {Dev("d1", "tv", "02:00:5e:10:00:03", "proxy"), Dev("d2", "", "192.168.1.20", "direct")};
  ASSERT_FALSE(store.Save(d));
  std::string text = ReadText(dir / "config.json");
  // The new keys follow bypass_mac, device_default before devices, and a device with no name has
  // no "name" key.
  EXPECT_TRUE(base::Contains(text,
                             "    \"bypass_mac\": null,\n    \"device_default\": \"direct\",\n    \"devices\": [\n"
                             "      {\n        \"id\": \"d1\",\n        \"name\": \"tv\",\n"
                             "        \"address\": \"02:00:5e:10:00:03\",\n        \"policy\": \"proxy\"\n      },\n"
                             "      {\n        \"id\": \"d2\",\n        \"address\": \"192.168.1.20\",\n"
                             "        \"policy\": \"direct\"\n      }\n    ]\n  },\n"))
      << text;
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Settings.DeviceDefault, "direct");
  EXPECT_EQ(back->Settings.Devices, d.Settings.Devices);

  // A device stored without a policy reads as the default one.
  WriteText(dir / "config.json", R"({"settings": {"devices": [{"id": "d1", "address": "192.168.1.20"}]}})");
  auto bare = store.Load();
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->Settings.Devices.size(), 1u);
  EXPECT_EQ(bare->Settings.Devices[0].Policy, "default");
}

// A package as this program wrote it before devices existed.
const char kOldPackage[] =
    "package dorv\n\n"
    "config dorv 'main'\n"
    "\toption enabled '1'\n\toption mode 'tun'\n\toption active 'p1'\n\toption active_kind 'profile'\n"
    "\toption socks_port '10808'\n\toption http_port '10809'\n\toption tproxy_port '12345'\n"
    "\toption dns_port '15353'\n\toption api_port '8787'\n\toption stats_port '10085'\n"
    "\toption dns '1.1.1.1'\n\toption dns_mode 'redirect'\n\toption proxy_router '0'\n"
    "\toption block_quic '1'\n\toption log_level 'warning'\n\toption allow_lan '1'\n"
    "\toption auto_connect '1'\n\toption update_check '1'\n\toption update_repo 'owner/name'\n"
    "\toption ipv6 '0'\n\toption xray_bin 'xray'\n\toption hev_bin 'hev-socks5-tunnel'\n"
    "\toption run_dir '/var/run/dorv'\n\toption tun_name 'dorv0'\n\toption tun_addr '198.18.0.1'\n"
    "\toption tun_mask '255.255.0.0'\n\toption tun_mtu '8500'\n\toption fwmark '0x1e0'\n"
    "\toption route_table '180'\n\toption lan_device 'br-lan'\n\tlist bypass_mac '02:00:5e:10:00:09'\n\n"
    "config profile 'p1'\n\toption proto 'vless'\n\toption address 'a.example'\n\toption port '443'\n"
    "\toption uuid 'u'\n\toption net 'tcp'\n\toption security 'none'\n\n"
    "config rule 'r1'\n\toption name ''\n\toption enabled '1'\n\toption action 'direct'\n"
    "\tlist domain 'domain:lan'\n\n";

TEST(Devices, UCIFileMode) {
  TempDir dir;
  // The empty first argument runs the store in file mode, without the uci program.
  Store store{UCI("", dir.path())};
  WriteText(dir / "dorv", kOldPackage);
  auto old = store.Load();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_TRUE(old->Warnings.empty());
  EXPECT_TRUE(old->Settings.Devices.empty());
  ASSERT_FALSE(store.Save(*old));
  // Saving unchanged data rewrites the package byte for byte.
  EXPECT_EQ(ReadText(dir / "dorv"), kOldPackage);

  Data d = *old;
  d.Settings.DeviceDefault = "direct";
  d.Settings.Devices = {Dev("d1", "tv", "02:00:5e:10:00:03", "proxy"), Dev("", "", "192.168.1.20", "direct")};
  // SaveDoc writes ids it assigns back into d, which the checks below read.
  ASSERT_FALSE(store.SaveDoc(d));
  std::string text = ReadText(dir / "dorv");
  // device_default is added as the last option of the main section.
  EXPECT_TRUE(base::Contains(text, "\tlist bypass_mac '02:00:5e:10:00:09'\n\toption device_default 'direct'\n\n"))
      << text;
  // Device sections are appended at the end, named by their ids, and a device with no name gets no
  // name option.
  EXPECT_TRUE(base::HasSuffix(text,
                              "config device 'd1'\n\toption name 'tv'\n\toption address '02:00:5e:10:00:03'\n"
                              "\toption policy 'proxy'\n\n"
                              "config device '" +
                                  d.Settings.Devices[1].ID +
                                  "'\n\toption address '192.168.1.20'\n\toption policy 'direct'\n\n"))
      << text;
  // The device saved without an id got one, in the document too.
  EXPECT_TRUE(base::HasPrefix(d.Settings.Devices[1].ID, "d"));
  // A new id is "d" and eight more characters.
  EXPECT_EQ(d.Settings.Devices[1].ID.size(), 9u);
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Settings.DeviceDefault, "direct");
  EXPECT_EQ(back->Settings.Devices, d.Settings.Devices);
}

TEST(Devices, UCIHandWritten) {
  TempDir dir;
  Store store{UCI("", dir.path())};
  // An anonymous section, one without a policy, and a misread option name.
  WriteText(dir / "dorv",
            "config dorv 'main'\n\toption device_default 'proxy'\n"
            "config device\n\toption address '192.168.1.20'\n\toption policy 'direct'\n"
            "config device 'tv'\n\toption address '02:00:5e:10:00:03'\n\toption action 'proxy'\n");
  auto d = store.Load();
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_EQ(d->Settings.Devices.size(), 2u);
  EXPECT_EQ(d->Settings.Devices[0].Address, "192.168.1.20");
  // A named section's name becomes the device's id.
  EXPECT_EQ(d->Settings.Devices[1].ID, "tv");
  EXPECT_EQ(d->Settings.Devices[1].Policy, "default");
  // An unknown option is not an error: it becomes a warning that suggests the closest known name.
  EXPECT_EQ(d->Warnings, (List<std::string>{"device \"tv\": option \"action\" is not recognised and was ignored "
                                            "\u2014 did you mean \"policy\"?"}));
  // A change that does nothing still saves, and the unnamed section gets an id of its own.
  auto saved = store.Update([](Data&) { return base::Error(); });
  ASSERT_TRUE(saved);
  EXPECT_FALSE(IsAnonName(saved->Settings.Devices[0].ID, "device"));
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Settings.Devices, saved->Settings.Devices);
}

// The same through the uci program (the stand-in): devices are sections of their
// own, removed again when the list loses them.
TEST(Devices, UCIThroughTheProgram) {
  TempDir dir, shared, stage;
  ::setenv("UCI_STANDIN_DIR", dir.path().c_str(), 1);
  ::setenv("UCI_STANDIN_SAVEDIR", shared.path().c_str(), 1);
  // DORV_TEST_BIN points at the built test helpers; without it, the path is taken relative to the
  // working directory.
  const char* bin = std::getenv("DORV_TEST_BIN");
  UCI u(std::string(bin ? bin : "tests/support") + "/uci/uci", dir.path());
  u.SetStagingRoot(stage.path());
  Store store(std::move(u));
  WriteText(dir / "dorv", kOldPackage);
  auto old = store.Load();
  ASSERT_TRUE(old) << old.error().Message();
  ASSERT_FALSE(store.Save(*old));
  // Through the program too, an unchanged save leaves the package as it was.
  EXPECT_EQ(ReadText(dir / "dorv"), kOldPackage);

  auto two = store.Update([](Data& d) {
    d.Settings.DeviceDefault = "direct";
    d.Settings.Devices = {Dev("d1", "tv", "02:00:5e:10:00:03", "proxy"), Dev("d2", "", "192.168.1.20", "direct")};
    return base::Error();
  });
  ASSERT_TRUE(two) << two.error().Message();
  auto back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Settings.DeviceDefault, "direct");
  EXPECT_EQ(back->Settings.Devices, two->Settings.Devices);

  // Removing the first device must remove its section, and clearing the default removes its
  // option.
  auto one = store.Update([](Data& d) {
    d.Settings.DeviceDefault.clear();
    d.Settings.Devices.erase(d.Settings.Devices.begin());
    return base::Error();
  });
  ASSERT_TRUE(one);
  back = store.Load();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Settings.DeviceDefault.empty());
  ASSERT_EQ(back->Settings.Devices.size(), 1u);
  EXPECT_EQ(back->Settings.Devices[0].ID, "d2");
  EXPECT_FALSE(base::Contains(ReadText(dir / "dorv"), "'d1'"));
  for (const char* v : {"UCI_STANDIN_DIR", "UCI_STANDIN_SAVEDIR"}) ::unsetenv(v);
}

}  // namespace
}  // namespace dorv::config
