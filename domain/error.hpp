// The one error record every layer returns, up to the Python boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// Coarse class of a failure; selects the Python exception class.
enum class ErrorKind : std::uint8_t {
  Unexpected = 0,
  InvalidArg,
  Retryable,
  Credentials,
  Protocol,
  BuildWedged,
  LaunchDied,
  WindowClosed,
  Platform,
  Timeout,
  Interrupted,
  Precondition,
  ExecFailed,
};
inline constexpr int kErrorKindCount = 13;

// Finer cause reported by a peer (the service or the guest daemon).
enum class WireKind : std::uint8_t {
  Unauthorized = 0,
  ProtocolError,
  NotFound,
  Conflict,
  StdinClosed,
  TooLarge,
  RequestTimeout,
  NotBootstrapped,
  ServerError,
  InsufficientStorage,
  Transport,
  AuthTokenMint,
  ExecTimeout,
  OutputGap,
};
inline constexpr int kWireKindCount = 14;
inline constexpr std::uint8_t kNoWireKind = 0xFF;

// "ERR_" plus the kind's upper-snake name; a static text, never allocated.
std::string_view error_code_text(ErrorKind kind);
std::string_view error_kind_name(ErrorKind kind);
std::string_view wire_kind_name(WireKind kind);

class Error {
 public:
  Error(ErrorKind kind, std::string message);
  static Error invalid_arg(std::string message);

  ErrorKind kind() const { return kind_; }
  std::optional<WireKind> wire_kind() const;
  const std::string& message() const { return message_; }
  // The lower-level failure this one wraps; none for most errors.
  const std::shared_ptr<const Error>& source() const { return source_; }
  // HTTP status of the peer's reply, when the failure came from one (0: none).
  std::uint16_t http_status() const { return http_status_; }

  Error& with_wire_kind(WireKind kind);
  Error& with_source(Error cause);
  Error& with_http_status(std::uint16_t status);

  // Display form: the message, exactly.
  const std::string& to_string() const { return message_; }
  // Structure form for internal diagnostics.
  std::string debug_string() const;

 private:
  ErrorKind kind_;
  std::uint8_t wire_kind_ = kNoWireKind;
  std::uint16_t http_status_ = 0;
  std::string message_;
  std::shared_ptr<const Error> source_;
};

}  // namespace quorvel
