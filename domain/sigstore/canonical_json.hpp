// Canonical JSON (RFC 8785) for the few documents a log signs over: the
// signed entry timestamp covers the canonical form of
// {"body", "integratedTime", "logID", "logIndex"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::sigstore {

// A JSON string in canonical form: quote, backslash and the control
// characters escaped (\b \f \n \r \t, others as \u00xx), everything else as is.
void append_canonical_string(std::string& out, std::string_view utf8);

// The canonical text a signed entry timestamp signs. `body` is the entry's
// body as base64 text, `log_id_hex` the log ID in lowercase hex.
std::string set_payload(std::string_view body, std::int64_t integrated_time, std::string_view log_id_hex,
                        std::int64_t log_index);

}  // namespace quorvel::sigstore
