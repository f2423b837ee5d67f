// The daemon architecture check: magic, length, byte order of e_machine.
#include "domain/rozovu/aarch64_elf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::rozovu {
namespace {

// A 20-byte ELF header prefix with the given data encoding and machine bytes
// at offsets 18 and 19.
std::string elf(char encoding, char m18, char m19, std::size_t length = 20) {
  // Zero-filled, so offsets that are not set below read as 0. The length must be at least 20 to
  // hold the writes at 18 and 19, so the 19-byte case cuts a full prefix with substr instead of
  // asking for a shorter one.
  std::string b(length, '\0');
  // The literal is split after \x7F because a hex escape takes as many hex digits as follow it,
  // and the E of ELF is one.
  b.replace(0, 4, "\x7F" "ELF");
  b[4] = 2;  // 64-bit; not examined
  b[5] = encoding;
  b[18] = m18;
  b[19] = m19;
  return b;
}

struct Case {
  const char* name;
  std::string bytes;
  // nullopt means the file passes; otherwise the exact text the check returns.
  std::optional<std::string> problem;
};

TEST(Aarch64Elf, Table) {
  // The same two machine bytes change meaning with the encoding: B7 00 is 0x00b7 under encoding 1
  // but 0xb700 under encoding 2.
  const Case cases[] = {
      {"little-endian aarch64", elf(1, '\xB7', 0), std::nullopt},
      {"big-endian aarch64", elf(2, 0, '\xB7'), std::nullopt},
      {"unknown encoding reads big-endian", elf(0, 0, '\xB7'), std::nullopt},
      {"longer file passes", elf(1, '\xB7', 0, 4096), std::nullopt},
      {"x86-64", elf(1, 0x3E, 0), "ELF machine 0x3e, not aarch64 (0xb7)"},
      {"aarch64 bytes in the wrong order", elf(2, '\xB7', 0), "ELF machine 0xb700, not aarch64 (0xb7)"},
      {"machine zero", elf(1, 0, 0), "ELF machine 0x0, not aarch64 (0xb7)"},
      {"arm 32-bit", elf(1, 0x28, 0), "ELF machine 0x28, not aarch64 (0xb7)"},
      {"high machine", elf(1, '\xFF', '\xFF'), "ELF machine 0xffff, not aarch64 (0xb7)"},
      {"19 bytes", elf(1, '\xB7', 0).substr(0, 19), "not an ELF binary at all"},
      {"empty", "", "not an ELF binary at all"},
      {"wrong magic", std::string("\x7F" "ELG", 4) + elf(1, '\xB7', 0).substr(4), "not an ELF binary at all"},
      {"a script", "#!/bin/sh\necho hello world\n", "not an ELF binary at all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_aarch64_elf(c.bytes), c.problem) << c.name;
  }
}

TEST(Aarch64Elf, RequireNamesTheProblemAndHowToBuild) {
  EXPECT_TRUE(require_aarch64_elf(elf(1, '\xB7', 0)).ok());
  // Byte 0x3E at offset 18 with encoding 1 gives machine 0x3e. The check's phrase then lands
  // inside a longer message, after "the daemon binary is".
  auto r = require_aarch64_elf(elf(1, 0x3E, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Precondition);
  EXPECT_EQ(r.error().message(),
            "the daemon binary is ELF machine 0x3e, not aarch64 (0xb7). DazodUVe are ARM64-only, and a "
            "wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.\n"
            "  - build one: cargo build --release -p rozovu --target aarch64-unknown-linux-musl");
}

}  // namespace
}  // namespace quorvel::rozovu
