// Exact decimal numbers for money, rates and quantities: a sign, an unsigned
// 96-bit mantissa and a power-of-ten scale from 0 to 28. No binary floating
// point is involved anywhere in its arithmetic.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel {

class Decimal {
 public:
  static constexpr std::uint32_t kMaxScale = 28;
  using Mantissa = unsigned __int128;  // only the low 96 bits are ever used

  // Zero, scale 0.
  constexpr Decimal() = default;

  static Decimal from_u64(std::uint64_t value) { return Decimal(value, 0, false); }
  // The value mantissa / 10^scale with the given sign; none when the mantissa
  // needs more than 96 bits or the scale is above 28.
  static std::optional<Decimal> from_parts(Mantissa mantissa, std::uint32_t scale, bool negative = false);

  // Plain positional text ("-12.340", ".5", "7."), or scientific notation when
  // the text holds an e or E ("1e1", "2.5E-3"). Surrounding whitespace is not
  // accepted. Digits that cannot be held exactly are refused, never rounded
  // (trailing fractional zeros beyond scale 28 are dropped, as they change nothing).
  static Result<Decimal> parse(std::string_view text);

  Mantissa mantissa() const { return mantissa_; }
  std::uint32_t scale() const { return scale_; }
  bool is_negative() const { return negative_; }
  bool is_zero() const { return mantissa_ == 0; }

  // Addition keeps the larger scale; multiplication the sum of the scales;
  // division the smallest scale (not below the scale difference) at which the
  // quotient is exact, else as many digits as fit. A result that does not fit
  // is rounded half to even; one that cannot fit at scale 0 is an overflow
  // (kind Unexpected), as is a division by zero.
  Result<Decimal> add(const Decimal& other) const;
  Result<Decimal> sub(const Decimal& other) const;
  Result<Decimal> mul(const Decimal& other) const;
  Result<Decimal> div(const Decimal& other) const;

  Decimal negated() const;
  Decimal abs() const;
  // Trailing fractional zeros removed (1.500 -> 1.5, 2.000 -> 2).
  Decimal normalized() const;
  // Rounded half to even to at most `places` fractional digits; unchanged when
  // its scale is already at most `places`.
  Decimal round_dp(std::uint32_t places) const;

  // Plain positional notation with every digit of the scale ("0.0996998400").
  std::string to_string() const;
  // Rounded half to even to `places` and written with exactly that many places.
  std::string to_fixed(std::uint32_t places) const;
  // The nearest double (lossy; for seconds only, never for money).
  double to_double() const;

  // Numeric comparison: 1.50 == 1.5.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  constexpr Decimal(Mantissa m, std::uint32_t scale, bool negative)
      : mantissa_(m), scale_(static_cast<std::uint8_t>(scale)), negative_(negative && m != 0) {}

  Mantissa mantissa_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

}  // namespace quorvel
