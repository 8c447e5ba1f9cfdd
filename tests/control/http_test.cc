/*
 * Runs the control HTTP server and router end to end over loopback sockets. Each test starts an
 * HttpServer through Running, writes raw request bytes with RawConn or RawRequest, and checks the
 * status, headers, body and whether the server closes the connection. The cases cover routing
 * precedence and Allow lists, body framing and size limits, pipelining, header timeouts, many idle
 * connections, oversized headers, draining shutdown and a port already bound. The order of calls
 * is always the same: Listen binds, Serve runs on a thread until Shutdown makes it return, and
 * only then is the thread joined.
 */
#include "control/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/strfmt.h"
#include "support/rawhttp.h"

namespace dorv::control {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::RawRequest;

// A server on a kernel-chosen loopback port, serving on its own thread.
struct Running {
  std::unique_ptr<HttpServer> srv;
  std::jthread thread;
  // Written by the serving thread with whatever Serve returned.
  base::Error served;
  Running(Handler h, HttpLimits l = {}) {
    // Port 0 lets the kernel pick a free port; port() later reads the one Listen actually bound.
    srv = std::make_unique<HttpServer>("127.0.0.1", 0, std::move(h), l);
    // A failed Listen is reported through EXPECT, and construction still goes on to start the
    // thread.
    base::Error e = srv->Listen();
    EXPECT_FALSE(e) << e.Message();
    // Serve blocks until Shutdown, so it runs on its own thread and the test body can act as the
    // client.
    thread = std::jthread([this] { served = srv->Serve(); });
  }
  // Shutdown comes first, with up to 2 s to drain, because the join below waits for Serve to
  // return and Serve returns only after Shutdown.
  ~Running() {
    (void)srv->Shutdown(2s);
    if (thread.joinable()) thread.join();
  }
  int port() const { return srv->Port(); }
};

// The routes overlap: a literal /api/items/import sits beside /api/items/{id}, several methods
// share a path, and {id}/ping nests a wildcard. The table below uses this to check which route
// wins and which methods the Allow header lists.
Router testRouter() {
  Router r;
  // Builds a handler that answers 200 with its word, followed by any id= or name= path value. The
  // body then shows both the route that matched and what the wildcard captured; for example, PUT
  // /api/items/p1 gives "update id=p1".
  auto say = [](std::string what) {
    return [what](Request& q, Response& s) {
      std::string body = what;
      for (const char* k : {"id", "name"})
        if (!q.PathValue(k).empty()) body += " " + std::string(k) + "=" + q.PathValue(k);
      s.SetHeader("Content-Type", "text/plain");
      s.Write(200, body);
    };
  };
  r.Handle("GET", "/api/status", say("status"));
  r.Handle("GET", "/api/items", say("list"));
  r.Handle("POST", "/api/items", say("create"));
  r.Handle("POST", "/api/items/import", say("import"));
  r.Handle("PUT", "/api/items/{id}", say("update"));
  r.Handle("DELETE", "/api/items/{id}", say("delete"));
  r.Handle("GET", "/api/items/{id}/ping", say("ping"));
  return r;
}

TEST(Router, ExactPathsWildcardsAndMethods) {
  auto router = std::make_shared<Router>(testRouter());
  // The shared_ptr keeps the router alive for as long as the handler lambda holds it.
  Running s([router](Request& q, Response& a) { router->Serve(q, a); });
  struct Case {
    std::string method, target;
    int status;
    std::string body;   // prefix of the body
    std::string allow;  // expected Allow header, when 405
  } cases[] = {
      {"GET", "/api/status", 200, "status", ""},
      {"GET", "/api/status?x=1", 200, "status", ""},
      {"HEAD", "/api/status", 200, "", ""},
      {"DELETE", "/api/status", 405, "Method Not Allowed", "GET, HEAD"},
      {"GET", "/api/status/", 404, "404 page not found", ""},
      {"GET", "/api/items/", 404, "404 page not found", ""},
      {"GET", "/api//status", 404, "404", ""},
      {"GET", "/api/./status", 404, "404", ""},
      {"GET", "/api/items/../status", 404, "404", ""},
      {"GET", "/api%2Fstatus", 404, "404", ""},
      {"GET", "/API/STATUS", 404, "404", ""},
      {"GET", "/nothing", 404, "404", ""},
      {"POST", "/api/items", 200, "create", ""},
      {"PATCH", "/api/items", 405, "Method", "GET, HEAD, POST"},
      {"POST", "/api/items/import", 200, "import", ""},  // the literal route wins over {id}
      {"PUT", "/api/items/import", 200, "update id=import", ""},
      {"GET", "/api/items/import", 405, "Method", "POST, PUT, DELETE"},
      {"PUT", "/api/items/p1", 200, "update id=p1", ""},
      {"DELETE", "/api/items/a%2Fb", 200, "delete id=a/b", ""},  // an encoded slash stays inside its segment
      {"GET", "/api/items/p%20q/ping", 200, "ping id=p q", ""},
      {"GET", "/api/items/%zz/ping", 400, "400", ""},
      {"OPTIONS", "/api/items/p1/ping", 405, "Method", "GET, HEAD"},
      {"TRACE", "/api/status", 405, "Method", "GET, HEAD"},
  };
  // Each case sends Connection: close on a fresh connection, so one case's answer cannot run into
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = RawRequest(s.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, c.status);
    // Only a prefix is compared, so "Method" is enough to match "Method Not Allowed".
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
    // HEAD matches the GET route, as the 200 and the Allow lists show, but it must come back with
    // no body.
    if (c.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    }
    if (!c.allow.empty()) {
      EXPECT_EQ(r.Header("allow"), c.allow);
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

// Echoes the body's length, reading at most 1000 bytes.
Handler echoLen(std::atomic<int>* calls = nullptr) {
  // calls, when given, counts every handler entry, so a test can prove that a pipelined request
  // ran and that a body was never mistaken for a request.
  return [calls](Request& q, Response& s) {
    if (calls) ++*calls;
    // ReadBody(1000) gives an error in place of bytes when the body exceeds 1000 bytes or its
    // framing is bad. That error text becomes the 400 body.
    auto b = q.ReadBody(1000);
    s.SetHeader("Content-Type", "text/plain");
    if (!b) return s.Write(400, b.error().Message());
    s.Write(200, std::to_string(b->size()));
  };
}

TEST(HttpServer, BodiesAreReadOnlyUpToTheLimit) {
  Running s(echoLen());
  // A declared length over the limit is refused at once: none of it has to be sent.
  {
    RawConn c(s.port());
    // 10485760 is 10 MiB, far over the 1000-byte limit. Only the headers are sent, so the 400 has
    // to come from the declared length alone.
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\n"));
    auto r = c.Read(3s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "http: request body too large");
    // The body was never read, so the server closes the connection rather than parse it as the
    // next request.
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.Closed(3s));
  }
  // Chunked bodies count as they come; the limit stops them too.
  {
    RawConn c(s.port());
    // 3e8 is hex for 1000, exactly the limit, so the first chunk is accepted. The 1-byte chunk
    // after it brings the total to 1001 and trips the limit.
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                       std::string(1000, 'a') + "\r\n1\r\nb\r\n"));
    auto r = c.Read(3s);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "http: request body too large");
  }
  // Within the limit, both framings work and the connection stays open.
  {
    RawConn c(s.port());
    // Chunks of 5 and 2 bytes, with a chunk extension and a trailer, give a 7-byte body. The
    // request that follows sends exactly 1000 bytes on the same connection, which is the limit
    // itself and is still accepted.
    ASSERT_TRUE(
        c.Send("POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n2\r\n, "
               "\r\n0\r\nTrailer: 1\r\n\r\n"));
    EXPECT_EQ(c.Read(3s).body, "7");
    ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z')));
    EXPECT_EQ(c.Read(3s).body, "1000");
  }
  // Malformed framing is refused.
  for (std::string bad : {"Content-Length: -1", "Content-Length: 1x", "Transfer-Encoding: gzip"}) {
    // Each header is malformed in its own way: a negative length, a length with a non-digit, and a
    // transfer coding other than chunked. Each must get a 400 before any handler decides anything.
    auto r = RawRequest(s.port(), "POST /x HTTP/1.1\r\nHost: x\r\n" + bad + "\r\n\r\nabc");
    EXPECT_EQ(r.status, 400) << bad;
  }
}

