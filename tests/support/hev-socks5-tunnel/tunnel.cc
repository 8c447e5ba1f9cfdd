// A stand-in tunnel program for tests, named `hev-socks5-tunnel` on the test's search
// path. It is started with the path of the daemon's tunnel configuration:
//
//   hev-socks5-tunnel [--no-device | --exit-at-once | --refuse] CONFIG
//
// It reads the tunnel name, MTU and SOCKS5 port from CONFIG, creates the tunnel
// device (IFF_TUN | IFF_NO_PI) with that name and MTU, and carries what is routed
// into it to the SOCKS5 server on 127.0.0.1:
//   UDP: every client socket (source address and port) gets its own UDP ASSOCIATE;
//        datagrams go to the relay with the destination in their header, answers
//        come back as IPv4/UDP packets from the address the relay names.
//   TCP: a user-space TCP/IP stack (lwIP's raw API) terminates each connection and
//        joins it to a SOCKS5 CONNECT to the original destination. The stack only
//        accepts packets for its own address, so incoming segments are rewritten to
//        it (and to one listening port) and outgoing ones rewritten back.
// Only IPv4 is carried; anything else routed into the device is dropped.
//
// The switches imitate failures: --no-device keeps running without making the
// device, --exit-at-once exits with status 1 before reading anything, --refuse
// rejects the configuration as a real program would reject a bad one.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/tcpip.h"
}

namespace {

using Clock = std::chrono::steady_clock;

// The address and port the user-space stack answers on; rewritten from and to the
// real destinations.
constexpr uint32_t kStackAddr = 0x0afefe01;  // 10.254.254.1
constexpr uint16_t kStackPort = 7;

int tunFd = -1;
int wakeR = -1, wakeW = -1;
uint16_t socksPort = 0;
long idleMS = 600000;
volatile sig_atomic_t quit = 0;

void logLine(const char* level, const std::string& text) {
  std::fprintf(stderr, "[%s] %s\n", level, text.c_str());
  std::fflush(stderr);
}

void wake() {
  char c = 1;
  (void)!::write(wakeW, &c, 1);
}

// ---- configuration ----

std::map<std::string, std::string> readConfig(const std::string& path, std::string& err) {
  std::ifstream f(path);
  if (!f) {
    err = "cannot open " + path;
    return {};
  }
  std::map<std::string, std::string> out;
  std::string line, section;
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      err = "line without a key: " + line;
      return {};
    }
    std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (key[0] != ' ') {
      section = key;
      continue;
    }
    while (!key.empty() && key[0] == ' ') key.erase(0, 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    out[section + "." + key] = value;
  }
  return out;
}

// ---- packets ----

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (n & 1) sum += p[n - 1] << 8;
  return sum;
}
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint16_t get16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v & 0xff;
}

// Recomputes the IPv4 header and TCP or UDP checksums of a whole packet.
void fixChecksums(uint8_t* pkt, size_t len) {
  size_t ihl = (pkt[0] & 0x0f) * 4;
  pkt[10] = pkt[11] = 0;
  put16(pkt + 10, fold(sumBytes(pkt, ihl)));
  uint8_t proto = pkt[9];
  size_t l4 = len - ihl;
  uint8_t* h = pkt + ihl;
  size_t at = proto == IPPROTO_TCP ? 16 : 6;
  h[at] = h[at + 1] = 0;
  uint32_t sum = sumBytes(pkt + 12, 8);
  sum += proto + static_cast<uint32_t>(l4);
  uint16_t c = fold(sumBytes(h, l4, sum));
  if (proto == IPPROTO_UDP && c == 0) c = 0xffff;
  put16(h + at, c);
}

std::string ipText(uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  in_addr in{htonl(a)};
  ::inet_ntop(AF_INET, &in, buf, sizeof buf);
  return buf;
}

// ---- SOCKS5 ----

bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool recvAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Connects to the SOCKS server, greets it and sends one request (1 CONNECT, 3 UDP
// ASSOCIATE). The bound address of the reply goes to bindAddr/bindPort.
int socksRequest(uint8_t cmd, uint32_t addr, uint16_t port, uint32_t& bindAddr, uint16_t& bindPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(socksPort);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t greet[3] = {5, 1, 0}, choice[2];
  uint8_t req[10] = {5, cmd, 0, 1};
  put32(req + 4, addr);
  put16(req + 8, port);
  uint8_t rep[10];
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || !sendAll(fd, greet, 3) ||
      !recvAll(fd, choice, 2) || choice[0] != 5 || choice[1] != 0 || !sendAll(fd, req, 10) || !recvAll(fd, rep, 4) ||
      rep[1] != 0) {
    ::close(fd);
    return -1;
  }
  if (rep[3] == 1) {
    if (!recvAll(fd, rep + 4, 6)) {
      ::close(fd);
      return -1;
    }
    bindAddr = get32(rep + 4);
    bindPort = get16(rep + 8);
  } else {  // a bound address we do not use: read it away
    uint8_t skip[258];
    size_t n = rep[3] == 4 ? 18 : 0;
    if (rep[3] == 3 && recvAll(fd, skip, 1)) n = skip[0] + 2u;
    if (!recvAll(fd, skip, n)) {
      ::close(fd);
      return -1;
    }
    bindAddr = 0;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return fd;
}

// ---- UDP ----

struct UdpFlow {
  uint32_t client = 0;
  uint16_t clientPort = 0;
  int ctrl = -1;  // the ASSOCIATE connection; the association ends with it
  int udp = -1;   // connected to the relay
  Clock::time_point last;
};
std::map<uint64_t, UdpFlow> udpFlows;

void closeFlow(UdpFlow& f) {
  if (f.ctrl >= 0) ::close(f.ctrl);
  if (f.udp >= 0) ::close(f.udp);
  f.ctrl = f.udp = -1;
}

void udpFromTun(const uint8_t* pkt, size_t len) {
  size_t ihl = (pkt[0] & 0x0f) * 4;
  if (len < ihl + 8) return;
  const uint8_t* u = pkt + ihl;
  uint32_t src = get32(pkt + 12), dst = get32(pkt + 16);
  uint16_t sport = get16(u), dport = get16(u + 2);
  size_t ulen = get16(u + 4);
  if (ulen < 8 || ihl + ulen > len) return;
  uint64_t key = (uint64_t(src) << 16) | sport;
  auto it = udpFlows.find(key);
  if (it == udpFlows.end()) {
    UdpFlow f;
    f.client = src;
    f.clientPort = sport;
    uint32_t relay = 0;
    uint16_t relayPort = 0;
    f.ctrl = socksRequest(3, 0, 0, relay, relayPort);
    if (f.ctrl < 0) {
      logLine("W", "UDP associate for " + ipText(src) + ":" + std::to_string(sport) + " failed");
      return;
    }
    if (relay == 0) relay = INADDR_LOOPBACK;
    f.udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in ra{};
    ra.sin_family = AF_INET;
    ra.sin_addr.s_addr = htonl(relay);
    ra.sin_port = htons(relayPort);
    if (f.udp < 0 || ::connect(f.udp, reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0) {
      closeFlow(f);
      return;
    }
    logLine("I", "UDP " + ipText(src) + ":" + std::to_string(sport) + " associated");
    it = udpFlows.emplace(key, f).first;
  }
  it->second.last = Clock::now();
  std::vector<uint8_t> dg(10 + ulen - 8);
  dg[3] = 1;
  put32(dg.data() + 4, dst);
  put16(dg.data() + 8, dport);
  std::memcpy(dg.data() + 10, u + 8, ulen - 8);
  (void)!::send(it->second.udp, dg.data(), dg.size(), 0);
}

void udpToTun(UdpFlow& f) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(f.udp, buf, sizeof buf, 0);
    if (n < 10) return;
    if (buf[3] != 1) continue;  // only IPv4 senders can be answered here
    f.last = Clock::now();
    size_t payload = static_cast<size_t>(n) - 10;
    std::vector<uint8_t> pkt(28 + payload);
    pkt[0] = 0x45;
    put16(pkt.data() + 2, static_cast<uint16_t>(pkt.size()));
    pkt[8] = 64;
    pkt[9] = IPPROTO_UDP;
    put32(pkt.data() + 12, get32(buf + 4));
    put32(pkt.data() + 16, f.client);
    put16(pkt.data() + 20, get16(buf + 8));
    put16(pkt.data() + 22, f.clientPort);
    put16(pkt.data() + 24, static_cast<uint16_t>(8 + payload));
    std::memcpy(pkt.data() + 28, buf + 10, payload);
    fixChecksums(pkt.data(), pkt.size());
    (void)!::write(tunFd, pkt.data(), pkt.size());
  }
}

