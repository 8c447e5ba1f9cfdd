/*
 * Exercises HttpClient against a local cpp-httplib server running on a background thread. The
 * server serves a fixed 1000-byte body, a 301 redirect, a redirect to a file URL and an echo of a
 * header plus the POST body. The tests cover redirect following, the final URL and headers, custom
 * methods, body caps, scheme refusal, malformed URLs and cancellation through a stop token.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace dorv::base {
namespace {

class Server {
 public:
  Server() {
    srv_.Get("/a", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Agent", req.get_header_value("User-Agent"));
      res.set_content(std::string(1000, 'a'), "text/plain");
    });
    srv_.Get("/go", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a", 301); });
    srv_.Get("/file",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
    srv_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.get_header_value("X-Token") + ":" + req.body, "text/plain");
    });
    // The port is bound before the thread starts, so URL() is valid as soon as the constructor
    // returns. Requests made before listening begins wait in the socket backlog.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  // stop() makes listen_after_bind return, so join does not block. The server must therefore
  // outlive every request made against it.
  ~Server() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
};

TEST(HttpClient, RedirectsHeadersAndMethods) {
  Server s;
  HttpOptions o;
  o.userAgent = "dorv-test/1";
  HttpClient c(o);
  auto r = c.Get(s.URL("/go"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // url reports where the redirect chain ended, not the URL that was asked for.
  EXPECT_EQ(r->url, s.URL("/a"));
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->Header("x-seen-agent"), "dorv-test/1");  // headers of the final answer, any case

  HttpRequest post;
  post.method = "POST";
  post.url = s.URL("/echo");
  post.headers = {{"X-Token", "t1"}};
  post.body = "payload";
  auto p = c.Do(post);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->status, 201);
  EXPECT_EQ(p->body, "t1:payload");

  // A negative limit turns following off entirely, so the 3xx response and its Location header
  // come back as the result.
  o.maxRedirects = -1;  // not followed: the 3xx is the answer
  auto raw = HttpClient(o).Get(s.URL("/go"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 301);
  EXPECT_EQ(raw->Header("Location"), "/a");
}

TEST(HttpClient, CapsAndRefusals) {
  Server s;
  HttpOptions o;
  // By default the body is cut at the cap and marked truncated rather than failing.
  o.maxBody = 100;
  auto cut = HttpClient(o).Get(s.URL("/a"));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, std::string(100, 'a'));
  EXPECT_TRUE(cut->truncated);

  o.failOverCap = true;
  auto big = HttpClient(o).Get(s.URL("/a"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "response body is larger than 100 bytes");
  EXPECT_EQ(HttpErrorKind(big.error()), HttpError::TooLarge);

  // The cap is inclusive: a body of exactly maxBody bytes is neither truncated nor an error.
  o.maxBody = 1000;  // exactly the body: not over the cap
  EXPECT_TRUE(HttpClient(o).Get(s.URL("/a")));

  HttpClient c;
  // The redirect target is checked like a requested URL, so an http response cannot lead the
  // client to a file URL.
  auto file = c.Get(s.URL("/file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(HttpErrorKind(file.error()), HttpError::BadURL);
  for (const char* url : {"file:///etc/hostname", "gopher://127.0.0.1/", "ftp://127.0.0.1/x"}) {
    auto r = c.Get(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(HttpErrorKind(r.error()), HttpError::BadURL) << url;
  }
  EXPECT_EQ(c.Get("ftp://127.0.0.1/x").error().Message(), "unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(c.Get("not a url").error().Message().rfind("invalid url: ", 0), 0u);

  std::stop_source stop;
  stop.request_stop();
  // The token is already stopped before the call, so the request is refused with the cancellation
  // message.
  auto canceled = c.Get(s.URL("/a"), stop.get_token());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Message(), "request canceled");
}

}  // namespace
}  // namespace dorv::base
