/*
 * Tests stepError, which fail builds from a step, a catalogue code and arguments: the code picks a
 * message template, or serves as the template when not catalogued, and each argument is turned
 * into text and kept beside the message. A tagged error inside the arguments can hand its code and
 * arguments to the step error. withHint, withLines, withDetail and from fill in hint, detail and
 * source, and record files such errors, wrapped or plain, into a ring's journal. The last tests
 * cover tunnelHint and noDataHint, which choose a hint code from the error text, the settings, or
 * the profile and group.
 */
#include "fault/step.h"

#include <gtest/gtest.h>

#include <set>

namespace dorv::fault {
namespace {

// A ring of 100 entries with no log-socket paths, so record writes only to memory.
std::shared_ptr<LogRing> quietRing() {
  SyslogOptions none;
  none.paths.clear();
  return NewLogRing(100, none);
}

// A catalogued code with one argument: hint and detail stay empty and the source defaults to dorv.
TEST(StepError, FailFormatsTheTemplate) {
  stepError e = fail(kStepConfig, "config.no_target", "abc");
  EXPECT_EQ(e.Message(), R"(no profile or group with id "abc")");
  EXPECT_EQ(e.code, "config.no_target");
  EXPECT_EQ(e.args, std::vector<std::string>{"abc"});
  EXPECT_EQ(e.source, kSourceDorv);
  EXPECT_EQ(e.step, kStepConfig);
  EXPECT_TRUE(e.hint.empty());
  EXPECT_TRUE(e.detail.empty());

  // Numbers and errors become texts; "%w" keeps the error in the chain.
  auto cause = base::Error::New("bind: address already in use");
  // The number 1080 becomes the text "1080" both in the message and in args. An error argument
  // adds its message to args and stays in the chain, so Is finds the cause.
  stepError p = fail(kStepConfig, "config.port_in_use", 1080, "SOCKS inbound");
  EXPECT_EQ(p.Message(), "port 1080 is already in use, so the SOCKS inbound cannot start");
  EXPECT_EQ(p.args, (std::vector<std::string>{"1080", "SOCKS inbound"}));
  stepError s = fail(kStepCore, "core.start", "/usr/bin/xray", cause);
  EXPECT_EQ(s.Message(), "start core (/usr/bin/xray): bind: address already in use");
  EXPECT_EQ(s.args, (std::vector<std::string>{"/usr/bin/xray", "bind: address already in use"}));
  EXPECT_TRUE(base::Is(s.Err(), cause));

  // A code outside the catalogue is its own template.
  stepError u = fail(kStepCore, "core.something_new %s", "x");
  EXPECT_EQ(u.Message(), "core.something_new x");
  EXPECT_EQ(u.code, "core.something_new %s");
}

TEST(StepError, PassThroughTakesOverTaggedCode) {
  auto inner = base::Errorf("open %s: %s", "/dev/net/tun", "permission denied");
  auto tagged = Tagf("tun.no_permission", TagArgs{"/dev/net/tun", "permission denied"},
                     "%s cannot be opened by this process: %w", "/dev/net/tun", inner);
  auto startErr = base::Errorf("start tunnel: %w", tagged);

  // A code that only passes an error through takes over the code and tag arguments of a Tagf error
  // found inside the chain, while the message stays the outer error's full text.
  stepError t = fail(kStepTunnel, "tunnel.start", startErr);
  EXPECT_EQ(t.code, "tun.no_permission");
  EXPECT_EQ(t.args, (std::vector<std::string>{"/dev/net/tun", "permission denied"}));
  EXPECT_EQ(t.Message(), startErr.Message());
  EXPECT_EQ(t.Message(),
            "start tunnel: /dev/net/tun cannot be opened by this process: open /dev/net/tun: permission denied");

  // Without a tagged error inside, the pass-through code stays with the message as argument.
  auto plain = base::Error::New("xray exited with status 23");
  // With no tagged error inside, the code stays and the error's message becomes both the sole
  // argument and the message.
  stepError c = fail(kStepCore, "core.exited", plain);
  EXPECT_EQ(c.code, "core.exited");
  EXPECT_EQ(c.args, std::vector<std::string>{"xray exited with status 23"});
  EXPECT_EQ(c.Message(), "xray exited with status 23");

  // A template that adds words of its own keeps its code even around a tagged error.
  stepError f = fail(kStepFirewall, "fw.apply", "nftables", tagged);
  EXPECT_EQ(f.code, "fw.apply");
  EXPECT_EQ(base::CodeOf(f.Err()), "tun.no_permission");

  // The base form: tag arguments are the message's arguments.
  stepError n = fail(kStepFirewall, "fw.no_backend",
                     base::Tagf("fw.none_found", "no supported firewall found: install nftables or iptables"));
  EXPECT_EQ(n.code, "fw.none_found");
  EXPECT_TRUE(n.args.empty());
}

// withHint and from return the stepError, which then converts to base::Error. Wrapped with "%w",
// As still finds it and CodeOf reports the inner tag's code.
TEST(StepError, IsAnErrorInChains) {
  auto root = base::Tagf("tun.no_device", "%s does not exist", "/dev/net/tun");
  base::Error step = fail(kStepTunnel, "tunnel.start", root).withHint("hint.tun_kmod").from(kSourceTunnel);
  base::Error outer = base::Errorf("connect p1: %w", step);

  EXPECT_EQ(step.Message(), "/dev/net/tun does not exist");
  EXPECT_EQ(outer.Message(), "connect p1: /dev/net/tun does not exist");
  const stepError* s = base::As<stepError>(outer);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, "tun.no_device");
  EXPECT_EQ(s->hintCode, "hint.tun_kmod");
  EXPECT_EQ(s->source, kSourceTunnel);
  EXPECT_EQ(base::CodeOf(outer), "tun.no_device");
  EXPECT_TRUE(base::Is(outer, root));
  // Unwrapping a step error gives the error it formatted.
  EXPECT_EQ(step.Cause().Message(), step.Message());
  EXPECT_EQ(base::As<stepError>(base::Error::New("plain")), nullptr);
}

// withHint fills the catalogued hint template with its arguments and keeps code and arguments
// alongside.
TEST(StepError, HintsAndDetails) {
  stepError e = fail(kStepConfig, "config.port_in_use", 1080, "SOCKS inbound");
  e.withHint("hint.port_change", "socks_port", "127.0.0.1:1080");
  EXPECT_EQ(e.hint, "change socks_port in the settings, or stop whatever is listening on 127.0.0.1:1080");
  EXPECT_EQ(e.hintCode, "hint.port_change");
  EXPECT_EQ(e.hintArgs, (std::vector<std::string>{"socks_port", "127.0.0.1:1080"}));

  // An empty code leaves the hint untouched; an uncatalogued hint code is used as its own
  // template.
  e.withHint("");  // an empty hint code changes nothing
  EXPECT_EQ(e.hintCode, "hint.port_change");
  e.withHint("hint.not_catalogued %s", "x");
  EXPECT_EQ(e.hint, "hint.not_catalogued x");

  // Lines are joined with "\n" and trailing newlines trimmed, so inner empty lines stay; an empty
  // list clears the detail, and withDetail trims the same way.
  e.withLines({"a", "", "b", "", ""});  // trailing empty lines end the join in newlines, which go
  EXPECT_EQ(e.detail, "a\n\nb");
  e.withLines({});
  EXPECT_EQ(e.detail, "");
  e.withDetail("x\ny\n\n\n");
  EXPECT_EQ(e.detail, "x\ny");
}

// The counts are fixed, so adding or removing a catalogue entry means updating them. Codes are
// unique, every hint code starts with "hint.", and an unknown code gives nullptr.
TEST(StepError, Catalogues) {
  auto codes = stepCodes(), hints = hintCodes();
  EXPECT_EQ(codes.size(), 56u);
  EXPECT_EQ(hints.size(), 33u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
  EXPECT_EQ(std::set<std::string>(hints.begin(), hints.end()).size(), hints.size());
  for (const auto& h : hints) EXPECT_EQ(h.rfind("hint.", 0), 0u) << h;
  EXPECT_STREQ(stepText("detect.no_wan"), "no upstream route after 90s, so no auto-connect");
  EXPECT_STREQ(hintText("hint.fw_reconnect"),
               "traffic is no longer being captured; reconnect from the web interface or run `dorv connect`");
  EXPECT_EQ(stepText("no.such"), nullptr);
}

// An empty error files nothing; a plain error is filed with source dorv and empty step and code.
TEST(Record, FilesStepAndPlainErrors) {
  auto r = quietRing();
  record(*r, base::Error());
  EXPECT_TRUE(r->Errors().empty());

  record(*r, base::Error::New("disk full"));
  auto js = r->Errors();
  ASSERT_EQ(js.size(), 1u);
  EXPECT_EQ(js[0].Source, kSourceDorv);
  EXPECT_TRUE(js[0].Step.empty());
  EXPECT_TRUE(js[0].Code.empty());
  EXPECT_EQ(js[0].Message, "disk full");

  auto cause = base::Error::New("exit status 23");
  base::Error step = fail(kStepConfig, "config.rejected")
                         .from(kSourceXray)
                         .withLines({"Failed to start: bad outbound", "at line 3"})
                         .withHint("hint.rejected_config", "/var/run/dorv/xray.json");
  // Filed through an Errorf wrapper, the journal message is the outer error's full text, while
  // source, step, code, detail and hint come from the step error inside.
  record(*r, base::Errorf("reconnect: %w", step));
  js = r->Errors();
  ASSERT_EQ(js.size(), 2u);
  const auto& e = js[1];
  EXPECT_EQ(e.Message, "reconnect: the core rejected the generated configuration");
  EXPECT_EQ(e.Source, kSourceXray);
  EXPECT_EQ(e.Step, kStepConfig);
  EXPECT_EQ(e.Code, "config.rejected");
  EXPECT_TRUE(e.Args.empty());
  EXPECT_EQ(e.Detail, "Failed to start: bad outbound\nat line 3");
  EXPECT_EQ(e.HintCode, "hint.rejected_config");
  EXPECT_EQ(e.HintArgs, base::List<std::string>({"/var/run/dorv/xray.json"}));
  EXPECT_EQ(e.Hint,
            "the rejected config is at /var/run/dorv/xray.json; the core's own message above names the setting it "
            "would not accept");
  auto last = r->LastError();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code, "config.rejected");
  EXPECT_EQ(last->Hint, e.Hint);

  // The narrative in the ring: message and detail as errors, hint as a warning.
  auto lines = r->Entries({}, kSourceXray);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1].Message, "    Failed to start: bad outbound");
  EXPECT_EQ(lines[3].Level, kWarning);
  EXPECT_EQ(lines[3].Message, e.Hint);
}

