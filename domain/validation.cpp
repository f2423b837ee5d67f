/*
 * Turns raw numbers and base64 text into checked values, or into errors whose wording is built
 * here. Both hook timeout families refuse through one message builder, and float seconds become
 * whole seconds plus nanoseconds by exact integer arithmetic. A record's two optional texts pass
 * through from_base64 and then HostSeed::check before a TunnelIdentity exists, so a seed of the
 * wrong length never gets that far. Nothing is kept between calls. Decoded seed bytes are
 * overwritten both in the temporary buffer and in each HostSeed as it is destroyed.
 */
#include "domain/validation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "domain/base64.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel {
namespace {

// The lower bound 1 and the words "60x apart" are fixed text, while the ceilings are arguments.
// They agree with the present ranges (3600 / 60 = 60), so a change to either kRange needs this
// wording changed too.
Error hook_refusal(std::string_view field, std::uint32_t seconds, std::uint32_t ceiling, std::uint32_t other_ceiling) {
  const std::string ceiling_text = std::to_string(ceiling);
  std::string m;
  m.reserve(420);
  m += field;
  m += " timeout of ";
  m += std::to_string(seconds);
  m += "s is outside the accepted range 1..";
  m += ceiling_text;
  m += " (service model ";
  m += SERVICE_MODEL_DATE;
  m += "). The two hook families have ceilings 60x apart — ";
  m += field;
  m += " caps at ";
  m += ceiling_text;
  m += "s while the other family caps at ";
  m += std::to_string(other_ceiling);
  m +=
      "s — because a build hook waits on a Dockerfile and a run hook waits on a daemon that is already booted "
      "(docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service model states it').";
  return Error::invalid_arg(std::move(m));
}

// Wipes a buffer that held secret bytes; the volatile writes are not elided.
void wipe(void* data, std::size_t size) {
  volatile std::uint8_t* p = static_cast<volatile std::uint8_t*>(data);
  // With size 0 the body never runs, so the null pointer an empty vector may return from data() is
  // not dereferenced.
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

std::string wrong_seed_length_message(std::size_t length) {
  return "the identity seed is " + std::to_string(length) + " bytes, and an x25519 static secret is exactly " +
         std::to_string(HostSeed::kSize) +
         ". A seed of another length is a different derivation, not a shorter one. It travels as standard base64 "
         "beside the agent token in the run-hook payload.";
}

constexpr std::string_view kAllZeroSeedMessage =
    "the identity seed is all zero bytes, which every caller with a broken random source would produce "
    "identically. Refused rather than installed: a shared identity proves nothing about which VM answered.";

}  // namespace

// ---- Hook timeouts ----------------------------------------------------------

Result<RunHookTimeout> RunHookTimeout::create(std::uint32_t seconds) {
  // Both ends are inclusive: 1 and 60 pass, 0 and 61 are refused. The other family's ceiling is
  // passed only for the message.
  if (in_range(kRange, seconds)) return RunHookTimeout(seconds);
  return hook_refusal(kFieldName, seconds, kRange.upper, BuildHookTimeout::kRange.upper);
}

Result<BuildHookTimeout> BuildHookTimeout::create(std::uint32_t seconds) {
  // 3600 passes and 3601 is refused; the two ceilings swap places compared with
  // RunHookTimeout::create.
  if (in_range(kRange, seconds)) return BuildHookTimeout(seconds);
  return hook_refusal(kFieldName, seconds, kRange.upper, RunHookTimeout::kRange.upper);
}

// ---- Seconds ----------------------------------------------------------------

Result<Duration> seconds_to_duration(double x, std::string_view suffix) {
  // 2^64 exactly; every double below it has an integral part that fits a u64.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  const bool negative = x < 0.0;  // -0.0 is not negative; NaN is not either
  // Written as !(x < 2^64) rather than x >= 2^64 so that NaN, which compares false with
  // everything, is refused as well. The test must come before the cast to an integer below, which
  // is undefined for values out of range.
  if (negative || !(x < kTwoTo64)) {
    std::string m = shortest_float(x);
    m += " seconds is not a duration: it must be finite, non-negative and below 2^64";
    m += suffix;
    // Minus infinity takes the negative text; plus infinity and NaN take the other.
    Error cause = Error::invalid_arg(negative ? "cannot convert float seconds to Duration: value is negative"
                                              : "cannot convert float seconds to Duration: value is either too big or NaN");
    return std::move(Error::invalid_arg(std::move(m)).with_source(std::move(cause)));
  }
  if (x == 0.0) return Duration{};

  double whole = 0.0;
  // For 1.5 this gives whole = 1 and frac = 0.5. Splitting first lets the fraction be scaled on
  // its own, without losing low bits to a large whole part.
  const double frac = std::modf(x, &whole);  // exact
  std::uint64_t secs = static_cast<std::uint64_t>(whole);
  std::uint32_t nanos = 0;
  if (frac != 0.0) {
    // frac = mant * 2^-shift exactly, mant < 2^53; shift >= 53 because frac < 1.
    int exp = 0;
    const double m = std::frexp(frac, &exp);  // frac = m * 2^exp, 0.5 <= m < 1, exp <= 0
    // Scaling by 2^53 makes the 53-bit significand an integer. For frac = 0.5, m is 0.5 and exp is
    // 0, so mant is 2^52 and shift is 53; the quotient below is then 2^52 * 1e9 / 2^53 = 500000000
    // with no remainder.
    const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 53));
    const int shift = 53 - exp;
    // nanoseconds = mant * 1e9 / 2^shift, with mant * 1e9 < 2^83: anything
    // shifted by more than 84 bits is below half a nanosecond.
    if (shift <= 84) {
      // The product can need 83 bits, so 64-bit arithmetic would overflow.
      const unsigned __int128 product = static_cast<unsigned __int128>(mant) * 1'000'000'000U;
      auto q = static_cast<std::uint64_t>(product >> shift);
      const unsigned __int128 rem = product & ((static_cast<unsigned __int128>(1) << shift) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      // Ties go to the even neighbour. 2^-10 s is 976562.5 ns, and q = 976562 is even, so it
      // stays; 3 * 2^-10 s is 2929687.5 ns, and q = 2929687 is odd, so it becomes 2929688.
      if (rem > half || (rem == half && (q & 1) != 0)) ++q;
      // Rounding can reach a full second: 0.9999999999 is about 999999999.9 ns, which rounds to
      // 1000000000. The carry turns that into 1 s and 0 ns and keeps nanos below one billion.
      if (q == 1'000'000'000U) {
        secs += 1;  // cannot overflow: a fraction implies x < 2^53
        q = 0;
      }
      nanos = static_cast<std::uint32_t>(q);
    }
  }
  return Duration{secs, nanos};
}

