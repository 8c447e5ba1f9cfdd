/*
 * Tests the subscription path from body to stored profiles. Decode turns a plain or base64 link
 * list into a Result holding profiles, a skipped count and capped warnings. MergeSubscription
 * folds freshly decoded profiles into the stored list for one subscription, keeping the ids and
 * pins of servers that did not change. Fetcher downloads a body over HTTP and decodes it. The
 * fetcher tests run against SubServer, an httplib server on a loopback port that listens on its
 * own thread and stops in its destructor; they cover redirects, status codes, the body cap, time
 * limits, cancellation through a stop token, transport errors and forwarded headers.
 */
#include "links/subscription.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "links/links.h"

namespace dorv::links {
namespace {

using namespace std::chrono_literals;
using config::Profile;

// Three links, of which the trojan one has no password and is refused. Every encoding of this body
// should therefore decode to two profiles, A and C, one skipped line and one "missing password"
// warning.
const std::string kThree =
    "vless://11111111-1111-1111-1111-111111111111@a.example:443?security=tls#A\n"
    "trojan://@broken.example:443#no-password\n"
    "ss://YWVzLTI1Ni1nY206cHc@c.example:8388#C\n";

// Splits s into lines of at most width characters, each ending in CRLF, the way mail-style base64
// is wrapped. With width 4, "abcdefghij" becomes "abcd\r\nefgh\r\nij\r\n". An empty s gives an
// empty string.
std::string wrap(const std::string& s, size_t width) {
  std::string out;
  for (size_t i = 0; i < s.size(); i += width) out += s.substr(i, width) + "\r\n";
  return out;
}

TEST(Decode, PlainAndBase64BodiesGiveTheSameResult) {
  // The same list in four forms: plain, standard base64, base64 wrapped at 76 columns with CRLF
  // line ends, and raw URL-alphabet base64 with blanks around it. Decode must see through each of
  // them to an identical result.
  const std::string bodies[] = {
      kThree,
      base::Base64Encode(kThree),
      wrap(base::Base64Encode(kThree), 76),
      "  " + base::Base64Encode(kThree, base::B64::RawURL) + "\n",
  };
  for (const auto& body : bodies) {
    Result r;
    base::Error e = Decode(body, r);
    ASSERT_FALSE(e) << e.Message();
    ASSERT_EQ(r.Profiles.size(), 2u) << body;
    EXPECT_EQ(r.Profiles[0].Name, "A");
    EXPECT_EQ(r.Profiles[1].Name, "C");
    EXPECT_EQ(r.Profiles[1].Password, "pw");
    EXPECT_EQ(r.Skipped, 1);
    EXPECT_EQ(r.Warnings, std::vector<std::string>{"trojan: missing password"});
  }
}

TEST(Decode, FailuresAndWarningSummary) {
  Result r;
  // A body of only blanks and line ends counts as empty, and it is reported as such before any
  // base64 attempt is made.
  EXPECT_EQ(Decode(" \r\n\t", r).Message(), "subscription body is empty");
  // Text that is neither a link list nor base64 gets an error that carries the base64 decoder's
  // own message. Here the '<' at index 0 is the first byte outside the alphabet.
  EXPECT_EQ(Decode("<html><body>Not here</body></html>", r).Message(),
            "body is neither a link list nor base64: base64: illegal base64 data at input byte 0");

  // Nothing usable: the error comes with the warnings.
  base::Error e = Decode("vless://@x:1\nvmess://!!\n", r);
  // Both lines use schemes Decode knows, yet both fail. With no profile left, Decode returns an
  // error but still fills Skipped and Warnings, so the caller can show why.
  EXPECT_EQ(e.Message(), "no usable servers in subscription");
  EXPECT_TRUE(r.Profiles.empty());
  EXPECT_EQ(r.Skipped, 2);
  // The vmess payload "!!" is not base64, so its warning nests the base64 decoder's message after
  // the scheme.
  EXPECT_EQ(r.Warnings,
            (std::vector<std::string>{"vless: missing uuid", "vmess: base64: illegal base64 data at input byte 0"}));

  // Eight broken lines around one good one.
  std::string body = "vless://@1:1\n";
  // Ports 70002 through 70008 are above 65535, so each of these seven lines fails on its port.
  // With the uuid-less first line, that makes eight failures.
  for (int i = 2; i <= 8; ++i) body += "vless://id@h:" + std::to_string(70000 + i) + "\n";
  body += "trojan://pw@ok.example:443\n";
  ASSERT_FALSE(Decode(body, r));
  ASSERT_EQ(r.Profiles.size(), 1u);
  EXPECT_EQ(r.Skipped, 8);
  // Only the first five failures are quoted; a sixth entry sums up the rest. Here that is 8 - 5 =
  // 3. Index 4 is the fifth failure: the first line, then ports 70002, 70003, 70004 and 70005.
  ASSERT_EQ(r.Warnings.size(), 6u);
  EXPECT_EQ(r.Warnings[0], "vless: missing uuid");
  EXPECT_EQ(r.Warnings[4], "vless: invalid port \"70005\"");
  EXPECT_EQ(r.Warnings[5], "... and 3 more");
}

// A plain list that opens with a title, a comment or a link of a kind we do not
// read: the links we know are taken, the other lines counted and named.
TEST(Decode, ListOpeningWithOtherLines) {
  // A body that opens with a title line and mixes a comment, two links of unknown schemes and two
  // good links.
  const std::string body =
      "Subscription export 2024-05-01\r\n"
      "hy2://secret@h.example:443?sni=h.example#hy\n"
      "vless://11111111-1111-1111-1111-111111111111@a.example:443#A\n"
      "# servers below are in Europe\n"
      "tg://proxy?server=t.example&port=443\n"
      "ss://YWVzLTI1Ni1nY206cHc@c.example:8388#C\n";
  // The same body with and without a leading "#" line decodes identically. Lines starting with "#"
  // are dropped without a count, while other lines that are not links count as skipped.
  for (const std::string& b : {body, "# comment first\n" + body}) {
    Result r;
    base::Error e = Decode(b, r);
    ASSERT_FALSE(e) << e.Message();
    ASSERT_EQ(r.Profiles.size(), 2u);
    EXPECT_EQ(r.Profiles[0].Name, "A");
    EXPECT_EQ(r.Profiles[1].Name, "C");
    // Three skipped: the title, the hy2 link and the tg link. The "# servers below" line is not
    // among them. Each warning quotes only the first 16 bytes of its line.
    EXPECT_EQ(r.Skipped, 3);
    EXPECT_EQ(r.Warnings, (std::vector<std::string>{"unsupported share link scheme: Subscription exp",
                                                    "unsupported share link scheme: hy2://secret@h.e",
                                                    "unsupported share link scheme: tg://proxy?serve"}));
  }
  // Only links of other kinds: a list without usable servers, not a base64 failure.
  Result r;
  // Lines that look like links of unknown schemes still make the body a link list. The outcome is
  // "no usable servers", not a base64 error.
  EXPECT_EQ(Decode("snell://h.example:443\nhysteria2://pw@h.example:443\n", r).Message(),
            "no usable servers in subscription");
  EXPECT_EQ(r.Skipped, 2);
  // Text without any link line is still neither.
  EXPECT_EQ(Decode("Subscription export\nnothing here\n", r).Message(),
            "body is neither a link list nor base64: base64: illegal base64 data at input byte 28");
}

TEST(Decode, ServerLimit) {
  std::string body;
  // Two valid lines more than the limit, then one broken line. The port 1 + i % 60000 keeps every
  // port in range, so only the limit can refuse these lines.
  for (size_t i = 0; i < kMaxSubscriptionProfiles + 2; ++i)
    body += "ss://YTpi@h:" + std::to_string(1 + i % 60000) + "\n";
  body += "ss://bad\n";
  Result r;
  ASSERT_FALSE(Decode(body, r));
  EXPECT_EQ(r.Profiles.size(), kMaxSubscriptionProfiles);
  EXPECT_EQ(r.Skipped, 3);
  // Three lines are left out: the two extra valid ones and the broken one. Lines past the limit
  // are not parsed, so the broken line gets no warning of its own, only a share of the summary.
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"only the first 10000 servers were read; 3 more lines were left out"});
}

