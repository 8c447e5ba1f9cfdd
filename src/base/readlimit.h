// Whole-file reads with a size cap, for files that outsiders can make large.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace dorv::base {

// Reads a whole file of at most `limit` bytes (errors as ReadFile). A larger one is
// not read: the error wraps ErrFileTooLarge() (recognise it with Is) and `size`,
// when given, receives the file's size (for a file that grows while it is read, the
// bytes seen so far).
Result<std::string> ReadFileLimited(const std::string& path, std::size_t limit, std::size_t* size = nullptr);
const Error& ErrFileTooLarge();

}  // namespace dorv::base
