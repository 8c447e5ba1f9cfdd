// The UCI store: the configuration document kept in the UCI package "dorv".
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "config/backend.h"
#include "config/ucidriver.h"

namespace dorv::config {

class Store : public Backend {
 public:
  explicit Store(UCI uci) : uci_(std::move(uci)) {}
  base::Result<Data> Load() override;
  base::Error Save(const Data& d) override;
  base::Result<Data> Update(const std::function<base::Error(Data&)>& change) override;
  // Saves and leaves the filled-in ids and normalised groups in d.
  base::Error SaveDoc(Data& d);
  const UCI& Driver() const { return uci_; }

 private:
  base::Result<Data> loadLocked();
  base::Error saveLocked(Data& d);

  std::mutex mu_;
  UCI uci_;
  size_t handled_ = 0;  // bytes read or written by the last load or save, under mu_
};

// The package name the store uses.
inline constexpr const char* kUCIPackage = "dorv";

// The document as a package, and back (with the warnings).
Package ToPackage(const Data& d);
Data FromPackage(const Package& p);
// The warnings about section types and options the store does not use.
std::vector<std::string> PackageWarnings(const Package& p);

}  // namespace dorv::config
