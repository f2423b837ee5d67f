/*
 * Implements a signed decimal number: an integer mantissa below 2^96, a scale of 0 to 28 digits
 * after the point, and a sign. Arithmetic widens mantissas to 384-bit integers, computes there,
 * and then brings the result back within those limits. Addition and multiplication do this through
 * fit, while division searches for its own scale. Rounding is half to even and is applied once to
 * the full value; a result too large even at scale 0 is returned as an error.
 */
#include "domain/decimal.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "domain/text.hpp"

namespace quorvel {
namespace {

using U128 = unsigned __int128;
// An exclusive bound: the largest mantissa is 2^96 - 1, which has 29 digits.
constexpr U128 kMantissaLimit = U128{1} << 96;

// Unsigned integer wide enough for every intermediate: a 96-bit mantissa
// times 10^56 needs 283 bits.
class Wide {
 public:
  // Twelve 32-bit limbs make 384 bits, with limb 0 the least significant.
  static constexpr int kLimbs = 12;

  Wide() { limbs_.fill(0); }
  explicit Wide(U128 v) {
    limbs_.fill(0);
    for (int i = 0; i < 4; ++i) limbs_[i] = static_cast<std::uint32_t>(v >> (32 * i));
  }

  static Wide pow10(std::uint32_t k) {
    Wide w(1);
    for (std::uint32_t i = 0; i < k; ++i) w.mul_small(10);
    return w;
  }

  bool is_zero() const {
    return std::all_of(limbs_.begin(), limbs_.end(), [](std::uint32_t l) { return l == 0; });
  }
  bool is_odd() const { return (limbs_[0] & 1U) != 0; }
  // Limbs 3 and up being zero means the value is below 2^96.
  bool fits_mantissa() const {
    for (int i = 3; i < kLimbs; ++i)
      if (limbs_[i] != 0) return false;
    return true;
  }
  // Bits above 128 are dropped, so the value must be known to fit before this is called.
  U128 low128() const {
    U128 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 32) | limbs_[i];
    return v;
  }

  // The callers size their operands so that nothing here exceeds 384 bits.
  void mul_small(std::uint32_t m) {
    std::uint64_t carry = 0;
    for (auto& l : limbs_) {
      // The product of two 32-bit values plus a 32-bit carry always fits in 64 bits.
      std::uint64_t p = static_cast<std::uint64_t>(l) * m + carry;
      l = static_cast<std::uint32_t>(p);
      carry = p >> 32;
    }
  }
  void add_small(std::uint32_t a) {
    std::uint64_t carry = a;
    for (auto& l : limbs_) {
      if (carry == 0) break;
      std::uint64_t s = static_cast<std::uint64_t>(l) + carry;
      l = static_cast<std::uint32_t>(s);
      carry = s >> 32;
    }
  }
  static Wide mul(const Wide& a, const Wide& b) {
    Wide r;
    for (int i = 0; i < kLimbs; ++i) {
      if (a.limbs_[i] == 0) continue;
      std::uint64_t carry = 0;
      for (int j = 0; i + j < kLimbs; ++j) {
        // Even with every term at its maximum, (2^32 - 1)^2 + 2 x (2^32 - 1) is exactly 2^64 - 1,
        // so this sum cannot overflow.
        std::uint64_t cur = static_cast<std::uint64_t>(a.limbs_[i]) * b.limbs_[j] + r.limbs_[i + j] + carry;
        r.limbs_[i + j] = static_cast<std::uint32_t>(cur);
        carry = cur >> 32;
      }
    }
    return r;
  }
  static Wide add(const Wide& a, const Wide& b) {
    Wide r;
    std::uint64_t carry = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t s = static_cast<std::uint64_t>(a.limbs_[i]) + b.limbs_[i] + carry;
      r.limbs_[i] = static_cast<std::uint32_t>(s);
      carry = s >> 32;
    }
    return r;
  }
  // a - b with a >= b.
  static Wide sub(const Wide& a, const Wide& b) {
    Wide r;
    std::int64_t borrow = 0;
    for (int i = 0; i < kLimbs; ++i) {
      std::int64_t d = static_cast<std::int64_t>(a.limbs_[i]) - b.limbs_[i] - borrow;
      borrow = d < 0 ? 1 : 0;
      // When the difference is negative, adding 2^32 makes it a valid limb and the borrow passes
      // to the next one. With a < b the last borrow would be lost and the result would wrap.
      r.limbs_[i] = static_cast<std::uint32_t>(d + (borrow << 32));
    }
    return r;
  }
  static int compare(const Wide& a, const Wide& b) {
    for (int i = kLimbs - 1; i >= 0; --i) {
      if (a.limbs_[i] != b.limbs_[i]) return a.limbs_[i] < b.limbs_[i] ? -1 : 1;
    }
    return 0;
  }
  // Binary long division; the divisor is not zero.
  static void divmod(const Wide& n, const Wide& d, Wide& q, Wide& r) {
    // The outputs are cleared before the inputs are read, so q and r must not be the same objects
    // as n or d.
    q = Wide();
    r = Wide();
    for (int bit = kLimbs * 32 - 1; bit >= 0; --bit) {
      // Each step doubles the remainder, brings in the next bit of n from the top, and subtracts d
      // when it fits. The remainder is therefore below d after every step.
      r.shift_left_one();
      if ((n.limbs_[bit / 32] >> (bit % 32)) & 1U) r.limbs_[0] |= 1U;
      if (compare(r, d) >= 0) {
        r = sub(r, d);
        q.limbs_[bit / 32] |= 1U << (bit % 32);
      }
    }
  }

