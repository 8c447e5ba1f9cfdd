/*
 * Builds the two refusals for the configuration size limit, each naming the size and the limit in
 * bytes; the load refusal wraps the read's error as its cause.
 */
#include "config/limits.h"

#include "base/strfmt.h"

namespace dorv::config {

base::Error ConfigTooLarge(const std::string& path, std::size_t size, base::Error cause) {
  // The limit, 8 << 20, prints as 8388608, which is the "8 MiB" in the text.
  return base::Error::Wrap(
      base::Sprintf("%s is %d bytes, over the limit of %d bytes (8 MiB) for a configuration; it was not loaded "
                    "and nothing was changed. Remove servers or subscriptions from it, or restore a backup",
                    path, static_cast<long long>(size), static_cast<long long>(kMaxConfigBytes)),
      std::move(cause));
}

base::Error ConfigWouldBeTooLarge(std::size_t size) {
  return base::Error::New(
      base::Sprintf("the configuration would be %d bytes, over the limit of %d bytes (8 MiB); it was not saved. "
                    "Remove servers or subscriptions first",
                    static_cast<long long>(size), static_cast<long long>(kMaxConfigBytes)));
}

}  // namespace dorv::config
