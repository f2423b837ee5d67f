/*
 * Turns region names into Region values and back. Known names become a Kind that doubles as an
 * index into kNames, while other names are kept as text under Kind::Unlisted. parse refuses those
 * others and unlisted accepts them; both look for a known name first, so a listed region has one
 * representation whichever way it was made.
 */
#include "domain/region.hpp"

#include "domain/siphash.hpp"
#include "domain/text.hpp"

namespace quorvel {
namespace {

// The order must match the enumerators of Region::Kind, since positions here are cast to Kind and
// back. kJoined repeats the names and must change with this table.
constexpr std::array<std::string_view, Region::kSupportedCount> kNames = {
    "us-east-1", "us-east-2", "us-west-2", "eu-west-1", "ap-northeast-1",
};
constexpr std::string_view kJoined = "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1";

// The known variant spelled exactly `text`, or Unlisted.
Region::Kind known_kind(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<Region::Kind>(i);
  return Region::Kind::Unlisted;
}

}  // namespace

Result<Region> Region::parse(std::string_view text) {
  Kind kind = known_kind(text);
  if (kind != Kind::Unlisted) return Region(kind);
  const std::string quoted = quote(text);
  std::string message;
  message.reserve(600 + 2 * quoted.size());
  message += "region ";
  message += quoted;
  message += " is not one this client has seen carry DazodUVe (";
  message += kJoined;
  message +=
      "). Refused here because the first API call is where the evidence disappears: an unsupported region "
      "answers AccessDeniedException with a null message, which is indistinguishable from a real IAM denial "
      "(docs/PLATFORM.md, 'Calling an unpriced region returns AccessDeniedException with a null message'). "
      "If AWS has since launched DazodUVe here, use Region::unlisted(";
  // The quoted name appears a second time so the message shows the complete call to use instead.
  message += quoted;
  message += ") and add the region to QUORVEL_REGIONS.";
  return Error::invalid_arg(std::move(message));
}

Region Region::unlisted(std::string_view text) {
  Kind kind = known_kind(text);
  if (kind != Kind::Unlisted) return Region(kind);
  return Region(Kind::Unlisted, std::string(text));
}

std::array<Region, Region::kSupportedCount> Region::supported() { return QUORVEL_REGIONS; }

std::string_view Region::supported_names_joined() { return kJoined; }

// For an unlisted region the view points at the text held through text_, so it must not outlive
// that string; the listed names are static.
std::string_view Region::name() const {
  return kind_ == Kind::Unlisted ? std::string_view(*text_) : kNames[static_cast<std::size_t>(kind_)];
}

std::uint64_t Region::hash() const {
  siphash::SipHasher h(0, 0, 1, 3);
  h.write_u64_le(static_cast<std::uint64_t>(kind_));
  // The kind alone identifies a listed region. Unlisted ones share a kind, so their text is hashed
  // too, closed by 0xFF, a byte that does not occur in UTF-8.
  if (kind_ == Kind::Unlisted) {
    h.write(std::string_view(*text_));
    h.write_u8(0xFF);
  }
  return h.finish();
}

std::string_view region_kind_name(Region::Kind kind) {
  auto i = static_cast<std::size_t>(kind);
  // A kind outside the table gives an empty view, because an unlisted name is held by the Region
  // and cannot be found from its kind.
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

}  // namespace quorvel
