/*
 * Compares leaving a machine running with suspending it for the same hold time, given a number of
 * suspend and resume cycles. Each side is a cost report of its own, and the ratio, the cost per
 * cycle and the break-even hold are derived from their amounts. Rendering then names the cheaper
 * side.
 */
#include <gtest/gtest.h>

#include <string>

#include "domain/cost/residency_comparison.hpp"

namespace quorvel::cost {
namespace {

const CalendarDate kToday(2026, 9, 1);

// Uses phases without billing lines, so the vCPU and memory items both read "running".
std::string item_keys(const CostReport& report) {
  std::string out;
  for (const auto& item : report.items()) out += (out.empty() ? "" : ",") + std::string(phase_name(item.phase()));
  return out;
}

TEST(CostResidency, DefaultClassHeldAnHour) {
  auto c = compare_residency(SizeClass::default_class(), 3600, 1, std::nullopt, kToday);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->cycles(), 1U);
  EXPECT_EQ(c->hold(), CostDuration::projected(3600).value());
  EXPECT_EQ(c->running().label(), "left running");
  EXPECT_EQ(item_keys(c->running()), "running,running");
  EXPECT_EQ(c->suspended().label(), "suspended");
  EXPECT_EQ(item_keys(c->suspended()), "suspended,suspend,resume");
  EXPECT_EQ(c->suspended().items()[0].note(),
            "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead");
  // Running costs 0.1261000800; suspended costs 0.0373333296 for storage plus 0.0107 for the
  // cycle, 0.0480333296 in all, hence the ratio of 2.625. Break-even divides 0.0480333296 by the
  // running cost per second, 0.0000350278, which gives about 1371 seconds.
  EXPECT_EQ(c->ratio()->to_string(), "2.6252621055026757920192149245");
  EXPECT_EQ(c->per_cycle()->to_string(), "~$0.010700 (estimated)");
  EXPECT_EQ(c->break_even_seconds()->to_string(), "1371.2916483478836809621706188");
  EXPECT_DOUBLE_EQ(c->break_even_seconds_float().value(), 1371.2916483478837);
  const std::string expected =
      "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the "
      "start (what the guest reports) held 3600s (projected)\n"
      "  running:   ~$0.126100 (estimated)\n"
      "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)\n"
      "  ratio:     2.6x cheaper suspended\n"
      "  per cycle: ~$0.010700 (estimated) \u2014 break-even hold 1371s, so avoid churn rather than residency";
  EXPECT_EQ(c->render().value(), expected);
  EXPECT_EQ(c->to_string(), expected);
}

TEST(CostResidency, RatioLineNamesTheCheaperChoice) {
  const struct {
    double hold;
    std::uint32_t cycles;
    const char* ratio_line;
  } cases[] = {
      {3600, 0, "  ratio:     3.4x cheaper suspended"},
      {1372, 1, "  ratio:     1.0x cheaper suspended"},
      // Suspending costs more than running: the line says so instead of
      // claiming a fraction of "cheaper suspended".
      {60, 1, "  ratio:     22.9x cheaper running"},
      {1300, 1, "  ratio:     1.1x cheaper running"},
      {0, 1, "  ratio:     cheaper running (running costs nothing for this hold)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold);
    auto cmp = compare_residency(SizeClass::default_class(), c.hold, c.cycles, std::nullopt, kToday);
    ASSERT_TRUE(cmp.ok());
    auto text = cmp->render();
    ASSERT_TRUE(text.ok()) << text.error().message();
    const auto start = text->find("  ratio:");
    EXPECT_EQ(text->substr(start, text->find('\n', start) - start), c.ratio_line);
  }
}

TEST(CostResidency, ZeroCyclesStillPricesOneCycle) {
  auto c = compare_residency(SizeClass::default_class(), 3600, 0, std::nullopt, kToday);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(item_keys(c->suspended()), "suspended");
  // The suspended side has no write or read item here, yet the cost per cycle is still 2 GB x
  // (0.0038 + 0.00155) = 0.01070.
  EXPECT_EQ(c->per_cycle()->amount().to_string(), "0.01070");
  EXPECT_NE(c->render()->find("(0 cycle(s) included)"), std::string::npos);
}

TEST(CostResidency, RefusesABadHold) {
  auto c = compare_residency(SizeClass::default_class(), -1, 1, std::nullopt, kToday);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(c.error().message(),
            "-1 seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
            "silently produce a credit on the report");
}

}  // namespace
}  // namespace quorvel::cost
