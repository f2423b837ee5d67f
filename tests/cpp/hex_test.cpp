// Base16 text: every byte value both ways, the byte-array forms agree with the
// text form, and the refusals of decode.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "domain/hex.hpp"

namespace quorvel {
namespace {

// Tests of hex encoding and decoding: a round trip over the 256 byte values, the form that writes
// into a caller's buffer, input lengths from 0 to 50, and the texts decode must refuse. The buffer
// tests put a "!" just behind the expected output, so one character written too many is noticed.
// Expected digits come from literals or from a plain table lookup, not from the encoder under
// test.
TEST(Hex, EveryByteEncodesAsTwoLowercaseDigitsAndDecodesBack) {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and never end the
  // loop.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string text = hex::encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 6), "000102");
  // The digits of byte b start at 2 * b, so 0x9F starts at 318 and six digits cover 9f, a0 and a1.
  EXPECT_EQ(text.substr(2 * 0x9F, 6), "9fa0a1");
  EXPECT_EQ(text.substr(506), "fdfeff");
  std::string back;
  ASSERT_TRUE(hex::decode(text, back));
  EXPECT_EQ(back, all);
}

TEST(Hex, ByteArraysEncodeAsTheirText) {
  const std::array<std::uint8_t, 8> bytes{0x00, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd, 0xff};
  EXPECT_EQ(hex::encode(bytes), "000f107f80abcdff");
  char into[17] = {};
  into[16] = '!';
  hex::encode_into(bytes, into);
  EXPECT_EQ(std::string(into, 17), "000f107f80abcdff!");  // two characters a byte, none past them
  EXPECT_EQ(hex::encode(std::string_view()), "");
}

TEST(Hex, EveryLengthEncodesWholeBlocksAndTheRestAlike) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<std::uint8_t, 50> bytes{};
  // 37 is odd, so the 50 bytes all differ modulo 256: 0xF9, 0x1E, 0x43 and so on. A block written
  // twice or out of place cannot look right.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 0xF9);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    std::string expected;
    for (std::size_t i = 0; i < n; ++i) {
      expected.push_back(kDigits[bytes[i] >> 4]);
      expected.push_back(kDigits[bytes[i] & 0xF]);
    }
    // n = 0 leaves just the mark, which checks that an empty span writes nothing.
    std::string into(2 * n + 1, '!');
    hex::encode_into(std::span(bytes.data(), n), into.data());
    EXPECT_EQ(into, expected + "!") << n << " bytes";
  }
}

TEST(Hex, DecodeTakesEitherCaseAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  };
  const Case cases[] = {
      {"", true, ""},        {"4a4B", true, "JK"}, {"4", false, ""},   {"4g", false, ""},
      {"g4", false, ""},     {" 4a", false, ""},   {"4a ", false, ""}, {"0x4a", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(hex::decode(c.text, out), c.ok) << c.text;
    // The output is compared on success alone; the test sets no rule for what a refused text
    // leaves in it.
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

}  // namespace
}  // namespace quorvel
