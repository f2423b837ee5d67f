// What a line item costs: dollars estimated from published rates, or no
// estimate at all because no rate is published. Unpriced is not zero: zero is
// a claim about the bill, unpriced a claim about the documentation.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "domain/decimal.hpp"

namespace quorvel::cost {

// The figure shown to people: the amount rounded half to even to 2 places from
// one dollar up (by absolute value) and to 6 below, written with exactly that
// many places (1 -> 1.00, 0.09969984 -> 0.099700, 0.9999995 -> 1.000000).
std::string display_dollars(const Decimal& amount);

// Dollars derived from published rates: an estimate, not the bill.
class EstimatedUsd {
 public:
  explicit EstimatedUsd(Decimal amount) : amount_(amount) {}

  const Decimal& amount() const { return amount_; }
  std::string display_amount() const { return display_dollars(amount_); }
  // "~$0.099700 (estimated)"
  std::string to_string() const;
  // EstimatedUsd(amount="0.0996998400")
  std::string repr() const;

  friend bool operator==(const EstimatedUsd&, const EstimatedUsd&) = default;

 private:
  Decimal amount_;
};

class Unpriced {
 public:
  explicit Unpriced(std::string reason) : reason_(std::move(reason)) {}

  const std::string& reason() const { return reason_; }
  // "unpriced — {reason}"
  std::string to_string() const;
  // Unpriced(reason="...")
  std::string repr() const;

  friend bool operator==(const Unpriced&, const Unpriced&) = default;

 private:
  std::string reason_;
};

class Amount {
 public:
  Amount(EstimatedUsd usd) : value_(std::move(usd)) {}
  Amount(Unpriced unpriced) : value_(std::move(unpriced)) {}

  bool is_priced() const { return std::holds_alternative<EstimatedUsd>(value_); }
  // "estimated-usd" or "unpriced"
  std::string_view kind() const { return is_priced() ? "estimated-usd" : "unpriced"; }
  // Exactly one of the two is present.
  std::optional<EstimatedUsd> usd() const;
  std::optional<Unpriced> unpriced() const;

  // The estimate's or the unpriced text.
  std::string to_string() const;
  // Amount(kind="unpriced")
  std::string repr() const;

  friend bool operator==(const Amount&, const Amount&) = default;

 private:
  std::variant<EstimatedUsd, Unpriced> value_;
};

}  // namespace quorvel::cost
