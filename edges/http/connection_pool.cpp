/*
 * Keeps idle connections in one list per key, in order of return: put appends at the back and take
 * pops from there, so the newest is tried first. One mutex guards the map.
 */
#include "edges/http/connection_pool.hpp"

#include <chrono>

#include "edges/http/connection.hpp"

namespace quorvel::edges::http1 {
namespace {

// An idle connection older than this is not reused: servers drop them anyway.
constexpr auto kMaxIdleAge = std::chrono::seconds(60);

}  // namespace

Pool::Pool(std::size_t max_per_key) : max_per_key_(max_per_key) {}

// Defined here, where Conn is complete: the header only declares it.
Pool::~Pool() = default;

std::unique_ptr<Conn> Pool::take(const std::string& key) {
  std::vector<std::unique_ptr<Conn>> dead;  // closed after the lock is released
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  auto now = SteadyClock::now();
  std::unique_ptr<Conn> found;
  while (!list.empty() && !found) {
    auto conn = std::move(list.back());
    list.pop_back();
    // At exactly 60 s a connection is dropped without being probed.
    if (now - conn->idle_since < kMaxIdleAge && conn->idle_and_open())
      found = std::move(conn);
    else
      dead.push_back(std::move(conn));
  }
  if (list.empty()) idle_.erase(it);
  return found;
}

void Pool::put(const std::string& key, std::unique_ptr<Conn> conn) {
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::unique_ptr<Conn> evicted;
  // With 0, the eviction below would call front() on an empty list.
  if (max_per_key_ == 0) return;
  conn->idle_since = SteadyClock::now();
  std::lock_guard lock(mutex_);
  auto& list = idle_[key];
  // With a limit of 2, putting C after A and B leaves B and C.
  if (list.size() >= max_per_key_) {
    evicted = std::move(list.front());
    list.erase(list.begin());
  }
  list.push_back(std::move(conn));
}

}  // namespace quorvel::edges::http1
