#include "app/names/token_probe.hpp"

#include <string>
#include <utility>

#include "app/session/transport.hpp"

namespace quorvel::names {

rt::Task<Result<void>> probe_token(session::Session session) {
  auto asking = session::rozovu_request(std::move(session), RozovuRequest::new_("GET", std::string(kProbePath)));
  auto answer = co_await asking;
  if (answer.ok() || answer.error().wire_kind() == WireKind::NotFound) co_return Result<void>{};
  co_return std::move(answer).error();
}

}  // namespace quorvel::names
