#include "edges/system/system_adapters.hpp"

#include <unistd.h>

#include "edges/system/runtime_clock.hpp"

namespace quorvel::edges {
namespace {

class DaemonBackend final : public SessionBackend {
 public:
  DaemonBackend(std::string base_url, std::optional<Duration> timeout)
      : base_url_(std::move(base_url)), timeout_(timeout) {}
  const std::string& base_url() const override { return base_url_; }
  std::optional<Duration> request_timeout() const override { return timeout_; }

 private:
  std::string base_url_;
  std::optional<Duration> timeout_;
};

}  // namespace

Result<std::unique_ptr<SessionBackend>> SystemAdapters::http_backend(std::string_view endpoint,
                                                                     std::optional<Duration> request_timeout) {
  return std::unique_ptr<SessionBackend>(std::make_unique<DaemonBackend>(session_base_url(endpoint), request_timeout));
}

std::unique_ptr<Clock> SystemAdapters::clock() { return std::make_unique<RuntimeClock>(); }

void SystemAdapters::warn(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write, so lines from several threads do not interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quorvel::edges