TEST(Decode, ManyJunkLinesKeepOnlyASummary) {
  std::string body = "vless://id@h:1\n";
  // A hundred thousand empty ss links, each of which fails. Warnings must not grow with the input.
  for (int i = 0; i < 100000; ++i) body += "ss://\n";
  Result r;
  ASSERT_FALSE(Decode(body, r));
  EXPECT_EQ(r.Profiles.size(), 1u);
  EXPECT_EQ(r.Skipped, 100000);
  ASSERT_EQ(r.Warnings.size(), 6u);
  // Five quoted failures and then the summary: 100000 - 5 = 99995.
  EXPECT_EQ(r.Warnings[5], "... and 99995 more");
}

// ---- merge ----

Profile prof(std::string id, std::string sub, std::string addr, int port, std::string name = "") {
  // Builds a stored or fresh vless profile with a fixed UUID. The fresh lists pass an empty id and
  // subscription because the merge assigns both.
  Profile p;
  p.ID = std::move(id);
  p.Subscription = std::move(sub);
  p.Proto = "vless";
  p.Address = std::move(addr);
  p.Port = port;
  p.UUID = "u";
  p.Name = std::move(name);
  return p;
}

// Returns an id maker that hands out ids in the given order. The position lives behind a
// shared_ptr, so copies of the std::function share it. at() throws once the list runs out, which
// makes a test fail loudly if the merge draws more ids than expected.
std::function<std::string()> counter(std::vector<std::string> ids) {
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(ids), 0);
  return [state] { return state->first.at(state->second++); };
}

