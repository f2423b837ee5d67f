// The control plane's reply records: what each accepts, and the one Platform
// error a reply that does not decode becomes.
#include "domain/control/wire_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fill_template.hpp"

namespace quorvel::control {
namespace {

using testing::fill_template;

// The three `{}` are filled in order with the operation name, the decoder's own message and the
// quoted body. Tests that look at the whole message build it from this template, so a change of
// wording is made here once.
constexpr std::string_view kDecodeFailure =
    "could not read the {} response ({}). The service model for 2025-09-09 is what this client's shapes are "
    "transcribed from, so a member that has moved is a drift-gate failure rather than a transport bug. Body: {}";

// The reader's text of a failed decode, after checking the rest of the error.
template <class R>
std::string failure_of(std::string_view body, std::string_view operation = "Op") {
  auto r = decode_reply<R>(body, operation);
  // A marker no case expects, so a body that decodes by mistake shows up as a readable mismatch in
  // the caller's comparison.
  if (r.ok()) return "<decoded>";
  const Error& e = r.error();
  EXPECT_EQ(e.kind(), ErrorKind::Platform);
  EXPECT_FALSE(e.wire_kind().has_value());
  // `ADD_FAILURE` records the failure without leaving the function, and `EXPECT_EQ` below
  // dereferences the source, so a missing cause has to return here.
  if (!e.source()) {
    ADD_FAILURE() << "no cause";
    return e.message();
  }
  EXPECT_EQ(e.message(), fill_template(kDecodeFailure, {operation, e.source()->message(), body}));
  return e.source()->message();
}

TEST(WireRecords, GetZarizovImageOptionalMembers) {
  auto r = decode_reply<GetZarizovImageResponseWire>(
      R"({"imageArn":"arn:i","name":"img","state":"CREATED","latestFailedImageVersion":null,"createdAt":1700000000})",
      "GetZarizovImage");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->name, "img");
  EXPECT_FALSE(r->latestActiveImageVersion);
  // This member is sent as an explicit null while the other three are left out; both forms must
  // read as no value.
  EXPECT_FALSE(r->latestFailedImageVersion);
  EXPECT_FALSE(r->tags);
  EXPECT_FALSE(r->updatedAt);
  // The reply writes an integer, yet the member compares as a floating-point number of seconds.
  EXPECT_EQ(r->createdAt, 1700000000.0);

  // A required member that is absent is reported where the object closes: this body is 51
  // characters long and column 51 is its final brace.
  EXPECT_EQ(failure_of<GetZarizovImageResponseWire>(R"({"imageArn":"arn:i","name":"img","state":"CREATED"})",
                                                    "GetZarizovImage"),
            "missing field `createdAt` at line 1 column 51");
}

TEST(WireRecords, TimestampsKeepFractions) {
  // The fraction .125 is an exact binary value, so plain equality works in the loop without a
  // tolerance.
  const std::pair<std::string_view, double> cases[] = {{"1700000000", 1700000000.0}, {"1700000000.125", 1700000000.125}};
  for (const auto& [text, value] : cases) {
    auto r = decode_reply<ManagedZarizovImageSummaryWire>(
        R"({"imageArn":"a","createdAt":)" + std::string(text) + R"(,"updatedAt":)" + std::string(text) + "}", "Op");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->createdAt, value);
    EXPECT_EQ(r->updatedAt, value);
  }
}

TEST(WireRecords, UnknownMembersAreIgnoredWhateverTheirValue) {
  // The values range over scalars, null, an exponent number and nested containers, since an
  // ignored value must still be skipped to its proper end. "Name" differs from the known "name" by
  // case alone; it counts as unknown, so its 5 raises no type error.
  const std::string_view extras[] = {
      R"("extra":"x")", R"("extra":null)", R"("extra":12.5e3)", R"("extra":{"a":{"b":[1,{"c":null}]}})",
      R"("extra":[[],[{}],"s",true])", R"("Name":5)",
  };
  for (auto extra : extras) {
    // Each extra goes in once as the first member and once between known ones, to show that
    // decoding picks up again correctly after the skipped value.
    for (const std::string& body : {R"({)" + std::string(extra) + R"(,"imageArn":"a","name":"n","state":"s"})",
                                    R"({"imageArn":"a","name":"n",)" + std::string(extra) + R"(,"state":"s"})"}) {
      auto r = decode_reply<ZarizovImageSummaryWire>(body, "Op");
      ASSERT_TRUE(r.ok()) << body << ": " << r.error().message();
      EXPECT_EQ(*r, (ZarizovImageSummaryWire{"a", "n", "s"}));
    }
  }
}

