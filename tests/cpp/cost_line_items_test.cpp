/*
 * Checks the steps that turn usage into priced report lines. A duration or a size in GB is
 * validated first, then multiplied into an exact decimal quantity and priced from the pinned rate
 * table. The resulting line item holds either an estimated dollar amount or a reason for having no
 * price, and renders as padded text, JSON and a short repr. Rounding belongs to display alone, so
 * many checks compare the stored digits and the shown figure separately.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "domain/cost/amount.hpp"
#include "domain/cost/cost_duration.hpp"
#include "domain/cost/line_item.hpp"
#include "domain/cost/line_pricing.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"

namespace quorvel::cost {
namespace {

const std::string kBuildNote = "unknown, not zero \u2014 see docs/PLATFORM.md, 'Not published'";

// Meant for literals known to parse, because the result is unwrapped without a check.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

TEST(CostDuration, ProvenanceTextAndRepr) {
  struct Case {
    bool measured;
    double seconds;
    const char* text;
    const char* repr;
  };
  // Seconds print as plain decimals: whole values lose their fraction, and a billionth is written
  // out instead of as 1e-9.
  const Case cases[] = {
      {true, 3600, "3600s (measured)", "Duration(seconds=3600, provenance=\"measured\")"},
      {false, 1.5, "1.5s (projected)", "Duration(seconds=1.5, provenance=\"projected\")"},
      {false, 0, "0s (projected)", "Duration(seconds=0, provenance=\"projected\")"},
      {true, 0.000000001, "0.000000001s (measured)", "Duration(seconds=0.000000001, provenance=\"measured\")"},
  };
  for (const auto& c : cases) {
    auto d = c.measured ? CostDuration::measured(c.seconds) : CostDuration::projected(c.seconds);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(d->is_measured(), c.measured);
    EXPECT_EQ(d->seconds(), c.seconds);
    EXPECT_EQ(d->to_string(), c.text);
    EXPECT_EQ(d->repr(), c.repr);
  }
  // The decimal is 1.5 exactly, so later multiplication starts from the digits the caller meant.
  EXPECT_EQ(CostDuration::projected(1.5)->decimal_seconds().to_string(), "1.5");
  EXPECT_EQ(CostDuration::projected(3600)->decimal_seconds().to_string(), "3600");
}

TEST(CostDuration, RefusesWhatWouldBeACredit) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last row is 2^64 itself, so the upper limit is exclusive. It prints as the shortest digits
  // that identify the double, padded with zeros, hence 18446744073709552000.
  const struct {
    double seconds;
    const char* shown;
  } cases[] = {
      {-1, "-1"},
      {-0.5, "-0.5"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {18446744073709551616.0, "18446744073709552000"},
  };
  for (const auto& c : cases) {
    // Measured and projected durations must refuse the same values with the same words.
    for (bool measured : {true, false}) {
      auto d = measured ? CostDuration::measured(c.seconds) : CostDuration::projected(c.seconds);
      ASSERT_FALSE(d.ok()) << c.shown;
      EXPECT_EQ(d.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(d.error().message(), std::string(c.shown) +
                                         " seconds is not a duration: it must be finite, non-negative and below "
                                         "2^64, and a negative one would silently produce a credit on the report");
    }
  }
}

TEST(CostAmount, DisplayFigureSwitchesAtOneDollar) {
  const struct {
    const char* amount;
    const char* shown;
  } cases[] = {
      {"1", "1.00"},          {"0.09969984", "0.099700"}, {"0.0000004", "0.000000"}, {"1.005", "1.00"},
      {"12.5", "12.50"},      {"0.999999", "0.999999"},   {"0.9999995", "1.000000"}, {"0", "0.000000"},
      {"1234.565", "1234.56"}, {"0.1292000800", "0.129200"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_dollars(dec(c.amount)), c.shown) << c.amount;
}

// An Amount holds one of two alternatives, and the accessor for the other returns nothing. A
// caller therefore has to ask before using a figure and cannot mistake an unpriced line for zero.
TEST(CostAmount, TextsAndReprs) {
  const Amount priced = EstimatedUsd(dec("0.0996998400"));
  const Amount unpriced = Unpriced("no rate");
  EXPECT_EQ(priced.kind(), "estimated-usd");
  EXPECT_EQ(priced.to_string(), "~$0.099700 (estimated)");
  EXPECT_EQ(priced.repr(), "Amount(kind=\"estimated-usd\")");
  // The repr keeps the stored digits with their trailing zeros, while the display figure next to
  // it is rounded to six places.
  EXPECT_EQ(priced.usd()->repr(), "EstimatedUsd(amount=\"0.0996998400\")");
  EXPECT_EQ(priced.usd()->display_amount(), "0.099700");
  EXPECT_FALSE(priced.unpriced().has_value());
  EXPECT_EQ(unpriced.kind(), "unpriced");
  EXPECT_EQ(unpriced.to_string(), "unpriced \u2014 no rate");
  EXPECT_EQ(unpriced.repr(), "Amount(kind=\"unpriced\")");
  EXPECT_EQ(Unpriced("say \"hi\"").repr(), "Unpriced(reason=\"say \\\"hi\\\"\")");
  EXPECT_FALSE(unpriced.usd().has_value());
}

// A size becomes the decimal a person would write: 0.1 gives "0.1", not the long binary expansion
// of the double. Negative and NaN sizes are refused before conversion; 1e30 is a valid size but
// exceeds a 96-bit decimal, whose largest value is about 7.9 * 10^28.
TEST(CostLinePricing, SizesInGbBecomeExactDecimals) {
  const struct {
    double gb;
    const char* expected;  // nullptr: refused
    const char* message = "";
  } cases[] = {
      {0.5, "0.5"},
      {2.0, "2"},
      {1e-7, "0.0000001"},
      {0.1, "0.1"},
      {-1, nullptr,
       "-1 GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one would "
       "render as a credit on the report"},
      {std::numeric_limits<double>::quiet_NaN(), nullptr,
       "NaN GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one "
       "would render as a credit on the report"},
      {1e30, nullptr,
       "1000000000000000000000000000000 GB cannot be represented exactly in decimal, and money arithmetic here is "
       "decimal end to end so that a figure can be reconciled against the rate table"},
  };
  for (const auto& c : cases) {
    auto got = decimal_of_size_gb(c.gb);
    if (c.expected) {
      ASSERT_TRUE(got.ok()) << c.expected;
      EXPECT_EQ(got->to_string(), c.expected);
    } else {
      ASSERT_FALSE(got.ok()) << c.message;
      EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // The smallest positive double passes the sign and finiteness rules but needs more decimal
  // places than the type has.
  auto tiny = decimal_of_size_gb(5e-324);
  ASSERT_FALSE(tiny.ok());
  ASSERT_NE(tiny.error().source(), nullptr);  // the parse failure rides along
  // The cause quotes the number as text, the form in which it was handed to the decimal parser.
  EXPECT_EQ(decimal_of_size_gb(1e30).error().source()->message(),
            "\"1000000000000000000000000000000\" is outside the range of a 96-bit decimal");
}

// Quantity is seconds times the class baseline: 3600 * 1 vCPU = 3600 and 3600 * 2 GB = 7200. At
// 0.0000276944 per vCPU-second the first line costs 0.0996998400, with the zeros of the exact
// product kept.
TEST(CostLinePricing, OneHourRunningInTheDefaultClass) {
  const RateTable rates = RateTable::pinned();
  auto items = running_items(rates, SizeClass::default_class(), CostDuration::measured(3600).value());
  ASSERT_TRUE(items.ok());
  // The order is fixed, vCPU first and memory second, and the checks below index by it.
  const LineItem& vcpu = (*items)[0];
  const LineItem& memory = (*items)[1];
  EXPECT_EQ(vcpu.line(), BillingLine::Vcpu);
  EXPECT_EQ(vcpu.quantity().to_string(), "3600");
  EXPECT_EQ(vcpu.unit(), "vCPU-seconds");
  EXPECT_EQ(vcpu.amount().usd()->amount().to_string(), "0.0996998400");
  EXPECT_EQ(vcpu.note(), "1 vCPU baseline");
  EXPECT_EQ(memory.line(), BillingLine::Memory);
  EXPECT_EQ(memory.quantity().to_string(), "7200");
  EXPECT_EQ(memory.unit(), "GB-seconds");
  EXPECT_EQ(memory.amount().usd()->amount().to_string(), "0.0264002400");
  EXPECT_EQ(memory.amount().usd()->display_amount(), "0.026400");
  EXPECT_EQ(memory.note(), "2 GB baseline, billed separately from vCPU");
  for (const auto& item : *items) {
    EXPECT_EQ(item.phase(), Phase::Running);
    EXPECT_EQ(item.duration(), CostDuration::measured(3600).value());
  }
  EXPECT_EQ(vcpu.to_string(), "running        3600 vCPU-seconds          ~$0.099700 (estimated)  [1 vCPU baseline]");
  // Quantity and dollars are strings, which keeps each digit; the duration's seconds are a JSON
  // number and carry ".0" even when whole.
  EXPECT_EQ(vcpu.to_json(),
            R"({"amount":{"kind":"estimated-usd","usd":"0.0996998400"},"duration":{"provenance":"measured",)"
            R"("seconds":3600.0},"line":"vcpu","note":"1 vCPU baseline","phase":"running","quantity":"3600",)"
            R"("unit":"vCPU-seconds"})");
  EXPECT_EQ(vcpu.repr(), "LineItem(phase=\"running\", unit=\"vCPU-seconds\", amount=\"estimated-usd\")");

  // The smallest class bills a quarter vCPU and half a GB.
  auto small = running_items(rates, SizeClass::all()[0], CostDuration::projected(1.5).value());
  // 1.5 s * 0.25 vCPU = 0.375, and 1.5 s * 0.5 GB = 0.75 for the memory line.
  EXPECT_EQ((*small)[0].quantity().to_string(), "0.375");
  EXPECT_EQ((*small)[0].note(), "0.25 vCPU baseline");
  EXPECT_EQ((*small)[1].quantity().to_string(), "0.75");
  EXPECT_EQ((*small)[1].note(), "0.5 GB baseline, billed separately from vCPU");
}

// GB-months are size times billed seconds divided by 2628000: 2 * 604800 / 2628000 = 0.46027...
// Anything held for less than a week is billed as a full week, even when half a second short, and
// the note says so. At exactly 604800 s the minimum changes nothing and the note drops that part.
TEST(CostLinePricing, SnapshotStorageBillsTheMinimumRetention) {
  const RateTable rates = RateTable::pinned();
  const struct {
    double held;
    const char* quantity;
    const char* note;
  } cases[] = {
      {3600, "0.4602739726027397260273972603",
       "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead"},
      {604799.5, "0.4602739726027397260273972603",
       "2 GB held 604799.5s (projected); billed 7-day minimum retention (604800s) instead"},
      {604800, "0.4602739726027397260273972603", "2 GB held 604800s (projected)"},
      {1209600, "0.9205479452054794520547945205", "2 GB held 1209600s (projected)"},
  };
  for (const auto& c : cases) {
    auto item = snapshot_storage_item(rates, Phase::Suspended, dec("2.0"), CostDuration::projected(c.held).value());
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->line(), BillingLine::SnapshotStorage);
    EXPECT_EQ(item->unit(), "GB-months");
    EXPECT_EQ(item->quantity().to_string(), c.quantity) << c.held;
    EXPECT_EQ(item->note(), c.note);
    // The item keeps the time actually held, not the longer time billed.
    EXPECT_EQ(item->duration()->seconds(), c.held);
  }
  auto week = snapshot_storage_item(rates, Phase::Suspended, dec("2"), CostDuration::projected(3600).value());
  EXPECT_EQ(week->amount().usd()->amount().to_string(), "0.0373333296000000000000000000");
  // The quantity keeps its 28 places for pricing and is cut to six for reading.
  EXPECT_EQ(week->display_quantity(), "0.460274");
}

TEST(CostLinePricing, SnapshotTransfersAndTheImageBuild) {
  const RateTable rates = RateTable::pinned();
  // A transfer is billed by volume, count times size, so it carries no duration. Here 1 * 2 GB
  // costs 0.00310, which is 0.00155 per GB.
  auto launch = snapshot_transfer_item(rates, Phase::Launch, BillingLine::SnapshotRead, dec("2"), 1, kLaunchNoteSuffix);
  EXPECT_EQ(launch->quantity().to_string(), "2");
  EXPECT_EQ(launch->amount().usd()->amount().to_string(), "0.00310");
  EXPECT_EQ(launch->note(),
            "1 x 2 GB; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented");
  EXPECT_FALSE(launch->duration().has_value());
  auto suspend = snapshot_transfer_item(rates, Phase::Suspend, BillingLine::SnapshotWrite, dec("2.0"), 2, "");
  // The product keeps the scale of its factors, 2 * 2.0 = 4.0, while the note and the rendered
  // line drop the trailing zero.
  EXPECT_EQ(suspend->quantity().to_string(), "4.0");
  EXPECT_EQ(suspend->amount().usd()->amount().to_string(), "0.01520");
  EXPECT_EQ(suspend->note(), "2 x 2 GB");
  EXPECT_EQ(suspend->to_string(), "suspend        4 GB                       ~$0.015200 (estimated)  [2 x 2 GB]");
  // A field longer than its width is not cut.
  auto huge = snapshot_transfer_item(rates, Phase::Resume, BillingLine::SnapshotRead, dec("1e23"), 1, "");
  // The 24 digits overrun the column; they stay whole, and a single space still separates the unit
  // from what follows.
  EXPECT_EQ(huge->to_string().substr(0, 43), "resume         100000000000000000000000 GB ");

  // An untimed build still gets a line, with quantity 0 and a unit that says it was not timed. The
  // missing price carries its reason, so the zero cannot be read as free.
  const LineItem untimed = image_build_item(std::nullopt);
  EXPECT_EQ(untimed.phase(), Phase::ImageBuild);
  EXPECT_FALSE(untimed.line().has_value());
  EXPECT_EQ(untimed.quantity().to_string(), "0");
  EXPECT_EQ(untimed.unit(), "seconds (untimed)");
  EXPECT_FALSE(untimed.amount().usd().has_value());
  EXPECT_EQ(untimed.amount().unpriced()->reason(), kImageBuildUnpricedReason);
  EXPECT_EQ(untimed.note(), kBuildNote);
  // The last literal needs its own delimiter because the text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(untimed.to_json(), R"({"amount":{"kind":"unpriced","reason":")" + std::string(kImageBuildUnpricedReason) +
                                   R"("},"duration":null,"line":null,"note":")" + kBuildNote +
                                   R"j(","phase":"image-build","quantity":"0","unit":"seconds (untimed)"})j");
  EXPECT_EQ(untimed.repr(), "LineItem(phase=\"image-build\", unit=\"seconds (untimed)\", amount=\"unpriced\")");

  // With a known duration the quantity is simply its seconds, and the unit loses the "(untimed)"
  // mark.
  const LineItem timed = image_build_item(CostDuration::measured(90.5).value());
  EXPECT_EQ(timed.quantity().to_string(), "90.5");
  EXPECT_EQ(timed.unit(), "seconds");
  EXPECT_TRUE(timed.duration()->is_measured());
}

}  // namespace
}  // namespace quorvel::cost