TEST(HttpServer, KeepAlivePipeliningAndUnreadBodies) {
  std::atomic<int> calls{0};
  Running s(echoLen(&calls));
  RawConn c(s.port());
  // Two requests in one write: two answers, in order, on the same connection.
  ASSERT_TRUE(c.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: "
      "5\r\n\r\nabcde"));
  // The 3 bytes "abc" end exactly where the second request starts. The answers must report 3 and
  // then 5, in that order.
  EXPECT_EQ(c.Read(3s).body, "3");
  EXPECT_EQ(c.Read(3s).body, "5");
  EXPECT_EQ(calls.load(), 2);

  // A handler that ignores a body: the answer says close, and the body's bytes are
  // never taken for a request.
  Router r;
  // The handler answers without reading the 40-byte body. Those 40 bytes happen to spell out a
  // complete GET request, which must never be served.
  r.Handle("POST", "/ignore", [](Request&, Response& a) { a.Write(204, ""); });
  auto router = std::make_shared<Router>(std::move(r));
  Running s2([router](Request& q, Response& a) { router->Serve(q, a); });
  RawConn d(s2.port());
  ASSERT_TRUE(
      d.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\nGET /ignore HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto a = d.Read(3s);
  EXPECT_EQ(a.status, 204);
  // Closing is how the server avoids parsing the unread 40 bytes as another request.
  EXPECT_EQ(a.Header("connection"), "close");
  EXPECT_TRUE(d.Closed(3s));
}