std::vector<std::string> idsOf(const std::vector<Profile>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.ID);
  return out;
}

TEST(MergeSubscription, KeepsIdsAndPinsOfUnchangedServers) {
  std::vector<Profile> doc = {
      prof("p1", "s1", "a.example", 443, "old name"),
      prof("m1", "", "manual.example", 1),
      prof("p2", "s1", "b.example", 443),
      prof("o1", "s2", "other.example", 2),
      prof("p3", "s1", "dup.example", 443),
  };
  doc[0].PinnedCert = "aa";
  doc[2].PinnedCert = "bb";

  std::vector<Profile> fresh = {
      prof("", "", "dup.example", 443, "first twin"),
      prof("", "", "a.example", 443, "new name"),  // only the name changed
      prof("", "", "b2.example", 443),             // address changed
      prof("", "", "dup.example", 443, "second twin"),
  };
  fresh[1].Remark = "from provider";
  // Merges fresh into doc for subscription "s1", drawing new ids from pN1 and pN2.
  auto out = MergeSubscription(doc, fresh, "s1", counter({"pN1", "pN2"}));

  // Profiles of other subscriptions and manual ones keep their place first (m1, o1). Then come the
  // subscription's profiles in fresh order. The first dup twin takes p3 and a.example takes p1.
  // b2.example is a new server, and p2's old b.example is gone, so p2 is dropped. Each stored id
  // is reused at most once, so the second dup twin gets a new id.
  EXPECT_EQ(idsOf(out), (std::vector<std::string>{"m1", "o1", "p3", "p1", "pN1", "pN2"}));
  // A matched server takes the fresh name and remark but keeps the stored pin "aa". The name is
  // not part of the match.
  EXPECT_EQ(out[3].Name, "new name");
  EXPECT_EQ(out[3].PinnedCert, "aa");
  EXPECT_EQ(out[3].Remark, "from provider");
  EXPECT_EQ(out[4].Address, "b2.example");
  // A changed address means a new server, so p2's pin "bb" is not carried over.
  EXPECT_EQ(out[4].PinnedCert, "");
  EXPECT_EQ(out[5].Name, "second twin");
  // Every profile produced by the merge is stamped with the subscription id, whatever the fresh
  // entry held.
  for (size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i].Subscription, "s1");
  EXPECT_EQ(out[0].Subscription, "");
  EXPECT_EQ(out[1].Subscription, "s2");
}

