/*
 * Checks how a cost report is judged against a spending ceiling. The ceiling and the action on a
 * breach both arrive as text, and check_budget either refuses them or returns a verdict that is
 * then read through its accessors, sentence, repr and JSON. Two fixed reports feed it: one fully
 * priced, and one whose image build has no price, so that its total is only a floor.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/cost/budget_verdict.hpp"
#include "domain/cost/report_functions.hpp"

namespace quorvel::cost {
namespace {

// A fixed date handed to the report functions, so the figures do not depend on the day the tests
// run.
const CalendarDate kToday(2026, 9, 1);
const std::string kUnpricedSuffix =
    ", and 1 line(s) are unpriced (image-build), so the true figure is larger by an unknown margin";

// The total is one hour in the default class, 0.0996998400 for vCPU plus 0.0264002400 for memory,
// and 0.00310 for one 2 GB launch read.
CostReport exact_report() {  // floor 0.1292000800
  return estimate_run(SizeClass::default_class(), {.running_seconds = 3600}, kToday).value();
}
// With the launch switched off, what remains priced is 2 GB of image storage; the build line makes
// the total a lower bound.
CostReport lower_bound_report() {  // floor 0.0373333296..., image build unpriced
  return run_report(SizeClass::default_class(), {.image_gb = 2.0, .launched = false}, kToday).value();
}

// A breach needs a total strictly above the ceiling, and aborting needs both a breach and "abort".
// The overage comes from exact amounts and is rounded only for display: 0.1292000800 - 0.1 =
// 0.0292000800, shown as 0.029200. "-0" counts as zero, which any positive total exceeds. The
// sentence prints the ceiling as parsed when within it, but as a display figure on a breach.
TEST(CostBudget, VerdictsRenderAndJson) {
  const struct {
    bool lower_bound;
    const char* max_usd;
    const char* on_breach;
    // The ceiling after parsing: blanks are trimmed, exponents written out ("1e1" gives "10"), and
    // trailing zeros kept.
    const char* max_parsed;
    bool breached;
    bool aborts;
    std::string render;
    const char* overage;  // display figure, nullptr when within
  } cases[] = {
      {false, "1.50", "warn", "1.50", false, false, "budget: the estimated total $0.129200 is within --max-cost $1.50",
       nullptr},
      {false, " 1.50\t", "abort", "1.50", false, false,
       "budget: the estimated total $0.129200 is within --max-cost $1.50", nullptr},
      {false, "2", "warn", "2", false, false, "budget: the estimated total $0.129200 is within --max-cost $2", nullptr},
      {false, "1e1", "warn", "10", false, false, "budget: the estimated total $0.129200 is within --max-cost $10",
       nullptr},
      // At the ceiling is within it.
      {false, "0.1292000800", "abort", "0.1292000800", false, false,
       "budget: the estimated total $0.129200 is within --max-cost $0.1292000800", nullptr},
      {false, "0.1", "warn", "0.1", true, false,
       "budget: the estimated total $0.129200 exceeds --max-cost $0.100000 by $0.029200", "0.029200"},
      {false, "1E-1", "abort", "0.1", true, true,
       "budget: the estimated total $0.129200 exceeds --max-cost $0.100000 by $0.029200", "0.029200"},
      {false, "-0", "warn", "0", true, false,
       "budget: the estimated total $0.129200 exceeds --max-cost $0.000000 by $0.129200", "0.129200"},
      {true, "1", "warn", "1", false, false,
       "budget: the priced floor $0.037333 is within --max-cost $1, but that floor is a lower bound" + kUnpricedSuffix,
       nullptr},
      {true, "0.01", "abort", "0.01", true, true,
       "budget: the priced-floor total $0.037333 exceeds --max-cost $0.010000 by at least $0.027333" +
           kUnpricedSuffix,
       "0.027333"},
  };
  for (const auto& c : cases) {
    // Names the row's ceiling in each failure message below.
    SCOPED_TRACE(c.max_usd);
    const CostReport report = c.lower_bound ? lower_bound_report() : exact_report();
    auto verdict = check_budget(report, c.max_usd, c.on_breach);
    // Stops before the verdict is dereferenced, which would be invalid for a refused input.
    ASSERT_TRUE(verdict.ok()) << verdict.error().message();
    EXPECT_EQ(verdict->max_usd().amount().to_string(), c.max_parsed);
    EXPECT_EQ(verdict->on_breach_name(), c.on_breach);
    EXPECT_EQ(verdict->floor().amount(), report.total().floor_amount());
    EXPECT_EQ(verdict->is_lower_bound(), c.lower_bound);
    EXPECT_EQ(verdict->basis(), c.lower_bound ? "lower-bound" : "exact");
    // The unpriced phases are listed by name, and an exact report must give an empty list.
    EXPECT_EQ(verdict->unpriced_phases(),
              c.lower_bound ? std::vector<std::string>{"image-build"} : std::vector<std::string>{});
    EXPECT_EQ(verdict->breached(), c.breached);
    EXPECT_EQ(verdict->aborts(), c.aborts);
    // There is an overage exactly when the ceiling is breached; within it the value is absent, not
    // zero.
    EXPECT_EQ(verdict->overage().has_value(), c.overage != nullptr);
    if (c.overage) {
      EXPECT_EQ(verdict->overage()->display_amount(), c.overage);
    }
    EXPECT_EQ(verdict->render(), c.render);
    EXPECT_EQ(verdict->repr(), std::string("BudgetVerdict(basis=\"") + (c.lower_bound ? "lower-bound" : "exact") +
                                   "\", breached=" + (c.breached ? "true" : "false") +
                                   ", aborts=" + (c.aborts ? "true" : "false") + ")");
    // Money is written as quoted strings so that a JSON reader cannot round it, and a missing
    // overage is null. The ceiling keeps its parsed digits, while the overage uses the six-place
    // display figure.
    EXPECT_EQ(verdict->to_json(),
              std::string(R"({"basis":")") + std::string(verdict->basis()) + R"(","breached":)" +
                  (c.breached ? "true" : "false") + R"(,"maxUsd":")" + c.max_parsed + R"(","onBreach":")" +
                  c.on_breach + R"(","overageAtLeastUsd":)" +
                  (c.overage ? "\"" + std::string(c.overage) + "\"" : std::string("null")) + "}");
  }
}

// The ceiling may carry blanks, but the judgement must match exactly: "Warn" and "abort" with a
// newline are refused. Messages repeat the input untrimmed, and a judgement is quoted and escaped
// so that the stray newline shows up.
TEST(CostBudget, RefusesUnreadableCeilingsAndJudgements) {
  const CostReport report = exact_report();
  const std::string not_dollars =
      " is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as a plain "
      "decimal like 1.50";
  const std::string not_judgement =
      " is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, because a breach of a "
      "lower-bound total has already been exceeded by an unknown margin";
  const struct {
    const char* max_usd;
    const char* on_breach;
    std::string message;
    // True just for text that does not parse as a decimal, where the parser's error is attached. A
    // negative ceiling parses well and breaks a rule of the budget itself, so there is nothing to
    // attach.
    bool has_cause;
  } cases[] = {
      {"abc", "warn", "abc" + not_dollars, true},
      {" abc ", "warn", " abc " + not_dollars, true},
      {"", "warn", not_dollars, true},
      {"$1", "warn", "$1" + not_dollars, true},
      {"1e40", "warn", "1e40" + not_dollars, true},
      {"-0.01", "warn", "a budget cannot be negative: -0.01", false},
      {" -5 ", "abort", "a budget cannot be negative:  -5 ", false},
      {"1", "stop", "\"stop\"" + not_judgement, false},
      {"1", "Warn", "\"Warn\"" + not_judgement, false},
      {"1", "", "\"\"" + not_judgement, false},
      {"1", "abort\n", "\"abort\\n\"" + not_judgement, false},
  };
  for (const auto& c : cases) {
    auto verdict = check_budget(report, c.max_usd, c.on_breach);
    ASSERT_FALSE(verdict.ok()) << c.message;
    EXPECT_EQ(verdict.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(verdict.error().message(), c.message);
    EXPECT_EQ(verdict.error().source() != nullptr, c.has_cause) << c.message;
  }
}

}  // namespace
}  // namespace quorvel::cost
