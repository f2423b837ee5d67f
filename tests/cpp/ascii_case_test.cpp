#include <gtest/gtest.h>

#include <string>

#include "domain/text.hpp"

namespace quorvel {
namespace {

// Only A-Z and a-z fold: digits, punctuation and the bytes of UTF-8 text
// (which a signed char would make negative) pass through unchanged.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    std::string in, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"X-AMZ-DATE", "x-amz-date"},
      {"@[`{", "@[`{"},  // the neighbours of A-Z and a-z
      {"\xC3\x84rger \xC3\xA4", "\xC3\x84rger \xC3\xA4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_lowercase(c.in), c.lower) << c.in;
    EXPECT_TRUE(ascii_iequals(c.in, c.lower)) << c.in;
  }
  EXPECT_EQ(ascii_upper('q'), 'Q');
  EXPECT_EQ(ascii_upper('{'), '{');
  EXPECT_FALSE(ascii_iequals("host", "hosts"));
  EXPECT_FALSE(ascii_iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // one bit apart, not letters
}

}  // namespace
}  // namespace quorvel
