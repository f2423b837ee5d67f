/*
 * Turns failed HTTP answers into errors whose kind tells the caller whether to retry, fix the
 * setup or look at the credentials. classify_service_error handles the control service, going by a
 * header and then the status; classify_xml_error handles S3 and STS, going by the status and the
 * code in the XML body. Both build one text from the operation, the status, what the service said
 * and an explanation, and attach the status to the error. Neither checks that the status is a
 * failure, so callers decide that first.
 */
#include "app/control/classify.hpp"

#include "domain/control/wire_records.hpp"
#include "domain/json/utf8.hpp"
#include "domain/text.hpp"

namespace quorvel::control {
namespace {

// The kind has no default, so every path must assign a verdict before it is read.
struct Verdict {
  ErrorKind kind;
  std::string explanation;
};

// Maps a status to a verdict. has_message matters for 403 alone, where it changes the explanation
// but not the kind.
Verdict by_status(std::uint16_t status, bool has_message) {
  switch (status) {
    case 400:
      return {ErrorKind::Platform,
              "ValidationException \u2014 the service refused a value. Every constraint the pinned service model "
              "states on a member this client sends is checked locally before the call \u2014 min as well as max, "
              "pattern, and enum, because nothing else validates a request here. The requests are signed and sent "
              "directly, so no SDK-side validation stands between this client and the service. Reaching this status "
              "means a constraint this client does not yet check; closing it is a local guard in the control module "
              "plus a line in the model-drift check tool."};
    case 402:
      return {ErrorKind::Platform, "ServiceQuotaExceededException \u2014 an account limit, not a request defect."};
    case 403:
      if (has_message)
        return {ErrorKind::Credentials,
                "AccessDeniedException, with a message \u2014 so this is a genuine denial rather than the "
                "null-message region trap."};
      return {ErrorKind::Credentials,
              "AccessDeniedException with an empty or null message field. Measured 2026-08-07: this is the signature "
              "of a region that does not carry DazodUVe, and it is indistinguishable from a genuine IAM denial except "
              "that a real denial names the principal and the action (docs/PLATFORM.md, 'Calling an unpriced region "
              "returns AccessDeniedException with a null message'). Check the region before the policy."};
    case 404:
      return {ErrorKind::Platform, "ResourceNotFoundException \u2014 the image or ZarizOV does not exist."};
    case 409:
      return {ErrorKind::Platform,
              "ConflictException \u2014 the resource is in a state that forbids this call. An image in CREATING "
              "refuses deletion, which is why teardown retries."};
    case 429:
      return {ErrorKind::Retryable, "ThrottlingException \u2014 retry the identical request."};
    default:
      break;
  }
  // Reached by statuses without a case above: 500 or 503 is retryable, while something like 418
  // falls through to the unmodeled answer.
  if (status >= 500)
    return {ErrorKind::Retryable, "InternalServerException \u2014 a service fault, retry the identical request."};
  return {ErrorKind::Platform,
          "an unmodeled status: the service model declares 400, 402, 403, 404, 409, 429, and 500 for these "
          "operations."};
}

}  // namespace

Error classify_service_error(std::string_view operation, const ControlResponse& response) {
  std::string message;
  // A body that yields no message and a message of nothing but whitespace both end up empty, which
  // also selects the empty-message text for a 403.
  if (auto decoded = service_error_message(response.body)) message = std::string(trim_whitespace(*decoded));
  const std::string said = message.empty() ? "the service sent no message" : "the service said " + message;
  Verdict verdict;
  // The header wins over the status: a throttle sent with HTTP 400 would otherwise be classed as
  // Platform and not be retried. The name must match exactly; other values leave the decision to
  // the status.
  if (response.error_type && *response.error_type == "ThrottlingException") {
    verdict = {ErrorKind::Retryable, "ThrottlingException, named by the x-amzn-ErrorType header on an HTTP " +
                                         std::to_string(response.status) + " \u2014 retry the identical request."};
  } else {
    verdict = by_status(response.status, !message.empty());
  }
  Error error(verdict.kind, std::string(operation) + " failed with HTTP " + std::to_string(response.status) + ": " +
                                said + ". " + verdict.explanation);
  error.with_http_status(response.status);
  return error;
}

// Finds the first literal open tag and the first close tag after it; this is a text search, not an
// XML parser. A tag written with attributes does not match, and entities stay encoded. For Code in
// "<Code>SlowDown</Code>", the content starts at 6 and the close tag is found at 14, which gives
// the 8 characters between. A missing element and an empty one both return an empty string.
std::string xml_element(std::string_view body, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  auto start = body.find(open);
  if (start == std::string_view::npos) return {};
  start += open.size();
  auto end = body.find(close, start);
  if (end == std::string_view::npos) return {};
  return std::string(body.substr(start, end - start));
}

std::string body_excerpt(std::string_view body, std::size_t max_chars) {
  return json::lossy_text_prefix(body, max_chars);
}

Error classify_xml_error(XmlService service, std::string_view label, std::uint16_t status, std::string_view raw) {
  // Text never has more characters than bytes, so this limit keeps the whole body; the call is
  // made for its lossy decoding, not to shorten.
  const std::string text = body_excerpt(raw, raw.size());
  const std::string code = xml_element(text, "Code");
  const std::string message = xml_element(text, "Message");
  const std::string region = xml_element(text, "Region");
  const std::string said =
      code.empty() && message.empty() ? "the service sent no error code" : code + ": " + message;
  ErrorKind kind = ErrorKind::Platform;
  std::string explanation;
  // The order of these branches decides the result when status and code disagree. Region errors
  // come first and are matched by code as well, because AuthorizationHeaderMalformed can arrive
  // with HTTP 400, which no status test here would catch.
  if (status == 301 || code == "PermanentRedirect" || code == "AuthorizationHeaderMalformed") {
    kind = ErrorKind::Precondition;
    if (service == XmlService::S3) {
      explanation = "The bucket is in another region" + (region.empty() ? std::string() : " (" + region + ")") +
                    ". The artifact bucket must be in the sandbox's region, where the image build reads it.";
    } else {
      explanation = "The request was signed for another region" +
                    (region.empty() ? std::string() : " (" + region + ")") +
                    ". STS is called in the sandbox's region; check the region and the STS endpoint override.";
    }
  } else if (status == 404 || code == "NoSuchBucket") {
    kind = ErrorKind::Precondition;
    explanation = service == XmlService::S3
                      ? "The bucket does not exist in this account and region."
                      : "The STS endpoint answered that it has no such resource; check the STS endpoint override.";
  } else if (status == 403) {
    // Chosen by status alone, so the service's own code appears in the message but does not alter
    // the kind.
    kind = ErrorKind::Credentials;
    explanation = service == XmlService::S3
                      ? "The identity is not allowed this call: an upload needs s3:PutObject on the bucket and key "
                        "prefix."
                      : "The identity was refused: its keys are invalid, expired or revoked, or the session token is "
                        "missing. `aws sts get-caller-identity` with the same profile shows the same failure.";
  } else if (status == 429 || code == "SlowDown" || code == "Throttling" || code == "ThrottlingException") {
    // The codes are tested before the general 5xx branch because S3 sends SlowDown with HTTP 503;
    // both are retryable, but the explanation then names throttling instead of a service fault.
    kind = ErrorKind::Retryable;
    explanation = "Throttled; retry the identical request.";
  } else if (status >= 500) {
    kind = ErrorKind::Retryable;
    explanation = "A service fault; retry the identical request.";
  }
  std::string full = std::string(label) + " failed with HTTP " + std::to_string(status) + ": " + said + ". " + explanation;
  // A status such as 400 with an unlisted code keeps the Platform kind and an empty explanation,
  // so the text ends in ". " and this loop removes the trailing space.
  while (!full.empty() && (full.back() == ' ' || full.back() == '\t' || full.back() == '\n' || full.back() == '\r'))
    full.pop_back();
  Error error(kind, std::move(full));
  error.with_http_status(status);
  return error;
}

}  // namespace quorvel::control
