// Shared by the store tests: a change that takes a document past the size limit,
// and the refusal it must meet.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "config/limits.h"
#include "config/model.h"

namespace dorv::config {

inline base::Error GrowPastLimit(Data& doc) {
  Profile p;
  p.ID = "p1";
  p.Name = std::string(kMaxConfigBytes, 'x');
  doc.Profiles.push_back(p);
  return base::Error();
}

inline void ExpectRefusedAsTooLarge(const base::Result<Data>& saved) {
  ASSERT_FALSE(saved);
  const std::string& m = saved.error().Message();
  EXPECT_TRUE(base::HasPrefix(m, "the configuration would be 83") &&
              base::Contains(m, " bytes, over the limit of 8388608 bytes (8 MiB); it was not saved."))
      << m;
}

}  // namespace dorv::config
