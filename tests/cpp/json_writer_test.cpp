// The compact body writer: string escaping, member writers, the logging
// member, and bodies that read back through the reader.
#include "domain/json/writer.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/reader.hpp"

namespace quorvel::json {
namespace {

TEST(JsonWriter, EscapesStrings) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // Rows with a NUL give string_view an explicit length, because construction from a pointer stops
  // at the first NUL. One literal is split after \xFF since the b that follows is a hex digit and
  // would join the escape. The cut-off sequence E2 82 yields one U+FFFD, but the encoded surrogate
  // ED A0 80 yields three, one per byte.
  const Case cases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      // Ill-formed UTF-8 cannot travel in a JSON text: each piece becomes U+FFFD.
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      // Plain runs between the characters that need care, at either end too.
      {"ab\"cd\\ef\ngh", R"("ab\"cd\\ef\ngh")"},
      {"\"lead", R"("\"lead")"},
      {"trail\t", R"("trail\t")"},
      {std::string_view("x\x01y\x00", 4), R"("x\u0001y\u0000")"},
      {"d/caf\xC3\xA9/f\xFFg.txt", "\"d/caf\xC3\xA9/f\xEF\xBF\xBDg.txt\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_literal(c.text), c.json) << c.json;
}

TEST(JsonWriter, EscapesACharacterNeedingCareAtAnyPlaceInALongRun) {
  // Plain runs are taken a word at a time: each character that needs care
  // (and its neighbours in value) at every offset of a run of 20.
  struct Special {
    std::string_view raw;
    std::string_view json;
  };
  // The plain entries sit at the edges of the ranges that need care: space follows 0x1f, ! and #
  // surround the quote, [ and ] surround the backslash, and 0x7f is the last value below 0x80. An
  // off-by-one comparison would mistreat one of them.
  const Special specials[] = {
      {std::string_view("\x00", 1), R"(\u0000)"}, {"\x1f", R"(\u001f)"}, {"\n", R"(\n)"}, {"\"", R"(\")"},
      {"\\", R"(\\)"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\x80", "\xEF\xBF\xBD"},
      {" ", " "}, {"!", "!"}, {"#", "#"}, {"[", "["}, {"]", "]"}, {"\x7f", "\x7f"},
  };
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 20; ++at) {
      // Different letters on each side reveal a run that was cut short or copied from the wrong
      // place. At offset 3 the input is aaa, the special bytes, then 17 b's; at 20 the special
      // bytes come last.
      const std::string raw = std::string(at, 'a') + std::string(special.raw) + std::string(20 - at, 'b');
      const std::string json =
          "\"" + std::string(at, 'a') + std::string(special.json) + std::string(20 - at, 'b') + "\"";
      EXPECT_EQ(string_literal(raw), json) << special.json << " at " << at;
    }
  }
}

TEST(JsonWriter, MemberWriters) {
  Writer w;
  w.begin_object();
  w.text_member("name", "img");
  w.number_member("port", 9000);
  // The largest 64-bit unsigned value must keep its digits; passing through a double would round
  // it to 18446744073709551616.
  w.number_member("big", 18446744073709551615ull);
  w.bool_member("autoResumeEnabled", true);
  w.text_list_member("ingressNetworkConnectors", std::vector<std::string>{});
  w.text_list_member("capabilities", std::vector<std::string>{"ALL", "x\"y"});
  // An absent list becomes null, whereas the empty list above becomes [].
  w.text_list_or_null_member("absent", std::nullopt);
  w.text_list_or_null_member("present", std::vector<std::string>{"a"});
  // std::map orders its keys, so a comes out before b although b is given first.
  w.text_map_member("tags", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});
  w.text_map_member("none", {});
  w.hook_switch_member("run", true);
  w.hook_switch_member("suspend", false);
  w.empty_object_member("allPorts");
  w.null_member("n");
  w.key("resources").begin_array();
  w.begin_object().number_member("minimumMemoryInMiB", 2048).end_object();
  w.begin_object().end_object();
  w.end_array();
  w.end_object();
  EXPECT_EQ(w.text(),
            R"({"name":"img","port":9000,"big":18446744073709551615,"autoResumeEnabled":true,)"
            R"("ingressNetworkConnectors":[],"capabilities":["ALL","x\"y"],"absent":null,"present":["a"],)"
            R"("tags":{"a":"1","b":"2"},"none":{},"run":"ENABLED","suspend":"DISABLED","allPorts":{},"n":null,)"
            R"("resources":[{"minimumMemoryInMiB":2048},{}]})");
}

TEST(JsonWriter, EmptyObjectAndArrays) {
  EXPECT_EQ(Writer().empty_object().take(), "{}");
  Writer w;
  // A closed nested container counts as a finished value: a comma follows {}, but none follows an
  // opening bracket or precedes a closing one.
  w.begin_array().number(1).text("a").boolean(false).null().empty_object().begin_array().end_array().end_array();
  EXPECT_EQ(w.take(), R"([1,"a",false,null,{},[]])");
}

TEST(JsonWriter, LoggingMember) {
  struct Case {
    std::optional<LoggingValue> logging;
    std::string_view json;
  };
  // A missing group or stream is left out of cloudWatch instead of being written as null, so with
  // both missing that object is empty. A missing LoggingValue makes the whole member null.
  const Case cases[] = {
      {LoggingValue::disabled(), R"({"logging":{"disabled":{}}})"},
      {LoggingValue::cloud_watch("g", std::nullopt), R"({"logging":{"cloudWatch":{"logGroup":"g"}}})"},
      {LoggingValue::cloud_watch("g", "s/0123"), R"({"logging":{"cloudWatch":{"logGroup":"g","logStream":"s/0123"}}})"},
      {LoggingValue::cloud_watch(std::nullopt, "s"), R"({"logging":{"cloudWatch":{"logStream":"s"}}})"},
      {LoggingValue::cloud_watch(std::nullopt, std::nullopt), R"({"logging":{"cloudWatch":{}}})"},
      {std::nullopt, R"({"logging":null})"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.begin_object().logging_member(c.logging).end_object();
    EXPECT_EQ(w.text(), c.json);
  }
}

struct Body {
  std::string text;
  std::uint32_t count = 0;
  TextList list;
  TextMap map;

  static constexpr std::string_view kJsonName = "Body";
  static constexpr auto json_members() {
    return std::tuple{member("text", &Body::text), member("count", &Body::count), member("list", &Body::list),
                      member("map", &Body::map)};
  }
};

// Whatever the writer writes, the reader reads back unchanged.
TEST(JsonWriter, RoundTripsThroughTheReader) {
  // NUL is left to its own text, which needs the explicit length of 10. Lone bytes from 0x80 up
  // are ill-formed UTF-8, which the writer replaces, so they could not come back unchanged.
  std::string every_byte;
  for (int c = 1; c < 0x80; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string texts[] = {"", "plain", every_byte, std::string("nul\0inside", 10),
                               "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"};
  for (const auto& text : texts) {
    Writer w;
    w.begin_object();
    w.text_member("text", text);
    w.number_member("count", 4294967295u);
    w.text_list_member("list", std::vector<std::string>{text, "b"});
    // The text serves as a key too, which tries escaping and the empty string in key position.
    w.text_map_member("map", {{text, text}, {"k", "v"}});
    w.end_object();
    auto r = decode<Body>(w.text());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->text, text);
    EXPECT_EQ(r->count, 4294967295u);
    EXPECT_EQ(r->list, (TextList{text, "b"}));
    EXPECT_EQ(r->map, (TextMap{{text, text}, {"k", "v"}}));
  }
}

}  // namespace
}  // namespace quorvel::json
