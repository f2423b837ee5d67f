// SipHash against vectors: SipHash-2-4 against the reference vectors of the
// paper (key 00..0f, message 00..n-1), and SipHash-1-3 against values from an
// independent Python implementation of the algorithm description, which was
// itself checked against the paper's vectors and against CPython's built-in
// SipHash-1-3 (PYTHONHASHSEED=0 gives both keys zero).
#include "domain/siphash.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quorvel::siphash {
namespace {

// The first key word is read with its lowest byte first: byte 00 is the least significant, so
// bytes 00 01 .. 07 become 0x07..00. Swapping the bytes would break every expected value below.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..07, little-endian
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;  // key bytes 08..0f

// Entry n is the digest of the n-byte message 00..n-1 under kK0 and kK1, so position is meaning
// and entries must not be reordered. Entry 0 is the empty message. Lengths 0 to 63 give each
// possible tail of 0 to 7 bytes after zero to seven full 8-byte words.
constexpr std::array<std::uint64_t, 64> kSipHash24 = {
    0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
    0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
    0x93f5f5799a932462ULL, 0x9e0082df0ba9e4b0ULL, 0x7a5dbbc594ddb9f3ULL, 0xf4b32f46226bada7ULL,
    0x751e8fbc860ee5fbULL, 0x14ea5627c0843d90ULL, 0xf723ca908e7af2eeULL, 0xa129ca6149be45e5ULL,
    0x3f2acc7f57c29bdbULL, 0x699ae9f52cbe4794ULL, 0x4bc1b3f0968dd39cULL, 0xbb6dc91da77961bdULL,
    0xbed65cf21aa2ee98ULL, 0xd0f2cbb02e3b67c7ULL, 0x93536795e3a33e88ULL, 0xa80c038ccd5ccec8ULL,
    0xb8ad50c6f649af94ULL, 0xbce192de8a85b8eaULL, 0x17d835b85bbb15f3ULL, 0x2f2e6163076bcfadULL,
    0xde4daaaca71dc9a5ULL, 0xa6a2506687956571ULL, 0xad87a3535c49ef28ULL, 0x32d892fad841c342ULL,
    0x7127512f72f27cceULL, 0xa7f32346f95978e3ULL, 0x12e0b01abb051238ULL, 0x15e034d40fa197aeULL,
    0x314dffbe0815a3b4ULL, 0x027990f029623981ULL, 0xcadcd4e59ef40c4dULL, 0x9abfd8766a33735cULL,
    0x0e3ea96b5304a7d0ULL, 0xad0c42d6fc585992ULL, 0x187306c89bc215a9ULL, 0xd4a60abcf3792b95ULL,
    0xf935451de4f21df2ULL, 0xa9538f0419755787ULL, 0xdb9acddff56ca510ULL, 0xd06c98cd5c0975ebULL,
    0xe612a3cb9ecba951ULL, 0xc766e62cfcadaf96ULL, 0xee64435a9752fe72ULL, 0xa192d576b245165aULL,
    0x0a8787bf8ecb74b2ULL, 0x81b3e73d20b49b6fULL, 0x7fa8220ba3b2eceaULL, 0x245731c13ca42499ULL,
    0xb78dbfaf3a8d83bdULL, 0xea1ad565322a1a0bULL, 0x60e61c23a3795013ULL, 0x6606d7e446282b93ULL,
    0x6ca4ecb15c5f91e1ULL, 0x9f626da15c9625f3ULL, 0xe51b38608ef25f57ULL, 0x958a324ceb064572ULL,
};

// Indexed by message length like kSipHash24, with the same key and messages; only the round counts
// differ.
constexpr std::array<std::uint64_t, 64> kSipHash13 = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
    0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
    0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL, 0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL,
    0xc0dc2f46a6cce040ULL, 0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL,
    0xf464aeb267349c8cULL, 0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL, 0xa91dc74e4ade3b35ULL,
    0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL, 0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL,
    0x81157b6c16a7b60dULL, 0x4d54b9e57a8ff9bfULL, 0x759f12781f2a753eULL, 0xcea1a3bebf186b91ULL,
    0x2cf508d3ada26206ULL, 0xb6101c2da3c33057ULL, 0xb3f47496ae3a36a1ULL, 0x626b57547b108392ULL,
    0xc1d2363299e41531ULL, 0x667cc1923f1ad944ULL, 0x65704ffec8138825ULL, 0x24f280d1c28949a6ULL,
    0xc2ca1cedfaf8876bULL, 0xc2164bfc9f042196ULL, 0xa16e9c9368b1d623ULL, 0x49fb169c8b5114fdULL,
    0x9f3143f8df074c46ULL, 0xc6fdaf2412cc86b3ULL, 0x7eaf49d10a52098fULL, 0x1cf313559d292f9aULL,
    0xc44a30dda2f41f12ULL, 0x36fae98943a71ed0ULL, 0x318fb34c73f0bce6ULL, 0xa27abf3670a7e980ULL,
    0xb4bcc0db243c6d75ULL, 0x23f8d852fdb71513ULL, 0x8f035f4da67d8a08ULL, 0xd89cd0e5b7e8f148ULL,
    0xf6f4e6bcf7a644eeULL, 0xaec59ad80f1837f2ULL, 0xc3b2f6154b6694e0ULL, 0x9d199062b7bbb3a8ULL,
};

