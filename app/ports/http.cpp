#include "app/ports/http.hpp"

#include "domain/text.hpp"

namespace quorvel::http {

const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return &h.value;
  return nullptr;
}

}  // namespace quorvel::http