// The hint comes from the tagged code when there is one, otherwise from the error's wording.
TEST(Hints, TunnelHint) {
  auto tag = [](const char* code) { return base::Errorf("start: %w", base::Tagf(code, "%s", "/dev/net/tun")); };
  struct Case {
    base::Error err;
    const char* want;  // "" = no hint
  };
  Case cases[] = {
      {tag("tun.no_device"), "hint.tun_kmod"},
      {tag("tun.no_driver"), "hint.tun_no_driver"},
      {tag("tun.no_permission"), "hint.tun_root"},
      {base::Error::New("open /dev/net/tun: no such device"), "hint.tun_kmod"},
      {base::Error::New("exec: \"hev-socks5-tunnel\": executable file not found in $PATH"), "hint.tun_hev"},
      {base::Error::New("start hev-socks5-tunnel: fork/exec /opt/Hev/hev: no such file or directory"), "hint.tun_hev"},
      {base::Error::New("read /etc/hosts: no such file or directory"), ""},
      {base::Error::New("tun0 did not appear within 5s"), "hint.tun_no_device"},
      {base::Error::New("add route: the IP command failed"), "hint.tun_ip_full"},
      {base::Error::New("ip route add default dev tun0 table 100: exit status 2"), "hint.tun_ip_full"},
      {base::Error::New("something else"), ""},
  };
  // HevBin is set so that a fork/exec failure naming that path is matched to the hev hint, while
  // an unrelated missing file gets no hint.
  config::Settings settings = config::DefaultSettings();
  settings.HevBin = "/opt/Hev/hev";
  for (const auto& c : cases) {
    stepError e = tunnelHint(fail(kStepTunnel, "tunnel.start", c.err), c.err, settings);
    EXPECT_EQ(e.hintCode, c.want) << c.err.Message();
    if (*c.want) {
      EXPECT_EQ(e.hint, hintText(c.want));
    }
  }
}