TEST(HttpServer, SlowHeadersAreCutWhileOthersAreServed) {
  HttpLimits l;
  // The whole header block must arrive within 1 s of the connection starting.
  l.readHeader = 1s;
  Running s(echoLen(), l);
  RawConn slow(s.port());
  // The request is 140 bytes. Sent one byte at a time, with a wait of up to 50 ms after each byte,
  // it would take about 7 s, well past the 1 s limit.
  std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool cut = false;
  while (sent < req.size()) {
    if (!slow.Send(req.substr(sent, 1))) {
      cut = true;
      break;
    }
    ++sent;
    // Meanwhile a normal client is served at once.
    if (sent == 3) {
      EXPECT_EQ(RawRequest(s.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 2s).body, "0");
    }
    // Closed also serves as the pause between bytes: it waits up to 50 ms for the server to drop
    // the connection.
    if (slow.Closed(50ms)) {
      cut = true;
      break;
    }
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(cut);
  EXPECT_LT(sent, req.size());
  // At least 0.9 s shows the cut came from the 1 s header limit and not from an earlier error.
  // Under 3 s shows the cut did come.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);

  // A connection that sends nothing at all is closed by the same limit.
  RawConn mute(s.port());
  EXPECT_TRUE(mute.Closed(3s));
}

TEST(HttpServer, ThousandIdleConnectionsDoNotBlockAnswers) {
  Running s(echoLen());
  std::vector<std::unique_ptr<RawConn>> idle;
  // The 1000 connections open but send nothing, so they sit waiting for headers.
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<RawConn>(s.port()));
    ASSERT_TRUE(idle.back()->Ok()) << i;
  }
  // Half of them had one request answered and now idle on keep-alive.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(idle[i]->Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(idle[i]->Read(5s).status, 200) << i;
  }
  auto start = std::chrono::steady_clock::now();
  // The 5 s passed to RawRequest only bounds the client; the check below demands the answer within
  // 1 s.
  auto r = RawRequest(s.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_LE(s.srv->Workers(), 16);  // idle connections hold no thread
}

