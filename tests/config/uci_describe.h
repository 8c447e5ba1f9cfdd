// Test helper: a UCI package in one line, for table-driven comparisons.
#pragma once

#include <string>

#include "config/uci.h"

namespace dorv::config {

// "pkg: type name{opt=value,list=[a|b]} ...", names in the order they appeared.
inline std::string describe(const Package& p) {
  std::string out = p.Name + ":";
  for (const auto& s : p.Sections) {
    out += " " + s.Type + " " + s.Name + "{";
    bool first = true;
    for (const auto& n : s.order) {
      if (!first) out += ",";
      first = false;
      out += n + "=";
      if (auto l = s.Lists.find(n); l != s.Lists.end()) {
        out += "[";
        for (size_t i = 0; i < l->second.size(); ++i) out += (i ? "|" : "") + l->second[i];
        out += "]";
      } else {
        out += s.Get(n);
      }
    }
    out += "}";
  }
  return out;
}

}  // namespace dorv::config
