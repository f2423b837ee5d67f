/*
 * Checks an S3 destination locally and builds its URI. Each check returns an error quoting the
 * offending text or telling what to change, and `artifact_uri` joins its parts without checking
 * them.
 */
#include "domain/image/artifact_location.hpp"

#include "domain/control/image_build_request.hpp"
#include "domain/text.hpp"

namespace quorvel::image {
namespace {

bool lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<void> check_bucket(std::string_view bucket) {
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && bucket.find("..") == std::string_view::npos;
  for (char c : bucket) ok = ok && (lower_or_digit(c) || c == '.' || c == '-');
  // `front` and `back` need a non-empty bucket; the length test in `ok` short-circuits before
  // them.
  ok = ok && lower_or_digit(bucket.front()) && lower_or_digit(bucket.back());
  if (ok) return {};
  return Error::invalid_arg("the S3 bucket " + quote(bucket) +
                            " is not a bucket name S3 admits: 3 to 63 characters of lowercase letters, digits, `.` "
                            "and `-`, starting and ending with a letter or digit. Pass the bucket the build role can "
                            "read, in the sandbox's region.");
}

Result<void> check_key_prefix(std::string_view prefix, std::string_view image_name) {
  for (std::size_t i = 0; i < prefix.size();) {
    // `next_code_point` advances `i`. Testing code points rather than bytes finds the controls
    // U+0080 to U+009F without refusing letters such as "À", whose second UTF-8 byte is 0x80.
    const char32_t c = next_code_point(prefix, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return Error::invalid_arg("the S3 key prefix " + quote(prefix) +
                                " carries a control character, which no S3 key should; pass a plain path such as "
                                "`harbor/images`.");
    }
  }
  // The limit applies to the complete key, so a short prefix can still fail with a long image
  // name.
  const std::string key = control::artifact_key(std::string(prefix), image_name);
  if (key.size() > 1024) {
    return Error::invalid_arg("the S3 key prefix makes a " + std::to_string(key.size()) +
                              "-byte key, over S3's 1024; shorten it.");
  }
  return {};
}

std::string artifact_uri(std::string_view bucket, std::string_view key) {
  return "s3://" + std::string(bucket) + "/" + std::string(key);
}

}  // namespace quorvel::image
