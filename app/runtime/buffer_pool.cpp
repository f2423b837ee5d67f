/*
 * Keeps returned strings in a locked stack and hands out the latest one first, so its memory is
 * used again.
 */
#include "app/runtime/buffer_pool.hpp"

#include <utility>

namespace quorvel::rt {

std::string BufferPool::take() {
  std::string buffer = take_unzeroed();
  buffer.clear();
  return buffer;
}

std::string BufferPool::take_unzeroed() {
  std::string buffer;
  std::lock_guard lock(mutex_);
  if (free_.empty()) return buffer;
  buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void BufferPool::give(std::string buffer) {
  // A string with no more than the inline capacity owns no heap memory worth keeping.
  if (buffer.capacity() > capacity_ || buffer.capacity() <= std::string().capacity()) return;
  std::lock_guard lock(mutex_);
  if (free_.size() >= count_) return;
  if (free_.capacity() < count_) free_.reserve(count_);
  free_.push_back(std::move(buffer));
}

}  // namespace quorvel::rt
