/*
 * Checks the helpers that drive the proxy binary through a fake command runner. Each case
 * registers the exact command line it expects with FakeRunner::On, together with a canned
 * ExecResult. An unregistered command fails as though the binary were missing, as the last
 * Validate case shows. Version and Validate read version and config-test output, and FeatureTest
 * probes a config. sumTraffic, statTag and toInt64 turn a stats query's JSON into per-tag and
 * total byte counts. parseBalancerInfo and balancerSelection read a balancer's current choice.
 */
#include "core/xray.h"

#include <gtest/gtest.h>

#include "support/fakerunner.h"

namespace dorv::core {
namespace {

using Strings = std::vector<std::string>;

// Builds a canned result in which combined is stdout followed by stderr, so helpers that search
// combined output also see text written only to stderr, as the second FeatureTest case relies on.
base::ExecResult reply(const std::string& out, int status, const std::string& err = "") {
  base::ExecResult r;
  r.out = out;
  r.err = err;
  r.combined = out + err;
  r.status = status;
  return r;
}

// Leading blank lines and surrounding spaces are skipped, and a line holding a single field yields
// that field. Empty output gives "unknown", and so does a nonzero status, even when the text looks
// right.
TEST(Version, FirstLineSecondField) {
  struct Case {
    std::string out;
    int status;
    std::string want;
  } cases[] = {
      {"Xray 1.8.24 (test build) 0000000 (go1.22 linux/arm)\nsecond line\n", 0, "1.8.24"},
      {"\n  v25.1.1  \n", 0, "v25.1.1"},
      {"", 0, "unknown"},
      {"Xray 1.8.24\n", 1, "unknown"},
  };
  for (const auto& c : cases) {
    dorv::test::FakeRunner f;
    f.On("xray version", reply(c.out, c.status));
    EXPECT_EQ(Version(f, "xray"), c.want) << c.out;
  }
  // No reply is registered, so the call fails and yields "unknown". CallLines shows the program
  // path is used verbatim, followed by the version argument.
  dorv::test::FakeRunner missing;
  EXPECT_EQ(Version(missing, "/nowhere/xray"), "unknown");
  EXPECT_EQ(missing.CallLines(), (Strings{"/nowhere/xray version"}));
}

// A zero status is Accepted. A complaint about -test, from either flag style and whatever the
// status, is NoTestFlag and still counts as ok(). Any other failure is Rejected, with the first
// non-empty trimmed line as the reason, or "exit status N" when nothing was printed; the status
// wins over an OK message.
TEST(Validate, Verdicts) {
  struct Case {
    const char* name;
    base::ExecResult r;
    Validation::Verdict want;
    std::string reason;
  } cases[] = {
      {"accepted", reply("Configuration OK.\n", 0), Validation::Accepted, ""},
      {"no test flag (flag package)", reply("", 2, "flag provided but not defined: -test\nUsage...\n"),
       Validation::NoTestFlag, ""},
      {"no test flag (cobra)", reply("Error: unknown flag: --test\n", 1), Validation::NoTestFlag, ""},
      {"rejected with output", reply("Failed to start: bad port\n\n", 23), Validation::Rejected,
       "Failed to start: bad port"},
      {"rejected silently", reply("", 23), Validation::Rejected, "exit status 23"},
      {"OK text with failure status", reply("Configuration OK\n", 1), Validation::Rejected, "Configuration OK"},
  };
  for (const auto& c : cases) {
    dorv::test::FakeRunner f;
    f.On("xray run -c /run/xray.json -test", c.r);
    Validation v = Validate(f, "xray", "/run/xray.json");
    EXPECT_EQ(v.verdict, c.want) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
    EXPECT_EQ(v.ok(), c.want == Validation::Accepted || c.want == Validation::NoTestFlag) << c.name;
  }
  // Nothing is registered, so the runner cannot start /opt/xray; the verdict is CannotRun and the
  // start error is kept in err.
  dorv::test::FakeRunner f;
  Validation v = Validate(f, "/opt/xray", "/run/xray.json");
  EXPECT_EQ(v.verdict, Validation::CannotRun);
  EXPECT_EQ(v.err.Message(), "exec: \"/opt/xray\": executable file not found in $PATH");
}

// A zero status and the "Configuration OK" text are both required, and the text may come from
// stderr.
TEST(FeatureTest, NeedsStatusZeroAndConfigurationOK) {
  struct Case {
    base::ExecResult r;
    bool want;
  } cases[] = {
      {reply("Configuration OK.\n", 0), true},
      {reply("", 0, "Configuration OK\n"), true},
      {reply("Configuration OK.\n", 1), false},
      {reply("all fine\n", 0), false},
  };
  for (const auto& c : cases) {
    dorv::test::FakeRunner f;
    f.On("xray run -c /tmp/p/probe.json -test", c.r);
    EXPECT_EQ(FeatureTest(f, "xray", "/tmp/p/probe.json"), c.want) << c.r.combined;
  }
}

TEST(Counters, SumTrafficPerTagAndTotals) {
  // Uplink 1212 is 1200 from a numeric string, plus 5 from 5.9 truncated, plus 7 from an outbound
  // name with an empty tag, which counts toward the total but gets no Tags entry. Downlink 34100
  // adds the inbound 100, also total-only. The "other" direction (99) is ignored and a missing
  // value counts as 0. The unparsable "12x" still creates a zero entry for direct, and entries
  // with no name or that are not objects are skipped.
  auto t = sumTraffic(R"({"stat":[
    {"name":"outbound>>>proxy>>>traffic>>>uplink","value":"1200"},
    {"name":"outbound>>>proxy>>>traffic>>>downlink","value":34000},
    {"name":"outbound>>>proxy-1>>>traffic>>>uplink","value":5.9},
    {"name":"outbound>>>proxy-1>>>traffic>>>downlink"},
    {"name":"outbound>>>>>>traffic>>>uplink","value":7},
    {"name":"inbound>>>socks-in>>>traffic>>>downlink","value":100},
    {"name":"outbound>>>proxy>>>traffic>>>other","value":99},
    {"name":"outbound>>>direct>>>traffic>>>uplink","value":"12x"},
    {"value":1},
    "junk"
  ]})");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Uplink, 1200 + 5 + 7);
  EXPECT_EQ(t->Downlink, 34000 + 100);
  EXPECT_EQ(t->Tags.size(), 3u);
  EXPECT_EQ(t->Tags["proxy"], (TagTraffic{1200, 34000}));
  EXPECT_EQ(t->Tags["proxy-1"], (TagTraffic{5, 0}));
  EXPECT_EQ(t->Tags["direct"], (TagTraffic{0, 0}));

