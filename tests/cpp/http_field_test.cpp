// What a header may hold: every byte value against the token characters of a
// name, and the three bytes a value may not carry.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "domain/http_field.hpp"

namespace quorvel::http {
namespace {

TEST(HttpField, ANameIsMadeOfTokenCharactersOnly) {
  const std::string_view token_chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool token = token_chars.find(c) != std::string_view::npos;
    EXPECT_EQ(is_field_name(std::string(1, c)), token) << "byte " << b;
    // One bad byte anywhere spoils a name.
    EXPECT_EQ(is_field_name("X-" + std::string(1, c) + "-Y"), token) << "byte " << b;
  }
  struct Case {
    std::string_view text;
    bool name;
  };
  const Case cases[] = {
      {"", false},           {"Content-Type", true}, {"GET", true},          {"x-amz-date", true},
      {"Content Type", false}, {"Host:", false},     {"a\tb", false},        {"caf\xc3\xa9", false},
      {"(comment)", false},  {"a/b", false},         {"a=b", false},         {"{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_field_name(c.text), c.name) << c.text;
}

TEST(HttpField, AValueRefusesOnlyLineBreaksAndNul) {
  struct Case {
    std::string_view text;
    bool value;
  };
  const Case cases[] = {
      {"", true},
      {"text/plain; charset=utf-8", true},
      {" tabs\tand spaces ", true},
      {"caf\xc3\xa9 \x7f", true},
      {"a\rb", false},
      {"a\nb", false},
      {std::string_view("a\0b", 3), false},
      {"ends with a line feed\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_field_value(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace quorvel::http
