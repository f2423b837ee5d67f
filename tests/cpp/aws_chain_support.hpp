// Shared helpers of the credential-chain tests: an environment from a map,
// scratch directories, and running a provider on the shared runtime.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/ports/aws_config.hpp"
#include "core/shared_runtime.hpp"
#include "edges/aws/config_files.hpp"

namespace quorvel::aws::testing {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

inline EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A fresh directory under the system's temporary directory, removed afterwards.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view tag = "chain") {
    static std::atomic<int> counter{0};
    dir_ = fs::temp_directory_path() /
           ("quorvel-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  std::string path() const { return dir_.string(); }
  // Writes `text` at `relative` (parent directories created); returns the full path.
  std::string write(const std::string& relative, const std::string& text, bool executable = false) const {
    fs::path p = dir_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    if (executable) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
    return p.string();
  }

 private:
  fs::path dir_;
};

// Replaces every "{home}" in `text` with `home`.
inline std::string fill_home(std::string text, const std::string& home) {
  for (std::size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home);
  return text;
}

inline rt::Task<Result<AwsCredentials>> provide_from(std::shared_ptr<CredentialProvider> provider) {
  auto providing = provider->provide();
  co_return co_await providing;
}

// One provide() on the shared runtime.
inline Result<AwsCredentials> provide_now(const std::shared_ptr<CredentialProvider>& provider) {
  return core::block_on(provide_from(provider)).take();
}

}  // namespace quorvel::aws::testing
