// A file read into memory while it is hashed: the bytes handed over and the
// digest taken as they arrived, when the size seen before the read was right,
// too small (the file grew), too large (it shrank) or none, and under a limit.
// The sizes reach past the one from which a second thread takes the digest,
// so the sanitizers watch that thread's reads of the buffer.
#include "edges/crypto/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>

#include "edges/files/fd.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string content(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string digest_of(const std::string& bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

TEST(ReadHashed, HandsOverTheFileToItsEndAndTheDigestOfExactlyThat) {
  testing::Scratch dir;
  struct Case {
    std::size_t size;
    std::uint64_t seen;
    std::size_t limit;
  };
  const std::size_t none = std::size_t{1} << 40;
  const Case cases[] = {
      {0, 0, none},
      {1, 1, none},
      {kMiB + 1, kMiB + 1, none},
      {4 * kMiB, 4 * kMiB, none},
      {6 * kMiB + 3, 6 * kMiB + 3, none},  // hashed beside the reads
      {6 * kMiB + 3, 4 * kMiB, none},      // grew past what was seen
      {6 * kMiB + 3, 0, none},             // showed no size
      {6 * kMiB + 3, 9 * kMiB, none},      // shrank below what was seen
      {4 * kMiB, 4 * kMiB - 1, none},      // grew by a byte
      {6 * kMiB + 3, 6 * kMiB + 3, 5 * kMiB},
      {6 * kMiB + 3, 0, 5 * kMiB + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", seen " + std::to_string(c.seen) + ", limit " +
                 std::to_string(c.limit));
    const std::string data = content(c.size);
    const std::string path = dir / "f";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string bytes = "left over", hex = "left over";
    ASSERT_EQ(read_hashed(fd.get(), c.seen, c.limit, bytes, hex), 0);
    const std::string expected = data.substr(0, std::min(c.size, c.limit));
    EXPECT_TRUE(bytes == expected) << bytes.size() << " bytes";
    EXPECT_EQ(hex, digest_of(expected));
  }
}

TEST(ReadHashed, AFailedReadIsItsErrno) {
  testing::Scratch dir;
  Fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  std::string bytes, hex;
  EXPECT_EQ(read_hashed(fd.get(), 8 * kMiB, std::size_t{1} << 40, bytes, hex), EISDIR);
}

}  // namespace
}  // namespace quorvel::edges
