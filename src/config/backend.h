// The configuration store interface, implemented by the JSON file store and the
// UCI store. Callers never know which one they hold.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "config/model.h"

namespace dorv::config {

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
  // A cheap mark of the stored configuration's state, taken without reading it:
  // while the mark stays the same, so does what a load would give. Empty when the
  // store cannot tell (then only a load knows).
  virtual std::string Stamp() const { return std::string(); }
};

}  // namespace dorv::config
