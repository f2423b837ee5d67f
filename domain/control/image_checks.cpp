/*
 * Checks single request members by length and character set before anything is sent, and builds
 * refusals that quote the limit and suggest a remedy. The checks keep no state and stop at the
 * first rule broken: the empty or too short case comes first, then the ceiling, then the
 * characters. Patterns are matched by hand-written loops, while the pattern constants are only
 * quoted in messages, so a changed pattern needs a change in both places.
 */
#include "domain/control/image_checks.hpp"

#include <string>

#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::image {
namespace {

// A fixed list of six characters, so the answer does not depend on the locale as std::isspace
// would.
bool is_shape_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes above 0x7F fall outside these ranges whether char is signed or not, so non-ASCII UTF-8
// text is not counted as alphanumeric.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string num(std::size_t n) { return std::to_string(n); }

std::string date() { return std::string(SERVICE_MODEL_DATE); }

// The three refusals shared by the Version and NonBlankString shapes.
Result<void> check_blank_free(std::string_view shape, std::string_view member, std::string_view value,
                              std::string_view empty_advice, std::string_view whitespace_advice) {
  // The member name becomes a std::string because the messages are built with +, which needs a
  // string on one side.
  const std::string m(member);
  if (value.empty())
    return Error::invalid_arg(m + " is empty, but the " + std::string(shape) +
                              " shape requires at least 1 character (service model " + date() + "). " +
                              std::string(empty_advice));
  // kVersionMaxBytes and kNonBlankStringMaxBytes are both 2048, so one test serves both shapes;
  // should they ever differ, the ceiling has to become a parameter. The message gives the length
  // but leaves out the oversized value.
  if (value.size() > kVersionMaxBytes)
    return Error::invalid_arg(m + " is " + num(value.size()) + " characters, over the " + std::string(shape) +
                              " ceiling of " + num(kVersionMaxBytes) + " (service model " + date() + ").");
  for (char c : value) {
    if (!is_shape_whitespace(c)) continue;
    // The offending character is quoted on its own as well, since a trailing newline is hard to
    // spot in the whole value. The one-byte view points at the loop variable, which outlives the
    // building of the message.
    return Error::invalid_arg(m + " " + quote(value) + " contains whitespace (" + quote(std::string_view(&c, 1)) +
                              "), which the " + std::string(shape) + " pattern " + quote(kVersionPattern) +
                              " forbids anywhere in the value (service model " + date() + "). " +
                              std::string(whitespace_advice));
  }
  return {};
}

}  // namespace

// Differs from check_non_blank_string only in the shape name and the advice passed on; the rules
// themselves live in check_blank_free.
Result<void> check_version(std::string_view member, std::string_view value) {
  return check_blank_free("Version", member, value,
                          "Omit the member entirely to let the service choose \u2014 an absent version and a blank "
                          "one are different requests, and only the first is legal.",
                          "A version pasted from a terminal carries a trailing newline and looks fine; this is that.");
}

Result<void> check_non_blank_string(std::string_view member, std::string_view value) {
  return check_blank_free("NonBlankString", member, value,
                          "The shape's own documentation reads 'a string which is not empty or blank (only "
                          "whitespace)'.",
                          "A URI pasted from a console carries a trailing newline and looks fine; this is that.");
}

Result<void> check_role_arn(std::string_view member, std::string_view value) {
  const std::string m(member);
  // Tested before the pattern so that a bare role name gets more helpful advice: "deployer" has 8
  // bytes, under the minimum of 20, and the message completes it to an ARN ending in
  // ":role/deployer".
  if (value.size() < kRoleArnMinBytes)
    return Error::invalid_arg(m + " " + quote(value) + " is " + num(value.size()) +
                              " characters, under the RoleArn minimum of " + num(kRoleArnMinBytes) +
                              " (service model " + date() +
                              "). A value this short is almost always a role *name* where the ARN was wanted \u2014 "
                              "`arn:aws:iam::<12-digit-account>:role/" +
                              std::string(value) + "` is the shape.");
  if (value.size() > kRoleArnMaxBytes)
    return Error::invalid_arg(m + " is " + num(value.size()) + " characters, over the RoleArn ceiling of " +
                              num(kRoleArnMaxBytes) + " (service model " + date() + ").");

  // Walks the pattern from left to right, dropping each matched part from the front of the view;
  // the value matches only if the name set accounts for everything left at the end.
  auto matches = [](std::string_view v) {
    constexpr std::string_view kHead = "arn:aws";
    // substr clamps its count to what is left, so a text shorter than the head compares unequal
    // instead of reading past the end.
    if (v.substr(0, kHead.size()) != kHead) return false;
    // The run of letters and hyphens is taken greedily, with no need to back up, because the next
    // part starts with a colon that the run cannot swallow: after "arn:aws", "-cn:iam::" loses
    // "-cn" and stops at ":iam::".
    v.remove_prefix(kHead.size());
    while (!v.empty() && ((v.front() >= 'a' && v.front() <= 'z') || v.front() == '-')) v.remove_prefix(1);
    constexpr std::string_view kIam = ":iam::";
    if (v.substr(0, kIam.size()) != kIam) return false;
    v.remove_prefix(kIam.size());
    // Guards the indexing below, which reads exactly twelve characters.
    if (v.size() < 12) return false;
    for (std::size_t i = 0; i < 12; ++i)
      if (v[i] < '0' || v[i] > '9') return false;
    // An account id of thirteen digits fails just after this: the thirteenth digit is left in
    // front, where ":role" must start. One of eleven digits fails in the loop, where the colon
    // stands in the twelfth place.
    v.remove_prefix(12);
    constexpr std::string_view kRole = ":role";
    if (v.substr(0, kRole.size()) != kRole) return false;
    v.remove_prefix(kRole.size());
    // "/?" then one or more name characters; the name set holds "/" itself,
    // so this is: at least one character, every one of them in the set.
    if (v.empty()) return false;
    // Letters and digits are tested by range, and the remaining characters of the set are looked
    // up in a short list.
    for (char c : v) {
      if (is_ascii_alnum(c)) continue;
      if (std::string_view("+=,.@-_/").find(c) == std::string_view::npos) return false;
    }
    return true;
  };
  if (!matches(value))
    return Error::invalid_arg(
        m + " " + quote(value) + " does not match the RoleArn pattern " + quote(kRoleArnPattern) + " (service model " +
        date() +
        "). It wants `arn:aws:iam::` then **exactly twelve digits** of account id then `:role/` and a name \u2014 so "
        "the three things this catches are a role name passed as an ARN, an ARN for some other service, and an "
        "account id with a digit dropped. Rejected here rather than by AWS because for buildRoleArn the create call "
        "happens *after* the artifact upload, so the service's answer costs you the upload first. Whether the role "
        "exists and grants logs on " +
        std::string(kServiceLogGroupPrefix) + "/* is not checkable locally and is still the service's answer to give.");
  return {};
}

