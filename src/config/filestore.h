// The JSON file store: the document as one JSON file, replaced atomically.
#pragma once

#include <string>

#include "base/thread_annotations.h"
#include "config/backend.h"

namespace dorv::config {

// Threads: any thread may call. Each Load, Save and Update is one step on the file,
// serialised on the store's lock, which is held for the file's read or replacement:
// a call blocks on disk I/O and on another call in progress. Update's change runs
// with the lock held and must not call the store.
class FileStore : public Backend {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<Data> Load() override;
  base::Error Save(const Data& d) override;
  base::Result<Data> Update(const std::function<base::Error(Data&)>& change) override;
  // The file's identity, size and change times ("absent" when there is no file).
  // Saves replace the file by a new one, so each gives a new stamp.
  std::string Stamp() const override;
  // Saving "no document" (a null pointer) fails with "nothing to save".
  base::Error SavePtr(const Data* d);
  const std::string& Path() const { return path_; }

 private:
  base::Result<Data> loadLocked() REQUIRES(mu_);
  base::Error saveLocked(const Data* d) REQUIRES(mu_);

  base::Mutex mu_;
  const std::string path_;
  size_t handled_ GUARDED_BY(mu_) = 0;  // bytes read or written by the last load or save
};

// The file form of a document: two-space indent, "<" ">" "&" escaped, a final
// newline, no "warnings" key.
std::string EncodeFile(const Data& d);

}  // namespace dorv::config
