// Test helper: a fresh directory under /tmp, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::testing {

class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/quorvel-names-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rest) const { return path_ + "/" + std::string(rest); }

 private:
  std::string path_;
};

}  // namespace quorvel::testing
