/*
 * Checks the first row of the Cholesky factor of one small matrix.
 */
#include <gtest/gtest.h>

#include "core/linalg.hpp"

TEST(CoreSmoke, CholeskyOfSmallMatrix) {
  quarn::Matrix a(2, 2);
  a << 4, 2, 2, 3;
  auto l = quarn::cholesky_factor(a);
  ASSERT_TRUE(l.ok());
  EXPECT_DOUBLE_EQ(l.value()(0, 0), 2.0);
  EXPECT_DOUBLE_EQ(l.value()(0, 1), 0.0);
}