  // An object with no stat array is an empty total. Text that is not JSON, or JSON whose top level
  // is an array, is an error.
  auto empty = sumTraffic("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Uplink, 0);
  EXPECT_FALSE(sumTraffic("rpc error: code = Unavailable"));
  EXPECT_FALSE(sumTraffic("[1,2]"));
}

TEST(Counters, StatTagAndToInt64) {
  // Only names under the outbound prefix yield a tag, taken from the second field even when
  // nothing follows it; an empty second field gives an empty tag.
  EXPECT_EQ(statTag("outbound>>>proxy-12>>>traffic>>>uplink"), "proxy-12");
  EXPECT_EQ(statTag("outbound>>>proxy"), "proxy");
  EXPECT_EQ(statTag("inbound>>>proxy>>>traffic>>>uplink"), "");
  EXPECT_EQ(statTag("outbound>>>"), "");

  // Numbers and numeric strings convert, and fractions truncate toward zero (-3.7 gives -3).
  // Anything else becomes 0, and values past the signed range clamp to INT64_MAX.
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"42", 42},
               {"\"42\"", 42},
               {"-3.7", -3},
               {"\"4x\"", 0},
               {"null", 0},
               {"true", 0},
               {"[1]", 0},
               {"\"\"", 0},
               {"9223372036854775807", INT64_MAX},
               {"18446744073709551615", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(toInt64(*base::ParseJSON(c.json)), c.want) << c.json;
}

TEST(Counters, QueryStatsCommandLine) {
  dorv::test::FakeRunner f;
  f.On("xray api statsquery --server=127.0.0.1:10085 -pattern outbound>>>proxy",
       reply(R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"10"}]})", 0));
  auto t = queryStats(f, "xray", 10085);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Uplink, 10);
  // This reply is registered under the bare program name and answers the port-9 command. The error
  // message is the full command line followed by the trimmed stderr.
  f.On("xray", reply("", 1, "failed to dial\n"));
  auto bad = queryStats(f, "xray", 9);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "xray api statsquery --server=127.0.0.1:9 -pattern outbound>>>proxy: failed to dial");
}