TEST(WireRecords, ArrayForm) {
  // A record may also arrive as an array, with its members taken by position in the order the
  // struct lists them.
  auto r = decode_reply<ZarizovImageSummaryWire>(R"(["arn", "name", "CREATED"])", "Op");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (ZarizovImageSummaryWire{"arn", "name", "CREATED"}));

  // Both levels use the array form: the outer array is the list record itself, with items first
  // and nextToken second. Inside items, one record is an array and the next an object, so the form
  // is chosen per record and not per reply.
  auto list = decode_reply<ListImagesResponseWire>(R"([[["a","n","s"],{"imageArn":"b","name":"m","state":"t"}],null])",
                                                   "ListZarizovImages");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].name, "m");
  EXPECT_FALSE(list->nextToken);

  struct Case {
    std::string_view body;
    std::string_view text;
  };
  // Too few elements are reported at the closing bracket, column 15. Too many are reported where
  // the surplus begins: in ["a","n","s","x"] the fourth element opens at column 14. A bare number
  // is neither form and fails on its type.
  const Case cases[] = {
      {R"(["arn", "name"])", "invalid length 2, expected struct ZarizovImageSummaryWire with 3 elements at line 1 column 15"},
      {R"(["a","n","s","x"])", "trailing characters at line 1 column 14"},
      {"5", "invalid type: integer `5`, expected struct ZarizovImageSummaryWire at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<ZarizovImageSummaryWire>(c.body), c.text);
  // The message names the item's struct and not the list's, because the error arises in the nested
  // record; column 11 is the 5 itself.
  EXPECT_EQ(failure_of<ListImagesResponseWire>(R"({"items":[5]})"),
            "invalid type: integer `5`, expected struct ZarizovImageSummaryWire at line 1 column 11");
}

TEST(WireRecords, UnsignedMembers) {
  // Puts `memory` into the body as raw text, so a case can try numbers a u32 could not hold. The
  // text before the number is 190 characters long and errors point at the number's last character:
  // "-1" gives column 192, "2048.5" gives 196 and "4294967296" gives 200. Any edit to this body
  // shifts those columns.
  auto version = [](std::string_view memory) {
    return R"({"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{"uri":"s3://x"},"imageArn":"i",)"
           R"("imageVersion":"1","state":"CREATED","status":"ACTIVE","createdAt":1,)"
           R"("resources":[{"minimumMemoryInMiB":)" +
           std::string(memory) + "}]}";
  };
  auto ok = decode_reply<ZarizovImageVersionSummaryWire>(version("4294967295"), "Op");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_TRUE(ok->resources);
  // 4294967295 is 2^32 - 1, the largest u32; the cases below include the first value past it.
  EXPECT_EQ((*ok->resources)[0].minimumMemoryInMiB, 4294967295u);

  struct Case {
    std::string_view value;
    std::string_view text;
  };
  // A fraction is the wrong type, while an integer outside the range is the right type with a
  // wrong value, hence the two different openings of the message.
  const Case cases[] = {
      {"2048.5", "invalid type: floating point `2048.5`, expected u32 at line 1 column 196"},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 192"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of<ZarizovImageVersionSummaryWire>(version(c.value)), c.text);

  // `snapshot` is spliced in just before the closing brace, so it must be empty or start with its
  // own comma.
  auto build = [](std::string_view snapshot) {
    return R"({"imageArn":"i","imageVersion":"1","buildId":"b","buildState":"SUCCEEDED","architecture":"ARM_64",)"
           R"("chipset":"c","chipsetGeneration":"g","createdAt":1.5)" +
           std::string(snapshot) + "}";
  };
  auto sized = decode_reply<GetImageBuildResponseWire>(build(R"(,"snapshotBuild":{"diskSnapshotSizeInBytes":18446744073709551615})"), "Op");
  ASSERT_TRUE(sized.ok()) << sized.error().message();
  ASSERT_TRUE(sized->snapshotBuild);
  // 2^64 - 1 has no exact double, so this equality holds only if the digits are read as an integer
  // all the way.
  EXPECT_EQ(sized->snapshotBuild->diskSnapshotSizeInBytes, 18446744073709551615ull);
  EXPECT_FALSE(sized->snapshotBuild->memorySnapshotSizeInBytes);
  EXPECT_EQ(failure_of<GetImageBuildResponseWire>(build(R"(,"snapshotBuild":{"codeInstallSizeInBytes":-5})")),
            "invalid value: integer `-5`, expected u64 at line 1 column 196");
}

TEST(WireRecords, SnapshotBuildNullAbsentOrEmpty) {
  // Left without its closing brace on purpose: each tail below supplies it, with or without a
  // further member.
  const std::string base =
      R"({"imageArn":"i","imageVersion":"1","buildId":"b","buildState":"SUCCEEDED","architecture":"ARM_64",)"
      R"("chipset":"c","chipsetGeneration":"g","createdAt":1)";
  for (std::string_view tail : {"}", R"(,"snapshotBuild":null})"}) {
    auto r = decode_reply<GetImageBuildResponseWire>(base + std::string(tail), "GetZarizovImageBuild");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->snapshotBuild);
  }
  auto r = decode_reply<GetImageBuildResponseWire>(base + R"(,"snapshotBuild":{}})", "GetZarizovImageBuild");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->snapshotBuild);
  // An empty object is still a present record, with its members at their defaults. That sets it
  // apart from null and absent, which both leave the optional empty.
  EXPECT_EQ(*r->snapshotBuild, SnapshotBuild{});
}

