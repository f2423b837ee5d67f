// Port: one signed control-plane request.
#pragma once

#include "app/ports/control_request.hpp"
#include "app/runtime/task.hpp"
#include "domain/aws_credentials.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // One attempt: resolve credentials, build, sign, send, read the reply. Any
  // HTTP status is a success here; only failures before a complete reply are
  // errors.
  virtual rt::Task<Result<ControlResponse>> send_json(ControlRequest request) = 0;
  // The credentials the client's provider gives now, for callers that sign
  // requests of their own.
  virtual rt::Task<Result<AwsCredentials>> resolve_credentials() = 0;
};

}  // namespace quorvel::control
