/*
 * Pins calendar dates, the built-in rate table and the size classes to literal values, so a
 * changed figure, conversion or message fails a case. The rate table relies on the dates for its
 * retrieval day and its age in days. Rates are compared as decimal text, which also fixes how many
 * digits they carry. Size classes are looked up by index, by request or by exact baseline, and
 * refusals are checked by error kind and full message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "domain/cost/calendar_date.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"

namespace quorvel::cost {
namespace {

TEST(CostCalendarDate, DayNumbersTextAndPacking) {
  struct Case {
    CalendarDate date;
    std::int64_t day_number;
    const char* text;
  };
  // Day 0 is 1970-01-01 and earlier dates count down from it. The rows include the leap day of
  // 2000, the first of March in 2100, a century year without a leap day, and year 5, whose text is
  // padded to four digits.
  const Case cases[] = {
      {CalendarDate(1970, 1, 1), 0, "1970-01-01"},
      {CalendarDate(1969, 12, 31), -1, "1969-12-31"},
      {CalendarDate(2000, 2, 29), 11016, "2000-02-29"},
      {CalendarDate(2026, 8, 7), 20672, "2026-08-07"},
      {CalendarDate(2026, 12, 31), 20818, "2026-12-31"},
      {CalendarDate(2100, 3, 1), 47541, "2100-03-01"},
      {CalendarDate(5, 6, 7), -717544, "0005-06-07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.date.day_number(), c.day_number) << c.text;
    EXPECT_EQ(c.date.to_string(), c.text);
    EXPECT_EQ(CalendarDate::from_day_number(c.day_number), c.date) << c.text;
    EXPECT_EQ(CalendarDate::from_packed(c.date.packed()), c.date) << c.text;
  }
  // The year sits in the low 16 bits, the month in bits 16 to 23 and the day from bit 24 up. With
  // the day most significant, packed values do not sort by date; day_number() does.
  EXPECT_EQ(CalendarDate(2026, 8, 7).packed(), 2026U | (8U << 16) | (7U << 24));
  // 20672 days of 86400 seconds make 1786060800, the first second of 2026-08-07 in UTC. One second
  // less still belongs to the day before, so the conversion rounds down to whole days.
  EXPECT_EQ(CalendarDate::from_unix_time({1'786'060'799, 0}), CalendarDate(2026, 8, 6));
  EXPECT_EQ(CalendarDate::from_unix_time({1'786'060'800, 0}), CalendarDate(2026, 8, 7));
  EXPECT_EQ(CalendarDate::from_unix_time({0, 0}), CalendarDate(1970, 1, 1));
  EXPECT_EQ(CalendarDate::from_civil(CivilDate{2026, 12, 12}), CalendarDate(2026, 12, 12));
}

TEST(CostRateTable, PinnedFiguresAreExactDecimals) {
  const RateTable t = RateTable::pinned();
  EXPECT_EQ(t.region(), Region::us_east_1());
  EXPECT_EQ(t.region().name(), "us-east-1");
  EXPECT_EQ(t.source_url().size(), 38U);
  EXPECT_EQ(t.source_url().rfind("https://", 0), 0U);
  EXPECT_EQ(t.retrieved().to_string(), "2026-08-07");
  // Text comparison makes trailing zeros count: 0.0811111030 has ten decimals, and that scale
  // carries into the products and sums of a report.
  EXPECT_EQ(t.vcpu_second().to_string(), "0.0000276944");
  EXPECT_EQ(t.gb_second().to_string(), "0.0000036667");
  EXPECT_EQ(t.storage_gb_month().to_string(), "0.0811111030");
  EXPECT_EQ(t.snapshot_read_gb().to_string(), "0.00155");
  EXPECT_EQ(t.snapshot_write_gb().to_string(), "0.0038");
  EXPECT_EQ(RateTable::per_request().to_string(), "0");
  EXPECT_EQ(t.minimum_retention_seconds(), 604800.0);
  EXPECT_TRUE(RateTable::bills_vcpu_and_memory_separately());
  EXPECT_FALSE(RateTable::free_tier());
  EXPECT_FALSE(RateTable::minimum_billing_increment_sec().has_value());
  EXPECT_EQ(t.repr(), "RateTable(region=\"us-east-1\", retrieved=\"2026-08-07\")");
}

TEST(CostRateTable, StalenessAfterNinetyDays) {
  const RateTable t = RateTable::pinned();
  struct Case {
    CalendarDate today;
    std::int64_t age;
    bool stale;
  };
  // The limit is exclusive: 24 + 30 + 31 + 5 days reach 90 on 5 November, still fresh, and the
  // next day is stale. A date before the retrieval gives a negative age and no warning.
  const Case cases[] = {
      {CalendarDate(2026, 8, 7), 0, false},
      {CalendarDate(2026, 11, 5), 90, false},
      {CalendarDate(2026, 11, 6), 91, true},
      {CalendarDate(2026, 12, 12), 127, true},
      {CalendarDate(2026, 1, 1), -218, false},  // a clock behind the table
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.age_days(c.today), c.age) << c.today.to_string();
    auto warning = t.staleness(c.today);
    ASSERT_EQ(warning.has_value(), c.stale) << c.today.to_string();
    if (c.stale) {
      EXPECT_EQ(*warning, "rate table for us-east-1 was retrieved 2026-08-07, " + std::to_string(c.age) +
                              " days ago (stale after 90) \u2014 re-read " + t.source_url() +
                              " before trusting these figures");
    }
  }
}

TEST(CostSizeClass, FiguresDescriptionsAndRepr) {
  const auto all = SizeClass::all();
  // Indexed in step with all(), so a class added there needs its baseline added here at the same
  // position.
  const std::uint32_t baselines[] = {512, 1024, 2048, 4096, 8192};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].index(), i);
    EXPECT_EQ(all[i].baseline_mib(), baselines[i]);
    EXPECT_EQ(all[i].peak_mib(), baselines[i] * 4);
    EXPECT_EQ(all[i].peak_vcpu(), all[i].baseline_vcpu() * 4);
    EXPECT_EQ(all[i].baseline_gb(), baselines[i] / 1024.0);
  }
  EXPECT_EQ(SizeClass::default_class(), all[2]);
  EXPECT_EQ(all[2].describe(),
            "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from "
            "the start (what the guest reports)");
  EXPECT_EQ(all[0].describe(),
            "0.5 GB / 0.25 vCPU baseline (billed while running), with a fixed ceiling of 2 GB / 1 vCPU provisioned "
            "from the start (what the guest reports)");
  EXPECT_EQ(all[2].repr(), "SizeClass(baseline_mib=2048)");
  EXPECT_FALSE(SizeClass::from_index(5).has_value());
}

TEST(CostSizeClass, FromRequestPicksTheSmallestCoveringBaseline) {
  struct Case {
    std::optional<double> cpus;
    std::optional<std::uint32_t> memory_mib;
    int index;  // -1: refused
    const char* request = "";
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A missing request and a request of zero both give the default class, index 2. Otherwise one
  // class must cover CPU and memory together: 1 vCPU alone fits index 2, but 4096 MiB raises the
  // choice to index 3. Baselines decide, not peaks, so 8193 MiB is refused although the largest
  // class peaks at 32768 MiB.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 2},
      {0.0, 0U, 2},
      {0.25, std::nullopt, 0},
      {0.3, std::nullopt, 1},
      {std::nullopt, 2049U, 3},
      {1.0, 4096U, 3},
      {4.0, 8192U, 4},
      {5.0, std::nullopt, -1, "5 vCPU"},
      {5.0, 9000U, -1, "5 vCPU / 9000 MiB"},
      {std::nullopt, 8193U, -1, "8193 MiB"},
      {-1.0, std::nullopt, -1, "-1"},
      {nan, std::nullopt, -1, "NaN"},
      {inf, std::nullopt, -1, "inf"},
  };
  const std::string largest = SizeClass::all()[4].describe();
  for (const auto& c : cases) {
    auto got = SizeClass::from_request(c.cpus, c.memory_mib);
    if (c.index >= 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->index(), c.index);
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.request;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg);
    // The first operand asks whether a CPU count was given, not whether it is non-zero. A negative
    // or non-finite count is reported as a bad number; a valid request that is too large gets the
    // message naming the largest class.
    if (c.cpus && !(std::isfinite(*c.cpus) && *c.cpus >= 0)) {
      EXPECT_EQ(got.error().message(),
                std::string("a CPU request must be a finite non-negative number of vCPUs, not ") + c.request);
    } else {
      EXPECT_EQ(got.error().message(), std::string("a request for ") + c.request +
                                           " is more than the largest size class covers: " + largest +
                                           ". Size classes are chosen by baseline; reduce the request or run the "
                                           "task elsewhere.");
    }
  }
}

TEST(CostSizeClass, FromBaselineMibAcceptsOnlyExactBaselines) {
  ASSERT_TRUE(SizeClass::from_baseline_mib(2048).ok());
  EXPECT_EQ(SizeClass::from_baseline_mib(2048)->index(), 2);
  EXPECT_EQ(SizeClass::from_baseline_mib(512)->index(), 0);
  // 2000 is not rounded up to 2048, 8192 * 4 is a peak rather than a baseline, and 0 does not
  // select the default as it does in from_request().
  for (std::uint32_t mib : {2000U, 8192U * 4, 0U}) {
    auto got = SizeClass::from_baseline_mib(mib);
    ASSERT_FALSE(got.ok()) << mib;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(got.error().message(),
              "minimumMemoryInMiB=" + std::to_string(mib) +
                  " is not a documented size class baseline. The field selects a class, it does not size a VM; "
                  "pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` "
                  "selects a *baseline*, and the guest reports the *peak*'.");
  }
}

}  // namespace
}  // namespace quorvel::cost
