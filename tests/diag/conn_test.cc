/*
 * Tests the address helpers and TCP connection wrapper: SplitHostPort and JoinHostPort as inverse
 * operations, DialTCP's error wording and optional socket mark, and a connection's deadline,
 * timeout and end-of-stream behaviour. Every server is a loopback fixture, so nothing leaves the
 * machine.
 */
#include "diag/conn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/text.h"
#include "diag/fixtures.h"
#include "support/tempdir.h"

namespace dorv::diag {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPort, Table) {
  struct Case {
    std::string in, host, port, err;
  };
  // An empty host or an empty port is accepted. An IPv6 host needs brackets that close right
  // before the final colon, and each error repeats the input after "address".
  const std::vector<Case> cases = {
      {"1.1.1.1:443", "1.1.1.1", "443", ""},
      {"example.test:80", "example.test", "80", ""},
      {"[::1]:8443", "::1", "8443", ""},
      {":443", "", "443", ""},
      {"host:", "host", "", ""},
      {"1.1.1.1", "", "", "address 1.1.1.1: missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x443", "", "", "address [::1]x443: missing port in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"[::1]]:443", "", "", "address [::1]]:443: missing port in address"},
      {"a]b:443", "", "", "address a]b:443: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string host, port;
    base::Error e = SplitHostPort(c.in, host, port);
    EXPECT_EQ(e.Message(), c.err);
    if (!e) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      // Joining the parts must rebuild the input exactly, including the brackets around ::1.
      EXPECT_EQ(JoinHostPort(host, port), c.in);
    }
  }
}

TEST(DialTCP, ErrorsNameTheAddress) {
  std::string closed = "127.0.0.1:" + std::to_string(diagtest::FreePort());
  struct Case {
    std::string addr, prefix;
  };
  // Each error starts with "dial tcp" and the address, followed by either the connect failure or
  // the nested address-parsing error, so 99999 and +80 report an invalid port.
  for (const auto& c :
       std::vector<Case>{{closed, "dial tcp " + closed + ": connect: "},
                         {"127.0.0.1:99999",
                          "dial tcp 127.0.0.1:99999: address 127.0.0.1:99999: "
                          "invalid port"},
                         {"127.0.0.1:+80", "dial tcp 127.0.0.1:+80: address 127.0.0.1:+80: invalid port"},
                         {"nocolon", "dial tcp nocolon: address nocolon: missing port in address"}}) {
    auto r = DialTCP(c.addr, 2s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::HasPrefix(r.error().Message(), c.prefix)) << r.error().Message();
  }
}

TEST(DialTCP, MarkIsSetBeforeConnecting) {
  diagtest::LoopbackServer server([](int) {});
  // Setting SO_MARK needs privilege, so the outcome depends on whether the test runs as root;
  // without root the error must name SO_MARK.
  auto r = DialTCP(server.addr(), 2s, 0x1e0);
  if (!test::IsRoot()) {
    ASSERT_FALSE(r.ok()) << "only a privileged process may mark its sockets";
    EXPECT_TRUE(base::Contains(r.error().Message(), "SO_MARK")) << r.error().Message();
    GTEST_SKIP() << "checking the mark itself needs root";
  }
  ASSERT_TRUE(r.ok()) << r.error().Message();
  unsigned int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt(r->Fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x1e0u);

  // Without a mark argument the option stays at 0.
  auto plain = DialTCP(server.addr(), 2s);
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(getsockopt(plain->Fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0u);
}

TEST(Conn, ReadsEndAtTheDeadlineOrTheClose) {
  // The server sends three bytes, then blocks on one byte from the client before closing, so the
  // test decides when end of stream arrives.
  diagtest::LoopbackServer server([](int fd) {
    diagtest::WriteStr(fd, "abc");
    std::string in;
    diagtest::ReadN(fd, in, 1);  // wait for the client's go-ahead, then close
  });
  auto r = DialTCP(server.addr(), 2s);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  char buf[8];
  // A falsy error means all three bytes arrived.
  ASSERT_FALSE(r->ReadFull(buf, 3));
  // Nothing more is sent, so the next read can only end at this 50 ms deadline. The resulting
  // error matches ErrTimeout and names the peer.
  r->SetDeadline(Clock::now() + 50ms);
  base::Error e = r->ReadFull(buf, 1);
  EXPECT_TRUE(base::Is(e, ErrTimeout())) << e.Message();
  EXPECT_EQ(e.Message(), "read tcp " + server.addr() + ": i/o timeout");
  // The deadline is cleared before the next read. The byte written releases the server, whose
  // close then reads as ErrEOF instead of the server waiting out its 5-second receive timeout.
  r->ClearDeadline();
  ASSERT_FALSE(r->WriteAll("x"));
  e = r->ReadFull(buf, 1);
  EXPECT_TRUE(base::Is(e, ErrEOF())) << e.Message();
}

}  // namespace
}  // namespace dorv::diag
