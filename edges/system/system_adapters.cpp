#include "edges/system/system_adapters.hpp"

#include <unistd.h>

#include <exception>

#include "edges/http/http_client.hpp"
#include "edges/session/daemon_backend.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::edges {

Result<std::unique_ptr<SessionBackend>> SystemAdapters::http_backend(std::string_view endpoint,
                                                                     std::optional<Duration> request_timeout) {
  // Each backend has a client (and a connection pool) of its own, shared by all its requests.
  std::shared_ptr<http::Client> client;
  try {
    client = make_http_client();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Unexpected, std::string("could not build an HTTP client: ") + e.what());
  }
  return make_daemon_backend(session_base_url(endpoint), request_timeout, std::move(client));
}

std::unique_ptr<Clock> SystemAdapters::clock() { return std::make_unique<RuntimeClock>(); }

void SystemAdapters::warn(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // One write, so lines from several threads do not interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace quorvel::edges
