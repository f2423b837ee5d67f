#include "app/ports/http.hpp"

#include "domain/text.hpp"

namespace quorvel::http {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

Completion<Request> request_to(std::string method, std::string_view url) {
  auto parsed = parse_http_url(url);
  if (!parsed) return Failure{Failure::Kind::InvalidUrl, parsed.error().message()};
  return Request{std::move(method), std::move(parsed->endpoint), std::move(parsed->target), {}, {}};
}

}  // namespace quorvel::http