TEST(MergeSubscription, MatchKeyAndPinRules) {
  std::vector<Profile> doc = {prof("p1", "s", "h", 1), prof("p2", "s", "h", 1), prof("p3", "s", "h", 1)};
  doc[0].PinnedCert = "old";
  doc[2].Password = "x";
  // Three stored and three fresh entries that look alike. Only SNI and Password tell them apart.
  std::vector<Profile> fresh = {prof("", "", "h", 1), prof("", "", "h", 1), prof("", "", "h", 1)};
  fresh[0].PinnedCert = "own";  // a pin of its own is kept
  fresh[1].SNI = "s.example";   // any key field differing means another server
  // fresh[0] matches p1. fresh[1] differs by SNI, so it is new and gets pA. fresh[2] matches p2,
  // the next unused identical entry. p3 differs by Password, so it matches nothing and is dropped.
  auto out = MergeSubscription(doc, fresh, "s", counter({"pA"}));
  EXPECT_EQ(idsOf(out), (std::vector<std::string>{"p1", "pA", "p2"}));
  EXPECT_EQ(out[0].PinnedCert, "own");
}

TEST(MergeSubscription, NewIdsNeverRepeatOneInUse) {
  std::vector<Profile> doc = {prof("p1", "", "m", 1), prof("p2", "s", "gone", 1)};
  std::vector<Profile> fresh = {prof("", "", "n1", 1), prof("", "", "n2", 1)};
  // The id maker repeats a manual id, the dropped profile's id and its own last id.
  auto out = MergeSubscription(doc, fresh, "s", counter({"p1", "p2", "pX", "pX", "pY"}));
  EXPECT_EQ(idsOf(out), (std::vector<std::string>{"p1", "pX", "pY"}));
}

TEST(MergeSubscription, EmptyFreshDropsTheSubscriptionsProfiles) {
  std::vector<Profile> doc = {prof("p1", "s", "a", 1), prof("m", "", "b", 1)};
  // With nothing fresh, the subscription's profiles are removed and manual ones stay. counter({})
  // would throw if an id were drawn, so this also shows that none is drawn.
  auto out = MergeSubscription(doc, {}, "s", counter({}));
  EXPECT_EQ(idsOf(out), std::vector<std::string>{"m"});
}

// ---- fetcher against a local server ----

class SubServer {
 public:
  // Registers every route, binds to a free loopback port and starts listening on a background
  // thread. Port and thread are ready before the constructor returns.
  SubServer() {
    srv_.Get("/plain", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on the server thread while the test reads these fields, so both sides
      // take mu_.
      std::lock_guard<std::mutex> l(mu_);
      userAgent_ = req.get_header_value("user-agent");
      accept_ = req.get_header_value("accept");
      res.set_content(kThree, "text/plain");
    });
    srv_.Get("/b64", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(wrap(base::Base64Encode(kThree), 64), "text/plain");
    });
    // /r/N redirects to /r/N-1 until /r/0 serves the list. /r/4 therefore takes four redirects,
    // and /r/5 takes five.
    srv_.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content(kThree, "text/plain");
      res.set_redirect("/r/" + std::to_string(n - 1));
    });
    srv_.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    // A valid body with a 500 status: the fetcher must refuse it on the status alone.
    srv_.Get("/status/500", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content(kThree, "text/plain");
    });
    srv_.Get("/status/404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // A redirect to a file URL: following redirects must not leave HTTP.
    srv_.Get("/to-file",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    // A body far beyond the cap, made up of whole links.
    srv_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      // Announces a length of 100 << 20 bytes, far above the fetcher's cap, and fills it by
      // repeating kLine.
      res.set_content_provider(size_t(100) << 20, "text/plain",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 // Built once: kLine repeated until the block holds at least 64
                                 // KiB.
                                 static const std::string block = [] {
                                   std::string b;
                                   while (b.size() < 65536) b += kLine;
                                   return b;
                                 }();
                                 // Starting each write at offset mod the line length makes the
                                 // stream one unbroken run of kLine, even across writes.
                                 size_t at = offset % kLine.size();
                                 // at is below kLine.size() and n is at most block.size() -
                                 // kLine.size(), so at + n never runs past the block.
                                 size_t n = std::min(length, block.size() - kLine.size());
                                 return sink.write(block.data() + at, n);
                               });
    });
    // One byte every 100 ms, for as long as the client listens.
    srv_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Writes one byte every 100 ms. Returning false once stopping_ is set ends the response, so
      // the destructor's stop() is not held up.
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        if (stopping_) return false;
        std::this_thread::sleep_for(100ms);
        return !stopping_ && sink.write("v", 1);
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stopping_ is set before stop() so that a /slow response in progress ends and the join can
  // return.
  ~SubServer() {
    stopping_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string userAgent() {
    std::lock_guard<std::mutex> l(mu_);
    return userAgent_;
  }
  std::string accept() {
    std::lock_guard<std::mutex> l(mu_);
    return accept_;
  }
  // One share link. /huge repeats it, and other tests use it as a one-server body.
  static inline const std::string kLine = "trojan://pw@host.example:443#x\n";

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::string userAgent_, accept_;
};

