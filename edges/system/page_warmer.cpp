#include "edges/system/page_warmer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace quorvel::edges {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

constexpr std::size_t kLeastWorthWarming = 8 << 20;
constexpr std::size_t kStep = 4 << 20;

}  // namespace

PageWarmer::PageWarmer(std::span<char> memory) {
  if (memory.size() < kLeastWorthWarming) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(memory.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(memory.data()) + memory.size()) & ~(page - 1);
  if (end <= begin) return;
  try {
    thread_ = std::thread([this, begin, end] { warm(begin, end); });
  } catch (const std::system_error&) {
    // no thread to spare: the reader faults the pages in itself
  }
}

void PageWarmer::warm(std::uintptr_t begin, std::uintptr_t end) {
  // Populating for writing faults pages in without touching their bytes, so
  // it may run over memory the reader is writing at the same time.
  for (std::uintptr_t at = begin; at < end && !stop_.load(std::memory_order_relaxed); at += kStep) {
    const std::size_t n = std::min<std::uintptr_t>(kStep, end - at);
    if (madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;  // an older kernel: faults as usual
  }
}

PageWarmer::~PageWarmer() {
  stop_.store(true, std::memory_order_relaxed);
  if (thread_.joinable()) thread_.join();
}

}  // namespace quorvel::edges
