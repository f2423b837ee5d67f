/*
 * Formats costs as display text and as diagnostic text, with Amount choosing by the alternative
 * its variant holds.
 */
#include "domain/cost/amount.hpp"

#include "domain/text.hpp"

namespace quorvel::cost {

std::string display_dollars(const Decimal& amount) {
  // The branch is chosen on the unrounded figure: 0.9999995 shows six places.
  const bool dollars = amount.abs() >= Decimal::from_u64(1);
  // By absolute value, so -3 shows as -3.00, and 12.345 rounds to 12.34.
  return amount.to_fixed(dollars ? 2 : 6);
}

std::string EstimatedUsd::to_string() const { return "~$" + display_amount() + " (estimated)"; }

std::string EstimatedUsd::repr() const { return "EstimatedUsd(amount=" + quote(amount_.to_string()) + ")"; }

std::string Unpriced::to_string() const { return "unpriced \u2014 " + reason_; }

std::string Unpriced::repr() const { return "Unpriced(reason=" + quote(reason_) + ")"; }

std::optional<EstimatedUsd> Amount::usd() const {
  // get_if gives null for the other alternative, so no exception arises; the caller receives a
  // copy.
  if (auto* u = std::get_if<EstimatedUsd>(&value_)) return *u;
  return std::nullopt;
}

std::optional<Unpriced> Amount::unpriced() const {
  if (auto* u = std::get_if<Unpriced>(&value_)) return *u;
  return std::nullopt;
}

std::string Amount::to_string() const {
  // Tested first because std::get throws on the wrong alternative.
  return is_priced() ? std::get<EstimatedUsd>(value_).to_string() : std::get<Unpriced>(value_).to_string();
}

// Shows the kind alone, without figure or reason.
std::string Amount::repr() const { return "Amount(kind=" + quote(kind()) + ")"; }

}  // namespace quorvel::cost
