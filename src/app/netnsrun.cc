#include "app/netnsrun.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dorv::app {

bool NamespacedCaptureAsked() {
  const char* v = std::getenv("DORV_NETNS_CAPTURE");
  return v && std::strcmp(v, "1") == 0;
}

std::string NamespacedCaptureRefusal() {
  if (!NamespacedCaptureAsked()) return "DORV_NETNS_CAPTURE is not set";
  struct stat self {};
  if (::stat("/proc/self/ns/net", &self) != 0) return "this process's network namespace cannot be read";
  auto same = [&self](const struct stat& o) { return o.st_ino == self.st_ino && o.st_dev == self.st_dev; };
  // Process 1's namespace may be unreadable without extra rights; when it can be
  // read it must differ, and in any case ours must be a named one.
  if (struct stat init{}; ::stat("/proc/1/ns/net", &init) == 0 && same(init))
    return "this process runs in the host's network namespace";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec))
    if (struct stat st{}; ::stat(e.path().c_str(), &st) == 0 && same(st)) return "";
  return "this process does not run in a named network namespace (see `ip netns`)";
}

}  // namespace dorv::app