 private:
  void shift_left_one() {
    std::uint32_t carry = 0;
    for (auto& l : limbs_) {
      std::uint32_t next = l >> 31;
      l = (l << 1) | carry;
      carry = next;
    }
  }
  std::array<std::uint32_t, kLimbs> limbs_;
};

// n / d rounded to the nearest integer, ties to the even one.
Wide round_div_half_even(const Wide& n, const Wide& d) {
  Wide q, r;
  Wide::divmod(n, d, q, r);
  // Comparing twice the remainder with d finds the half without fractions: 25 / 10 is a tie and
  // stays at the even 2, while 35 / 10 is a tie that goes from the odd 3 to 4.
  int half = Wide::compare(Wide::add(r, r), d);
  if (half > 0 || (half == 0 && q.is_odd())) q.add_small(1);
  return q;
}

Error overflow_error(std::string_view op) {
  return Error(ErrorKind::Unexpected,
               "decimal overflow in " + std::string(op) + ": the result does not fit 96 bits at any scale from 0 to 28");
}

std::string mantissa_digits(U128 m) {
  // The loop below would give an empty string for zero.
  if (m == 0) return "0";
  std::string out;
  while (m != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// Shared by the arithmetic: `value` / 10^scale made to fit, dropping as few
// digits as possible with one rounding half to even.
static Result<Decimal> fit(const Wide& value, std::uint32_t scale, bool negative, std::string_view op) {
  // Digits beyond scale 28 have to go in any case, so a scale of 30 starts with two dropped.
  std::uint32_t k = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
  for (; k <= scale; ++k) {
    // Every attempt rounds the original value, not the previous attempt. Cutting two digits from
    // 2451 gives 25, whereas cutting one at a time would give 245 and then 24.
    Wide q = k == 0 ? value : round_div_half_even(value, Wide::pow10(k));
    if (q.fits_mantissa()) {
      U128 m = q.low128();
      if (m < kMantissaLimit) return *Decimal::from_parts(m, scale - k, negative);
    }
  }
  return overflow_error(op);
}

// Refuses out-of-range parts with nullopt and never rounds them to fit.
std::optional<Decimal> Decimal::from_parts(Mantissa mantissa, std::uint32_t scale, bool negative) {
  if (mantissa >= kMantissaLimit || scale > kMaxScale) return std::nullopt;
  return Decimal(mantissa, scale, negative);
}

// Reads an optional sign, digits with at most one point, and an optional exponent, then folds
// point and exponent into one scale. It never rounds: text that cannot be held exactly is refused.
Result<Decimal> Decimal::parse(std::string_view text) {
  auto refuse = [&](std::string_view why) { return Error::invalid_arg(quote(text) + std::string(why)); };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;  // integer and fractional digits together
  std::int64_t frac_len = 0;
  bool seen_point = false;
  bool any_digit = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      // Leading zeros are not stored, but those after the point still count in frac_len: "0.05"
      // gives digits "5" and frac_len 2.
      if (!(digits.empty() && c == '0')) digits.push_back(c);
      if (seen_point) ++frac_len;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!any_digit) return refuse(" is not a decimal number");
  std::int64_t exponent = 0;
  if (i < text.size()) {
    if (text[i] != 'e' && text[i] != 'E') return refuse(" is not a decimal number");
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    if (i == text.size()) return refuse(" is not a decimal number");
    for (; i < text.size(); ++i) {
      char c = text[i];
      if (c < '0' || c > '9') return refuse(" is not a decimal number");
      // Digits past this size are still checked but no longer added, so a long exponent cannot
      // overflow the integer.
      if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
    }
    if (exp_negative) exponent = -exponent;
  }
  // `digits` has no leading zeros; the value is digits * 10^-(frac_len - exponent).
  std::int64_t scale = frac_len - exponent;
  // Zero keeps its written scale within 0 to 28 and loses any minus sign. Returning here also
  // guarantees that digits is not empty when back() is called below.
  if (digits.empty()) return Decimal(0, static_cast<std::uint32_t>(std::clamp<std::int64_t>(scale, 0, kMaxScale)), false);
  // Trailing zeros can be removed without changing the value, so they go only while the scale is
  // too large.
  while (scale > static_cast<std::int64_t>(kMaxScale) && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  if (scale > static_cast<std::int64_t>(kMaxScale))
    return refuse(" has more than 28 digits after the decimal point");
  if (scale < 0) {
    // Checked before the zeros are appended, so a huge exponent cannot build a huge string. For
    // "2.5e3" the scale is -2 and the digits become 2500.
    if (-scale > 29) return refuse(" is outside the range of a 96-bit decimal");
    digits.append(static_cast<std::size_t>(-scale), '0');
    scale = 0;
  }
  // With at most 29 digits the loop below stays within 128 bits, which lets the exact limit be
  // tested afterwards.
  if (digits.size() > 29) return refuse(" is outside the range of a 96-bit decimal");
  U128 m = 0;
  for (char c : digits) m = m * 10 + static_cast<unsigned>(c - '0');
  if (m >= kMantissaLimit) return refuse(" is outside the range of a 96-bit decimal");
  return Decimal(m, static_cast<std::uint32_t>(scale), negative);
}

Result<Decimal> Decimal::add(const Decimal& other) const {
  // Both operands are brought to the larger scale so that their mantissas can be combined
  // directly: 1.5 + (-0.25) becomes 150 - 25 = 125 at scale 2, or 1.25.
  std::uint32_t s = std::max(scale_, other.scale_);
  Wide a(mantissa_), b(other.mantissa_);
  a = Wide::mul(a, Wide::pow10(s - scale_));
  b = Wide::mul(b, Wide::pow10(s - other.scale_));
  if (negative_ == other.negative_) return fit(Wide::add(a, b), s, negative_, "addition");
  int c = Wide::compare(a, b);
  if (c == 0) return Decimal(0, s, false);
  // The smaller magnitude is taken from the larger, as Wide::sub requires, and the sign comes from
  // the larger.
  return c > 0 ? fit(Wide::sub(a, b), s, negative_, "addition") : fit(Wide::sub(b, a), s, other.negative_, "addition");
}

Result<Decimal> Decimal::sub(const Decimal& other) const { return add(other.negated()); }

Result<Decimal> Decimal::mul(const Decimal& other) const {
  Wide p = Wide::mul(Wide(mantissa_), Wide(other.mantissa_));
  // Scales add up, so 0.5 x 0.25 is 125 at scale 3. The sum can reach 56, which fit cuts back to
  // 28 or less.
  return fit(p, scale_ + other.scale_, negative_ != other.negative_, "multiplication");
}

Result<Decimal> Decimal::div(const Decimal& other) const {
  if (other.is_zero()) return Error(ErrorKind::Unexpected, "decimal division by zero");
  bool negative = negative_ != other.negative_;
  // The search starts at the difference of the scales, or at 0 if that is negative, so exact
  // results keep few digits.
  std::uint32_t ideal = scale_ > other.scale_ ? scale_ - other.scale_ : 0;
  if (is_zero()) return Decimal(0, ideal, false);
  // At result scale t the mantissa is a * 10^(t - s1 + s2) / b.
  auto quotient_at = [&](std::uint32_t t, Wide& q, Wide& r, Wide& den) {
    std::int64_t e = static_cast<std::int64_t>(t) - scale_ + other.scale_;
    Wide num(mantissa_);
    den = Wide(other.mantissa_);
    if (e >= 0) {
      num = Wide::mul(num, Wide::pow10(static_cast<std::uint32_t>(e)));
    } else {
      // A negative power moves to the denominator, so both sides stay whole numbers.
      den = Wide::mul(den, Wide::pow10(static_cast<std::uint32_t>(-e)));
    }
    Wide::divmod(num, den, q, r);
  };
  auto fits = [](const Wide& q) { return q.fits_mantissa() && q.low128() < kMantissaLimit; };
  auto rounded = [](Wide q, const Wide& r, const Wide& den) {
    int half = Wide::compare(Wide::add(r, r), den);
    if (half > 0 || (half == 0 && q.is_odd())) q.add_small(1);
    return q;
  };
  // Smallest scale from the ideal one up at which the quotient is exact.
  std::optional<std::uint32_t> widest;  // largest scale whose quotient fits
  for (std::uint32_t t = ideal; t <= kMaxScale; ++t) {
    Wide q, r, den;
    quotient_at(t, q, r, den);
    // The quotient grows about tenfold with each scale, so once one does not fit, no later one
    // will.
    if (!fits(q)) break;
    // For 1 / 8 the remainder first vanishes at scale 3, giving 0.125. For 1 / 3 it never does,
    // and the search ends with widest at 28.
    if (r.is_zero()) return Decimal(q.low128(), t, negative);
    widest = t;
  }
  if (widest) {
    // Inexact: as many digits as fit, rounded once.
    for (std::int64_t t = *widest; t >= 0; --t) {
      Wide q, r, den;
      quotient_at(static_cast<std::uint32_t>(t), q, r, den);
      Wide q2 = rounded(q, r, den);
      // Rounding up can push a quotient that just fitted over the limit; the loop then retries
      // with one digit fewer, again from the exact operands.
      if (fits(q2)) return Decimal(q2.low128(), static_cast<std::uint32_t>(t), negative);
    }
    return overflow_error("division");
  }
  // Too large even at the ideal scale: fewer fractional digits.
  for (std::int64_t t = static_cast<std::int64_t>(ideal) - 1; t >= 0; --t) {
    Wide q, r, den;
    quotient_at(static_cast<std::uint32_t>(t), q, r, den);
    Wide q2 = rounded(q, r, den);
    if (fits(q2)) return Decimal(q2.low128(), static_cast<std::uint32_t>(t), negative);
  }
  return overflow_error("division");
}

Decimal Decimal::negated() const { return Decimal(mantissa_, scale_, !negative_); }

Decimal Decimal::abs() const { return Decimal(mantissa_, scale_, false); }

Decimal Decimal::normalized() const {
  U128 m = mantissa_;
  std::uint32_t s = scale_;
  // Only zeros after the point are removed: 1.500 becomes 1.5, while 100 at scale 0 stays 100.
  while (s > 0 && m % 10 == 0) {
    m /= 10;
    --s;
  }
  return Decimal(m, s, negative_);
}

Decimal Decimal::round_dp(std::uint32_t places) const {
  // A number with fewer places is returned unchanged and is not padded; to_fixed does the padding.
  if (scale_ <= places) return *this;
  Wide q = round_div_half_even(Wide(mantissa_), Wide::pow10(scale_ - places));
  return Decimal(q.low128(), places, negative_);
}

std::string Decimal::to_string() const {
  std::string digits = mantissa_digits(mantissa_);
  if (scale_ > 0) {
    // Zeros are added until one digit stands before the point: 5 at scale 3 becomes "0005" and
    // then "0.005".
    if (digits.size() <= scale_) digits.insert(0, scale_ + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale_, 1, '.');
  }
  return negative_ ? "-" + digits : digits;
}

std::string Decimal::to_fixed(std::uint32_t places) const {
  Decimal r = round_dp(places);
  std::string out = r.to_string();
  if (places > r.scale_) {
    // A whole number has no point yet, so 3 with one place becomes "3." and then "3.0".
    if (r.scale_ == 0) out.push_back('.');
    out.append(places - r.scale_, '0');
  }
  return out;
}

double Decimal::to_double() const {
  std::string text = to_string();
  double value = 0;
  // Parsing the decimal text yields the nearest double in one step, without the extra rounding of
  // converting mantissa and power separately.
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  // Aligning the scales compares values rather than forms, so 1.0 and 1.00 are equal.
  std::uint32_t s = std::max(a.scale_, b.scale_);
  Wide wa = Wide::mul(Wide(a.mantissa_), Wide::pow10(s - a.scale_));
  Wide wb = Wide::mul(Wide(b.mantissa_), Wide::pow10(s - b.scale_));
  int c = Wide::compare(wa, wb);
  // Magnitudes were compared, so the order flips for two negatives: 2 is above 1, but -2 is below
  // -1.
  if (a.negative_) c = -c;
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace quorvel