// ---- TCP ----

// Original destination of each client connection, by the client's address and port.
struct Orig {
  uint32_t addr;
  uint16_t port;
};
std::map<uint64_t, Orig> natTable;

struct Conn {
  tcp_pcb* pcb = nullptr;
  int sock = -1;
  Orig dst{};
  bool ready = false, failed = false, dead = false;
  bool clientEOF = false, sockEOF = false, shutWr = false;
  std::string toSock;  // from the client, not yet written to the SOCKS connection
};
std::list<std::unique_ptr<Conn>> conns;
netif nif;

err_t onRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  if (!p) {
    c->clientEOF = true;
  } else {
    size_t at = c->toSock.size();
    c->toSock.resize(at + p->tot_len);
    pbuf_copy_partial(p, c->toSock.data() + at, p->tot_len, 0);
    pbuf_free(p);
  }
  wake();
  return ERR_OK;
}

err_t onSent(void*, tcp_pcb*, u16_t) {
  wake();
  return ERR_OK;
}

void onErr(void* arg, err_t) {
  if (auto* c = static_cast<Conn*>(arg)) {
    c->pcb = nullptr;
    c->dead = true;
  }
  wake();
}

err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  uint32_t client = ntohl(ip4_addr_get_u32(ip_2_ip4(&pcb->remote_ip)));
  auto it = natTable.find((uint64_t(client) << 16) | pcb->remote_port);
  if (it == natTable.end()) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto c = std::make_unique<Conn>();
  c->pcb = pcb;
  c->dst = it->second;
  logLine("I", "TCP " + ipText(client) + ":" + std::to_string(pcb->remote_port) + " -> " + ipText(c->dst.addr) + ":" +
                   std::to_string(c->dst.port));
  tcp_arg(pcb, c.get());
  tcp_recv(pcb, onRecv);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onErr);
  conns.push_back(std::move(c));
  wake();
  return ERR_OK;
}

// Rewrites a segment from the client to the stack's address and port.
void tcpFromTun(uint8_t* pkt, size_t len) {
  size_t ihl = (pkt[0] & 0x0f) * 4;
  if (len < ihl + 20) return;
  uint8_t* t = pkt + ihl;
  uint32_t src = get32(pkt + 12);
  uint16_t sport = get16(t);
  uint64_t key = (uint64_t(src) << 16) | sport;
  bool syn = (t[13] & 0x02) && !(t[13] & 0x10);
  if (syn) natTable[key] = Orig{get32(pkt + 16), get16(t + 2)};
  if (!natTable.count(key)) return;
  put32(pkt + 16, kStackAddr);
  put16(t + 2, kStackPort);
  fixChecksums(pkt, len);
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(len), PBUF_POOL);
  if (!p) return;
  pbuf_take(p, pkt, static_cast<u16_t>(len));
  if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
}

// Segments from the stack: rewritten back to the original destination.
err_t stackOutput(netif*, pbuf* p, const ip4_addr_t*) {
  std::vector<uint8_t> pkt(p->tot_len);
  pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
  if (pkt.size() < 40 || pkt[9] != IPPROTO_TCP) return ERR_OK;
  size_t ihl = (pkt[0] & 0x0f) * 4;
  uint8_t* t = pkt.data() + ihl;
  auto it = natTable.find((uint64_t(get32(pkt.data() + 16)) << 16) | get16(t + 2));
  if (it == natTable.end()) return ERR_OK;
  put32(pkt.data() + 12, it->second.addr);
  put16(t, it->second.port);
  fixChecksums(pkt.data(), pkt.size());
  (void)!::write(tunFd, pkt.data(), pkt.size());
  return ERR_OK;
}

// The stack has no IPv6 address, but must never find this hook empty.
err_t stackOutput6(netif*, pbuf*, const ip6_addr_t*) {
  return ERR_OK;
}

