// Duration arithmetic: carries and borrows across the second, and the ends
// where a sum would not fit or a difference would go below zero.
#include <gtest/gtest.h>

#include <cstdint>

#include "domain/duration.hpp"

namespace quorvel {
namespace {

TEST(DurationArithmetic, SumsCarryAndSaturate) {
  struct Case {
    Duration a, b, sum;
  };
  const Case cases[] = {
      {{1, 200'000'000}, {2, 300'000'000}, {3, 500'000'000}},
      {{1, 600'000'000}, {0, 400'000'000}, {2, 0}},
      {{1, 999'999'999}, {0, 999'999'999}, {2, 999'999'998}},
      {{UINT64_MAX - 1, 0}, {1, 999'999'999}, Duration::max()},
      // The seconds fit exactly and only the carry overflows.
      {{UINT64_MAX - 30, 500'000'000}, {30, 500'000'000}, Duration::max()},
      {{UINT64_MAX, 0}, {1, 0}, Duration::max()},
      {Duration::max(), Duration::max(), Duration::max()},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a + c.b, c.sum) << c.a.secs << "." << c.a.nanos << " + " << c.b.secs << "." << c.b.nanos;
    EXPECT_EQ(c.b + c.a, c.sum);
  }
}

TEST(DurationArithmetic, DifferencesBorrowAndStopAtZero) {
  struct Case {
    Duration a, b, difference;
  };
  const Case cases[] = {
      {{3, 500'000'000}, {1, 200'000'000}, {2, 300'000'000}},
      {{3, 100'000'000}, {1, 200'000'000}, {1, 900'000'000}},
      {{2, 0}, {1, 999'999'999}, {0, 1}},
      {{1, 0}, {1, 0}, {}},
      {{1, 0}, {1, 1}, {}},
      {{1, 0}, {5, 0}, {}},
      {Duration::max(), {}, Duration::max()},
      {Duration::max(), {UINT64_MAX, 0}, {0, 999'999'999}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.a - c.b, c.difference) << c.a.secs << "." << c.a.nanos << " - " << c.b.secs << "." << c.b.nanos;
}

}  // namespace
}  // namespace quorvel