// A pinned certificate picks hint.pinned_cert with the profile ID as argument, even when a group
// is given. A profile without a pin, or neither profile nor group, gets hint.check_credentials,
// and a group alone gets hint.group_no_data.
TEST(Hints, NoDataHint) {
  auto base = [] { return fail(kStepCore, "core.no_data", base::Error::New("timeout")); };
  config::Profile p;
  p.ID = "p1a2b3c4d";
  p.PinnedCert = "ab12";
  config::Group g;
  g.ID = "g00000001";
  stepError pinned = noDataHint(base(), &p, nullptr);
  EXPECT_EQ(pinned.hintCode, "hint.pinned_cert");
  EXPECT_EQ(pinned.hintArgs, std::vector<std::string>{"p1a2b3c4d"});
  EXPECT_NE(pinned.hint.find("Run `dorv fetch-cert p1a2b3c4d` to see"), std::string::npos);
  EXPECT_EQ(noDataHint(base(), &p, &g).hintCode, "hint.pinned_cert");
  p.PinnedCert.clear();
  EXPECT_EQ(noDataHint(base(), &p, nullptr).hintCode, "hint.check_credentials");
  EXPECT_EQ(noDataHint(base(), nullptr, &g).hintCode, "hint.group_no_data");
  EXPECT_EQ(noDataHint(base(), nullptr, nullptr).hintCode, "hint.check_credentials");
}

}  // namespace
}  // namespace dorv::fault
