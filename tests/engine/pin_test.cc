// The certificate check after a failed data check, against a real TLS server on
// loopback: what the detail says, when a changed certificate is accepted on its
// own, and the one reconnect that follows.
#include <gtest/gtest.h>

#include "base/text.h"
#include "fixture.h"

namespace dorv::engine {
namespace {

using enginetest::Rig;

const std::string kOldPin(64, 'a');

// A rig whose profile pa pins a certificate and talks TLS to a loopback server that
// presents another one; the data check always fails.
struct PinRig {
  explicit PinRig(bool pinAuto) {
    rig.deps.reachTargets = {"127.0.0.1:" + std::to_string(test::FreePort())};
    rig.deps.fetchCert = [this](const std::string& a, int p, const std::string& n, std::chrono::milliseconds l) {
      fetches++;
      if (beforeFetch) beforeFetch();
      return diag::Fetch(a, p, n, l);
    };
    rig.edit([&](config::Data& d) {
      auto& p = d.Profiles[0];
      p.Security = "tls";
      p.Port = server.port();
      p.PinnedCert = kOldPin;
      p.PinAuto = pinAuto;
    });
  }
  std::string presented() const { return diag::LeafHash(serverCert.DER()); }

  Rig rig;
  diagtest::Cert serverCert = diagtest::MakeCert(diagtest::CertSpec("proxy.test").Org("Renewed Ltd"));
  diagtest::TLSServer server{{serverCert}};
  int fetches = 0;
  std::function<void()> beforeFetch;
};

TEST(PinCheck, OnlyTLSProfilesWithAPinAreFetched) {
  int fetches = 0;
  CertFetcher fetch = [&](const std::string&, int, const std::string&, std::chrono::milliseconds) {
    fetches++;
    return base::Result<diag::Result>(base::Error::New("unreachable"));
  };
  auto p = enginetest::standinProfile("p1");
  const struct {
    const char* security;
    std::string pin;
    bool fetched;
  } cases[] = {{"tls", "", false}, {"reality", kOldPin, false}, {"none", kOldPin, false}, {"tls", kOldPin, true}};
  for (const auto& c : cases) {
    p.Security = c.security;
    p.PinnedCert = c.pin;
    fetches = 0;
    EXPECT_FALSE(inspectPin(&p, std::chrono::seconds(1), fetch));  // a failed fetch gives no look either
    EXPECT_EQ(fetches, c.fetched ? 1 : 0) << c.security << " " << c.pin;
  }
  EXPECT_FALSE(inspectPin(nullptr, std::chrono::seconds(1), fetch));
  EXPECT_EQ(describe(std::nullopt), "");
  EXPECT_EQ(shortPin(kOldPin), std::string(16, 'a') + "…");
}

TEST(PinCheck, ChangedCertificateWithoutAutoAcceptIsDescribed) {
  PinRig r(false);
  base::Error err = r.rig.engine().Connect("pa");
  ASSERT_TRUE(err);
  auto journal = r.rig.log->Errors();
  ASSERT_EQ(journal.size(), 1u);
  const auto& j = journal[0];
  EXPECT_EQ(j.Code, "core.no_data");
  EXPECT_EQ(j.HintCode, "hint.pinned_cert");
  EXPECT_EQ(j.HintArgs, std::vector<std::string>{"pa"});
  EXPECT_TRUE(base::HasPrefix(
      j.Detail, "the certificate changed.\n  pinned:    " + kOldPin + "\n  presented: " + r.presented() + "\n  leaf: "))
      << j.Detail;
  EXPECT_NE(j.Detail.find("        issued by "), std::string::npos);
  EXPECT_NE(j.Detail.find("O=Renewed Ltd"), std::string::npos);
  EXPECT_EQ(r.fetches, 1);
  EXPECT_FALSE(r.rig.logHas("reconnecting"));
  EXPECT_EQ(r.rig.load().Profiles[0].PinnedCert, kOldPin);
}

TEST(PinCheck, AutoAcceptStoresTheNewPinAndReconnectsOnce) {
  PinRig r(true);  // addressed by IP without a name: nothing TLS could verify
  base::Error err = r.rig.engine().Connect("pa");
  ASSERT_TRUE(err);
  EXPECT_EQ(r.rig.load().Profiles[0].PinnedCert, r.presented());
  EXPECT_EQ(r.fetches, 2);
  EXPECT_TRUE(r.rig.logHas("presented a different certificate and it was accepted without being checked"));
  EXPECT_TRUE(r.rig.logHas(std::string(16, 'a') + "… → " + r.presented().substr(0, 16) + "…"));
  EXPECT_TRUE(r.rig.logHas("reconnecting Server pa with the certificate it is presenting now"));
  // Only the retry's failure is recorded: the pin now matches, so it is not the cause.
  auto journal = r.rig.log->Errors();
  ASSERT_EQ(journal.size(), 1u) << r.rig.logText();
  EXPECT_EQ(journal[0].Detail,
            "the certificate this server is presenting is the one pinned, so the pin is not what is wrong here.");
  EXPECT_EQ(journal[0].HintCode, "hint.pinned_cert");
  EXPECT_TRUE(r.rig.coreLeft().empty());
}

TEST(PinCheck, AProfileDeletedMeanwhileStopsTheAcceptance) {
  PinRig r(true);
  r.beforeFetch = [&] { r.rig.edit([](config::Data& d) { d.Profiles.erase(d.Profiles.begin()); }); };
  ASSERT_TRUE(r.rig.engine().Connect("pa"));
  EXPECT_FALSE(r.rig.logHas("reconnecting"));
  auto journal = r.rig.log->Errors();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].HintCode, "hint.pinned_cert");
  EXPECT_NE(journal[0].Detail.find("the certificate changed."), std::string::npos);
}

}  // namespace
}  // namespace dorv::engine
