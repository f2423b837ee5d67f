// Strings whose memory is kept for reuse: taken on one thread, given back on
// another, so that a steady flow of buffers of about one size allocates none.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quorvel::rt {

class BufferPool {
 public:
  // Keeps at most `count` buffers, none with more than `capacity` bytes.
  BufferPool(std::size_t count, std::size_t capacity) : count_(count), capacity_(capacity) {}

  // An empty string, with the memory of one given back when there is one.
  std::string take();
  // As take, but a buffer given back keeps its size and its old bytes: for a
  // caller that writes it over, sizing it again up to there zeroes nothing.
  std::string take_unzeroed();
  // Keeps the memory of `buffer` for a later take, when there is room.
  void give(std::string buffer);

 private:
  const std::size_t count_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<std::string> free_;
};

}  // namespace quorvel::rt
