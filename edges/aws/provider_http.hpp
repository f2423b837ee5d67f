// What the HTTP-based credential providers share: an exchange with a few
// attempts, and pieces of URLs.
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
// error of kind Retryable: "{peer} did not answer: {cause}".
rt::Task<Result<http::Response>> exchange(std::shared_ptr<http::Client> http, Clock& clock, http::Request request,
                                          http::RequestOptions options, unsigned attempts, std::string peer);

// "host[:port]" of an absolute URL as written, without the port when it is
// the scheme's default: the Host value the HTTP client sends.
std::string url_authority(std::string_view url);
// The path and query of an absolute URL ("/" when there is none).
std::string url_target(std::string_view url);
// The host of an absolute URL, IPv6 literals without brackets, lower case.
std::string url_host(std::string_view url);
// The scheme, lower case ("http", "https"); empty when there is none.
std::string url_scheme(std::string_view url);

}  // namespace quorvel::aws::detail
