/*
 * Checks cost reports from their inputs through the list of items to the total, the rendered text
 * and the JSON form. run_report() takes durations already marked as measured or projected, while
 * estimate_run() takes plain seconds and its reports are not fully measured. Both decide which
 * phases apply, price those that have a rate and keep the others as unpriced items, which turns
 * the total into a lower bound. The day passed in affects the staleness warning and not the
 * amounts. Invalid input gives an error instead of a report.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "domain/cost/cost_report.hpp"
#include "domain/cost/line_pricing.hpp"
#include "domain/cost/report_functions.hpp"

namespace quorvel::cost {
namespace {

const CalendarDate kFreshDay(2026, 9, 1);    // 25 days after the table was read
const CalendarDate kStaleDay(2026, 12, 12);  // 127 days after

const std::string kDefaultDescription =
    "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the start "
    "(what the guest reports)";
const std::string kDollarsLine =
    "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost Explorer knows "
    "the bill";
// 2 GB x 0.00155 per GB read is 0.0031, shown with six decimals.
const std::string kLaunchLine =
    "  launch         2 GB                       ~$0.003100 (estimated)  [1 x 2 GB; 'launch or resume' shares one "
    "rate, and which snapshot a launch reads is undocumented]";
// 3600 x 0.0000276944 is 0.0996998400, which rounds to 0.099700.
const std::string kVcpuLine =
    "  running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]";
// 3600 seconds x 2 GB is 7200 GB-seconds, and x 0.0000036667 gives 0.0264002400.
const std::string kMemoryLine =
    "  running        7200 GB-seconds            ~$0.026400 (estimated)  [2 GB baseline, billed separately from vCPU]";

// Splits at each newline and returns at least one element, even for empty text. A newline at the
// end would add an empty last element, so tests that look at back() also require render() to end
// without one. On the last round nl is npos, and substr() cuts the oversized length down to what
// is left.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// Joins the items in report order as "phase/line", or as the phase alone when an item has no
// billing line, as with image-build. Comparing this one string checks which items exist and in
// what order.
std::string item_keys(const CostReport& report) {
  std::string out;
  for (const auto& item : report.items()) {
    if (!out.empty()) out += ",";
    out += phase_name(item.phase());
    if (item.line()) out += std::string("/") + std::string(billing_line_name(*item.line()));
  }
  return out;
}

// The two helpers differ in provenance, not in seconds: a measured and a projected hour cost the
// same, but fully_measured() tells them apart. They unwrap the result directly, so pass them valid
// durations.
CostDuration measured(double s) { return CostDuration::measured(s).value(); }
CostDuration projected(double s) { return CostDuration::projected(s).value(); }

struct Scenario {
  const char* name;
  // Deferred so that each report is built inside the loop, under the trace that names its
  // scenario.
  std::function<Result<CostReport>()> build;
  const char* items;
  const char* total;
  // The exact decimal sum of the priced items, where total is the rendered text rounded to six
  // places.
  const char* floor;
  bool complete;
  // Independent of complete: a timed image build has no price yet counts as fully measured, while
  // a projected hour is fully priced but not measured. A report without items is complete and not
  // fully measured.
  bool fully_measured;
};

TEST(CostReport, ScenariosItemsTotalsAndFlags) {
  const SizeClass size = SizeClass::default_class();
  // The inner lambdas capture by value because args is a parameter that is gone by the time
  // build() runs.
  auto run = [&](RunReportArgs args) { return [=] { return run_report(size, args, kFreshDay); }; };
  auto estimate = [&](EstimateRunArgs args) { return [=] { return estimate_run(size, args, kFreshDay); }; };
  // A launch is inferred from a running time or an image size above zero, unless launched says
  // otherwise. Storage bills at least 604800 seconds: 2 GB make 1209600 GB-seconds, / 2628000 x
  // 0.0811111030 = 0.0373333296. In "everything measured" the 4 GB image, held twice as long,
  // costs 0.1493333184, its launch 0.0062, the running hour 0.1261000800, the suspension
  // 0.0373333296 and one cycle 0.0107, together 0.3296667280. The zeros at the end of a floor come
  // from the scales of the rates, so "0" and "0.0000000000" are distinct results.
  const Scenario scenarios[] = {
      {"nothing", run({}), "", "~$0.000000 (estimated)", "0", true, false},
      {"measured hour infers a launch", run({.running = measured(3600)}),
       "launch/snapshot-read,running/vcpu,running/memory", "~$0.129200 (estimated)", "0.1292000800", true, true},
      {"projected hour", run({.running = projected(3600)}), "launch/snapshot-read,running/vcpu,running/memory",
       "~$0.129200 (estimated)", "0.1292000800", true, false},
      {"zero running infers no launch", run({.running = measured(0)}), "running/vcpu,running/memory",
       "~$0.000000 (estimated)", "0.0000000000", true, true},
      {"launch forced", run({.running = measured(0), .launched = true}),
       "launch/snapshot-read,running/vcpu,running/memory", "~$0.003100 (estimated)", "0.0031000000", true, true},
      // An image size infers a launch of that image.
      {"image only", run({.image_gb = 2.0}), "image-build,image-storage/snapshot-storage,launch/snapshot-read",
       "at least ~$0.040433 (estimated), plus 1 unpriced (image-build)", "0.0404333296000000000000000000", false,
       false},
      {"image only, not launched", run({.image_gb = 2.0, .launched = false}),
       "image-build,image-storage/snapshot-storage", "at least ~$0.037333 (estimated), plus 1 unpriced (image-build)",
       "0.0373333296000000000000000000", false, false},
      {"image of 0 GB infers no launch", run({.image_gb = 0.0}), "image-build,image-storage/snapshot-storage",
       "at least ~$0.000000 (estimated), plus 1 unpriced (image-build)", "0.0000000000", false,
       false},
      {"timed build alone", run({.image_build = measured(120)}), "image-build",
       "at least ~$0.000000 (estimated), plus 1 unpriced (image-build)", "0", false, true},
      {"everything measured",
       run({.running = measured(3600),
            .suspended = measured(3600),
            .image_build = measured(120),
            .image_gb = 4.0,
            .image_retained = measured(1209600),
            .suspend_resume_cycles = 1}),
       "image-build,image-storage/snapshot-storage,launch/snapshot-read,running/vcpu,running/memory,suspended/"
       "snapshot-storage,suspend/snapshot-write,resume/snapshot-read",
       "at least ~$0.329667 (estimated), plus 1 unpriced (image-build)", "0.3296667280000000000000000000", false,
       true},
      {"estimated hour", estimate({.running_seconds = 3600}), "launch/snapshot-read,running/vcpu,running/memory",
       "~$0.129200 (estimated)", "0.1292000800", true, false},
      {"estimated suspension", estimate({.suspended_seconds = 3600, .suspend_resume_cycles = 2}),
       "suspended/snapshot-storage,suspend/snapshot-write,resume/snapshot-read", "~$0.058733 (estimated)",
       "0.0587333296000000000000000000", true, false},
      {"estimated snapshot size", estimate({.suspend_resume_cycles = 1, .snapshot_gb = 1.5}),
       "suspend/snapshot-write,resume/snapshot-read", "~$0.008025 (estimated)", "0.008025", true, false},
      {"estimated launch only", estimate({.launched = true}), "launch/snapshot-read", "~$0.003100 (estimated)",
       "0.00310", true, false},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    auto report = s.build();
    ASSERT_TRUE(report.ok()) << report.error().message();
    EXPECT_EQ(item_keys(*report), s.items);
    EXPECT_EQ(report->total().to_string(), s.total);
    EXPECT_EQ(report->total().floor_amount().to_string(), s.floor);
    EXPECT_EQ(report->total().is_lower_bound(), !s.complete);
    EXPECT_EQ(report->complete(), s.complete);
    EXPECT_EQ(report->fully_measured(), s.fully_measured);
    // Priced and unpriced items must add up to the full list, so that no item is dropped or
    // counted in both.
    EXPECT_EQ(report->priced().size() + report->unpriced().size(), report->items().size());
    EXPECT_EQ(lines_of(report->render()).back(), "total: " + std::string(s.total));
  }
}

TEST(CostReport, EstimatedHourRendersExactly) {
  auto report = estimate_run(SizeClass::default_class(), {.running_seconds = 3600}, kFreshDay);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->label(), "estimate");
  EXPECT_FALSE(report->staleness().has_value());
  EXPECT_EQ(report->total().floor().amount().to_string(), "0.1292000800");
  EXPECT_EQ(report->total().floor().to_string(), "~$0.129200 (estimated)");
  // The order of the lines is part of the check: heading, disclaimer, one line per item, total.
  EXPECT_EQ(lines_of(report->render()),
            (std::vector<std::string>{"estimate \u2014 " + kDefaultDescription, kDollarsLine, kLaunchLine, kVcpuLine,
                                      kMemoryLine, "total: ~$0.129200 (estimated)"}));
  EXPECT_EQ(report->repr(), "CostReport(label=\"estimate\", complete=true, fully_measured=false)");
  EXPECT_EQ(report->total().repr(), "Total(floor=\"0.1292000800\", is_lower_bound=false)");

  // The same estimate on a stale day. The warning is the rate table's own text, placed before the
  // items, and the amounts stay as they were.
  auto stale = estimate_run(SizeClass::default_class(), {.running_seconds = 3600}, kStaleDay);
  ASSERT_TRUE(stale.ok());
  const std::string warning = RateTable::pinned().staleness(kStaleDay).value();
  EXPECT_EQ(stale->staleness(), warning);
  EXPECT_EQ(lines_of(stale->render()),
            (std::vector<std::string>{"estimate \u2014 " + kDefaultDescription, kDollarsLine, "WARNING: " + warning,
                                      kLaunchLine, kVcpuLine, kMemoryLine, "total: ~$0.129200 (estimated)"}));
}

TEST(CostReport, RenderOnTheMachinesOwnDateFollowsTheTablesAge) {
  // This test reads the real clock, so its expectation has to hold on whatever day it runs. The
  // warning line is added under the same limit of more than 90 days that the rate table applies.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const CalendarDate today = CalendarDate::from_unix_time({secs, 0});
  auto report = estimate_run(SizeClass::default_class(), {.running_seconds = 3600}, today);
  ASSERT_TRUE(report.ok());
  std::vector<std::string> expected = {"estimate \u2014 " + kDefaultDescription, kDollarsLine};
  const bool stale = RateTable::pinned().age_days(today) > 90;
  if (stale) expected.push_back("WARNING: " + *RateTable::pinned().staleness(today));
  // The last element is wrapped in std::string because the braced list needs one element type; a
  // bare literal next to the string constants would not compile.
  for (const auto& line : {kLaunchLine, kVcpuLine, kMemoryLine, std::string("total: ~$0.129200 (estimated)")})
    expected.push_back(line);
  EXPECT_EQ(lines_of(report->render()), expected);
  EXPECT_EQ(report->staleness().has_value(), stale);
}

TEST(CostReport, ImageReportCarriesItsReasons) {
  // Turning the launch off leaves two items, the unpriced build at index 0 and the storage at
  // index 1, which the index checks below depend on.
  auto report = run_report(SizeClass::default_class(), {.image_gb = 2.0, .launched = false}, kFreshDay);
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->total().unpriced_reasons(), std::vector<std::string>{std::string(kImageBuildUnpricedReason)});
  EXPECT_EQ(report->total().unpriced_phase_names(), std::vector<std::string>{"image-build"});
  ASSERT_EQ(report->unpriced().size(), 1U);
  EXPECT_EQ(report->unpriced()[0].phase(), Phase::ImageBuild);
  // No retention was given, so 604800 seconds are assumed and marked as projected. That equals the
  // minimum, so the note says nothing about billing a longer time.
  EXPECT_EQ(report->items()[1].note(), "2 GB held 604800s (projected)");
  EXPECT_EQ(report->repr(), "CostReport(label=\"run\", complete=false, fully_measured=false)");
  // The search text ends in a comma since further keys follow: a lower-bound total has more
  // members than a complete one.
  EXPECT_NE(report->to_json().find(R"("total":{"isLowerBound":true,"priced":"0.0373333296000000000000000000",)"),
            std::string::npos);

  // A retention of zero is used as given, and bills the minimum.
  auto zero_retained = estimate_run(SizeClass::default_class(), {.image_gb = 2.0, .image_retained_seconds = 0.0},
                                    kFreshDay);
  ASSERT_TRUE(zero_retained.ok());
  // The note keeps the 0 seconds that were asked for and names the 604800 that are billed, so a
  // reader can tell why an image held for no time still costs money.
  EXPECT_EQ(zero_retained->items()[1].note(),
            "2 GB held 0s (projected); billed 7-day minimum retention (604800s) instead");
}

TEST(CostReport, JsonFormKeysInByteOrder) {
  auto report = estimate_run(SizeClass::default_class(), {.running_seconds = 3600}, kFreshDay);
  ASSERT_TRUE(report.ok());
  // Built from each item's own to_json(), so this test covers how the report assembles its items
  // and not what an item contains.
  std::string items;
  for (const auto& item : report->items()) items += (items.empty() ? "" : ",") + item.to_json();
  // Key order matters because the whole document is compared as one string. The last raw literal
  // uses the delimiter j since its text contains a closing parenthesis followed by a quote, in
  // "(estimated)", which would end a plain R"( literal early.
  EXPECT_EQ(report->to_json(),
            R"({"complete":true,"estimated":true,"fullyMeasured":false,"items":[)" + items +
                R"(],"label":"estimate","rates":{"region":"us-east-1","retrieved":"2026-08-07","sourceUrl":")" +
                RateTable::pinned().source_url() +
                R"("},"size":{"baselineMib":2048,"baselineVcpu":1.0,"describe":")" + kDefaultDescription +
                R"(","headroomMib":6144,"peakMib":8192,"peakVcpu":4.0},"staleness":null,"total":{"isLowerBound":)"
                R"j(false,"priced":"0.1292000800","render":"~$0.129200 (estimated)"}})j");
  auto stale = estimate_run(SizeClass::default_class(), {.label = "a \"quoted\" label"}, kStaleDay);
  const std::string json = stale->to_json();
  EXPECT_NE(json.find(R"("label":"a \"quoted\" label")"), std::string::npos);
  // Matches just the start of the warning; its full text is checked along with the rate table.
  EXPECT_NE(json.find(R"("staleness":"rate table for us-east-1 was retrieved 2026-08-07, 127 days ago)"),
            std::string::npos);
}

// A label as the JSON form spells it: the escapes JSON names, \u00XX for the
// other control characters, UTF-8 as it is, and ill-formed UTF-8 as U+FFFD so
// the document stays valid.
TEST(CostReport, JsonFormEscapesTheLabel) {
  const struct {
    std::string label;
    std::string member;
  } cases[] = {
      {"plain", R"("label":"plain")"},
      {"quote \" and back\\slash", R"("label":"quote \" and back\\slash")"},
      {"tab\tnew\nline\rfeed\fback\b", R"("label":"tab\tnew\nline\rfeed\fback\b")"},
      {std::string("nul\0unit\x1f", 9), R"("label":"nul\u0000unit\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 del\x7f", "\"label\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 del\x7f\""},
      {"cut \xc3", "\"label\":\"cut \xef\xbf\xbd\""},
      {"stray \x80 byte", "\"label\":\"stray \xef\xbf\xbd byte\""},
  };
  for (const auto& c : cases) {
    auto report = estimate_run(SizeClass::default_class(), {.label = c.label}, kFreshDay);
    ASSERT_TRUE(report.ok()) << c.label;
    EXPECT_NE(report->to_json().find(c.member), std::string::npos) << c.label << "\n" << report->to_json();
  }
}

TEST(CostReport, ByPhaseMatchesExactNames) {
  auto report = run_report(SizeClass::default_class(), {.running = measured(3600)}, kFreshDay);
  ASSERT_TRUE(report.ok());
  // An hour of running has two items in this phase, vCPU and memory. A known phase without items,
  // such as resume here, succeeds with an empty list; an unknown name is an error.
  auto running = report->by_phase("running");
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->size(), 2U);
  EXPECT_EQ(report->by_phase("launch")->size(), 1U);
  EXPECT_TRUE(report->by_phase("resume")->empty());
  // Case and surrounding spaces are not forgiven. The message puts the name first and without
  // quotes, so for the empty name it starts with a space.
  for (const char* bad : {"Running", "", "running "}) {
    auto refused = report->by_phase(bad);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(refused.error().message(),
              std::string(bad) +
                  " is not a cost phase; the phases are image-build, image-storage, launch, running, suspended, "
                  "suspend, resume");
  }
}

TEST(CostReport, RefusalsBuildNothing) {
  const SizeClass size = SizeClass::default_class();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string credit = ", and a negative one would silently produce a credit on the report";
  const std::string gb_refusal =
      " GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one would "
      "render as a credit on the report";
  const struct {
    const char* name;
    std::function<Result<CostReport>()> build;
    std::string message;
  } cases[] = {
      {"negative running", [&] { return estimate_run(size, {.running_seconds = -5}, kFreshDay); },
       "-5 seconds is not a duration: it must be finite, non-negative and below 2^64" + credit},
      {"NaN suspended", [&] { return estimate_run(size, {.suspended_seconds = nan}, kFreshDay); },
       "NaN seconds is not a duration: it must be finite, non-negative and below 2^64" + credit},
      {"negative retention", [&] { return estimate_run(size, {.image_gb = 1.0, .image_retained_seconds = -1}, kFreshDay); },
       "-1 seconds is not a duration: it must be finite, non-negative and below 2^64" + credit},
      {"NaN image", [&] { return estimate_run(size, {.image_gb = nan}, kFreshDay); }, "NaN" + gb_refusal},
      {"negative snapshot", [&] { return run_report(size, {.snapshot_gb = -2.0}, kFreshDay); }, "-2" + gb_refusal},
      {"huge image", [&] { return run_report(size, {.image_gb = 1e30}, kFreshDay); },
       "1000000000000000000000000000000 GB cannot be represented exactly in decimal, and money arithmetic here is "
       "decimal end to end so that a figure can be reconciled against the rate table"},
  };
  for (const auto& c : cases) {
    auto got = c.build();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
  // A figure too large for the decimal type fails as an internal error
  // instead of coming back rounded.
  auto overflow = estimate_run(size, {.suspended_seconds = 3600, .snapshot_gb = 1e28}, kFreshDay);
  ASSERT_FALSE(overflow.ok());
  // 1e28 GB is still below the limit and is accepted as input, so the failure comes from the
  // arithmetic: 1e28 x 3600 would already be 3.6e31. The error kind separates this from the
  // refused inputs above, which are InvalidArg.
  EXPECT_EQ(overflow.error().kind(), ErrorKind::Unexpected);
  // Finding the text at position 0 makes this a prefix test, leaving the rest of the message open.
  EXPECT_EQ(overflow.error().message().rfind("decimal overflow", 0), 0U) << overflow.error().message();
}

}  // namespace
}  // namespace quorvel::cost