TEST(WireRecords, FullImageVersion) {
  auto r = decode_reply<ListImageVersionsResponseWire>(
      R"({"items":[{"baseImageArn":"b","buildRoleArn":"r","codeArtifact":{"uri":"s3://x"},"imageArn":"i",)"
      R"("imageVersion":"1","state":"CREATED","status":"INACTIVE","createdAt":1,"baseImageVersion":"7",)"
      R"("description":"d","resources":[{"minimumMemoryInMiB":2048}],"cpuConfigurations":[["ARM_64"]],)"
      R"("egressNetworkConnectors":["e"],"additionalOsCapabilities":["ALL"],"environmentVariables":{"K":"V"},)"
      R"("updatedAt":2.5,"stateReason":"why","tags":{"t":"1"}}],"nextToken":"n2"})",
      "ListZarizovImageVersions");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // An ASSERT and not an EXPECT, because the next line indexes the first item.
  ASSERT_EQ(r->items.size(), 1u);
  const auto& v = r->items[0];
  EXPECT_EQ(v.codeArtifact.uri, "s3://x");
  EXPECT_EQ(v.status, "INACTIVE");
  // In the JSON [["ARM_64"]] the outer array is the list and the inner one is a single
  // configuration in array form.
  EXPECT_EQ(v.cpuConfigurations, (std::vector<CpuConfiguration>{{"ARM_64"}}));
  EXPECT_EQ(v.egressNetworkConnectors, (TextList{"e"}));
  EXPECT_EQ(v.environmentVariables, (TextMap{{"K", "V"}}));
  EXPECT_EQ(v.updatedAt, 2.5);
  EXPECT_EQ(v.stateReason, "why");
  EXPECT_EQ(r->nextToken, "n2");
}

TEST(WireRecords, ZarizovReplies) {
  auto r = decode_reply<ZarizovResponseWire>(
      R"({"zarizovId":"z-1","state":"RUNNING","endpoint":"e.example","imageArn":"i","imageVersion":"3",)"
      R"("stateReason":null,"idlePolicy":{"maxIdleDurationSeconds":60,"suspendedDurationSeconds":0,)"
      R"("autoResumeEnabled":true},"maximumDurationInSeconds":28800,"startedAt":1.5,"terminatedAt":null})",
      "GetZarizov");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->stateReason);
  // The zero suspended duration must come through as a real value; it is not treated as unset.
  EXPECT_EQ(r->idlePolicy, (IdlePolicy{60, 0, true}));
  EXPECT_EQ(r->maximumDurationInSeconds, 28800u);
  EXPECT_EQ(r->startedAt, 1.5);
  EXPECT_FALSE(r->terminatedAt);

  // The body lacks just `endpoint`. It is 71 characters long, so the error falls on the closing
  // brace at column 71. The message is compared whole here, with the operation name and the body
  // in place.
  const std::string no_endpoint = R"({"zarizovId":"z-1","state":"RUNNING","imageArn":"i","imageVersion":"3"})";
  auto missing = decode_reply<ZarizovResponseWire>(no_endpoint, "GetZarizov");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            fill_template(kDecodeFailure, {"GetZarizov", "missing field `endpoint` at line 1 column 71", no_endpoint}));
  // `idlePolicy` may be absent, but once present it needs its own members. Column 93 is the brace
  // closing the inner object, so the failure is found there, before the outer record ends.
  EXPECT_EQ(failure_of<ZarizovResponseWire>(
                R"({"zarizovId":"z","state":"s","endpoint":"e","imageArn":"i","imageVersion":"v","idlePolicy":{}})"),
            "missing field `maxIdleDurationSeconds` at line 1 column 93");

  auto page = decode_reply<ListDazoduveResponseWire>(
      R"({"items":[{"zarizovId":"a","state":"RUNNING","imageArn":"i","imageVersion":"1"},["b","PENDING","i","2"]]})",
      "ListDazoduve");
  ASSERT_TRUE(page.ok()) << page.error().message();
  // The second item was sent as an array and the first as an object; on the decoded side they are
  // the same kind of record.
  EXPECT_EQ(page->items, (std::vector<ZarizovItemWire>{{"a", "RUNNING", "i", "1"}, {"b", "PENDING", "i", "2"}}));
  EXPECT_FALSE(page->nextToken);

  auto token = decode_reply<CreateAuthTokenResponseWire>(
      R"({"authToken":{"x-aws-proxy-auth":"lower","X-aws-proxy-auth":"v"}})", "CreateZarizovAuthToken");
  ASSERT_TRUE(token.ok());
  // The two keys differ by case alone and must stay separate entries. Folding the case would let
  // one token overwrite the other.
  EXPECT_EQ(token->authToken, (TextMap{{"X-aws-proxy-auth", "v"}, {"x-aws-proxy-auth", "lower"}}));
  EXPECT_EQ(failure_of<CreateAuthTokenResponseWire>(R"({"authToken":"v"})"),
            "invalid type: string \"v\", expected a map at line 1 column 16");
}

