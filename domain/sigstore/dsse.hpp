// The byte string a DSSE envelope's signature covers (its pre-authentication
// encoding): "DSSEv1", the payload type and the payload, each length-prefixed.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::sigstore {

// "DSSEv1 {len(type)} {type} {len(payload)} {payload}" (lengths in decimal).
std::string dsse_pae(std::string_view payload_type, std::string_view payload);

}  // namespace quorvel::sigstore
