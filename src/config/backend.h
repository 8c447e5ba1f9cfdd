// The configuration store interface, implemented by the JSON file store and the
// UCI store. Callers never know which one they hold.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace dorv::config {

// The most a stored configuration (the JSON file, the UCI package) may take. A
// router with 128 MB cannot afford to read much more, and a document this size
// already holds tens of thousands of servers.
inline constexpr std::size_t kMaxConfigBytes = 8 << 20;

// A stored configuration over the limit, refused at load; `cause` is the read's error.
base::Error ConfigTooLarge(const std::string& path, std::size_t size, base::Error cause);
// A document whose stored form would pass the limit, refused at save.
base::Error ConfigWouldBeTooLarge(std::size_t size);

class Backend {
 public:
  virtual ~Backend() = default;
  // A fresh, normalised document that the caller owns.
  virtual base::Result<Data> Load() = 0;
  // Replaces the stored configuration by the document.
  virtual base::Error Save(const Data& d) = 0;
  // Loads, applies the change, saves, all under the store's lock; returns the
  // document as saved. A load or change error is returned and nothing is saved.
  virtual base::Result<Data> Update(const std::function<base::Error(Data&)>& change) = 0;
};

}  // namespace dorv::config