Result<std::optional<Duration>> optional_secs_to_duration(std::optional<double> x, std::string_view suffix) {
  if (!x) return std::optional<Duration>{};
  QV_TRY(d, seconds_to_duration(*x, suffix));
  return std::optional<Duration>{d};
}

Error wait_timeout_error(std::string_view what, Duration waited) {
  // glibc's %.0f rounds the exact binary value half to even, as Rust's {:.0} does.
  char secs[400];
  // The largest finite double prints as 309 digits, so the 400-byte buffer never cuts the text. A
  // wait of 2.5 s reads "2" and one of 3.5 s reads "4".
  std::snprintf(secs, sizeof secs, "%.0f", waited.as_secs_f64());
  std::string m;
  m.reserve(what.size() + 160);
  m += what;
  m += " within ";
  m += secs;
  m +=
      "s. This is a client-side deadline: nothing was cancelled, so the resource is in whatever state the service "
      "last reported.";
  return Error(ErrorKind::Timeout, std::move(m));
}

// ---- Tunnel identity --------------------------------------------------------

HostSeed::HostSeed(std::span<const std::uint8_t, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// Declaring the copy operations and this destructor leaves the class without move operations, so
// std::move on a HostSeed copies it. Each copy, the moved-from one included, wipes its own array.
HostSeed::~HostSeed() { wipe(bytes_.data(), bytes_.size()); }

Result<HostSeed> HostSeed::check(std::span<const std::uint8_t> bytes) {
  // The length is tested first because first<kSize>() below requires at least kSize bytes. Empty
  // input is refused here too.
  if (bytes.size() != kSize) return Error::invalid_arg(wrong_seed_length_message(bytes.size()));
  std::uint8_t any = 0;
  // ORing the bytes together leaves zero only if every byte is zero.
  for (std::uint8_t b : bytes) any |= b;
  if (any == 0) return Error::invalid_arg(std::string(kAllZeroSeedMessage));
  return HostSeed(bytes.first<kSize>());
}

Result<HostSeed> HostSeed::check(std::string_view bytes) {
  // The characters are taken as raw seed bytes; base64 text must be decoded before it comes here.
  return check(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string HostSeed::debug_string() const { return "HostSeed(<redacted>)"; }

bool operator==(const HostSeed& a, const HostSeed& b) {
  std::uint8_t diff = 0;
  // Differences are gathered over the full length and tested once at the end. Stopping at the
  // first mismatch would let the running time show how much of the seed matched.
  for (std::size_t i = 0; i < HostSeed::kSize; ++i) diff |= a.bytes_[i] ^ b.bytes_[i];
  return diff == 0;
}

Result<TunnelIdentity> TunnelIdentity::from_base64(std::string_view host_seed_text,
                                                   std::string_view vm_public_key_text) {
  auto seed = base64::decode(host_seed_text);
  if (!seed)
    return Error::invalid_arg(
        "the identity host seed is not valid base64. It is the identityHostSeed value from `run --identity`'s "
        "envelope, or the registry record's identityHostSeed field.");
  // Declared after the decoded seed, so it is destroyed first, while the vector still exists. It
  // therefore clears the buffer on each return below, including those caused by a bad public key.
  struct Wiper {
    std::vector<std::uint8_t>& v;
    ~Wiper() { wipe(v.data(), v.size()); }
  } wiper{*seed};

  auto key = base64::decode(vm_public_key_text);
  if (!key)
    return Error::invalid_arg(
        "the identity VM public key is not valid base64. It is the identityVmPublicKey value from `run "
        "--identity`'s envelope.");

  auto checked = HostSeed::check(*seed);
  if (!checked.ok()) return Error::invalid_arg("the stored host seed: " + checked.error().message());

  // This check also protects the copy below, which writes into a fixed array of 32 bytes.
  if (key->size() != kPublicKeySize)
    return Error::invalid_arg("the stored VM public key is " + std::to_string(key->size()) +
                              " bytes, and an x25519 public key is exactly " + std::to_string(kPublicKeySize));
  PublicKey public_key;
  std::copy(key->begin(), key->end(), public_key.begin());
  return TunnelIdentity(std::move(checked).value(), public_key);
}

std::string TunnelIdentity::host_seed_base64() const { return base64::encode(host_seed_.expose_secret()); }

std::string TunnelIdentity::vm_public_key_base64() const { return base64::encode(vm_public_key_); }

std::string TunnelIdentity::debug_string() const {
  return "TunnelIdentity { host_seed: " + host_seed_.debug_string() + ", vm_public_key: " +
         quote(vm_public_key_base64()) + " }";
}

Result<std::optional<TunnelIdentity>> tunnel_identity_from_record(std::string_view name,
                                                                  std::optional<std::string_view> host_seed_text,
                                                                  std::optional<std::string_view> vm_public_key_text) {
  // Presence decides, not content: a field that is present but empty still counts as given and
  // goes to from_base64 if its partner is there.
  if (!host_seed_text && !vm_public_key_text) return std::optional<TunnelIdentity>{};
  if (host_seed_text && vm_public_key_text) {
    QV_TRY(identity, TunnelIdentity::from_base64(*host_seed_text, *vm_public_key_text));
    return std::optional<TunnelIdentity>{std::move(identity)};
  }
  return Error::invalid_arg("the record for " + quote(name) +
                            " carries one half of its tunnel identity and not the other; the host seed and the VM "
                            "public key are a pair");
}

// ---- Dockerfile -------------------------------------------------------------

namespace dockerfile {
// The comparison is exact, so "Root" and " root" both give false.
bool is_root_user(std::string_view user) { return user == "root" || user == "0"; }
}  // namespace dockerfile

}  // namespace quorvel
