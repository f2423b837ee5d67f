// One control-plane request and the reply to one attempt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::control {

// The service-model date: the first segment of every control-plane path.
inline constexpr std::string_view kServiceModelDate = "2025-09-09";

enum class Method : std::uint8_t { Get = 0, Post = 1, Patch = 2, Delete = 3 };
std::string_view method_text(Method method);

struct ControlRequest {
  std::string path;              // "/2025-09-09/...", components percent-encoded; may end in a query
  std::string_view operation;    // "GetZarizov", "RunZarizov", ...
  Method method = Method::Get;
  std::optional<std::string> body;  // a JSON document
};

struct ControlResponse {
  std::uint16_t status = 0;
  // x-amzn-errortype, cut to the error's name.
  std::optional<std::string> error_type;
  std::string body;
};

// The error name of an x-amzn-errortype value: the part before the first ':',
// then what follows the first '#', trimmed.
std::string error_type_from_header(std::string_view value);

}  // namespace quorvel::control
