// Standard base64: RFC 4648 vectors, round trips, and the strict decoder's
// refusals (non-canonical padding, stray trailing bits, foreign characters);
// the relaxed decoder of protocol buffers' JSON bytes fields.
#include "domain/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::base64 {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648 section 10, plus bytes that use "+" and "/".
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "+/8="},
    {"\xfb\xef\xbe", "++++"},
    {"\xff\xff\xff", "////"},
    {std::string_view("\0", 1), "AA=="},
    {std::string_view("\0\0", 2), "AAA="},
    {std::string_view("\0\0\0", 3), "AAAA"},
};

TEST(Base64, EncodesRfcVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(encode(v.plain), v.encoded);
    EXPECT_EQ(encode(bytes_of(v.plain)), v.encoded);
  }
}

TEST(Base64, DecodesRfcVectors) {
  for (const auto& v : kVectors) {
    auto d = decode(v.encoded);
    ASSERT_TRUE(d.has_value()) << v.encoded;
    EXPECT_EQ(*d, bytes_of(v.plain)) << v.encoded;
  }
}

TEST(Base64, RoundTripsEveryLengthAndByte) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
    const std::string text = encode(data);
    EXPECT_EQ(text.size(), (n + 2) / 3 * 4);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, data);
  }
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(decode(encode(all)), all);
}

TEST(Base64, ThirtyTwoBytesAreFortyFourCharacters) {
  const std::vector<std::uint8_t> key(32, 0xAB);
  const std::string text = encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text, "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=");
}

TEST(Base64, LongTextsDecodeAndAnyBadSymbolIsRefused) {
  // Long enough for the wide path, with every byte value, at each length
  // around its block size; then one bad symbol at each place.
  for (std::size_t n = 90; n <= 120; ++n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + n * 7);
    const std::string text = encode(data);
    std::string out;
    ASSERT_TRUE(decode_into(text, out)) << n;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), data) << n;
  }
  std::vector<std::uint8_t> all(3 * 256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = encode(all);
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (char bad : {'=', '-', '_', ' ', '\n', '\x80', '\xff', '\0', '@', '[', '`', '{', ':', '.'}) {
      std::string broken = text;
      broken[at] = bad;
      std::string out;
      EXPECT_FALSE(decode_into(broken, out)) << "at " << at << " symbol " << int(static_cast<unsigned char>(bad));
    }
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const std::string_view refused[] = {
      // Missing or partial padding: the length must be a multiple of 4.
      "Zg", "Zg=", "Zm8", "Z", "Zm9vY", "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s",
      // Padding where it does not belong.
      "====", "A===", "Z===", "AA=A", "=AAA", "Zg==Zm9v", "Zm9v====", "Zm8=Zm8=",
      // Stray trailing bits in the last symbol.
      "Zh==", "Zm9=", "AB==", "AAB=", "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6t=",
      // Characters outside the standard alphabet, white space included.
      "Zg-=", "Zm_v", " Zg=", "Zg==\n", "Zm 9", "Zm9v\r\n", "Zm\xC3\xA9",
      std::string_view("Zm\09", 4),
  };
  for (auto text : refused) EXPECT_FALSE(decode(text).has_value()) << '"' << text << '"';
}

