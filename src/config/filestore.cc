/*
 * Keeps the configuration document as one JSON file. Loading reads at most kMaxConfigBytes, tries
 * the fast record reader, and falls back to the lenient general decoder before normalising the
 * result. Saving encodes with EncodeFile, refuses output over the limit, and replaces the file
 * atomically. Update runs load, change and save under a single hold of the lock, so no other call
 * can come between them. Each public call records in handled_ how many bytes its locked step read
 * or wrote, and passes that count to base::ReleaseAfter while the lock is still held.
 */
#include "config/filestore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/mem.h"
#include "base/readlimit.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "config/fileread.h"
#include "config/limits.h"

namespace dorv::config {

std::string EncodeFile(const Data& d) {
  // The document's own fields in table order, written straight from the records;
  // warnings are never stored.
  base::JsonWriter w(2);
  // Room for a typical record of each list, to grow the text seldom.
  w.Text().reserve(4096 + 512 * (d.Profiles.size() + d.Groups.size() + d.Rules.size() + d.Subscriptions.size()));
  w.BeginObject();
  for (const auto& f : Data::Table().Fields()) {
    // The "warnings" key is never written, and a field marked Omit::Empty is left out while it is
    // empty; every other field is written, even when it holds its zero value.
    if (f.key == "warnings" || (f.omit == base::Omit::Empty && f.isEmpty(d))) continue;
    w.Key(f.key);
    f.write(w, d);
  }
  w.EndObject();
  w.Text() += '\n';
  // The writer's buffer is moved out rather than copied, since the writer is not used again.
  return std::move(w.Text());
}

base::Result<Data> FileStore::Load() {
  base::MutexLock l(mu_);
  auto d = loadLocked();
  base::ReleaseAfter(handled_);
  return d;
}

std::string FileStore::Stamp() const {
  struct stat st;
  // Only a missing file gives "absent"; any other stat failure gives an empty stamp.
  if (::stat(path_.c_str(), &st) != 0) return errno == ENOENT ? "absent" : "";
  return base::Sprintf("%d:%d:%d:%d.%d:%d.%d", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                       st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

base::Error FileStore::Save(const Data& d) {
  return SavePtr(&d);
}

base::Error FileStore::SavePtr(const Data* d) {
  base::MutexLock l(mu_);
  base::Error e = saveLocked(d);
  base::ReleaseAfter(handled_);
  return e;
}

base::Result<Data> FileStore::Update(const std::function<base::Error(Data&)>& change) {
  base::MutexLock l(mu_);
  auto d = loadLocked();
  size_t loaded = handled_;
  // When the load fails, change is never run and the load's error becomes the result.
  base::Error e = d ? change(*d) : d.error();
  if (!e) e = saveLocked(&*d);
  // saveLocked resets handled_ to 0 and can fail before writing. For example, a 5000-byte load
  // followed by a failed mkdir leaves handled_ at 0, and max keeps 5000.
  base::ReleaseAfter(std::max(loaded, handled_));
  if (e) return e;
  return d;
}

base::Result<Data> FileStore::loadLocked() {
  // Reset first, so a read that fails reports no bytes handled.
  handled_ = 0;
  size_t size = 0;
  auto text = base::ReadFileLimited(path_, kMaxConfigBytes, &size);
  if (!text) {
    // A missing file is a fresh device and yields the defaults, not an error.
    if (base::IsNotExist(text.error())) return DefaultData();
    if (base::Is(text.error(), base::ErrFileTooLarge())) return ConfigTooLarge(path_, size, text.error());
    return base::Errorf("read %s: %w", path_, text.error());
  }
  handled_ = text->size();
  // A file holding only whitespace is refused rather than treated as missing.
  if (base::TrimView(*text).empty())
    return base::Errorf("%s is empty; if this is a fresh device, delete the file and it will be recreated", path_);
  Data d;
  // ReadDocument requires `d` to hold the defaults, so keys absent from the file keep their
  // default values.
  d.Settings = DefaultSettings();
  if (!ReadDocument(*text, d)) {
    // Not the plain form this store writes: the general decoder reads it, and
    // explains what is wrong with it.
    d = Data();
    d.Settings = DefaultSettings();
    if (base::Error e = base::FromJSON(*text, d, base::DecodeMode::Lenient)) return base::Errorf("%s: %w", path_, e);
  }
  // Any warnings read from the file are dropped.
  d.Warnings.SetNull();
  d.Normalize();
  return d;
}

base::Error FileStore::saveLocked(const Data* d) {
  handled_ = 0;
  if (!d) return base::Error::New("nothing to save");
  std::string dir = base::DirName(path_);
  if (base::Error e = base::MkdirAll(dir, 0755)) return base::Errorf("create %s: %w", dir, e);
  std::string bytes;
  try {
    bytes = EncodeFile(*d);
  } catch (const std::exception& ex) {
    return base::Errorf("encode configuration: %w", base::Error::New(ex.what()));
  }
  // Set before the limit check, so an oversized encoding still counts the bytes it produced.
  handled_ = bytes.size();
  // A file the daemon could not load again must not be written.
  if (bytes.size() > kMaxConfigBytes) return ConfigWouldBeTooLarge(bytes.size());
  // The new file is made readable only by its owner (mode 0600).
  return base::WriteFileAtomic(path_, bytes, 0600, ".dorv-config-");
}

}  // namespace dorv::config
