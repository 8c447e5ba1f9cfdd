// Small socket and DNS pieces for the namespace labs' own servers and clients.
#pragma once

#include <netinet/in.h>

#include <string>

namespace dorv::test {

// An IPv4 socket address.
sockaddr_in V4(const std::string& ip, int port);

// A socket of type (SOCK_STREAM, listening; SOCK_DGRAM) bound to ip:port in the
// calling thread's namespace; -1 when that fails.
int ListenOn(int type, const std::string& ip, int port);

// A query for the A record of name.
std::string DNSQuery(const std::string& name);

// The answer to a query: its header and question with one A record of ip; "" for
// a query too short to answer.
std::string DNSAnswer(const std::string& query, const std::string& ip);

}  // namespace dorv::test