TEST(WireRecords, DecodingMessageQuotesTheBodysFirstCharacters) {
  // 2,000 two-byte characters: the message quotes the first 512 of them.
  std::string body;
  // Each character takes two bytes, so the body is 4,000 bytes long. The quote of 512 characters
  // is 1,024 bytes; a limit counted in bytes would stop at 256 characters and fail the comparison.
  for (int i = 0; i < 2000; ++i) body += "\xC3\xA9";
  auto r = decode_reply<DeleteImageResponseWire>(body, "DeleteZarizovImage");
  ASSERT_FALSE(r.ok());
  std::string quoted;
  for (int i = 0; i < 512; ++i) quoted += "\xC3\xA9";
  EXPECT_EQ(r.error().message(),
            fill_template(kDecodeFailure, {"DeleteZarizovImage", "expected value at line 1 column 1", quoted}));

  // Ill-formed UTF-8 is quoted with U+FFFD for each ill-formed piece.
  auto bad = decode_reply<DeleteImageResponseWire>("\xFF\xE2\x82x\xF0\x9F", "DeleteZarizovImage");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), fill_template(kDecodeFailure, {"DeleteZarizovImage", "expected value at line 1 column 1",
                                                                  "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD"}));

  // A short body is quoted whole, the empty one as nothing.
  EXPECT_EQ(failure_of<DeleteImageResponseWire>(""), "EOF while parsing a value at line 1 column 0");
  // A complete record followed by more text is refused. The object ends at column 42, a space
  // follows, and the bracket at column 44 is the first surplus character.
  EXPECT_EQ(failure_of<DeleteImageResponseWire>(R"({"imageIdentifier":"x","state":"DELETING"} [])"),
            "trailing characters at line 1 column 44");
}

TEST(WireRecords, ServiceErrorMessage) {
  struct Case {
    std::string_view body;
    std::optional<std::string> message;
  };
  // A message is taken exactly as sent, outer spaces included, from an object or from the full
  // five-element array. Null, a wrong type, a repeated member, a short array, trailing text and
  // non-JSON all give no message. The member name is case-sensitive, so "Message" does not count.
  const Case cases[] = {
      {R"({"message":"Rate exceeded","quotaCode":"q"})", "Rate exceeded"},
      {R"({"__type":"x","message":"  spaced  "})", "  spaced  "},
      {R"(["m","q","s","t","r"])", "m"},
      {R"({"message":null})", std::nullopt},
      {R"({"Message":"capital"})", std::nullopt},
      {R"({"message":"a","message":"b"})", std::nullopt},
      {R"({"message":5})", std::nullopt},
      {R"(["m"])", std::nullopt},
      {"", std::nullopt},
      {"<html>Bad Gateway</html>", std::nullopt},
      {R"({"message":"a"} trailing)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(service_error_message(c.body), c.message) << c.body;
}

TEST(WireRecords, AppendPageKeepsOrder) {
  std::vector<ZarizovImageSummaryWire> all;
  append_page(all, {{"a", "1", "s"}, {"b", "2", "s"}});
  // An empty page must leave what has been gathered untouched, so that the third page still lands
  // right after the first.
  append_page(all, {});
  append_page(all, {{"c", "3", "s"}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].imageArn, "a");
  EXPECT_EQ(all[2].imageArn, "c");
}

}  // namespace
}  // namespace quorvel::control
