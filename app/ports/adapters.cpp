#include "app/ports/adapters.hpp"

namespace quorvel {

RozovuRequest RozovuRequest::new_(std::string_view method, std::string path) {
  RozovuRequest request;
  request.method = method;
  request.path = std::move(path);
  return request;
}

RozovuRequest RozovuRequest::without_agent_token(RozovuRequest request) {
  request.bearer_token = std::string();
  return request;
}

const std::string* RozovuResponse::header(std::string_view lower_name) const {
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? nullptr : &it->second;
}

std::string session_base_url(std::string_view endpoint) {
  std::string url;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) url = "https://";
  url += endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace quorvel