// Builds the message 00..n-1, empty for n = 0. The cast wraps past 255, so byte 256 would be 00
// again; the callers here stay below 64.
std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

TEST(SipHash, PaperVectors24) {
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so the lengths that fail show
  // whether the tail or the full words are at fault.
  for (std::size_t n = 0; n < kSipHash24.size(); ++n) {
    EXPECT_EQ(siphash24(kK0, kK1, counting(n)), kSipHash24[n]) << "length " << n;
  }
}

// Equals kSipHash24[15], but written out as a literal, so it does not depend on the table's order.
// Fifteen bytes are one full word and a seven-byte tail.
TEST(SipHash, PaperExample24) {
  // The worked example of the paper: a 15-byte message 00..0e.
  EXPECT_EQ(siphash24(kK0, kK1, counting(15)), 0xa129ca6149be45e5ULL);
}

TEST(SipHash, Vectors13) {
  for (std::size_t n = 0; n < kSipHash13.size(); ++n) {
    EXPECT_EQ(siphash13(kK0, kK1, counting(n)), kSipHash13[n]) << "length " << n;
  }
}

TEST(SipHash, ZeroKeys13MatchesCPython) {
  // hash(b"\0" * 8) with PYTHONHASHSEED=0 is -4800647303603446203.
  const std::vector<std::uint8_t> zeros(8, 0);
  // CPython reports hashes as signed 64-bit numbers, hence the cast: the unsigned digest is 2^64 -
  // 4800647303603446203 = 13646096770106105413.
  EXPECT_EQ(static_cast<std::int64_t>(siphash13(0, 0, zeros)), -4800647303603446203LL);
}

// Cuts one message at a and b into three writes and compares with a single write. With a = 5 and b
// = 8 the writes are 5, 3 and 32 bytes, so the second completes the word the first left open.
TEST(SipHash, IncrementalWritesFormOneStream) {
  const auto m = counting(40);
  for (int rounds : {1, 2}) {
    // Pairs one compression round with three finalization rounds, and two with four, matching
    // siphash13 and siphash24.
    const int d = rounds == 1 ? 3 : 4;
    SipHasher whole(kK0, kK1, rounds, d);
    whole.write(m);
    for (std::size_t a = 0; a <= m.size(); ++a) {
      // Starting at b = a makes the middle write empty; a = 0 makes the first one empty and b = 40
      // the last.
      for (std::size_t b = a; b <= m.size(); b += 3) {
        SipHasher parts(kK0, kK1, rounds, d);
        parts.write(std::span(m).subspan(0, a));
        parts.write(std::span(m).subspan(a, b - a));
        parts.write(std::span(m).subspan(b));
        // The same whole hasher is finished again for every split, which relies on finish() not
        // altering its state.
        ASSERT_EQ(parts.finish(), whole.finish()) << "split at " << a << ", " << b;
      }
    }
  }
}

TEST(SipHash, TypedWritesAreTheirBytes) {
  SipHasher typed(0, 0, 1, 3);
  // Goes in least significant byte first, so 08 leads and 01 comes last whatever the host's byte
  // order.
  typed.write_u64_le(0x0102030405060708ULL);
  typed.write_u8(0xFF);
  typed.write(std::string_view("ab"));
  // Eleven bytes in all: eight, one and two. The string adds its characters alone, with no length
  // or terminator.
  const std::vector<std::uint8_t> bytes = {8, 7, 6, 5, 4, 3, 2, 1, 0xFF, 'a', 'b'};
  EXPECT_EQ(typed.finish(), siphash13(0, 0, bytes));
}

TEST(SipHash, FinishLeavesTheHasherUsable) {
  SipHasher h(kK0, kK1, 2, 4);
  h.write(counting(7));
  EXPECT_EQ(h.finish(), kSipHash24[7]);
  EXPECT_EQ(h.finish(), kSipHash24[7]);
  // Completes the first 8-byte word, so the stream is now 00..07 and must match entry 8. Had
  // either finish() mixed its padding or length into the running state, this would differ.
  h.write_u8(7);
  EXPECT_EQ(h.finish(), kSipHash24[8]);
}

}  // namespace
}  // namespace quorvel::siphash