TEST(HttpServer, HostileHeadersLeaveTheServerWorking) {
  Running s(echoLen());
  // 2 MB of header lines: refused or cut, never stored whole.
  {
    RawConn c(s.port());
    c.Send("GET /x HTTP/1.1\r\nHost: x\r\n");
    std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // Sending stops as soon as the server refuses bytes. At most 2000 lines of about 1 KB each are
    // sent, roughly 2 MB.
    for (int i = 0; i < 2000 && c.Send(line); ++i) {
    }
    auto r = c.Read(3s);
    EXPECT_TRUE(r.status == 0 || r.status == 400 || r.status == 431) << r.status;
  }
  // One header line longer than any sane one, and an over-long request line.
  EXPECT_EQ(RawRequest(s.port(), "GET /x HTTP/1.1\r\nX-Long: " + std::string(100000, 'l') + "\r\n\r\n").status, 400);
  EXPECT_EQ(RawRequest(s.port(), "GET /" + std::string(100000, 'u') + " HTTP/1.1\r\n\r\n").status, 414);
  EXPECT_EQ(RawRequest(s.port(), "NONSENSE\r\n\r\n").status, 400);
  // A plain request at the end shows that the abuse above left the server serving.
  EXPECT_EQ(RawRequest(s.port(), "GET /x HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST(HttpServer, ShutdownDrainsThenCuts) {
  std::atomic<bool> entered{false};
  // entered lets the test wait until the request is inside the handler before it calls Shutdown.
  Handler h = [&entered](Request& q, Response& s) {
    entered = true;
    if (q.Path() == "/slow") std::this_thread::sleep_for(300ms);
    if (q.Path() == "/body") (void)q.ReadBody(100);  // waits for a body that never comes
    s.Write(200, "done");
  };
  {
    auto srv = std::make_unique<HttpServer>("127.0.0.1", 0, h);
    ASSERT_FALSE(srv->Listen());
    // Preset to an error, so that after the join the check proves Serve really returned and
    // returned no error.
    base::Error served = base::Error::New("not returned");
    std::jthread t([&] { served = srv->Serve(); });
    int port = srv->Port();
    RawConn c(port);
    ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (!entered) std::this_thread::sleep_for(5ms);
    // The handler is partway through its 300 ms sleep. A 5 s drain lets it finish, so the client
    // still receives "done".
    base::Error e = srv->Shutdown(5s);
    EXPECT_FALSE(e);
    auto r = c.Read(2s);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "done");
    t.join();
    EXPECT_FALSE(served);  // a stop by Shutdown is no error
    // After Shutdown the port accepts no new connection.
    EXPECT_FALSE(RawConn(port).Ok());
  }
  {
    entered = false;
    auto srv = std::make_unique<HttpServer>("127.0.0.1", 0, h);
    ASSERT_FALSE(srv->Listen());
    std::jthread t([&] { (void)srv->Serve(); });
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nabc"));
    while (!entered) std::this_thread::sleep_for(5ms);
    auto start = std::chrono::steady_clock::now();
    // The handler waits for the 47 body bytes still missing (50 declared, 3 sent). The 200 ms
    // drain runs out, and Shutdown reports that as an error instead of waiting on the handler; the
    // elapsed time must stay under 2 s.
    base::Error e = srv->Shutdown(200ms);
    EXPECT_TRUE(e);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(HttpServer, PortInUse) {
  Running s(echoLen());
  // Binds the same address and port as the running server, so bind fails and the error text
  // carries the address and the system's reason.
  HttpServer other("127.0.0.1", s.port(), echoLen());
  base::Error e = other.ListenAndServe();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), base::Sprintf("listen tcp 127.0.0.1:%d: bind: address already in use", s.port()));
}

}  // namespace
}  // namespace dorv::control
