// The JSON file store: the document as one JSON file, replaced atomically.
#pragma once

#include <mutex>
#include <string>

#include "config/backend.h"

namespace dorv::config {

class FileStore : public Backend {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<Data> Load() override;
  base::Error Save(const Data& d) override;
  base::Result<Data> Update(const std::function<base::Error(Data&)>& change) override;
  // Saving "no document" (a null pointer) fails with "nothing to save".
  base::Error SavePtr(const Data* d);
  const std::string& Path() const { return path_; }

 private:
  base::Result<Data> loadLocked();
  base::Error saveLocked(const Data* d);

  std::mutex mu_;
  std::string path_;
  size_t handled_ = 0;  // bytes read or written by the last load or save, under mu_
};

// The file form of a document: two-space indent, "<" ">" "&" escaped, a final
// newline, no "warnings" key.
std::string EncodeFile(const Data& d);

}  // namespace dorv::config
