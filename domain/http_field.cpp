/*
 * Checks header names and values byte by byte, without trimming or changing them.
 */
#include "domain/http_field.hpp"

namespace quorvel::http {

bool is_field_name(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

bool is_field_value(std::string_view text) {
  // The explicit length 3 keeps the NUL, where a plain literal would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace quorvel::http
