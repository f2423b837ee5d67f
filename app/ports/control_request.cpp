/*
 * Gives control-plane methods their HTTP text and reduces an error-type header to the bare error
 * name.
 */
#include "app/ports/control_request.hpp"

#include "domain/text.hpp"

namespace quorvel::control {

std::string_view method_text(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::string error_type_from_header(std::string_view value) {
  if (auto colon = value.find(':'); colon != std::string_view::npos) value = value.substr(0, colon);
  if (auto hash = value.find('#'); hash != std::string_view::npos) value = value.substr(hash + 1);
  return std::string(trim_whitespace(value));
}

}  // namespace quorvel::control
