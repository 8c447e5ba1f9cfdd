// The UCI store: the configuration document kept in the UCI package "dorv".
#pragma once

#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "config/backend.h"
#include "config/ucidriver.h"

namespace dorv::config {

// Threads: any thread may call. Each Load, Save and Update is one step on the
// package, serialised on the store's lock, which is held while the package is read
// or written (through the uci program where the driver uses it): a call blocks on
// that program or the disk and on another call in progress. Update's change runs
// with the lock held and must not call the store.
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
  base::Result<Data> loadLocked() REQUIRES(mu_);
  base::Error saveLocked(Data& d) REQUIRES(mu_);

  base::Mutex mu_;
  UCI uci_;                             // set up once; its calls run under mu_
  size_t handled_ GUARDED_BY(mu_) = 0;  // bytes read or written by the last load or save
};

// The package name the store uses.
inline constexpr const char* kUCIPackage = "dorv";

// The document as a package, and back (with the warnings).
Package ToPackage(const Data& d);
Data FromPackage(const Package& p);
// The warnings about section types and options the store does not use.
std::vector<std::string> PackageWarnings(const Package& p);

}  // namespace dorv::config
