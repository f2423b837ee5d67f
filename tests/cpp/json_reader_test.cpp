// The JSON reader: values of every member type, both record forms, and the
// exact failure texts with their positions.
#include "domain/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::json {
namespace {

struct Inner {
  // A plain member such as n is required, while an optional one may be absent or null.
  std::uint32_t n = 0;
  std::optional<std::string> note;

  static constexpr std::string_view kJsonName = "Inner";
  // The order here is part of the format: the array form fills members by position, so [2,"two"]
  // sets n to 2 and note to "two". Reordering the list changes what such input means.
  static constexpr auto json_members() { return std::tuple{member("n", &Inner::n), member("note", &Inner::note)}; }
  // Comparing vectors and optionals of Inner in the tests needs this operator.
  friend bool operator==(const Inner&, const Inner&) = default;
};

// A record with one member, used for the singular wording of the length error and as the smallest
// holder for a long text.
struct One {
  std::string uri;
  static constexpr std::string_view kJsonName = "One";
  static constexpr auto json_members() { return std::tuple{member("uri", &One::uri)}; }
};

// One member of every supported type.
struct Sample {
  std::string s;
  double t = 0.0;
  std::uint32_t u = 0;
  std::uint64_t w = 0;
  bool b = false;
  // From here on the members are optional, so the documents built by sample_doc may leave them
  // out. The five above must be present.
  std::optional<TextMap> m;
  std::optional<TextList> l;
  std::optional<std::vector<Inner>> items;
  std::optional<Inner> inner;
  std::optional<std::set<std::string>> names;
  std::optional<std::vector<std::uint32_t>> pids;

  static constexpr std::string_view kJsonName = "Sample";
  static constexpr auto json_members() {
    using T = Sample;
    // The declared order also decides which missing member is told first: a document lacking s, t
    // and u reports s.
    return std::tuple{member("s", &T::s),         member("t", &T::t),         member("u", &T::u),
                      member("w", &T::w),         member("b", &T::b),         member("m", &T::m),
                      member("l", &T::l),         member("items", &T::items), member("inner", &T::inner),
                      member("names", &T::names), member("pids", &T::pids)};
  }
};

// The required members {"s":"x","t":1,"u":2,"w":3,"b":true} with the value
// of `key` replaced, or with `key` added at the end.
std::string sample_doc(std::string_view key = {}, std::string_view value = {}) {
  // The exact spacing matters, as the expected columns are counted from it: the value of s starts
  // at column 6, t at 14, u at 20, w at 26 and b at 32. The closing brace is at column 36, so the
  // value of an added one-letter key starts at column 41.
  const std::pair<std::string_view, std::string_view> base[] = {
      {"s", "\"x\""}, {"t", "1"}, {"u", "2"}, {"w", "3"}, {"b", "true"}};
  std::string doc = "{";
  bool found = false;
  for (const auto& [k, v] : base) {
    // A size above 1 means that a member already follows the opening brace.
    if (doc.size() > 1) doc += ",";
    doc += "\"" + std::string(k) + "\":";
    // Replacing in place, instead of adding the key again, avoids a duplicate field error that
    // would hide the failure under test.
    if (k == key) {
      doc += value;
      found = true;
    } else {
      doc += v;
    }
  }
  // An empty key means no change, so a call without arguments returns the plain valid document.
  if (!found && !key.empty()) doc += ",\"" + std::string(key) + "\":" + std::string(value);
  return doc + "}";
}

// A document that decodes against expectation yields a marker text, so the caller's comparison
// fails with a readable difference. The error kind is checked here for all callers.
std::string error_of_sample(std::string_view doc) {
  auto r = decode<Sample>(doc);
  if (r.ok()) return "<decoded>";
  EXPECT_EQ(r.error().kind(), ErrorKind::Platform);
  return r.error().message();
}

TEST(JsonReader, DecodesEveryMemberType) {
  // The document puts many edge values in one pass: a surrogate pair that joins into one four-byte
  // character, the largest u32 and u64, both record forms side by side in items, and members out
  // of declared order inside inner.
  auto r = decode<Sample>(
      R"({"s":"caf\u00e9 \"q\" \\ \/ \b\f\n\r\t \ud83d\ude00","t":1.5e9,"u":4294967295,"w":18446744073709551615,)"
      R"("b":false,"m":{"b":"2","a":"1","b":"3"},"l":["x","y"],"items":[{"n":1},[2,"two"]],)"
      R"("inner":{"note":null,"n":7},"names":["b","a","b"],"pids":[3,1]})");
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->s, "caf\xC3\xA9 \"q\" \\ / \b\f\n\r\t \xF0\x9F\x98\x80");
  EXPECT_EQ(r->t, 1.5e9);
  EXPECT_EQ(r->u, 4294967295u);
  EXPECT_EQ(r->w, std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(r->b);
  EXPECT_EQ(r->m, (TextMap{{"a", "1"}, {"b", "3"}}));  // a repeated map key keeps its last value
  EXPECT_EQ(r->l, (TextList{"x", "y"}));
  EXPECT_EQ(r->items, (std::vector<Inner>{{1, std::nullopt}, {2, "two"}}));
  EXPECT_EQ(r->inner, (Inner{7, std::nullopt}));
  // The repeated "b" collapses in the set, while pids below keeps its input order.
  EXPECT_EQ(r->names, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(r->pids, (std::vector<std::uint32_t>{3, 1}));
}

TEST(JsonReader, OptionalMembersAbsentOrNull) {
  // Leaving a member out and giving null must end the same way, with an empty optional.
  const std::string docs[] = {
      sample_doc(),
      R"({"s":"x","t":1,"u":2,"w":3,"b":true,"m":null,"l":null,"items":null,"inner":null,"names":null,"pids":null})"};
  for (const auto& doc : docs) {
    auto r = decode<Sample>(doc);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->m || r->l || r->items || r->inner || r->names || r->pids);
  }
}

