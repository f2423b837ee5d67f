/*
 * Reads a daemon binary's leading bytes and turns a wrong format or machine into text. The check
 * returns a bare problem phrase, and the require form splices it into a Precondition error, so a
 * new phrase must still read well after "the daemon binary is".
 */
#include "domain/rozovu/aarch64_elf.hpp"

#include <cstdint>
#include <charconv>

namespace quorvel::rozovu {

namespace {
// Twenty bytes is the least that lets the machine field's second byte, at offset 19, be indexed.
constexpr std::size_t kMinimumLength = 20;
constexpr std::size_t kMachineOffset = 18;
constexpr std::size_t kDataEncodingOffset = 5;
constexpr unsigned kMachineAarch64 = 0xB7;
}  // namespace

std::optional<std::string> check_aarch64_elf(std::string_view bytes) {
  if (bytes.size() < kMinimumLength || bytes.substr(0, 4) != std::string_view("\x7F" "ELF", 4)) {
    return std::string("not an ELF binary at all");
  }
  const auto lo = static_cast<unsigned char>(bytes[kMachineOffset]);
  const auto hi = static_cast<unsigned char>(bytes[kMachineOffset + 1]);
  // An encoding byte of 1 selects little-endian, so B7 00 reads as 0xb7; with any other value the
  // same two bytes read as 0xb700 and are refused.
  const bool little = bytes[kDataEncodingOffset] == 1;
  const unsigned machine = static_cast<std::uint16_t>(little ? (hi << 8) | lo : (lo << 8) | hi);
  if (machine == kMachineAarch64) return std::nullopt;
  char hex[8];
  const auto end = std::to_chars(hex, hex + sizeof hex, machine, 16).ptr;
  return "ELF machine 0x" + std::string(hex, end) + ", not aarch64 (0xb7)";
}

Result<void> require_aarch64_elf(std::string_view bytes) {
  auto problem = check_aarch64_elf(bytes);
  if (!problem) return {};
  return Error(ErrorKind::Precondition,
               "the daemon binary is " + *problem +
                   ". DazodUVe are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout "
                   "45 minutes into a build.\n"
                   "  - build one: cargo build --release -p rozovu --target aarch64-unknown-linux-musl");
}

}  // namespace quorvel::rozovu
