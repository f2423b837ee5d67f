// The exact decimal: parsing plain and scientific texts, and the four
// operations on two parsed values. Every result is checked against a slow
// reference that works on decimal digit strings: a parse must give exactly
// the written value, and an operation exactly the true result, or, where
// that does not fit, the true result rounded half to even at the largest
// scale that fits.
//
// Input: the first operand's text, optionally "\n" and the second's.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "domain/decimal.hpp"

namespace {

using quorvel::Decimal;

// ---- Non-negative integers as decimal digit strings, no leading zeros ("0" for zero).

std::string trimmed(std::string s) {
  std::size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

int cmp(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string add(const std::string& a, const std::string& b) {
  std::string out;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry; ++i) {
    int d = carry + (i < a.size() ? a[a.size() - 1 - i] - '0' : 0) + (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    out.push_back(static_cast<char>('0' + d % 10));
    carry = d / 10;
  }
  std::reverse(out.begin(), out.end());
  return trimmed(out);
}

// a - b with a >= b.
std::string sub(const std::string& a, const std::string& b) {
  std::string out;
  int borrow = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    int d = (a[a.size() - 1 - i] - '0') - borrow - (i < b.size() ? b[b.size() - 1 - i] - '0' : 0);
    borrow = d < 0;
    out.push_back(static_cast<char>('0' + d + (borrow ? 10 : 0)));
  }
  std::reverse(out.begin(), out.end());
  return trimmed(out);
}

std::string mul(const std::string& a, const std::string& b) {
  std::string out(a.size() + b.size(), '0');
  for (std::size_t i = a.size(); i-- > 0;) {
    int carry = 0;
    for (std::size_t j = b.size(); j-- > 0;) {
      int d = (out[i + j + 1] - '0') + (a[i] - '0') * (b[j] - '0') + carry;
      out[i + j + 1] = static_cast<char>('0' + d % 10);
      carry = d / 10;
    }
    out[i] = static_cast<char>(out[i] + carry);
  }
  return trimmed(out);
}

std::string shifted(const std::string& a, std::size_t zeros) { return a == "0" ? a : a + std::string(zeros, '0'); }

// Long division, one decimal digit at a time; d is not zero.
void divmod(const std::string& n, const std::string& d, std::string& q, std::string& r) {
  q.clear();
  r = "0";
  for (char c : n) {
    r = trimmed(r + c);
    int digit = 0;
    while (cmp(r, d) >= 0) {
      r = sub(r, d);
      ++digit;
    }
    q.push_back(static_cast<char>('0' + digit));
  }
  q = trimmed(q);
}

std::string digits_of(Decimal::Mantissa m) {
  std::string out;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

const std::string kLimit = "79228162514264337593543950336";  // 2^96
bool fits(const std::string& m) { return cmp(m, kLimit) < 0; }

// q rounded up by one when the remainder r of a division by d is over half,
// or exactly half with q odd.
std::string rounded(const std::string& q, const std::string& r, const std::string& d) {
  int half = cmp(add(r, r), d);
  bool odd = (q.back() - '0') % 2 == 1;
  return half > 0 || (half == 0 && odd) ? add(q, "1") : q;
}

struct Exact {
  std::string mantissa;
  std::uint32_t scale = 0;
  bool negative = false;
};

void expect(const quorvel::Result<Decimal>& got, const std::optional<Exact>& want) {
  if (!want) {
    if (got.ok()) std::abort();
    return;
  }
  if (!got.ok()) std::abort();
  const Decimal& d = got.value();
  if (digits_of(d.mantissa()) != want->mantissa || d.scale() != want->scale ||
      d.is_negative() != (want->negative && want->mantissa != "0"))
    std::abort();
}

// The exact value m / 10^scale made to fit: the first k from max(0, scale - 28)
// up at which it rounded to scale - k fits 96 bits.
std::optional<Exact> fitted(const std::string& m, std::uint32_t scale, bool negative) {
  std::uint32_t k = scale > Decimal::kMaxScale ? scale - Decimal::kMaxScale : 0;
  for (; k <= scale; ++k) {
    std::string q = m, r = "0";
    if (k > 0) divmod(m, shifted("1", k), q, r);
    q = rounded(q, r, shifted("1", k));
    if (fits(q)) return Exact{q, scale - k, negative};
  }
  return std::nullopt;
}

// ---- The written value of a text, read independently of Decimal::parse.

struct Written {
  bool negative = false;
  std::string digits;  // all digits, leading zeros dropped
  std::int64_t exponent = 0;  // value = digits * 10^exponent
};

std::optional<Written> read_written(std::string_view t) {
  Written w;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) w.negative = t[i++] == '-';
  std::string all;
  std::int64_t frac = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      all.push_back(t[i]);
      frac += point;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (all.empty()) return std::nullopt;
  std::int64_t exp = 0;
  if (i < t.size()) {
    if (t[i] != 'e' && t[i] != 'E') return std::nullopt;
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i == t.size()) return std::nullopt;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      exp = std::min<std::int64_t>(exp * 10 + (t[i] - '0'), 10'000'000);
    }
    if (neg) exp = -exp;
  }
  w.digits = trimmed(all);
  w.exponent = exp - frac;
  return w;
}

