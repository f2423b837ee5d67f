// Copying past the caches gives exactly what memcpy gives, whatever the
// length and however the two ends sit against the 16-byte boundaries the
// streaming stores need, and writes nothing outside the destination.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "edges/system/uncached_copy.hpp"

namespace quorvel {
namespace {

TEST(UncachedCopy, MatchesMemcpyAtEveryLengthAndAlignment) {
  const std::vector<std::size_t> lengths = {0, 1, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 1000, 16384, 16384 + 7};
  constexpr std::size_t kGuard = 64;
  for (std::size_t length : lengths) {
    for (std::size_t to_offset = 0; to_offset < 16; ++to_offset) {
      for (std::size_t from_offset : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{15}}) {
        SCOPED_TRACE("length " + std::to_string(length) + ", destination offset " + std::to_string(to_offset) +
                     ", source offset " + std::to_string(from_offset));
        std::vector<char> source(length + 16);
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>(i * 37 + 11);
        std::vector<char> got(length + 2 * kGuard, '\x5a');
        std::vector<char> want = got;
        // The vectors' storage is 16-byte aligned: the offsets place each end.
        edges::copy_uncached(got.data() + kGuard + to_offset, source.data() + from_offset, length);
        std::memcpy(want.data() + kGuard + to_offset, source.data() + from_offset, length);
        EXPECT_TRUE(got == want);
      }
    }
  }
}

}  // namespace
}  // namespace quorvel