TEST(Fetcher, BodiesHeadersAndStatus) {
  SubServer s;
  // This user agent should reach the server as given. The 10 s limit is far more than these local
  // requests need.
  Fetcher f = NewFetcher("dorv/1.0 (OpenWrt)", 10s);
  // /r/4 is decoded after four redirects, so the fetcher follows at least four.
  for (const char* path : {"/plain", "/b64", "/r/4"}) {
    Result r;
    base::Error e = f.Fetch({}, s.URL(path), r);
    ASSERT_FALSE(e) << path << ": " << e.Message();
    EXPECT_EQ(r.Profiles.size(), 2u) << path;
    EXPECT_EQ(r.Skipped, 1) << path;
  }
  EXPECT_EQ(s.userAgent(), "dorv/1.0 (OpenWrt)");
  EXPECT_EQ(s.accept(), "*/*");

  // Five redirects are already too many, and a redirect loop ends the same way. Non-2xx statuses
  // are reported by number only.
  const std::pair<std::string, std::string> failures[] = {
      {"/r/5", "too many redirects"},
      {"/loop", "too many redirects"},
      {"/status/500", "subscription returned HTTP 500"},
      {"/status/404", "subscription returned HTTP 404"},
  };
  for (const auto& [path, msg] : failures) {
    Result r;
    EXPECT_EQ(f.Fetch({}, s.URL(path), r).Message(), msg) << path;
  }
  Result r;
  // A URL of only blanks is refused before any request is sent.
  EXPECT_EQ(f.Fetch({}, "  \t", r).Message(), "subscription url is empty");
  EXPECT_EQ(f.Fetch({}, "file:///etc/passwd", r).Message(), "unsupported protocol scheme \"file\"");
  // An unclosed IPv6 bracket must give some error. Its wording is not checked.
  EXPECT_FALSE(f.Fetch({}, "http://[::1", r).Message().empty());
  // A redirect to a file URL fails, and r gets no profiles.
  base::Error redirected = f.Fetch({}, s.URL("/to-file"), r);
  EXPECT_TRUE(redirected);
  EXPECT_TRUE(r.Profiles.empty());
}

TEST(Fetcher, OversizedBodyIsCutAtTheCap) {
  SubServer s;
  base::HttpOptions o;
  // The shared HTTP client with the same cap stops at exactly kMaxSubscriptionBody bytes and flags
  // the body as truncated rather than failing.
  o.maxBody = kMaxSubscriptionBody;
  auto raw = base::HttpClient(o).Get(s.URL("/huge"));
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->status, 200);
  EXPECT_EQ(raw->body.size(), kMaxSubscriptionBody);
  EXPECT_TRUE(raw->truncated);

  Result r;
  // The fetcher decodes a truncated body instead of refusing it.
  base::Error e = NewFetcher("t", 20s).Fetch({}, s.URL("/huge"), r);
  ASSERT_FALSE(e) << e.Message();
  // 4 MiB of these links is far more servers than are read.
  const size_t lines = (kMaxSubscriptionBody + SubServer::kLine.size() - 1) / SubServer::kLine.size();
  EXPECT_EQ(r.Profiles.size(), kMaxSubscriptionProfiles);
  // Everything past the server limit, including that cut last line, is counted as left out and
  // covered by the single summary warning.
  EXPECT_EQ(static_cast<size_t>(r.Skipped), lines - kMaxSubscriptionProfiles);
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0], "only the first 10000 servers were read; " +
                               std::to_string(lines - kMaxSubscriptionProfiles) + " more lines were left out");
}