err_t stackInit(netif* n) {
  n->name[0] = 's';
  n->name[1] = 't';
  n->output = stackOutput;
  n->output_ip6 = stackOutput6;
  n->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

void closeConn(Conn& c) {
  if (c.pcb) {
    tcp_arg(c.pcb, nullptr);
    tcp_recv(c.pcb, nullptr);
    tcp_sent(c.pcb, nullptr);
    tcp_err(c.pcb, nullptr);
    if (tcp_close(c.pcb) != ERR_OK) tcp_abort(c.pcb);
    c.pcb = nullptr;
  }
  if (c.sock >= 0) ::close(c.sock);
  c.sock = -1;
}

// Moves what can be moved between one connection and its SOCKS connection; the
// stack's lock is held.
void pump(Conn& c, short revents) {
  if (!c.ready || c.dead) return;
  while (!c.toSock.empty()) {
    size_t chunk = std::min<size_t>(c.toSock.size(), 0xffff);  // what one tcp_recved can report
    ssize_t w = ::send(c.sock, c.toSock.data(), chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w <= 0) break;
    c.toSock.erase(0, static_cast<size_t>(w));
    if (c.pcb) tcp_recved(c.pcb, static_cast<u16_t>(w));
  }
  if (c.toSock.empty() && c.clientEOF && !c.shutWr) {
    ::shutdown(c.sock, SHUT_WR);
    c.shutWr = true;
  }
  if ((revents & (POLLIN | POLLHUP | POLLERR)) && !c.sockEOF && c.pcb) {
    size_t room = tcp_sndbuf(c.pcb);
    if (room > 0) {
      char buf[16384];
      ssize_t r = ::recv(c.sock, buf, std::min(room, sizeof buf), MSG_DONTWAIT);
      if (r > 0) {
        if (tcp_write(c.pcb, buf, static_cast<u16_t>(r), TCP_WRITE_FLAG_COPY) == ERR_OK) tcp_output(c.pcb);
      } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        c.sockEOF = true;
        tcp_shutdown(c.pcb, 0, 1);
        tcp_output(c.pcb);
      }
    }
  }
}

