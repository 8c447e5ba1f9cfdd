// The narrow logging interface that start-up code writes to. The log ring
// implements it.
#pragma once

#include <string>
#include <string_view>

#include "base/strfmt.h"

namespace dorv::base {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Info(const std::string& msg) = 0;
  virtual void Warn(const std::string& msg) = 0;
  // Ends the logger's connections (the system log); further lines may be dropped.
  virtual void Close() {}

  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    Info(Sprintf(format, args...));
  }
  template <class... A>
  void Warnf(std::string_view format, const A&... args) {
    Warn(Sprintf(format, args...));
  }
};

}  // namespace dorv::base
