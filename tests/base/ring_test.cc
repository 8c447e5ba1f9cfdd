/*
 * Checks Ring, a fixed-capacity buffer that drops its oldest entry once full. ForEach walks oldest
 * first, ForEachNewestFirst stops when its callback returns false, and Clear empties the ring for
 * reuse.
 */
#include "base/ring.h"

#include <gtest/gtest.h>

#include <vector>

namespace dorv::base {
namespace {

// Collects the ring's values through ForEach, oldest first.
std::vector<int> oldestFirst(const Ring<int>& r) {
  std::vector<int> out;
  r.ForEach([&](int v) { out.push_back(v); });
  return out;
}

TEST(Ring, KeepsTheNewestInOrder) {
  Ring<int> r(3);
  EXPECT_EQ(r.Newest(), nullptr);
  r.Push(1);
  r.Push(2);
  EXPECT_EQ(oldestFirst(r), (std::vector<int>{1, 2}));
  for (int v = 3; v <= 5; ++v) r.Push(v);
  EXPECT_EQ(r.Size(), 3u);
  EXPECT_EQ(oldestFirst(r), (std::vector<int>{3, 4, 5}));
  ASSERT_NE(r.Newest(), nullptr);
  EXPECT_EQ(*r.Newest(), 5);

  std::vector<int> seen;
  r.ForEachNewestFirst([&](int v) {
    seen.push_back(v);
    // Returning false once two values are seen stops the walk, so 3 is never visited.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<int>{5, 4}));

  r.Clear();
  EXPECT_EQ(r.Size(), 0u);
  EXPECT_TRUE(oldestFirst(r).empty());
  r.Push(6);
  EXPECT_EQ(oldestFirst(r), (std::vector<int>{6}));

  Ring<int> none(0);  // keeps nothing, and says so
  none.Push(1);
  EXPECT_EQ(none.Size(), 0u);
  EXPECT_EQ(none.Newest(), nullptr);
}

}  // namespace
}  // namespace dorv::base
