#include "config/filestore.h"

#include "base/fs.h"
#include "base/strfmt.h"
#include "base/text.h"

namespace dorv::config {

std::string EncodeFile(const Data& d) {
  Data copy = d;
  copy.Warnings.SetNull();
  return base::EncodeJSON(copy, 2) + "\n";
}

base::Result<Data> FileStore::Load() {
  std::lock_guard l(mu_);
  return loadLocked();
}

base::Error FileStore::Save(const Data& d) {
  return SavePtr(&d);
}

base::Error FileStore::SavePtr(const Data* d) {
  std::lock_guard l(mu_);
  return saveLocked(d);
}

base::Result<Data> FileStore::Update(const std::function<base::Error(Data&)>& change) {
  std::lock_guard l(mu_);
  auto d = loadLocked();
  if (!d) return d.error();
  if (base::Error e = change(*d)) return e;
  if (base::Error e = saveLocked(&*d)) return e;
  return d;
}

base::Result<Data> FileStore::loadLocked() {
  auto text = base::ReadFile(path_);
  if (!text) {
    if (base::IsNotExist(text.error())) return DefaultData();
    return base::Errorf("read %s: %w", path_, text.error());
  }
  if (base::TrimView(*text).empty())
    return base::Errorf("%s is empty; if this is a fresh device, delete the file and it will be recreated", path_);
  Data d;
  d.Settings = DefaultSettings();
  if (base::Error e = base::FromJSON(*text, d, base::DecodeMode::Lenient)) return base::Errorf("%s: %w", path_, e);
  d.Warnings.SetNull();
  d.Normalize();
  return d;
}

base::Error FileStore::saveLocked(const Data* d) {
  if (!d) return base::Error::New("nothing to save");
  std::string dir = base::DirName(path_);
  if (base::Error e = base::MkdirAll(dir, 0755)) return base::Errorf("create %s: %w", dir, e);
  std::string bytes;
  try {
    bytes = EncodeFile(*d);
  } catch (const std::exception& ex) {
    return base::Errorf("encode configuration: %w", base::Error::New(ex.what()));
  }
  return base::WriteFileAtomic(path_, bytes, 0600, ".dorv-config-");
}

}  // namespace dorv::config
