// Quoting bytes that may not be text (a file name): quote()'s escapes, and
// each byte outside well-formed UTF-8 as \x and two hex digits.
#include <gtest/gtest.h>

#include <string>

#include "domain/json/utf8.hpp"
#include "domain/text.hpp"

namespace quorvel {
namespace {

TEST(QuoteBytes, EscapesWhatIsNotUtf8AndQuotesTheRestAsQuoteDoes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"a.txt", R"("a.txt")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"a\\b \"q\"\n\t", R"("a\\b \"q\"\n\t")"},
      {"\xff.txt", R"("\xff.txt")"},
      {"\x80", R"("\x80")"},                      // a lone continuation byte
      {"caf\xc3", R"("caf\xc3")"},                // a sequence cut short at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},            // ... and before the end
      {"\xc0\xaf", R"("\xc0\xaf")"},              // an overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate
      {"\\xff", R"("\\xff")"},                    // the text "\xff" is not the byte
  };
  for (const Case& c : cases) {
    const std::string quoted = quote_bytes(c.in);
    EXPECT_EQ(quoted, c.out) << c.in;
    EXPECT_TRUE(json::is_valid_utf8(quoted)) << c.in;
    if (json::is_valid_utf8(c.in)) {
      EXPECT_EQ(quoted, quote(c.in)) << c.in;
    }
  }
}

}  // namespace
}  // namespace quorvel
