/*
 * Pins the published cost constants and their closed lists, then feeds the phase list back into a
 * real report so that the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include "domain/cost/cost_constants.hpp"
#include "domain/cost/cost_report.hpp"
#include "domain/cost/report_functions.hpp"

namespace quorvel::cost {
namespace {

TEST(CostConstants, DocumentedFactsAndClosedSets) {
  const CostConstants c = cost_constants();
  // Agrees with the hours below: 730 * 3600 = 2628000.
  EXPECT_EQ(c.seconds_per_month, "2628000");
  EXPECT_EQ(c.hours_per_month, "730");
  EXPECT_EQ(c.stale_after_days, 90);
  // Seven days: 7 * 86400.
  EXPECT_EQ(c.minimum_retention_seconds, 604800.0);
  EXPECT_EQ(c.provenances, (std::vector<std::string>{"measured", "projected"}));
  EXPECT_EQ(c.phases, (std::vector<std::string>{"image-build", "image-storage", "launch", "running", "suspended",
                                                 "suspend", "resume"}));
  EXPECT_EQ(c.billing_lines,
            (std::vector<std::string>{"vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write"}));
  ASSERT_EQ(c.size_classes.size(), 5U);
  const std::uint32_t baselines[] = {512, 1024, 2048, 4096, 8192};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(c.size_classes[i].first, baselines[i]);
  // Index 2 is the 2048 baseline, so reordering the classes would break the link to the default.
  EXPECT_EQ(c.size_classes[2].second, SizeClass::default_class().describe());

  // Every listed phase is one a report can be filtered by.
  auto report = run_report(SizeClass::default_class(), {}, CalendarDate(2026, 9, 1)).value();
  // A phase without any line in this report must still be accepted as a filter.
  for (const auto& phase : c.phases) EXPECT_TRUE(report.by_phase(phase).ok()) << phase;

  EXPECT_EQ(build_unpriced_reason(),
            "AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
            "ZarizOV, so treating it as free would understate the run");
}

}  // namespace
}  // namespace quorvel::cost