TEST(Base64, CheckingAndDecodingInPlaceAgreeWithDecode) {
  // Each text: whether it is valid is found without decoding, and a valid
  // one decodes into exactly its decoded size, writing nothing around it.
  std::vector<std::string> texts;
  for (const auto& v : kVectors) texts.emplace_back(v.encoded);
  for (const char* t : {"Zg", "Zg=", "====", "A===", "AA=A", "Zg==Zm9v", "Zh==", "AAB=", "Zg-=", "Zm9v\n"})
    texts.emplace_back(t);
  for (std::size_t n : {47, 48, 49, 95, 96, 97, 1000, 16384}) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + n * 7);
    const std::string text = encode(data);
    texts.push_back(text);
    for (std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 5, text.size() - 1}) {
      std::string broken = text;
      broken[at] = '-';
      texts.push_back(broken);
    }
  }
  // Every byte value in the middle of a block checked whole.
  const std::string wide = encode(std::string(96, '\x7b'));
  for (int byte = 0; byte < 256; ++byte) {
    std::string one = wide;
    one[37] = static_cast<char>(byte);
    texts.push_back(one);
  }
  constexpr char kGuard = '\x5a';
  for (const std::string& text : texts) {
    const auto decoded = decode(text);
    ASSERT_EQ(is_valid(text), decoded.has_value()) << '"' << text << '"';
    if (!decoded) continue;
    ASSERT_EQ(decoded_size(text), decoded->size()) << text;
    std::string room(decoded->size() + 64, kGuard);
    ASSERT_TRUE(decode_to(text, room.data() + 32)) << text;
    EXPECT_EQ(bytes_of(std::string_view(room).substr(32, decoded->size())), *decoded) << text;
    EXPECT_EQ(room.substr(0, 32), std::string(32, kGuard)) << text;
    EXPECT_EQ(room.substr(32 + decoded->size()), std::string(32, kGuard)) << text;
  }
}

// Bytes with "+" and "/" in their standard spelling, and with one and two
// padding characters.
const std::string kMixed("\xfb\xff\xbf\x00\x10\x83\xfb\xef", 8);  // "+/+/ABCD++8="

TEST(Base64Relaxed, TakesEverySpellingOfTheJsonFormAndNothingElse) {
  ASSERT_EQ(encode(kMixed), "+/+/ABCD++8=");
  const struct {
    std::string_view text;
    std::optional<std::string> bytes;  // none: refused
  } rows[] = {
      {"+/+/ABCD++8=", kMixed},
      {"-_-_ABCD--8=", kMixed},
      {"+/+/ABCD++8", kMixed},
      {"-_-_ABCD--8", kMixed},
      {"+/+/\nABCD\n++8=\n", kMixed},
      {"-_-_AB\r\nCD--8\r\n", kMixed},
      {"\n+/+/ABCD++8=", kMixed},
      {"Zg==", "f"},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm\n9v", "foo"},
      {"Zg=\n=", "f"},
      {"", ""},
      {"\r\n", ""},
      // One alphabet throughout.
      {"+/-_ABCD++8=", std::nullopt},
      {"-_+/", std::nullopt},
      // Partial padding, padding inside, a lone symbol.
      {"Zg=", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Z", std::nullopt},
      {"AA=A", std::nullopt},
      {"Zg==Zm9v", std::nullopt},
      // Stray bits stay refused, with or without padding.
      {"Zh==", std::nullopt},
      {"Zh", std::nullopt},
      // Every other character, white space other than line breaks included.
      {"Zm 9v", std::nullopt},
      {"Zm\t9v", std::nullopt},
      {"INVALID!!!BASE64!!!ENCODING====", std::nullopt},
      {"Zm9v.", std::nullopt},
      {"Zm\xC3\xA9", std::nullopt},
      {std::string_view("Zm\09v", 5), std::nullopt},
  };
  for (const auto& r : rows) {
    std::string out = "left over";
    const bool decoded = decode_relaxed_into(r.text, out);
    EXPECT_EQ(decoded, r.bytes.has_value()) << '"' << r.text << '"';
    if (decoded && r.bytes) {
      EXPECT_EQ(out, *r.bytes) << '"' << r.text << '"';
    }
  }
  // The strict decoder stays strict: of these only the standard spellings
  // with padding and no line break pass.
  for (const auto& r : rows) {
    const bool canonical = r.bytes && encode(*r.bytes) == r.text;
    EXPECT_EQ(decode(r.text).has_value(), canonical) << '"' << r.text << '"';
  }
}

TEST(Base64Relaxed, AgreesWithTheStrictDecoderOnEveryCanonicalText) {
  for (std::size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 37 + n * 11);
    const std::string text = encode(data);
    std::string out;
    ASSERT_TRUE(decode_relaxed_into(text, out)) << text;
    EXPECT_EQ(out, data);
  }
}

}  // namespace
}  // namespace quorvel::base64
