// Shape checks of single control-plane members: Version, NonBlankString,
// RoleArn, CloudWatch log group and log stream.
#include "domain/control/image_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fill_template.hpp"

namespace quorvel::image {
namespace {

using testing::fill_template;

// Fills the "(service model {})" slot of the expected messages below. Those messages are compared
// as whole strings, so a change of model date in the checks has to be repeated here or the refusal
// rows fail together.
constexpr std::string_view kDate = "2025-09-09";

// The templates below are filled from left to right by fill_template, so the order of the "{}"
// slots is part of each one. Here the first slot is the member name given to the check and the
// second is the model date.
constexpr std::string_view kVersionEmpty =
    "{} is empty, but the Version shape requires at least 1 character (service model {}). Omit the member entirely "
    "to let the service choose — an absent version and a blank one are different requests, and only the first is "
    "legal.";
constexpr std::string_view kVersionLong = "{} is {} characters, over the Version ceiling of {} (service model {}).";
// Five slots: the member, its value quoted and escaped, the first whitespace character found, the
// pattern and the date. For "1.0\n" the second slot reads "1.0\n" with a visible backslash, and
// the third shows just the line feed.
constexpr std::string_view kVersionBlank =
    "{} {} contains whitespace ({}), which the Version pattern {} forbids anywhere in the value (service model {}). "
    "A version pasted from a terminal carries a trailing newline and looks fine; this is that.";
constexpr std::string_view kNonBlankEmpty =
    "{} is empty, but the NonBlankString shape requires at least 1 character (service model {}). The shape's own "
    "documentation reads 'a string which is not empty or blank (only whitespace)'.";
constexpr std::string_view kNonBlankLong =
    "{} is {} characters, over the NonBlankString ceiling of {} (service model {}).";
constexpr std::string_view kNonBlankBlank =
    "{} {} contains whitespace ({}), which the NonBlankString pattern {} forbids anywhere in the value (service "
    "model {}). A URI pasted from a console carries a trailing newline and looks fine; this is that.";
// The value goes in twice: quoted in the second slot, then bare in the last one, where it
// completes a sample ARN. For "builder" the sample ends in role/builder.
constexpr std::string_view kRoleShort =
    "{} {} is {} characters, under the RoleArn minimum of {} (service model {}). A value this short is almost "
    "always a role *name* where the ARN was wanted — `arn:aws:iam::<12-digit-account>:role/{}` is the shape.";
constexpr std::string_view kRoleLong = "{} is {} characters, over the RoleArn ceiling of {} (service model {}).";
constexpr std::string_view kRolePattern =
    "{} {} does not match the RoleArn pattern {} (service model {}). It wants `arn:aws:iam::` then **exactly twelve "
    "digits** of account id then `:role/` and a name — so the three things this catches are a role name passed as "
    "an ARN, an ARN for some other service, and an account id with a digit dropped. Rejected here rather than by "
    "AWS because for buildRoleArn the create call happens *after* the artifact upload, so the service's answer "
    "costs you the upload first. Whether the role exists and grants logs on {}/* is not checkable locally and is "
    "still the service's answer to give.";
// The log group and log stream templates spell their member name out, because check_log_group and
// check_log_stream take the value alone, while the other checks are told which member they are
// looking at.
constexpr std::string_view kGroupEmpty =
    "logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString shape requires at least 1 "
    "character (service model {}). Omit the setting entirely to take the service default — a service-created group "
    "under {}/<image-name>.";
constexpr std::string_view kGroupLong =
    "logging.cloudWatch.logGroup is {} characters, over the CloudWatchLoggingLogGroupString ceiling of {} (service "
    "model {}).";
constexpr std::string_view kGroupPattern =
    "logging.cloudWatch.logGroup {} does not match the CloudWatchLoggingLogGroupString pattern {} (service model "
    "{}) — letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted where the group *name* was "
    "wanted. Rejected here rather than by AWS because the create call happens after the artifact upload, so the "
    "service's answer costs you the upload first.";
constexpr std::string_view kStreamEmpty =
    "logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString shape requires at least 1 "
    "character (service model {}). Omit the setting to let the service name the streams inside the configured "
    "group.";
// Three numbers go in, in this order: the actual length, the client's ceiling and the shape's
// ceiling. The middle one is derived: 512 minus the 17 characters of the per-build suffix leaves
// 495.
constexpr std::string_view kStreamLong =
    "logging.cloudWatch.logStream is {} characters, over this client's ceiling of {}. The shape's own ceiling is {} "
    "(service model {}), and the client always appends a 17-character per-build discriminator (`/` + 16 hex) — one "
    "image build is three VMs writing three streams, and the member is an exact stream name, so a fixed configured "
    "name would collapse every build's streams into one. The discriminator is what keeps them tellable apart, and "
    "it needs its room.";
constexpr std::string_view kStreamPattern =
    "logging.cloudWatch.logStream {} contains {}, which the CloudWatchLoggingLogStreamString pattern {} forbids "
    "anywhere in the value (service model {}). A `*` usually means a prefix or glob was intended — the member is an "
    "exact stream name, prefixes are unsupported, and this client's own per-build suffix is how a configured name "
    "behaves like one.";

// At namespace scope, so the table's lambdas can use it without a capture.
const std::string kRole = "arn:aws:iam::123456789012:role/builder";

// One row of the table. The check is stored as a callable and runs inside the loop, so a failure
// is reported under the label of its own row.
struct Case {
  std::string label;
  std::function<Result<void>()> check;
  // Besides empty and a full message there is a third form: the bare word "pattern" asks for a
  // RoleArn pattern refusal without spelling out the whole text. The loop below tells the three
  // apart.
  std::string message;  // empty: accepted
};

// Runs accepted and refused values through the five checks in one table. Boundary rows come in
// pairs, at the ceiling and one character over it, so a change from "over" to "at least" shows up
// at once.
TEST(ImageShapeChecks, TableOfValues) {
  const std::string v2048(2048, 'v');
  const std::string v2049(2049, 'v');
  const std::string g512(512, 'g');
  const std::string s495(495, 's');
  // The prefix up to and including "role/" is 31 characters, so 2048 - 31 + 1 = 2018 letters bring
  // the ARN to 2049, one over the ceiling. It still fits the pattern, which leaves length as the
  // sole reason for refusal.
  const std::string role_long = "arn:aws:iam::123456789012:role/" + std::string(2048 - 31 + 1, 'r');
  // Some rows pin down which rule speaks first. "builder" breaks both the length and the pattern
  // rule and gets the length message; "a\tb c" names the tab, and "a:b*" the colon, because the
  // first offending character is reported. "role/" passes since the pattern's slash is optional
  // and a slash also counts as a name character. The literal for the non-ASCII space is split
  // before "0", as the hex escape would otherwise swallow that digit. Lambdas capturing by
  // reference need the strings above to outlive the loop.
  const Case cases[] = {
      // Version
      {"version ok", [] { return check_version("imageVersion", "1.0"); }, ""},
      {"version 2048", [&] { return check_version("imageVersion", v2048); }, ""},
      {"version empty", [] { return check_version("imageVersion", ""); },
       fill_template(kVersionEmpty, {"imageVersion", kDate})},
      {"version 2049", [&] { return check_version("baseImageVersion", v2049); },
       fill_template(kVersionLong, {"baseImageVersion", "2049", "2048", kDate})},
      {"version trailing newline", [] { return check_version("imageVersion", "1.0\n"); },
       fill_template(kVersionBlank, {"imageVersion", "\"1.0\\n\"", "\"\\n\"", "\"[^\\\\s]+\"", kDate})},
      {"version inner space", [] { return check_version("imageVersion", "1 0"); },
       fill_template(kVersionBlank, {"imageVersion", "\"1 0\"", "\" \"", "\"[^\\\\s]+\"", kDate})},
      {"version vertical tab", [] { return check_version("imageVersion", "1\v0"); },
       fill_template(kVersionBlank, {"imageVersion", "\"1\\u{b}0\"", "\"\\u{b}\"", "\"[^\\\\s]+\"", kDate})},
      {"version non-ascii space passes", [] { return check_version("imageVersion", "1\xC2\xA0" "0"); }, ""},
      // NonBlankString
      {"nonblank ok", [] { return check_non_blank_string("buildId", "b-1"); }, ""},
      {"nonblank empty", [] { return check_non_blank_string("nameFilter", ""); },
       fill_template(kNonBlankEmpty, {"nameFilter", kDate})},
      {"nonblank 2049", [&] { return check_non_blank_string("codeArtifact.uri", v2049); },
       fill_template(kNonBlankLong, {"codeArtifact.uri", "2049", "2048", kDate})},
      {"nonblank tab first of several", [] { return check_non_blank_string("buildId", "a\tb c"); },
       fill_template(kNonBlankBlank, {"buildId", "\"a\\tb c\"", "\"\\t\"", "\"[^\\\\s]+\"", kDate})},
      {"nonblank carriage return", [] { return check_non_blank_string("buildId", "ab\r"); },
       fill_template(kNonBlankBlank, {"buildId", "\"ab\\r\"", "\"\\r\"", "\"[^\\\\s]+\"", kDate})},
      // RoleArn
      {"role ok", [] { return check_role_arn("executionRoleArn", kRole); }, ""},
      {"role aws-cn partition", [] { return check_role_arn("executionRoleArn", "arn:aws-cn:iam::123456789012:role/x"); },
       ""},
      {"role path", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::123456789012:role/a/b+c=d,e.f@g_h"); },
       ""},
      {"role without slash", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::123456789012:roleName"); },
       ""},
      {"role only a slash", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::123456789012:role/"); }, ""},
      {"role short", [] { return check_role_arn("executionRoleArn", "builder"); },
       fill_template(kRoleShort, {"executionRoleArn", "\"builder\"", "7", "20", kDate, "builder"})},
      {"role long", [&] { return check_role_arn("buildRoleArn", role_long); },
       fill_template(kRoleLong, {"buildRoleArn", "2049", "2048", kDate})},
      {"role 11-digit account", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::12345678901:role/x"); },
       fill_template(kRolePattern, {"executionRoleArn", "\"arn:aws:iam::12345678901:role/x\"",
                                    "\"arn:aws[a-z\\\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\\\-_/]+\"", kDate,
                                    "/aws/lambda-dazoduve"})},
      {"role other service", [] { return check_role_arn("executionRoleArn", "arn:aws:s3::123456789012:role/x"); },
       "pattern"},
      {"role upper-case partition", [] { return check_role_arn("executionRoleArn", "arn:awsX:iam::123456789012:role/x"); },
       "pattern"},
      {"role no name", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::123456789012:role"); }, "pattern"},
      {"role bad name char", [] { return check_role_arn("executionRoleArn", "arn:aws:iam::123456789012:role/a b"); },
       "pattern"},
      // Log group
      {"group ok", [] { return check_log_group("/my/group_1.x#2-a"); }, ""},
      {"group 512", [&] { return check_log_group(g512); }, ""},
      {"group empty", [] { return check_log_group(""); },
       fill_template(kGroupEmpty, {kDate, "/aws/lambda-dazoduve"})},
      {"group 513", [&] { return check_log_group(g512 + "g"); }, fill_template(kGroupLong, {"513", "512", kDate})},
      {"group arn", [] { return check_log_group("arn:aws:logs:x"); },
       fill_template(kGroupPattern, {"\"arn:aws:logs:x\"", "\"[a-zA-Z0-9_\\\\-/.#]+\"", kDate})},
      // Log stream
      {"stream ok", [] { return check_log_stream("run stream/1"); }, ""},
      {"stream 495", [&] { return check_log_stream(s495); }, ""},
      {"stream empty", [] { return check_log_stream(""); }, fill_template(kStreamEmpty, {kDate})},
      {"stream 496", [&] { return check_log_stream(s495 + "s"); },
       fill_template(kStreamLong, {"496", "495", "512", kDate})},
      {"stream star", [] { return check_log_stream("pre*"); },
       fill_template(kStreamPattern, {"\"pre*\"", "\"*\"", "\"[^:*]*\"", kDate})},
      {"stream colon", [] { return check_log_stream("a:b*"); },
       fill_template(kStreamPattern, {"\"a:b*\"", "\":\"", "\"[^:*]*\"", kDate})},
  };
  for (const auto& c : cases) {
    auto r = c.check();
    // An empty message means the value must pass. The streamed r.error() is evaluated only if the
    // expectation fails, so an accepted result is not asked for an error it does not hold.
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.label << ": " << r.error().message();
      continue;
    }
    // Fatal on purpose: the lines below read r.error(), which needs a refused result. It also ends
    // the test, so later rows do not run after such a failure.
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg) << c.label;
    // A local refusal did not come from the service, so it must carry no wire kind; callers can
    // use that to tell the two apart.
    EXPECT_FALSE(r.error().wire_kind().has_value()) << c.label;
    if (c.message == "pattern") {
      // Looks for a fixed phrase anywhere in the text. The 11-digit account row already compares
      // the full pattern message, so these rows need to show just which rule refused them.
      EXPECT_NE(r.error().message().find("does not match the RoleArn pattern"), std::string::npos) << c.label;
    } else {
      // Exact equality covers the escaping, the lengths and the quoted pattern as well as the
      // prose.
      EXPECT_EQ(r.error().message(), c.message) << c.label;
    }
  }
}

}  // namespace
}  // namespace quorvel::image
