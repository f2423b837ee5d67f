// The AWS region an operation addresses: five known to carry DazodUVe, plus a
// named escape hatch for any other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel {

class Region {
 public:
  // The variants in declared order; the value is the variant's index.
  enum class Kind : std::uint8_t { UsEast1 = 0, UsEast2, UsWest2, EuWest1, ApNortheast1, Unlisted };
  static constexpr std::size_t kSupportedCount = 5;

  static constexpr Region us_east_1() { return Region(Kind::UsEast1); }
  static constexpr Region us_east_2() { return Region(Kind::UsEast2); }
  static constexpr Region us_west_2() { return Region(Kind::UsWest2); }
  static constexpr Region eu_west_1() { return Region(Kind::EuWest1); }
  static constexpr Region ap_northeast_1() { return Region(Kind::ApNortheast1); }

  // Exact, case-sensitive match against the five names; anything else is an
  // InvalidArg refusal that names the escape hatch. Never yields Unlisted.
  static Result<Region> parse(std::string_view text);
  // A known name gives its variant; any other text (empty included) gives
  // Unlisted(text). Never fails.
  static Region unlisted(std::string_view text);
  // The five, in declared order.
  static std::array<Region, kSupportedCount> supported();
  // "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1".
  static std::string_view supported_names_joined();

  Kind kind() const { return kind_; }
  // The wire spelling (also the endpoint's middle segment); display form too.
  std::string_view name() const;
  // True for the five, false for Unlisted.
  bool is_supported() const { return kind_ != Kind::Unlisted; }
  // SipHash-1-3 with both keys zero over the variant index as a 64-bit
  // little-endian integer, then for Unlisted the name's bytes and one 0xFF
  // byte: the value a Rust derived Hash gives with the default hasher.
  std::uint64_t hash() const;

  // Same variant and, for Unlisted, byte-for-byte equal names.
  friend bool operator==(const Region& a, const Region& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  constexpr explicit Region(Kind kind) : kind_(kind) {}
  Region(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  // The name of an Unlisted region; none otherwise. An optional so that the
  // known regions are constant initialised with either standard library.
  std::optional<std::string> text_;
};

// The program's built-in list of known regions, in declared order. Constant
// initialised (no start-up order to worry about); not constexpr only because
// GCC's UBSan cannot evaluate the string member's destructor at compile
// time.
inline constinit const std::array<Region, Region::kSupportedCount> QUORVEL_REGIONS = {
    Region::us_east_1(), Region::us_east_2(), Region::us_west_2(), Region::eu_west_1(), Region::ap_northeast_1(),
};

// The name of a known variant ("" for Unlisted, which has no fixed name).
std::string_view region_kind_name(Region::Kind kind);

}  // namespace quorvel
