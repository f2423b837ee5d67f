/*
 * Holds a cost report's total against a ceiling given as text and presents the outcome as a
 * sentence or as JSON. check_budget validates both strings, compares the report's floor with the
 * ceiling and stores the difference only when the floor is higher. That optional overage is the
 * single record of a breach, so breached(), aborts(), render() and to_json() all follow from it.
 * Bad input comes back as an error, while a breach is an ordinary result the caller has to ask
 * about.
 */
#include "domain/cost/budget_verdict.hpp"

#include "domain/json/writer.hpp"
#include "domain/text.hpp"

namespace quorvel::cost {

std::string_view on_breach_name(OnBreach on_breach) { return on_breach == OnBreach::Warn ? "warn" : "abort"; }

std::optional<EstimatedUsd> BudgetVerdict::overage() const {
  if (!overage_) return std::nullopt;
  return EstimatedUsd(*overage_);
}

std::string BudgetVerdict::render() const {
  std::string unpriced_suffix;
  // Stays empty for an exact total, which lets the breach message append it without a second
  // check.
  if (is_lower_bound_) {
    std::string names;
    for (std::size_t i = 0; i < unpriced_phases_.size(); ++i) {
      if (i > 0) names += ", ";
      names += unpriced_phases_[i];
    }
    unpriced_suffix = ", and " + std::to_string(unpriced_phases_.size()) + " line(s) are unpriced (" + names +
                      "), so the true figure is larger by an unknown margin";
  }
  // With a lower bound the overage is itself a minimum, because unpriced items can only add to the
  // floor; hence "at least".
  if (overage_) {
    return std::string("budget: the ") + (is_lower_bound_ ? "priced-floor" : "estimated") + " total $" +
           display_dollars(floor_) + " exceeds --max-cost $" + display_dollars(max_usd_) + " by " +
           (is_lower_bound_ ? "at least " : "") + "$" + display_dollars(*overage_) + unpriced_suffix;
  }
  if (!is_lower_bound_) {
    return "budget: the estimated total $" + display_dollars(floor_) + " is within --max-cost $" +
           max_usd_.to_string();
  }
  return "budget: the priced floor $" + display_dollars(floor_) + " is within --max-cost $" + max_usd_.to_string() +
         ", but that floor is a lower bound" + unpriced_suffix;
}

std::string BudgetVerdict::repr() const {
  return "BudgetVerdict(basis=" + quote(basis()) + ", breached=" + (breached() ? "true" : "false") +
         ", aborts=" + (aborts() ? "true" : "false") + ")";
}

std::string BudgetVerdict::to_json() const {
  json::Writer out;
  out.begin_object()
      .text_member("basis", basis())
      .bool_member("breached", breached())
      .text_member("maxUsd", max_usd_.to_string())
      .text_member("onBreach", cost::on_breach_name(on_breach_));
  // Without a breach the key is still written, as null, so the object has the same five members
  // either way.
  if (overage_) {
    out.text_member("overageAtLeastUsd", display_dollars(*overage_));
  } else {
    out.null_member("overageAtLeastUsd");
  }
  return out.end_object().take();
}

Result<BudgetVerdict> check_budget(const CostReport& report, std::string_view max_usd, std::string_view on_breach) {
  auto parsed = Decimal::parse(trim_whitespace(max_usd));
  if (!parsed.ok()) {
    return Error::invalid_arg(std::string(max_usd) +
                              " is not a dollar figure: money arithmetic here is decimal end to end, so the value "
                              "must read as a plain decimal like 1.50")
        .with_source(std::move(parsed).error());
  }
  const Decimal ceiling = parsed.value();
  // Zero passes, and then any floor above zero is a breach.
  if (ceiling.is_negative()) return Error::invalid_arg("a budget cannot be negative: " + std::string(max_usd));
  OnBreach judgement;
  // Matched exactly and, unlike the ceiling, not trimmed: "Warn" or "abort " is refused. Every
  // path that gets past this chain has set judgement.
  if (on_breach == "warn") {
    judgement = OnBreach::Warn;
  } else if (on_breach == "abort") {
    judgement = OnBreach::Abort;
  } else {
    return Error::invalid_arg(quote(on_breach) +
                              " is not a judgement on a breach: it's \"warn\" or \"abort\", and there is no default, "
                              "because a breach of a lower-bound total has already been exceeded by an unknown "
                              "margin");
  }
  const Total& total = report.total();
  std::optional<Decimal> overage;
  // Strictly above: 1.50 against 1.50 leaves the overage empty, while 2.25 against 1.50 stores
  // 0.75.
  if (total.floor_amount() > ceiling) {
    QV_TRY(over, total.floor_amount().sub(ceiling));
    overage = over;
  }
  return BudgetVerdict(total.unpriced_phase_names(), total.floor_amount(), ceiling, judgement, total.is_lower_bound(),
                       overage);
}

}  // namespace quorvel::cost
