// Port: the two AWS calls besides the control plane: S3 PutObject of a build
// artifact, and STS GetCallerIdentity for the caller's account.
#pragma once

#include <string>

#include "app/runtime/task.hpp"
#include "domain/result.hpp"

namespace quorvel::control {

class ProviderServices {
 public:
  virtual ~ProviderServices() = default;
  // The twelve-digit account of the caller's identity.
  virtual rt::Task<Result<std::string>> get_caller_identity() = 0;
  virtual rt::Task<Result<void>> put_object(std::string bucket, std::string key, std::string bytes) = 0;
};

}  // namespace quorvel::control
