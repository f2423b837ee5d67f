// AWS Signature Version 4: signing a request in its headers, and presigning
// it into its query string.
//
// The signer works on a description of the request (views into the caller's
// data; nothing is copied until the output is built) and returns what must be
// added to the request. Derived signing keys are cached per thread, keyed by a
// digest of the secret, the date, the region and the service, so that signing
// many requests with the same identity derives the key once a day.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/aws_credentials.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::aws {

// How the canonical request is formed. The defaults are those of every AWS
// service except S3; `s3()` gives S3's deviations.
struct SignerSettings {
  // Encode the (already percent-encoded) path once more in the canonical
  // request. Off: the path is encoded exactly once (S3).
  bool double_encode_path = true;
  // Remove "." and ".." segments and empty segments from the path first.
  bool normalize_path = true;
  // Add and sign an x-amz-content-sha256 header carrying the payload hash
  // (header signing only; a presigned request has no headers to add).
  bool payload_hash_header = false;
  // Sign the session token (x-amz-security-token / X-Amz-Security-Token). Off:
  // the token is attached after signing and is not covered by the signature.
  bool sign_session_token = true;

  static constexpr SignerSettings standard() { return {}; }
  static constexpr SignerSettings s3() { return {false, false, true, true}; }
};

struct SigningParams {
  std::string_view region;
  std::string_view service;  // the signing name: "lambda", "s3", "sts", "bedrock"
  UnixTime time;             // the signing time; only whole seconds count
  SignerSettings settings{};
};

// The keys one signing uses, as views: into credentials a provider handed
// out, or into texts a caller holds for the call. Nothing is copied; the
// texts must outlive the call.
struct SigningKeys {
  std::string_view access_key_id;
  std::string_view secret_access_key;
  std::optional<std::string_view> session_token;

  SigningKeys(std::string_view access, std::string_view secret,
              std::optional<std::string_view> token = std::nullopt)
      : access_key_id(access), secret_access_key(secret), session_token(token) {}
  // Implicit: a provider's credentials sign as they are.
  SigningKeys(const AwsCredentials& credentials)
      : access_key_id(credentials.access_key_id), secret_access_key(credentials.secret_access_key) {
    if (credentials.session_token) session_token = *credentials.session_token;
  }
};

struct HeaderView {
  std::string_view name;
  std::string_view value;
};

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// The payload hash S3 accepts in place of a body digest.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SignableRequest {
  std::string_view method;  // "GET", "POST", ...
  // The request target as it goes on the wire: the percent-encoded path,
  // optionally followed by "?" and the percent-encoded query.
  std::string_view target;
  // Every header the request is sent with. Headers the signer sets itself
  // (x-amz-date, authorization, and the token and payload-hash headers when it
  // adds them) are replaced rather than signed twice.
  std::span<const HeaderView> headers;
  // The Host value the HTTP client sends, used when `headers` has no host.
  std::string_view host;
  std::string_view body;
  // The hex payload hash, or kUnsignedPayload; none: the SHA-256 of `body`.
  std::optional<std::string_view> payload_hash;
};

// What header signing adds to the request, in this order: x-amz-date,
// x-amz-security-token (with a session token), x-amz-content-sha256 (when the
// settings ask for it), authorization. Names are lower case.
struct SigningOutput {
  std::vector<Header> headers;
  std::string signature;  // 64 lower-case hex digits
};

// A presigned request: `query` replaces the request's query. It holds the
// request's own query as given, then the X-Amz-* parameters, the signature last.
struct PresignOutput {
  std::string query;
  std::string signature;
};

// The intermediate texts of one signing, for tests and diagnostics.
struct SigningTrace {
  std::string canonical_request;
  std::string string_to_sign;
};

// The longest validity AWS accepts for a presigned request (7 days).
inline constexpr std::uint32_t kMaxPresignSeconds = 604800;

Result<SigningOutput> sign_headers(const SignableRequest& request, const SigningKeys& credentials,
                                   const SigningParams& params, SigningTrace* trace = nullptr);
// The same into `out`, whose texts keep their room from one signing to the
// next: a caller signing many requests in a row allocates nothing once warm.
// On failure `out` holds nothing of use.
Result<void> sign_headers_into(const SignableRequest& request, const SigningKeys& credentials,
                               const SigningParams& params, SigningOutput& out, SigningTrace* trace = nullptr);

// Presigns with X-Amz-Expires = `expires_secs` (1 to kMaxPresignSeconds).
Result<PresignOutput> presign(const SignableRequest& request, const SigningKeys& credentials,
                              const SigningParams& params, std::uint32_t expires_secs,
                              SigningTrace* trace = nullptr);

// The canonical URI of a wire path under the given settings.
std::string canonical_path(std::string_view path, const SignerSettings& settings);
// The canonical query string of a wire query (without the "?").
std::string canonical_query(std::string_view query);
// "20150830T123600Z" for the time.
std::string amz_date(UnixTime time);

}  // namespace quorvel::aws
