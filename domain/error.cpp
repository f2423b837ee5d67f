/*
 * Builds the error record and turns its enum values into fixed text. The lookup functions use the
 * enum value as an index into a table, so table order must follow enum order. The `with_` setters
 * change the object in place and return a reference to it, so calls can be chained on a freshly
 * made error. Causes nest through shared ownership, and the debug form walks that chain.
 */
#include "domain/error.hpp"

#include <array>

#include "domain/text.hpp"

namespace quorvel {
namespace {

// A missing entry still compiles and reads as empty text, so a new kind needs its text here at the
// matching position.
constexpr std::array<std::string_view, kErrorKindCount> kCodes = {
    "ERR_UNEXPECTED",   "ERR_INVALID_ARG",   "ERR_RETRYABLE",    "ERR_CREDENTIALS",
    "ERR_PROTOCOL",     "ERR_BUILD_WEDGED",  "ERR_LAUNCH_DIED",  "ERR_WINDOW_CLOSED",
    "ERR_PLATFORM",     "ERR_TIMEOUT",       "ERR_INTERRUPTED",  "ERR_PRECONDITION",
    "ERR_EXEC_FAILED",
};

constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
    "Unexpected", "InvalidArg", "Retryable",  "Credentials", "Protocol",     "BuildWedged", "LaunchDied",
    "WindowClosed", "Platform", "Timeout",    "Interrupted", "Precondition", "ExecFailed",
};

constexpr std::array<std::string_view, kWireKindCount> kWireNames = {
    "Unauthorized",    "ProtocolError", "NotFound",     "Conflict",      "StdinClosed",
    "TooLarge",        "RequestTimeout", "NotBootstrapped", "ServerError", "InsufficientStorage",
    "Transport",       "AuthTokenMint", "ExecTimeout",  "OutputGap",
};

}  // namespace

std::string_view error_code_text(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kCodes.size() ? kCodes[i] : kCodes[0];
}

std::string_view error_kind_name(ErrorKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : kKindNames[0];
}

// An out-of-range value gives empty text here, not the first entry as for error kinds.
std::string_view wire_kind_name(WireKind kind) {
  auto i = static_cast<std::size_t>(kind);
  return i < kWireNames.size() ? kWireNames[i] : std::string_view{};
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error Error::invalid_arg(std::string message) { return Error(ErrorKind::InvalidArg, std::move(message)); }

std::optional<WireKind> Error::wire_kind() const {
  // The 0xFF that marks an unset wire kind is above the count of 14, so this one test covers it
  // too.
  if (wire_kind_ >= kWireKindCount) return std::nullopt;
  return static_cast<WireKind>(wire_kind_);
}

Error& Error::with_wire_kind(WireKind kind) {
  wire_kind_ = static_cast<std::uint8_t>(kind);
  return *this;
}

Error& Error::with_source(Error cause) {
  source_ = std::make_shared<const Error>(std::move(cause));
  return *this;
}

Error& Error::with_http_status(std::uint16_t status) {
  http_status_ = status;
  return *this;
}

std::string Error::debug_string() const {
  std::string out = "Error { kind: ";
  out += error_kind_name(kind_);
  out += ", wire_kind: ";
  if (auto w = wire_kind()) {
    out += "Some(";
    out += wire_kind_name(*w);
    out += ")";
  } else {
    out += "None";
  }
  out += ", message: ";
  out += quote(message_);
  out += ", source: ";
  if (source_) {
    out += "Some(" + source_->debug_string() + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace quorvel