TEST(Fetcher, SlowServerHitsTheTimeLimitAndStopCancels) {
  SubServer s;
  Result r;
  // Bytes arrive every 100 ms, so a limit on idle time would never trigger. The error after 700 ms
  // shows the limit covers the whole request.
  base::Error e = NewFetcher("t", 700ms).Fetch({}, s.URL("/slow"), r);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "request timed out after 700ms");
  EXPECT_EQ(base::HttpErrorKind(e), base::HttpError::Timeout);

  // A stop requested after 300 ms must end a fetch whose own limit is 60 s.
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  e = NewFetcher("t", 60s).Fetch(stop.get_token(), s.URL("/slow"), r);
  canceller.join();
  EXPECT_EQ(e.Message(), "request canceled");
}

TEST(Fetcher, ClosedPortIsATransportError) {
  // A port that was bound and released again: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(fd);
  Result r;
  base::Error e = NewFetcher("t", 5s).Fetch({}, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", r);
  ASSERT_TRUE(e);
  // A refused connection is classed as Transport, not Timeout, and still carries a message.
  EXPECT_EQ(base::HttpErrorKind(e), base::HttpError::Transport) << e.Message();
  EXPECT_FALSE(e.Message().empty());
}

// A subscription's own user agent and headers reach the provider as given (an
// Accept of its own replaces ours); a refusal's message names none of them.
TEST(Fetcher, SendsTheSubscriptionsUserAgentAndHeaders) {
  httplib::Server srv;
  std::mutex mu;
  // Header names are lower-cased because HTTP treats them without regard to case. A multimap keeps
  // duplicates, so a doubled Accept would show up.
  std::vector<std::multimap<std::string, std::string>> seen;  // names in lower case
  auto record = [&](const httplib::Request& req) {
    std::lock_guard l(mu);
    auto& h = seen.emplace_back();
    for (const auto& [k, v] : req.headers) h.emplace(base::ToLower(k), v);
  };
  srv.Get("/sub", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.set_content(SubServer::kLine, "text/plain");
  });
  srv.Get("/refuse", [&](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 403;
    res.set_content("device limit reached", "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  Fetcher f = NewFetcher("clash-verge/1.7", 10s);
  // Extra headers go with every request this fetcher makes, the refused one included.
  f.SetHeaders({{"X-Hwid", "r0uter-42"}, {"Authorization", "Bearer s3cr3t"}});
  Result r;
  base::Error e = f.Fetch({}, base + "/sub", r);
  EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(r.Profiles.size(), 1u);
  // The message names only the status. Neither the provider's body nor any sent header appears in
  // it.
  base::Error refused = f.Fetch({}, base + "/refuse", r);
  EXPECT_EQ(refused.Message(), "subscription returned HTTP 403");

  Fetcher own = NewFetcher("dorv/1.0 (OpenWrt)", 10s);
  // A configured Accept, even in lower case, replaces the fetcher's default.
  own.SetHeaders({{"accept", "text/plain"}});
  EXPECT_FALSE(own.Fetch({}, base + "/sub", r));
  // The server is stopped and joined before seen is read.
  srv.stop();
  t.join();

  std::lock_guard l(mu);
  ASSERT_EQ(seen.size(), 3u);
  // The /sub and /refuse requests carry the configured user agent and both extra headers, with the
  // default Accept.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].find("user-agent")->second, "clash-verge/1.7");
    EXPECT_EQ(seen[i].find("x-hwid")->second, "r0uter-42");
    EXPECT_EQ(seen[i].find("authorization")->second, "Bearer s3cr3t");
    EXPECT_EQ(seen[i].find("accept")->second, "*/*");
  }
  // Exactly one Accept reached the server, so the configured header replaced the default instead
  // of being added.
  EXPECT_EQ(seen[2].count("accept"), 1u);
  EXPECT_EQ(seen[2].find("accept")->second, "text/plain");
  EXPECT_EQ(seen[2].find("user-agent")->second, "dorv/1.0 (OpenWrt)");
}

}  // namespace
}  // namespace dorv::links
