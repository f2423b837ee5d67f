// Checks shared by many operations, which must read the same everywhere:
// numeric ranges, the two hook-timeout families, float seconds,
// the client-deadline error, the tunnel identity, the Dockerfile root user.
// Every refusal is an Error without a wire kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/duration.hpp"
#include "domain/error.hpp"
#include "domain/result.hpp"

namespace quorvel {

// The service-model date that local checks cite.
inline constexpr std::string_view SERVICE_MODEL_DATE = "2025-09-09";

// ---- Ranges and hook timeouts ----------------------------------------------

// Inclusive range of unsigned 32-bit integers.
struct U32Range {
  std::uint32_t lower;
  std::uint32_t upper;
};

// True when lower <= n <= upper.
constexpr bool in_range(U32Range range, std::uint32_t n) { return range.lower <= n && n <= range.upper; }

// A run-hook timeout ("zarizovHooks"): whole seconds in 1..=60.
class RunHookTimeout {
 public:
  static constexpr std::string_view kFieldName = "zarizovHooks";
  static constexpr U32Range kRange = {1, 60};

  // The value, or InvalidArg naming the field, the value and both ceilings.
  static Result<RunHookTimeout> create(std::uint32_t seconds);
  // Same as create.
  static Result<RunHookTimeout> new_(std::uint32_t seconds) { return create(seconds); }

  std::uint32_t seconds() const { return seconds_; }
  friend bool operator==(const RunHookTimeout&, const RunHookTimeout&) = default;

 private:
  explicit RunHookTimeout(std::uint32_t seconds) : seconds_(seconds) {}
  std::uint32_t seconds_;
};

// A build-hook timeout ("zarizovImageHooks"): whole seconds in 1..=3600.
class BuildHookTimeout {
 public:
  static constexpr std::string_view kFieldName = "zarizovImageHooks";
  static constexpr U32Range kRange = {1, 3600};

  static Result<BuildHookTimeout> create(std::uint32_t seconds);
  // Same as create.
  static Result<BuildHookTimeout> new_(std::uint32_t seconds) { return create(seconds); }

  std::uint32_t seconds() const { return seconds_; }
  friend bool operator==(const BuildHookTimeout&, const BuildHookTimeout&) = default;

 private:
  explicit BuildHookTimeout(std::uint32_t seconds) : seconds_(seconds) {}
  std::uint32_t seconds_;
};

// ---- Seconds and deadlines --------------------------------------------------

// Float seconds as a duration: refused (InvalidArg) when negative (-0.0 is
// not), NaN, infinite or at least 2^64; otherwise rounded to the nearest
// nanosecond, ties to even. The refusal reads "{x} seconds is not a duration:
// it must be finite, non-negative and below 2^64{suffix}" and carries as its
// source an InvalidArg Error "cannot convert float seconds to Duration: value
// is negative" (x < 0, -inf included) or "...: value is either too big or NaN".
Result<Duration> seconds_to_duration(double x, std::string_view suffix = {});

// None stays none; a value goes through seconds_to_duration.
Result<std::optional<Duration>> optional_secs_to_duration(std::optional<double> x, std::string_view suffix = {});

// The Timeout Error of a polling wait that passed its own deadline:
// "{what} within {s}s. This is a client-side deadline: ..." with the waited
// time in seconds rounded to a whole number, half to even (Rust's {:.0}).
Error wait_timeout_error(std::string_view what, Duration waited);

// ---- Tunnel identity --------------------------------------------------------

// The host's secret half of a tunnel identity: 32 bytes, not all zero. Its
// bytes never appear in a message or a debug string; the copy is wiped when
// the value is destroyed.
class HostSeed {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  // The seed, or InvalidArg: wrong length (naming it) or all zero.
  static Result<HostSeed> check(std::span<const std::uint8_t> bytes);
  static Result<HostSeed> check(std::string_view bytes);

  HostSeed(const HostSeed&) = default;
  HostSeed& operator=(const HostSeed&) = default;
  ~HostSeed();

  // The secret itself, for key derivation only.
  const Bytes& expose_secret() const { return bytes_; }
  // "HostSeed(<redacted>)".
  std::string debug_string() const;
  // Constant-time comparison.
  friend bool operator==(const HostSeed& a, const HostSeed& b);

 private:
  explicit HostSeed(std::span<const std::uint8_t, kSize> bytes);
  Bytes bytes_;
};

// The host seed and the VM's X25519 public key; both travel as standard
// base64 (44 characters each).
class TunnelIdentity {
 public:
  static constexpr std::size_t kPublicKeySize = 32;
  using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

  TunnelIdentity(HostSeed host_seed, const PublicKey& vm_public_key)
      : host_seed_(std::move(host_seed)), vm_public_key_(vm_public_key) {}

  // Decodes both halves and checks them; the first failure wins, in order:
  // seed not base64, key not base64, seed refused by HostSeed::check ("the
  // stored host seed: {}"), key not 32 bytes. All InvalidArg.
  static Result<TunnelIdentity> from_base64(std::string_view host_seed_text, std::string_view vm_public_key_text);

  const HostSeed& host_seed() const { return host_seed_; }
  const PublicKey& vm_public_key() const { return vm_public_key_; }
  // Standard padded base64, 44 characters each.
  std::string host_seed_base64() const;
  std::string vm_public_key_base64() const;
  // "TunnelIdentity { host_seed: HostSeed(<redacted>), vm_public_key: \"...\" }".
  std::string debug_string() const;

  friend bool operator==(const TunnelIdentity&, const TunnelIdentity&) = default;

 private:
  HostSeed host_seed_;
  PublicKey vm_public_key_;
};

// The identity of a name record from its optional identityHostSeed and
// identityVmPublicKey fields: none when both are absent, from_base64 when both
// are present, and InvalidArg naming the record (quoted) when only one is.
Result<std::optional<TunnelIdentity>> tunnel_identity_from_record(std::string_view name,
                                                                  std::optional<std::string_view> host_seed_text,
                                                                  std::optional<std::string_view> vm_public_key_text);

// ---- Dockerfile -------------------------------------------------------------

namespace dockerfile {
// True exactly when a Dockerfile USER value is "root" or "0" (byte-wise, no trimming).
bool is_root_user(std::string_view user);
}  // namespace dockerfile

}  // namespace quorvel