void onSignal(int) {
  quit = 1;
  wake();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; i++) mode = argv[i] + 2;
  if (mode == "exit-at-once") {
    logLine("E", "stand-in tunnel: exiting at once");
    return 1;
  }
  if (i + 1 != argc) {
    std::fprintf(stderr, "usage: %s [--no-device|--exit-at-once|--refuse] CONFIG\n", argv[0]);
    return 2;
  }
  std::string err;
  auto conf = readConfig(argv[i], err);
  if (err.empty() && mode == "refuse") err = "tunnel section refused";
  std::string name = conf["tunnel.name"];
  int mtu = std::atoi(conf["tunnel.mtu"].c_str());
  socksPort = static_cast<uint16_t>(std::atoi(conf["socks5.port"].c_str()));
  if (err.empty() && (name.empty() || name.size() >= IFNAMSIZ || mtu <= 0 || socksPort == 0))
    err = "tunnel.name, tunnel.mtu and socks5.port are required";
  if (err.empty() && conf["socks5.address"] != "127.0.0.1") err = "socks5.address must be 127.0.0.1";
  if (!err.empty()) {
    logLine("E", "config: " + err);
    return 1;
  }
  if (!conf["misc.read-write-timeout"].empty()) idleMS = std::atol(conf["misc.read-write-timeout"].c_str());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  wakeR = pipeFds[0];
  wakeW = pipeFds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  if (mode == "no-device") {
    logLine("W", "stand-in tunnel: running without a device");
    while (!quit) ::pause();
    return 0;
  }

  tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tunFd < 0) {
    logLine("E", std::string("open /dev/net/tun: ") + std::strerror(errno));
    return 1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
    logLine("E", "create " + name + ": " + std::strerror(errno));
    return 1;
  }
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifr.ifr_mtu = mtu;
  if (s < 0 || ::ioctl(s, SIOCSIFMTU, &ifr) != 0) logLine("W", "set mtu: " + std::string(std::strerror(errno)));
  if (s >= 0) ::close(s);
  ::fcntl(tunFd, F_SETFL, O_NONBLOCK);
  logLine("I",
          "tunnel " + name + " up, mtu " + std::to_string(mtu) + ", socks5 127.0.0.1:" + std::to_string(socksPort));

  tcpip_init(nullptr, nullptr);
  LOCK_TCPIP_CORE();
  ip4_addr_t addr, mask, gw;
  ip4_addr_set_u32(&addr, htonl(kStackAddr));
  ip4_addr_set_u32(&mask, htonl(0xffffff00));
  ip4_addr_set_u32(&gw, 0);
  netif_add(&nif, &addr, &mask, &gw, nullptr, stackInit, ip_input);
  nif.mtu = static_cast<u16_t>(mtu > 65535 ? 65535 : mtu);
  netif_set_default(&nif);  // replies to any client leave through it
  netif_set_up(&nif);
  netif_set_link_up(&nif);
  tcp_pcb* listener = tcp_new();
  tcp_bind(listener, IP_ADDR_ANY, kStackPort);
  listener = tcp_listen(listener);
  tcp_accept(listener, onAccept);
  UNLOCK_TCPIP_CORE();

  std::vector<uint8_t> buf(65536);
  while (!quit) {
    // Join new connections to the SOCKS server, outside the stack's lock.
    std::vector<Conn*> pending;
    LOCK_TCPIP_CORE();
    for (auto& c : conns)
      if (!c->ready && !c->failed && !c->dead) pending.push_back(c.get());
    UNLOCK_TCPIP_CORE();
    for (Conn* c : pending) {
      uint32_t ba;
      uint16_t bp;
      c->sock = socksRequest(1, c->dst.addr, c->dst.port, ba, bp);
      LOCK_TCPIP_CORE();
      if (c->sock < 0) {
        logLine("W", "SOCKS5 CONNECT to " + ipText(c->dst.addr) + ":" + std::to_string(c->dst.port) + " failed");
        c->failed = true;
        if (c->pcb) {
          tcp_arg(c->pcb, nullptr);
          tcp_abort(c->pcb);
          c->pcb = nullptr;
        }
      } else {
        ::fcntl(c->sock, F_SETFL, O_NONBLOCK);
        c->ready = true;
      }
      UNLOCK_TCPIP_CORE();
    }

    std::vector<pollfd> fds = {{tunFd, POLLIN, 0}, {wakeR, POLLIN, 0}};
    std::vector<Conn*> polled;
    std::vector<uint64_t> flowKeys;
    LOCK_TCPIP_CORE();
    for (auto& c : conns) {
      if (!c->ready || c->dead) continue;
      short ev = 0;
      if (!c->sockEOF && c->pcb && tcp_sndbuf(c->pcb) > 0) ev |= POLLIN;
      if (!c->toSock.empty()) ev |= POLLOUT;
      fds.push_back({c->sock, ev, 0});
      polled.push_back(c.get());
    }
    UNLOCK_TCPIP_CORE();
    for (auto& [key, f] : udpFlows) {
      fds.push_back({f.udp, POLLIN, 0});
      fds.push_back({f.ctrl, POLLIN, 0});
      flowKeys.push_back(key);
    }
    if (::poll(fds.data(), fds.size(), 250) < 0 && errno != EINTR) break;
    char drain[64];
    while (::read(wakeR, drain, sizeof drain) > 0) {
    }

    LOCK_TCPIP_CORE();
    if (fds[0].revents & POLLIN)
      for (int n = 0; n < 64; n++) {
        ssize_t r = ::read(tunFd, buf.data(), buf.size());
        if (r < 20) break;
        if ((buf[0] >> 4) != 4) continue;
        size_t len = std::min<size_t>(static_cast<size_t>(r), get16(buf.data() + 2));
        if (buf[9] == IPPROTO_TCP)
          tcpFromTun(buf.data(), len);
        else if (buf[9] == IPPROTO_UDP)
          udpFromTun(buf.data(), len);
      }
    for (size_t k = 0; k < polled.size(); k++) pump(*polled[k], fds[2 + k].revents);
    for (auto& c : conns)
      if (c->ready && !c->dead && std::find(polled.begin(), polled.end(), c.get()) == polled.end()) pump(*c, 0);
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = **it;
      bool done = c.failed || c.dead || (c.clientEOF && c.sockEOF && c.toSock.empty());
      if (done) {
        closeConn(c);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    UNLOCK_TCPIP_CORE();

    size_t base = 2 + polled.size();
    auto now = Clock::now();
    for (size_t k = 0; k < flowKeys.size(); k++) {
      auto it = udpFlows.find(flowKeys[k]);
      if (it == udpFlows.end()) continue;
      if (fds[base + 2 * k].revents & POLLIN) udpToTun(it->second);
      bool ctrlClosed = fds[base + 2 * k + 1].revents & (POLLIN | POLLHUP | POLLERR);
      if (ctrlClosed || now - it->second.last > std::chrono::milliseconds(idleMS)) {
        closeFlow(it->second);
        udpFlows.erase(it);
      }
    }
  }
  logLine("I", "stand-in tunnel: stopping");
  return 0;
}