TEST(JsonReader, TimestampsTakeAnyNumber) {
  struct Case {
    std::string_view text;
    double value;
  };
  // 1e-400 is too small for a double and becomes 0, while 1e400 is refused in ValueFailureTexts. A
  // zero with a huge exponent is still zero, not out of range. 18446744073709551616 is one above
  // the largest u64, yet fine for a double member.
  const Case cases[] = {
      {"1700000000", 1700000000.0}, {"1700000000.25", 1700000000.25}, {"-1", -1.0},
      {"1e300", 1e300},             {"1E2", 100.0},                   {"0.1", 0.1},
      {"-0", -0.0},                 {"1e-400", 0.0},                  {"18446744073709551616", 18446744073709551616.0},
      {"0e999999999999", 0.0},
  };
  for (const auto& c : cases) {
    auto r = decode<Sample>(sample_doc("t", c.text));
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->t, c.value) << c.text;
    // -0.0 == 0.0 holds in C++, so only the sign bit shows that "-0" kept its sign.
    EXPECT_EQ(std::signbit(r->t), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonReader, SkipsUnknownMembersOfAnyShape) {
  // Skipping has to balance nested brackets and step over the escaped quote in c, or the reader
  // would lose its place before it reaches s. Unknown members stand both before and after the
  // known ones.
  auto r = decode<Sample>(
      R"({"x":{"a":[1,-2.5e3,{"b":null}],"c":"\u00e9\"","d":{}},"s":"x","t":1,"u":2,"w":3,"b":true,)"
      R"("y":[[],[true,false]],"z":"\u12ab","v":0})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->s, "x");
  // A skipped text is not read as UTF-8.
  EXPECT_TRUE(decode<Sample>(sample_doc("x", "\"\xFF\"")).ok());
}

TEST(JsonReader, ArrayForm) {
  // Values are taken by position, and null is accepted where the member is optional.
  auto r = decode<Inner>(R"([5, "five"])");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Inner{5, "five"}));
  r = decode<Inner>("[5,null]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Inner{5, std::nullopt}));
}

struct ErrorCase {
  std::string_view doc;
  std::string_view text;
};

