/*
 * Shapes daemon requests and replies for sessions: it builds requests, looks up headers,
 * normalises endpoints and serves whole chunks as reads into a caller's buffer. That last part
 * keeps state between calls, since a chunk's unread remainder must be handed over before another
 * is fetched.
 */
#include "app/ports/adapters.hpp"

#include <algorithm>
#include <cstring>

#include "domain/result.hpp"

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

rt::Task<Result<std::size_t>> RozovuChunks::next_into(std::span<char> room, std::shared_ptr<const void> keep) {
  (void)keep;
  // A 10-byte chunk read into a 4-byte room gives 4, 4, then 2, and only the fourth call awaits
  // next().
  if (held_at_ == held_.size()) {
    auto reading = next();
    QV_CO_TRY(chunk, co_await reading);
    if (!chunk) co_return std::size_t{0};
    held_ = std::move(*chunk);
    held_at_ = 0;
  }
  const std::size_t n = std::min(room.size(), held_.size() - held_at_);
  std::memcpy(room.data(), held_.data() + held_at_, n);
  held_at_ += n;
  co_return n;
}

std::string session_base_url(std::string_view endpoint) {
  std::string url;
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) url = "https://";
  url += endpoint;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace quorvel
