// What the HTTP-based credential providers share: an exchange with a few
// attempts, and requests to the URLs configurations give.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/ports/clock.hpp"
#include "app/ports/http.hpp"
#include "domain/result.hpp"

namespace quorvel::aws::detail {

// The pause before the second attempt; each later one doubles it.
inline constexpr Duration kFirstPause = Duration::from_millis(100);

// Sends the request up to `attempts` times: a failed exchange or a reply with
// status 500 and above is tried again after 100 ms, 200 ms, ... on `clock`.
// The last reply is returned whatever its status; a last failed exchange is an
// error of kind Retryable: "{peer} did not answer: {cause}". A request the
// client refuses to send as given (a header that would break the message) is
// not tried again: Credentials, "{peer} cannot be asked: {cause}".
rt::Task<Result<http::Response>> exchange(std::shared_ptr<http::Client> http, Clock& clock, http::Request request,
                                          http::RequestOptions options, unsigned attempts, std::string peer);

// A request made from a URL a configuration gives as text; one the HTTP
// client cannot send fails as a failed exchange would: "{peer} did not
// answer: {why}".
Result<http::Request> sendable(http::Completion<http::Request> made, const std::string& peer);

}  // namespace quorvel::aws::detail