TEST(JsonReader, RecordFailureTexts) {
  // The column is that of the last character read, or of the offending one. A repeated key is told
  // at its closing quote, before its value is read: in the first row the second "n" spans columns
  // 19 to 21. A key whose first value was null still counts as seen. A missing field is told at
  // the closing brace, a newline restarts the column count, and empty input gives column 0.
  const ErrorCase cases[] = {
      {R"({"n":1,"note":"a","n":2})", "duplicate field `n` at line 1 column 21"},
      {R"({"n":1,"n" :2})", "duplicate field `n` at line 1 column 11"},
      {R"({"note":null,"note":"a","n":1})", "duplicate field `note` at line 1 column 19"},
      {R"({"note":"a"})", "missing field `n` at line 1 column 12"},
      {"{\n  \"note\": \"a\"\n}", "missing field `n` at line 3 column 1"},
      {"[]", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Inner with 2 elements at line 1 column 3"},
      {R"([1,"a","b"])", "trailing characters at line 1 column 8"},
      {R"([1,"a",])", "trailing comma at line 1 column 8"},
      {R"([1,"a" "b"])", "trailing characters at line 1 column 8"},
      {R"([1 "a"])", "expected `,` or `]` at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Inner at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct Inner at line 1 column 2"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Inner at line 1 column 3"},
      {"null", "invalid type: null, expected struct Inner at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Inner at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Inner at line 1 column 3"},
      {R"({"n":1} x)", "trailing characters at line 1 column 9"},
      {R"({"n":1,})", "trailing comma at line 1 column 8"},
      {R"({"n":1 "note":"a"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"n" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"n":)", "EOF while parsing a value at line 1 column 5"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = decode<Inner>(c.doc);
    ASSERT_FALSE(r.ok()) << c.doc;
    // The whole message is compared, so a change of wording or position in the reader shows up
    // here.
    EXPECT_EQ(r.error().message(), c.text) << c.doc;
  }
  // A single-member record says "element".
  auto one = decode<One>("[]");
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().message(), "invalid length 0, expected struct One with 1 element at line 1 column 2");
}

// The key and value go through sample_doc, so a row states only what differs from the valid
// document.
struct MemberCase {
  std::string_view key;
  std::string_view value;
  std::string_view text;
};

TEST(JsonReader, ValueFailureTexts) {
  // A scalar is read before its type is refused, so -1 for u, at columns 20 and 21, is told at 21.
  // An array or object is refused before its opening bracket is consumed, so that error is at 19.
  // A number with a fraction or exponent is floating point even when whole, as 1e3 is, and so is
  // -0. 4294967296 is still an integer, just too large for u32, but 18446744073709551616 no longer
  // fits an integer and is shown as a rounded double.
  const MemberCase cases[] = {
      {"u", "-1", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {"u", "4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {"u", "2048.5", "invalid type: floating point `2048.5`, expected u32 at line 1 column 25"},
      {"u", "2048.0", "invalid type: floating point `2048.0`, expected u32 at line 1 column 25"},
      {"u", "1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 22"},
      {"u", "-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 21"},
      {"u", "\"x\"", "invalid type: string \"x\", expected u32 at line 1 column 22"},
      {"u", R"("a\u0001\"\\\n")", "invalid type: string \"a\\u{1}\\\"\\\\\\n\", expected u32 at line 1 column 34"},
      {"u", "null", "invalid type: null, expected u32 at line 1 column 23"},
      {"u", "[1]", "invalid type: sequence, expected u32 at line 1 column 19"},
      {"u", "{}", "invalid type: map, expected u32 at line 1 column 19"},
      {"w", "-1", "invalid value: integer `-1`, expected u64 at line 1 column 27"},
      {"w", "18446744073709551616",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 45"},
      {"t", "\"1\"", "invalid type: string \"1\", expected f64 at line 1 column 16"},
      {"t", "1e400", "number out of range at line 1 column 18"},
      {"b", "1", "invalid type: integer `1`, expected a boolean at line 1 column 32"},
      {"s", "5", "invalid type: integer `5`, expected a string at line 1 column 6"},
      {"s", "null", "invalid type: null, expected a string at line 1 column 9"},
      {"m", "[]", "invalid type: sequence, expected a map at line 1 column 40"},
      {"m", R"({"a":null})", "invalid type: null, expected a string at line 1 column 49"},
      {"m", R"({"a":"1",})", "trailing comma at line 1 column 50"},
      {"l", "\"x\"", "invalid type: string \"x\", expected a sequence at line 1 column 43"},
      {"l", R"(["a",])", "trailing comma at line 1 column 46"},
      {"items", "[5]", "invalid type: integer `5`, expected struct Inner at line 1 column 46"},
      {"items", R"([{"note":"a"}])", "missing field `n` at line 1 column 57"},
      {"inner", "[]", "invalid length 0, expected struct Inner with 2 elements at line 1 column 46"},
      {"inner", R"({"n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 51"},
      {"names", R"(["a",1])", "invalid type: integer `1`, expected a string at line 1 column 50"},
      {"pids", "[1,-2]", "invalid value: integer `-2`, expected u32 at line 1 column 48"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_sample(sample_doc(c.key, c.value)), c.text) << c.value;
  // The required members are checked in declared order, after the whole object.
  EXPECT_EQ(error_of_sample(R"({"b":true,"w":1})"), "missing field `s` at line 1 column 16");
  EXPECT_EQ(error_of_sample("{\"s\":\"x\",\n\"t\":1,\n\"u\":-1}"),
            "invalid value: integer `-1`, expected u32 at line 3 column 6");
}

TEST(JsonReader, SyntaxFailureTexts) {
  // The x rows pass through skipping and the others through reading, and the wording can differ: a
  // comma before a closing bracket is "expected value" here but "trailing comma" in a list that is
  // read. Skipped input must still be valid syntax. Columns count bytes, so the three bytes ED A0
  // 80 after the quote at column 6 put the closing quote at 10.
  const MemberCase cases[] = {
      {"x", "tru", "expected ident at line 1 column 44"},
      {"x", "nul", "expected ident at line 1 column 44"},
      {"x", "01", "invalid number at line 1 column 42"},
      {"x", "1.", "invalid number at line 1 column 43"},
      {"x", "-", "invalid number at line 1 column 42"},
      {"x", "1e", "invalid number at line 1 column 43"},
      {"t", "1.", "invalid number at line 1 column 16"},
      {"t", "1e+}", "invalid number at line 1 column 17"},
      {"t", "-a", "invalid number at line 1 column 15"},
      {"t", "01", "invalid number at line 1 column 15"},
      {"t", "1e99999999999", "number out of range at line 1 column 25"},
      {"x", "[1,]", "expected value at line 1 column 44"},
      {"x", "[1 2]", "expected `,` or `]` at line 1 column 44"},
      {"x", R"({"a":1,})", "key must be a string at line 1 column 48"},
      {"x", R"({"a" 1})", "expected `:` at line 1 column 46"},
      {"x", R"("\q")", "invalid escape at line 1 column 43"},
      {"s", R"("\q")", "invalid escape at line 1 column 8"},
      {"s", R"("\u12G4")", "invalid escape at line 1 column 12"},
      {"s", R"("\ud800")", "unexpected end of hex escape at line 1 column 13"},
      {"s", R"("\ud800x")", "unexpected end of hex escape at line 1 column 13"},
      {"s", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 12"},
      {"s", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 18"},
      {"s", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"s", "\"\xFF\"", "invalid unicode code point at line 1 column 8"},
      {"s", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of_sample(sample_doc(c.key, c.value)), c.text) << c.value;
  // At the end of input the column is that of the last character, here the ninth.
  EXPECT_EQ(error_of_sample(R"({"s":"abc)"), "EOF while parsing a string at line 1 column 9");
}

TEST(JsonReader, ReadsACharacterNeedingCareAtAnyPlaceInALongRun) {
  // Plain runs are scanned many bytes at a time: each character that ends
  // or spoils a run, at every offset of a run of 40, read as a value and
  // skipped as an unknown member's.
  enum class Then { Reads, Control, BadUnicode };
  // The outcome of reading the text; skipping differs from it only for BadUnicode, which a skipped
  // member accepts.
  struct Special {
    std::string_view json;
    std::string_view text;  // as read
    Then then;
  };
  // A lone \xC3 wants a second byte, and at the end of the run the next one is the closing quote,
  // which must not be swallowed. The row with \n before \x80 shows that checking goes on after an
  // escape. \x7f is an ordinary character in JSON, unlike \x01 and \x1f.
  const Special specials[] = {
      {"\xC3\xA9", "\xC3\xA9", Then::Reads},        {"\\u00e9", "\xC3\xA9", Then::Reads},
      {"\\n", "\n", Then::Reads},                    {"\\\"", "\"", Then::Reads},
      {"\x7f", "\x7f", Then::Reads},                  {" ", " ", Then::Reads},
      {"\x01", "", Then::Control},                     {"\x1f", "", Then::Control},
      {"\xFF", "", Then::BadUnicode},                  {"\xED\xA0\x80", "", Then::BadUnicode},
      {"\\n\x80", "", Then::BadUnicode},              {"\xC3", "", Then::BadUnicode},
  };
  for (const auto& special : specials) {
    // The bound is inclusive, so the special character also stands directly before the closing
    // quote. The filler stays at 40 bytes while the position moves through it.
    for (std::size_t at = 0; at <= 40; ++at) {
      const std::string run = std::string(at, 'a') + std::string(special.json) + std::string(40 - at, 'b');
      const std::string doc = R"({"uri":")" + run + "\"}";
      auto read = decode<One>(doc);
      // The required n is supplied, so the result depends only on how the unknown x is skipped.
      auto skipped = decode<Inner>(R"({"n":1,"x":")" + run + "\"}");
      const std::string where = std::string(special.json) + " at " + std::to_string(at);
      switch (special.then) {
        case Then::Reads:
          ASSERT_TRUE(read.ok()) << where << ": " << read.error().message();
          EXPECT_EQ(read->uri, std::string(at, 'a') + std::string(special.text) + std::string(40 - at, 'b')) << where;
          EXPECT_TRUE(skipped.ok()) << where;
          break;
        case Then::Control:
          ASSERT_FALSE(read.ok()) << where;
          // The opening {"uri":" takes 8 bytes, so a character after `at` fillers is at column 9 +
          // at.
          EXPECT_EQ(read.error().message(),
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                        std::to_string(9 + at))
              << where;
          // A raw control character is refused even in a member that is thrown away.
          EXPECT_FALSE(skipped.ok()) << where;
          break;
        case Then::BadUnicode:
          ASSERT_FALSE(read.ok()) << where;
          // Told at the string's closing quote.
          EXPECT_EQ(read.error().message(),
                    "invalid unicode code point at line 1 column " + std::to_string(doc.size() - 1))
              << where;
          EXPECT_TRUE(skipped.ok()) << where;  // a skipped text is not checked for UTF-8
          break;
      }
    }
  }
}

TEST(JsonReader, KeysAreReadUnescaped) {
  auto r = decode<Inner>(R"({"\u006e":3})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->n, 3u);
}

// 127 nested containers are read; the 128th is refused, also inside a
// member that is only skipped.
TEST(JsonReader, NestingLimit) {
  // Builds balanced input, so a failure can come only from the depth and not from a missing
  // bracket.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(decode<Sample>(sample_doc("x", nested(126))).ok());  // 127 with the record's own braces
  // The record itself is level 1, so the 127th bracket is level 128. The value starts at column
  // 41, which puts that bracket at 41 + 126 = 167.
  EXPECT_EQ(error_of_sample(sample_doc("x", nested(127))), "recursion limit exceeded at line 1 column 167");
  // The column is the same with 100000 open brackets: reading stops at the limit and does not go
  // on to the end of input, so the depth of the input cannot exhaust the stack.
  EXPECT_EQ(error_of_sample(sample_doc("x", std::string(100000, '['))), "recursion limit exceeded at line 1 column 167");
  // Objects and arrays share one count. The inner object is level 2 and its brackets start at
  // column 46, so the 126th of them is level 128, at 46 + 125 = 171.
  EXPECT_EQ(error_of_sample(sample_doc("x", R"({"a":)" + std::string(100000, '['))),
            "recursion limit exceeded at line 1 column 171");
}

TEST(JsonReader, OnlyBlanksMayFollow) {
  EXPECT_TRUE(decode<Inner>(" \t\r\n{\"n\":1} \t\r\n").ok());
  // A form feed is not among the four blanks JSON allows, so it counts as trailing text right
  // after the 7-character record.
  auto r = decode<Inner>("{\"n\":1}\f");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "trailing characters at line 1 column 8");
}

}  // namespace
}  // namespace quorvel::json
