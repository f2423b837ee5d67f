/*
 * Finds headers and builds requests from URLs, either parsed on each call or taken apart once and
 * reused for many paths.
 */
#include "app/ports/http.hpp"

#include "domain/text.hpp"

namespace quorvel::http {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

BaseUrl::BaseUrl(std::string text) : text_(std::move(text)) {
  Endpoint endpoint;
  // A result that tests true means failure here, so endpoint_ stays empty and request() takes its
  // fallback.
  if (!take_apart_endpoint_url(text_, endpoint)) endpoint_ = std::move(endpoint);
}

Completion<Request> BaseUrl::request(std::string method, std::string_view path) const {
  // Parsing the joined text again produces the InvalidUrl failure, so the constructor needs no
  // error path of its own.
  if (!endpoint_) return request_to(std::move(method), text_ + std::string(path));
  return Request{std::move(method), *endpoint_, endpoint_->target(path), {}, {}};
}

Completion<Request> request_to(std::string method, std::string_view url) {
  auto parsed = parse_http_url(url);
  if (!parsed) return Failure{Failure::Kind::InvalidUrl, parsed.error().message()};
  return Request{std::move(method), std::move(parsed->endpoint), std::move(parsed->target), {}, {}};
}

}  // namespace quorvel::http