// A successful parse holds exactly the written digits at the written scale
// (trailing fractional zeros beyond scale 28 dropped); a refusal means they
// do not fit 96 bits at a scale from 0 to 28.
void check_parse(std::string_view text, const quorvel::Result<Decimal>& got) {
  auto w = read_written(text);
  if (!w) {
    if (got.ok()) std::abort();
    return;
  }
  std::string digits = w->digits;
  std::int64_t exponent = w->exponent;
  const std::int64_t max_scale = Decimal::kMaxScale;
  if (digits == "0") {
    if (!got.ok() || !got.value().is_zero() || got.value().scale() != std::clamp<std::int64_t>(-exponent, 0, max_scale))
      std::abort();
    return;
  }
  while (exponent < -max_scale && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  if (exponent > 0) {
    if (exponent > 29) {
      if (got.ok()) std::abort();
      return;
    }
    digits = shifted(digits, static_cast<std::size_t>(exponent));
    exponent = 0;
  }
  if (exponent < -max_scale || !fits(digits)) {
    if (got.ok()) std::abort();
    return;
  }
  if (!got.ok()) std::abort();
  const Decimal& d = got.value();
  if (digits_of(d.mantissa()) != digits || d.scale() != -exponent || d.is_negative() != w->negative) std::abort();
  // Written back, it reads the same.
  auto again = Decimal::parse(d.to_string());
  if (!again.ok() || again.value().mantissa() != d.mantissa() || again.value().scale() != d.scale() ||
      again.value().is_negative() != d.is_negative())
    std::abort();
}

Exact exact_of(const Decimal& d) { return {digits_of(d.mantissa()), d.scale(), d.is_negative()}; }

// a + b, exactly, at the larger scale.
Exact exact_sum(const Exact& a, const Exact& b) {
  std::uint32_t s = std::max(a.scale, b.scale);
  std::string x = shifted(a.mantissa, s - a.scale), y = shifted(b.mantissa, s - b.scale);
  if (a.negative == b.negative) return {add(x, y), s, a.negative};
  int c = cmp(x, y);
  if (c == 0) return {"0", s, false};
  return c > 0 ? Exact{sub(x, y), s, a.negative} : Exact{sub(y, x), s, b.negative};
}

std::optional<Exact> expected_quotient(const Exact& a, const Exact& b) {
  if (b.mantissa == "0") return std::nullopt;
  bool negative = a.negative != b.negative;
  std::uint32_t ideal = a.scale > b.scale ? a.scale - b.scale : 0;
  if (a.mantissa == "0") return Exact{"0", ideal, false};
  auto at = [&](std::uint32_t t, std::string& q, std::string& r, std::string& den) {
    std::int64_t e = static_cast<std::int64_t>(t) - a.scale + b.scale;
    std::string num = e >= 0 ? shifted(a.mantissa, static_cast<std::size_t>(e)) : a.mantissa;
    den = e >= 0 ? b.mantissa : shifted(b.mantissa, static_cast<std::size_t>(-e));
    divmod(num, den, q, r);
  };
  std::optional<std::uint32_t> widest;
  for (std::uint32_t t = ideal; t <= Decimal::kMaxScale; ++t) {
    std::string q, r, den;
    at(t, q, r, den);
    if (!fits(q)) break;
    if (r == "0") return Exact{q, t, negative};
    widest = t;
  }
  std::int64_t from = widest ? static_cast<std::int64_t>(*widest) : static_cast<std::int64_t>(ideal) - 1;
  for (std::int64_t t = from; t >= 0; --t) {
    std::string q, r, den;
    at(static_cast<std::uint32_t>(t), q, r, den);
    q = rounded(q, r, den);
    if (fits(q)) return Exact{q, static_cast<std::uint32_t>(t), negative};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 256) return 0;  // longer texts only repeat digits
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = input.find('\n');
  const std::string_view first = input.substr(0, nl);

  auto a = Decimal::parse(first);
  check_parse(first, a);
  if (nl == std::string_view::npos) return 0;
  const std::string_view second = input.substr(nl + 1);
  auto b = Decimal::parse(second);
  check_parse(second, b);
  if (!a.ok() || !b.ok()) return 0;

  const Exact x = exact_of(a.value()), y = exact_of(b.value());
  Exact sum = exact_sum(x, y);
  expect(a.value().add(b.value()), fitted(sum.mantissa, sum.scale, sum.negative));
  Exact diff = exact_sum(x, Exact{y.mantissa, y.scale, !y.negative && y.mantissa != "0"});
  expect(a.value().sub(b.value()), fitted(diff.mantissa, diff.scale, diff.negative));
  expect(a.value().mul(b.value()), fitted(mul(x.mantissa, y.mantissa), x.scale + y.scale, x.negative != y.negative));
  expect(a.value().div(b.value()), expected_quotient(x, y));

  // Comparison agrees with the sign of the exact difference.
  auto order = a.value() <=> b.value();
  if ((diff.mantissa == "0") != (order == 0) || (diff.mantissa != "0" && diff.negative != (order < 0))) std::abort();
  return 0;
}
