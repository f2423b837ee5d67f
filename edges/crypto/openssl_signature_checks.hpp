// The signature-check port over OpenSSL.
#pragma once

#include <memory>

#include "app/ports/signature_checks.hpp"

namespace quorvel::edges {

std::unique_ptr<SignatureChecks> make_openssl_signature_checks();

}  // namespace quorvel::edges
