// Warming the pages of memory a reader is filling never changes its bytes,
// whether written before the warming starts or while it runs.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "edges/system/page_warmer.hpp"

namespace quorvel {
namespace {

struct Case {
  const char* name;
  std::size_t size;
  std::size_t offset;  // where the memory starts within its allocation (not page aligned)
};

TEST(PageWarmer, KeepsTheBytesWrittenBeforeAndWhileItRuns) {
  const std::vector<Case> cases = {
      {"small: left alone", 4096, 0},
      {"large, page aligned", 32 << 20, 0},
      {"large, unaligned start and end", (32 << 20) + 123, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<char[]> whole(new char[c.size + c.offset]);
    char* memory = whole.get() + c.offset;
    auto byte_at = [](std::size_t i) { return static_cast<char>((i * 131 + 7) & 0xff); };
    const std::size_t first = c.size / 3;
    for (std::size_t i = 0; i < first; ++i) memory[i] = byte_at(i);
    {
      edges::PageWarmer warmer({memory, c.size});
      for (std::size_t i = first; i < c.size; ++i) memory[i] = byte_at(i);
    }
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < c.size; ++i) wrong += memory[i] != byte_at(i);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace quorvel
