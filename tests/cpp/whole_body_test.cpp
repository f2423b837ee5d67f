// Reading a transfer's body whole: into memory made for its declared length,
// or gathered when there is none, and what fails either way.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/transfer.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel {
namespace {

// A body handed over in the pieces given; `fail_after` pieces, a failure.
class Pieces final : public RozovuChunks {
 public:
  Pieces(std::vector<std::string> pieces, std::optional<std::size_t> fail_after)
      : pieces_(pieces.begin(), pieces.end()), fail_after_(fail_after) {}
  rt::Task<Result<std::optional<std::string>>> next() override {
    // Tested ahead of the empty check, so a `fail_after_` equal to the number of pieces ends the
    // body with "cut" and not with a normal end. With pieces {"abc", "def"} and `fail_after_` 1,
    // the first call hands over "abc" and raises `handed_` to 1, and the second call fails with
    // "def" still queued.
    if (fail_after_ && handed_ == *fail_after_) co_return Error(ErrorKind::Retryable, "cut");
    // An ok result holding no string marks the end of the body; an Error would mean the transfer
    // broke. The queue stays empty, so further calls give the same answer.
    if (pieces_.empty()) co_return std::optional<std::string>{};
    // Moved out before `pop_front()`, which destroys the front element.
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    ++handed_;
    co_return std::optional<std::string>(std::move(piece));
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::size_t> fail_after_;
  std::size_t handed_ = 0;
};

class Memory final : public session::BodyMemory {
 public:
  explicit Memory(std::size_t n) : data(n, '\0') {}
  // The span points into `data` itself, so whatever the reader writes shows up in `data` without a
  // copy. Resizing the string while a span is held would invalidate it.
  std::span<char> bytes() override { return data; }
  std::string data;
};

struct Case {
  const char* name;
  std::optional<std::string> declared;  // the Content-Length header
  std::vector<std::string> pieces;
  std::optional<std::size_t> fail_after;
  bool with_memory;
  std::size_t cap;
  std::string body;   // when it succeeds
  // An empty string here means the case must succeed; the loop picks its branch on that alone, so
  // `body` and `sized` go unread for a failing case.
  std::string error;  // its message when it fails
  bool sized;         // the body landed in the memory made for it
};

TEST(WholeBody, ReadsIntoDeclaredMemoryOrGathersAndRefusesMismatches) {
  const std::vector<Case> cases = {
      {"declared, pieces split across reads", "10", {"abc", "defghij"}, {}, true, 100, "abcdefghij", "", true},
      {"declared, one piece longer than any read", "6", {"abcdef"}, {}, true, 100, "abcdef", "", true},
      {"declared empty", "0", {}, {}, true, 100, "", "", true},
      {"declared, no maker: gathered", "3", {"abc"}, {}, false, 100, "abc", "", false},
      {"undeclared: gathered", {}, {"ab", "c"}, {}, true, 100, "abc", "", false},
      {"unreadable length: gathered", "3x", {"abc"}, {}, true, 100, "abc", "", false},
      {"ends short of the declared length", "10", {"abc"}, {}, true, 100, "",
       "GET /f failed on the wire: the body ended after 3 of its declared 10 bytes", false},
      {"runs past the declared length", "3", {"abc", "d"}, {}, true, 100, "",
       "GET /f failed on the wire: the body runs past its declared 3 bytes", false},
      {"runs past within one piece", "2", {"abc"}, {}, true, 100, "",
       "GET /f failed on the wire: the body runs past its declared 2 bytes", false},
      {"declared over the cap", "101", {}, {}, true, 100, "", "GET /f response exceeds 100 bytes", false},
      {"undeclared over the cap", {}, {"a", std::string(100, 'b')}, {}, true, 100, "",
       "GET /f response exceeds 100 bytes", false},
      {"a failure while reading into memory", "6", {"abc", "def"}, 1, true, 100, "", "cut", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RozovuStream reply;
    reply.status = 200;
    // An undeclared length leaves the header out altogether, which is a different case from a
    // declared "0".
    if (c.declared) reply.headers["content-length"] = *c.declared;
    reply.chunks = std::make_unique<Pieces>(c.pieces, c.fail_after);
    // Fresh for each case and captured by reference in `make`. That holds because `block_on` below
    // finishes the read before the vector goes out of scope.
    std::vector<std::size_t> asked;
    session::BodyMemoryMaker make;
    // Without this assignment `make` stays as default-constructed, and even a declared length has
    // to be gathered.
    if (c.with_memory)
      make = [&asked](std::size_t n) {
        asked.push_back(n);
        return std::make_shared<Memory>(n);
      };
    auto read = core::block_on(session::read_whole_body(std::move(reply), "GET", "/f", c.cap, make)).take();
    if (!c.error.empty()) {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->sized != nullptr, c.sized);
    // The downcast is sound because the one maker this test installs returns a `Memory`. Unsized
    // bodies are read from `gathered` instead.
    const std::string got = read->sized ? static_cast<Memory&>(*read->sized).data : read->gathered;
    EXPECT_EQ(got, c.body);
    if (c.sized) {
      // One request, for exactly the declared length: 10 for the split body "abcdefghij", and a
      // single request for 0 when the declared length is "0".
      EXPECT_EQ(asked, std::vector<std::size_t>{c.body.size()});
    }
  }
}

}  // namespace
}  // namespace quorvel
