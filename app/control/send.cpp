/*
 * Keeps the request in its own coroutine frame while the retrying sender borrows it.
 */
#include "app/control/send.hpp"

namespace quorvel::control {

rt::Task<Result<std::string>> send(const ControlClient& client, ControlRequest request) {
  auto sent = send_with_retry(*client.transport, request, *client.clock);
  auto body = co_await sent;
  co_return body;
}

}  // namespace quorvel::control
