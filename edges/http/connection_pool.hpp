// The pool of the HTTP client that keeps idle connections for reuse.
// Internal to the HTTP client: include it only from its .cpp files.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvel::edges::http1 {

class Conn;

class Pool {
 public:
  explicit Pool(std::size_t max_per_key);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The most recently used live connection for `key`, or null.
  std::unique_ptr<Conn> take(const std::string& key);

  void put(const std::string& key, std::unique_ptr<Conn> conn);

 private:
  std::size_t max_per_key_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>> idle_;
};

}  // namespace quorvel::edges::http1
