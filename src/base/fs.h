// File helpers: whole-file reads and atomic replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace dorv::base {

// Reads a whole file. The error text is "read PATH: cause"; ENOENT can be told
// apart with IsNotExist.
Result<std::string> ReadFile(const std::string& path);
bool IsNotExist(const Error& err);
bool PathExists(const std::string& path);

// An error carrying the errno of a failed system call, message "strerror".
Error ErrnoError(int err);
int ErrnoOf(const Error& err);  // 0 when the chain has none

// Creates the directory and its parents with the given mode.
Error MkdirAll(const std::string& dir, mode_t mode);

// Replaces path atomically: a temporary file named prefix + random suffix in the
// same directory, written, flushed, closed, chmod'ed, renamed over path, and the
// directory flushed so the rename survives a power cut. The temporary file never
// survives a failure. The directory must exist.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      std::string_view tempPrefix = ".tmp-");

// The directory part of a path ("." when it has none).
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace dorv::base
