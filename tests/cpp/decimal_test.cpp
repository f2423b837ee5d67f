/*
 * Exercises the decimal type that money amounts rest on: parsing, the four operations, rounding,
 * text output and comparison. A value is a whole number of up to 96 bits with at most 28 digits
 * after the point. Results are compared as text, because equality ignores scale and would accept
 * 1.5 for 1.50. Parsing refuses what it cannot hold exactly, whereas arithmetic rounds half to
 * even when digits run out and fails when the whole part does not fit.
 */
#include "domain/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvel {
namespace {

// Returns zero after a failed parse because the fatal ASSERT macros need a function returning
// void. EXPECT still records the bad literal, and the test goes on.
Decimal dec(const char* text) {
  auto parsed = Decimal::parse(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message());
  return parsed.ok() ? parsed.value() : Decimal();
}

constexpr const char* kMax = "79228162514264337593543950335";  // 2^96 - 1
constexpr const char* kTiny = "0.0000000000000000000000000001";  // 10^-28

struct ParseCase {
  const char* text;
  const char* expected;  // nullptr: refused
  // Follows the quoted input in the error message.
  const char* message_tail = "";
};

TEST(DecimalParse, PlainAndScientificTexts) {
  // The written scale is kept, so 1.50 stays 1.50, and an exponent moves the point: 1.50e1 becomes
  // 15.0. Zero loses its sign and takes any exponent without a range error. A 29th decimal is
  // dropped if it is zero and refused if not, since parsing does not round.
  const ParseCase cases[] = {
      {"0.0000276944", "0.0000276944"},
      {"1.50", "1.50"},
      {"-0.01", "-0.01"},
      {"+7", "7"},
      {".5", "0.5"},
      {"7.", "7"},
      {"000123.4500", "123.4500"},
      {"-0", "0"},
      {"0.00", "0.00"},
      {"1e1", "10"},
      {"1E1", "10"},
      {"2.5e-3", "0.0025"},
      {"1.50e1", "15.0"},
      {"1e+2", "100"},
      {"0e999999", "0"},
      {"1e28", "10000000000000000000000000000"},
      {kMax, kMax},
      {kTiny, kTiny},
      // Trailing zeros past scale 28 change nothing and are dropped.
      {"0.50000000000000000000000000000", "0.5000000000000000000000000000"},
      {"79228162514264337593543950336", nullptr, " is outside the range of a 96-bit decimal"},
      {"1e30", nullptr, " is outside the range of a 96-bit decimal"},
      {"0.00000000000000000000000000001", nullptr, " has more than 28 digits after the decimal point"},
      {"1e-29", nullptr, " has more than 28 digits after the decimal point"},
      {"", nullptr, " is not a decimal number"},
      {"abc", nullptr, " is not a decimal number"},
      {".", nullptr, " is not a decimal number"},
      {"1.2.3", nullptr, " is not a decimal number"},
      {"1e", nullptr, " is not a decimal number"},
      {"e5", nullptr, " is not a decimal number"},
      {" 1", nullptr, " is not a decimal number"},
      {"1_000", nullptr, " is not a decimal number"},
      {"--1", nullptr, " is not a decimal number"},
      {"inf", nullptr, " is not a decimal number"},
  };
  for (const auto& c : cases) {
    auto parsed = Decimal::parse(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed->to_string(), c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(parsed.error().message(), "\"" + std::string(c.text) + "\"" + c.message_tail) << c.text;
    }
  }
}

struct ArithCase {
  char op;
  const char* a;
  const char* b;
  const char* expected;  // nullptr: fails with an Unexpected error
};

TEST(DecimalArithmetic, ExactResultsRoundingAndOverflow) {
  // 10 with 28 decimals would need the whole number 10^29, above the 96-bit limit, so one decimal
  // is given up. The added 5 is then a tie and falls to the even 0, while 15 is a tie between 1
  // and 2 and goes to 2. Products round the same way at 28 decimals: 0.000000000000015 x
  // 0.00000000000001 is 1.5 x 10^-28 and becomes 2 x 10^-28. In a quotient, 1.50 / 1 keeps two
  // decimals and 1 / 4 gains the two it needs.
  const ArithCase cases[] = {
      // Addition keeps the larger scale.
      {'+', "0.1", "0.2", "0.3"},
      {'+', "1.50", "2", "3.50"},
      {'+', "0.00310", "0.0996998400", "0.1027998400"},
      {'+', "-1.5", "1.5", "0.0"},
      {'+', kTiny, kTiny, "0.0000000000000000000000000002"},
      {'+', "1", kTiny, "1.0000000000000000000000000001"},
      // Past 96 bits the scale gives way, rounding half to even.
      {'+', "10", kTiny, "10.000000000000000000000000000"},
      {'+', "10", "0.0000000000000000000000000005", "10.000000000000000000000000000"},
      {'+', "10", "0.0000000000000000000000000015", "10.000000000000000000000000002"},
      {'+', "7922816251426433759354395033.5", "0.5", "7922816251426433759354395034"},
      {'+', "7922816251426433759354395033.4", "0.1", "7922816251426433759354395033.5"},
      {'+', "7922816251426433759354395033.5", "0.1", "7922816251426433759354395034"},
      {'+', kMax, "0", kMax},
      {'+', kMax, "1", nullptr},
      {'+', kMax, "0.4", kMax},
      {'-', "0.1", "0.3", "-0.2"},
      {'-', "1", "1.00", "0.00"},
      {'-', "-5", "-5", "0"},
      // Multiplication keeps the sum of the scales while it fits.
      {'*', "3600", "0.0000276944", "0.0996998400"},
      {'*', "7200", "0.0000036667", "0.0264002400"},
      {'*', "2", "0.00155", "0.00310"},
      {'*', "-1.5", "2", "-3.0"},
      {'*', "-1.5", "0", "0.0"},
      {'*', "0.0000000000000001", "0.0000000000000001", "0.0000000000000000000000000000"},
      {'*', "0.00000000000005", "0.000000000000001", "0.0000000000000000000000000000"},
      {'*', "0.000000000000015", "0.00000000000001", "0.0000000000000000000000000002"},
      {'*', "0.4602739726027397260273972603", "0.0811111030", "0.0373333296000000000000000000"},
      {'*', "12345678901234567890.123456789", "1000000000", "12345678901234567890123456789"},
      {'*', "7922816251426433759354395033.5", "10", kMax},
      {'*', kMax, "1", kMax},
      {'*', kMax, "2", nullptr},
      // Division: the smallest scale (from the scale difference up) that is
      // exact, else as many digits as fit.
      {'/', "1", "4", "0.25"},
      {'/', "7200", "2", "3600"},
      {'/', "1.50", "1", "1.50"},
      {'/', "1", "1.00", "1"},
      {'/', "-1", "8", "-0.125"},
      {'/', "0", "5", "0"},
      {'/', "1", "3", "0.3333333333333333333333333333"},
      {'/', "2", "3", "0.6666666666666666666666666667"},
      {'/', "10", "3", "3.3333333333333333333333333333"},
      {'/', "100", "3", "33.333333333333333333333333333"},
      {'/', "1209600", "2628000", "0.4602739726027397260273972603"},
      {'/', "0.0000000000000000000000000005", "2", "0.0000000000000000000000000002"},
      {'/', kMax, "0.5", nullptr},
      {'/', "1", "0", nullptr},
  };
  for (const auto& c : cases) {
    Decimal a = dec(c.a), b = dec(c.b);
    // Any op other than +, - and * divides, so a new operator needs its own branch here.
    Result<Decimal> r = c.op == '+'   ? a.add(b)
                        : c.op == '-' ? a.sub(b)
                        : c.op == '*' ? a.mul(b)
                                      : a.div(b);
    std::string what = std::string(c.a) + " " + c.op + " " + c.b;
    if (c.expected) {
      ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
      EXPECT_EQ(r->to_string(), c.expected) << what;
    } else {
      ASSERT_FALSE(r.ok()) << what << " gave " << r->to_string();
      EXPECT_EQ(r.error().kind(), ErrorKind::Unexpected) << what;
    }
  }
}

TEST(DecimalRounding, RoundFixedAndNormalize) {
  struct Case {
    const char* value;
    std::uint32_t places;
    const char* round_dp;
    const char* fixed;
  };
  // round_dp() shortens but does not pad, so 12.5 at two places stays 12.5 where to_fixed() gives
  // 12.50. Ties go to the even digit: 1.005 gives 1.00 and 1.015 gives 1.02. A negative value that
  // rounds to zero loses its minus sign. Padding the largest value to two places still works in
  // to_fixed(), although that many digits would not fit in 96 bits.
  const Case cases[] = {
      {"0.09969984", 6, "0.099700", "0.099700"},
      {"0.0000004", 6, "0.000000", "0.000000"},
      {"0.0000005", 6, "0.000000", "0.000000"},  // tie to even
      {"0.0000015", 6, "0.000002", "0.000002"},
      {"1.005", 2, "1.00", "1.00"},
      {"1.015", 2, "1.02", "1.02"},
      {"12.5", 2, "12.5", "12.50"},
      {"1", 2, "1", "1.00"},
      {"2.5", 0, "2", "2"},
      {"3.5", 0, "4", "4"},
      {"-2.675", 2, "-2.68", "-2.68"},
      {"-0.0000001", 6, "0.000000", "0.000000"},
      {"2.6252619014573213046495489262", 1, "2.6", "2.6"},
      {kMax, 2, kMax, "79228162514264337593543950335.00"},
  };
  for (const auto& c : cases) {
    Decimal d = dec(c.value);
    EXPECT_EQ(d.round_dp(c.places).to_string(), c.round_dp) << c.value;
    EXPECT_EQ(d.to_fixed(c.places), c.fixed) << c.value;
  }
  // Only zeros after the point are removed; those of 100 are part of the number and stay.
  EXPECT_EQ(dec("1.500").normalized().to_string(), "1.5");
  EXPECT_EQ(dec("2.000").normalized().to_string(), "2");
  EXPECT_EQ(dec("0.000").normalized().to_string(), "0");
  EXPECT_EQ(dec("100").normalized().to_string(), "100");
}

TEST(DecimalCompare, NumericAcrossScalesAndSigns) {
  EXPECT_EQ(dec("1.50"), dec("1.5"));
  EXPECT_LT(dec("-1"), dec("0"));
  EXPECT_LT(dec("-2"), dec("-1.5"));
  EXPECT_GT(dec("0.1292000800"), dec("0.12"));
  EXPECT_EQ(dec("-0"), dec("0.000"));
  // These differ by one in the 29th digit, which a comparison through double could not see.
  EXPECT_LT(dec("79228162514264337593543950334"), dec(kMax));
  EXPECT_LT(dec(kTiny), dec("0.000000000000000000000000001"));
  // 1371.25 has an exact binary form, so the conversion has nothing to round.
  EXPECT_DOUBLE_EQ(dec("1371.25").to_double(), 1371.25);
}

}  // namespace
}  // namespace quorvel
