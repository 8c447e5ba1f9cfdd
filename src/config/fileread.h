// Reading the file form of a document without building a tree of it first: the
// records are filled as the text is read. The large lists (thousands of servers)
// would otherwise pass through a tree several times the file's size.
#pragma once

#include <string_view>

#include "config/model.h"

namespace dorv::config {

// Decodes `text` onto `d` (which holds the defaults) exactly as the lenient JSON
// decoder does. Returns false, with `d` in an unspecified state, when the text is not
// of the plain kind it handles: not valid JSON, a value the decoder would refuse, a
// key given twice. The general decoder then reads it again and explains any problem.
bool ReadDocument(std::string_view text, Data& d);

}  // namespace dorv::config
