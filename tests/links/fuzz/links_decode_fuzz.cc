// libFuzzer target: any body through Decode, then the decoded profiles merged over
// a stored list. Checks the result shape and that merged ids stay unique.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "links/subscription.h"

using namespace dorv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  links::Result r;
  base::Error e = links::Decode(body, r);
  if (!e && r.Profiles.empty()) __builtin_trap();
  if (r.Profiles.size() > links::kMaxSubscriptionProfiles) __builtin_trap();
  if (r.Warnings.size() > links::kMaxWarnings + 2) __builtin_trap();
  if (r.Skipped < 0 || (r.Skipped == 0 && !r.Warnings.empty())) __builtin_trap();

  // Stored: every other decoded profile, half of them in subscription "s".
  std::vector<config::Profile> stored;
  for (size_t i = 0; i < r.Profiles.size(); i += 2) {
    config::Profile p = r.Profiles[i];
    p.ID = "p" + std::to_string(i);
    p.Subscription = (i / 2) % 2 ? "s" : "";
    stored.push_back(p);
  }
  size_t others = 0;
  for (const auto& p : stored) others += p.Subscription != "s";
  int n = 0;
  // An id maker that gives each id twice and runs into the stored ones, as a weak
  // random source might: the merge must still hand out every id once.
  auto out = links::MergeSubscription(stored, r.Profiles, "s", [&] { return "p" + std::to_string(n++ / 2); });
  if (out.size() != others + r.Profiles.size()) __builtin_trap();
  std::set<std::string> ids;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i].ID.empty()) __builtin_trap();
    if (i >= others && out[i].Subscription != "s") __builtin_trap();
    if (!ids.insert(out[i].ID).second) __builtin_trap();
  }
  return 0;
}