// Only proxy-0 counts as a selection here. The line with a latency after the tag, the line with no
// index, and proxy-x and direct, which are not proxy-N member tags, are all dropped by
// parseBalancerInfo.
const char* kBalancerInfo = R"(Balancer: balancer
  - Strategy:
      leastPing
  - Selects:
      1. proxy-2  98ms
      2.  proxy-0
      proxy-1
      3. proxy-x
      4. direct
)";

TEST(GroupChoice, ParseBalancerInfo) {
  EXPECT_EQ(parseBalancerInfo(kBalancerInfo), (Strings{"proxy-0"}));
  // A non-empty Selecting Override section wins over Selects; an empty one falls back to Selects.
  std::string withOverride = std::string("  - Selecting Override:\n      1. proxy-3\n") + kBalancerInfo;
  EXPECT_EQ(parseBalancerInfo(withOverride), (Strings{"proxy-3"}));
  std::string emptyOverride = std::string("- Selecting Override:\n") + kBalancerInfo;
  EXPECT_EQ(parseBalancerInfo(emptyOverride), (Strings{"proxy-0"}));
  // Lines before the Selects header are ignored, the index may be any word, and a trailing
  // carriage return is stripped.
  EXPECT_EQ(parseBalancerInfo("1. proxy-0\n- Selects:\n  a proxy-4\n  b proxy-5\r\n"), (Strings{"proxy-4", "proxy-5"}));
  EXPECT_TRUE(parseBalancerInfo("").empty());

  // A member tag is proxy- followed by one or more digits and nothing else.
  EXPECT_TRUE(isMemberTag("proxy-0"));
  EXPECT_TRUE(isMemberTag("proxy-17"));
  EXPECT_FALSE(isMemberTag("proxy-"));
  EXPECT_FALSE(isMemberTag("proxy"));
  EXPECT_FALSE(isMemberTag("proxy-1a"));
}

TEST(GroupChoice, BalancerSelectionErrors) {
  dorv::test::FakeRunner f;
  // The command passes the server address, a fixed 3-second timeout and the balancer name.
  f.On("xray api bi --server=127.0.0.1:10085 --timeout=3 balancer", reply("- Selects:\n  1. proxy-1\n", 0));
  auto ok = balancerSelection(f, "xray", "127.0.0.1:10085", "balancer");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, (Strings{"proxy-1"}));

  // A failing run is reported as "exit status N" followed by the trimmed stderr.
  f.On("xray api bi --server=127.0.0.1:1 --timeout=3 balancer", reply("", 1, "  connection refused \n"));
  auto failed = balancerSelection(f, "xray", "127.0.0.1:1", "balancer");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "xray api bi: exit status 1: connection refused");

  // A successful run with no parsed selection is also an error, quoting the trimmed output.
  f.On("xray api bi --server=127.0.0.1:2 --timeout=3 balancer", reply("Balancer: balancer\n", 0));
  auto none = balancerSelection(f, "xray", "127.0.0.1:2", "balancer");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "xray api bi returned no selection: Balancer: balancer");
}

}  // namespace
}  // namespace dorv::core
