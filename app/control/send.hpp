// One control-plane request through the retrying sender, optionally decoded
// into its reply record.
#pragma once

#include <string>

#include "app/control/control_client.hpp"
#include "app/control/retry.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

// The 2xx body, or the failure.
rt::Task<Result<std::string>> send(const ControlClient& client, ControlRequest request);

template <class Record>
rt::Task<Result<Record>> send_and_decode(const ControlClient& client, ControlRequest request) {
  const std::string_view operation = request.operation;
  auto sent = send(client, std::move(request));
  QV_CO_TRY(body, co_await sent);
  co_return decode_reply<Record>(body, operation);
}

}  // namespace quorvel::control
