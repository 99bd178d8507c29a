#include "pagezoom/pagezoom.h"

#include <gtest/gtest.h>

#include <limits>

namespace keplo::pagezoom {
namespace {

TEST(PageZoom, Factor) {
  EXPECT_DOUBLE_EQ(Factor(125), 1.25);
  EXPECT_DOUBLE_EQ(Factor(100), 1.0);
  EXPECT_DOUBLE_EQ(Factor(0), 1.0);
  EXPECT_DOUBLE_EQ(Factor(-50), 1.0);
}

// The window's side is tested with a real window (windowshell_test); here
// only what needs none: before the window is up nothing applies.
TEST(PageZoom, BeforeTheWindow) {
  for (double f : {0.5, 1.0, 3.0, 0.49, 3.01, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_FALSE(Set(nullptr, f)) << f;
  }
}

}  // namespace
}  // namespace keplo::pagezoom