// Works in the order empty, too long, wrong character. The member name is fixed in the messages,
// so unlike the checks above this one takes no member argument.
Result<void> check_log_group(std::string_view value) {
  if (value.empty())
    return Error::invalid_arg(
        "logging.cloudWatch.logGroup is empty, but the CloudWatchLoggingLogGroupString shape requires at least 1 "
        "character (service model " +
        date() + "). Omit the setting entirely to take the service default \u2014 a service-created group under " +
        std::string(kServiceLogGroupPrefix) + "/<image-name>.");
  if (value.size() > kLogGroupMaxBytes)
    return Error::invalid_arg("logging.cloudWatch.logGroup is " + num(value.size()) +
                              " characters, over the CloudWatchLoggingLogGroupString ceiling of " +
                              num(kLogGroupMaxBytes) + " (service model " + date() + ").");
  for (char c : value) {
    // Every byte must belong to the set, and the first one outside it ends the check. An ARN
    // pasted in place of a name fails at its first colon.
    if (is_ascii_alnum(c) || c == '_' || c == '-' || c == '/' || c == '.' || c == '#') continue;
    return Error::invalid_arg(
        "logging.cloudWatch.logGroup " + quote(value) + " does not match the CloudWatchLoggingLogGroupString pattern " +
        quote(kLogGroupPattern) + " (service model " + date() +
        ") \u2014 letters, digits, and `_ - / . #` only. A colon usually means an ARN was pasted where the group "
        "*name* was wanted. Rejected here rather than by AWS because the create call happens after the artifact "
        "upload, so the service's answer costs you the upload first.");
  }
  return {};
}

Result<void> check_log_stream(std::string_view value) {
  if (value.empty())
    return Error::invalid_arg(
        "logging.cloudWatch.logStream is empty, but the CloudWatchLoggingLogStreamString shape requires at least 1 "
        "character (service model " +
        date() + "). Omit the setting to let the service name the streams inside the configured group.");
  // The limit is 495 and not 512 because the per-build suffix takes 17 bytes: a configured name of
  // 495 then comes to exactly 512. A longer one could pass alone and break the shape's ceiling
  // once the suffix is added.
  if (value.size() > kLogStreamMaxBytes)
    return Error::invalid_arg(
        "logging.cloudWatch.logStream is " + num(value.size()) + " characters, over this client's ceiling of " +
        num(kLogStreamMaxBytes) + ". The shape's own ceiling is " + num(kLogStreamShapeMaxBytes) + " (service model " +
        date() +
        "), and the client always appends a 17-character per-build discriminator (`/` + 16 hex) \u2014 one image "
        "build is three VMs writing three streams, and the member is an exact stream name, so a fixed configured "
        "name would collapse every build's streams into one. The discriminator is what keeps them tellable apart, "
        "and it needs its room.");
  // Here the pattern lists what is forbidden rather than what is allowed, so spaces and any other
  // byte except these two pass.
  for (char c : value) {
    if (c != ':' && c != '*') continue;
    return Error::invalid_arg(
        "logging.cloudWatch.logStream " + quote(value) + " contains " + quote(std::string_view(&c, 1)) +
        ", which the CloudWatchLoggingLogStreamString pattern " + quote(kLogStreamPattern) +
        " forbids anywhere in the value (service model " + date() +
        "). A `*` usually means a prefix or glob was intended \u2014 the member is an exact stream name, prefixes "
        "are unsupported, and this client's own per-build suffix is how a configured name behaves like one.");
  }
  return {};
}

}  // namespace quorvel::image
