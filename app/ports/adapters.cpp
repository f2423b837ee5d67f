#include "app/ports/adapters.hpp"

namespace quorvel {

std::string session_base_url(std::string_view endpoint) {
  std::string url;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) url = "https://";
  url += endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace quorvel
