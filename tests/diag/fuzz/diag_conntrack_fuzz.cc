// Any connection table reads without a crash; the flows kept never exceed the limit,
// every kept flow has both addresses, and the clients account for every LAN flow.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "diag/netmon.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int fd = memfd_create("conntrack", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  dorv::diag::ConntrackFiles files;
  files.Table = "/proc/self/fd/" + std::to_string(fd);
  files.Count = files.Max = files.Acct = "/nonexistent";
  files.Leases = {files.Table};
  int limit = size > 0 ? data[0] % 8 : 1;
  auto s = dorv::diag::Read({"10.0.0.0/8", "fd00::/8"}, limit, files);
  if (s.Flows.size() > static_cast<size_t>(limit < 1 ? 100 : limit)) std::abort();
  std::int64_t flows = 0;
  for (const auto& c : s.Clients) flows += c.Flows;
  if (flows != s.LANFlows || s.LANFlows > s.TotalFlows) std::abort();
  for (const auto& f : s.Flows)
    if (f.Src.empty() || f.Dst.empty()) std::abort();
  return 0;
}
