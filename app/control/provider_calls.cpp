/*
 * Converts text for the provider services' calls and sends nothing itself.
 */
#include "app/control/provider_calls.hpp"

#include "app/control/classify.hpp"
#include "domain/percent_encoding.hpp"

namespace quorvel::control {

Result<std::string> account_from_caller_identity(std::string_view raw) {
  // The limit is the body's full size, so the Account element can't be lost to shortening.
  const std::string text = body_excerpt(raw, raw.size());
  std::string account = xml_element(text, "Account");
  // Length and digits are both required: eleven digits, or twelve characters with a letter, end in
  // the error below.
  bool twelve_digits = account.size() == 12;
  for (char c : account) twelve_digits = twelve_digits && c >= '0' && c <= '9';
  if (twelve_digits) return account;
  Error e(ErrorKind::Platform,
          "GetCallerIdentity answered 200 with no twelve-digit Account: " + body_excerpt(raw, 512));
  e.with_http_status(200);
  return e;
}

std::string encode_s3_key(std::string_view key) {
  std::string out;
  append_percent_encoded(out, key, /*keep_slash=*/true);
  return out;
}

}  // namespace quorvel::control
