/*
 * Builds the bytes a DSSE signature covers; sizes count bytes, so type "a" with payload "hi" gives
 * "DSSEv1 1 a 2 hi".
 */
#include "domain/sigstore/dsse.hpp"

namespace quorvel::sigstore {

std::string dsse_pae(std::string_view payload_type, std::string_view payload) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payload_type.size());
  out += ' ';
  out += payload_type;
  out += ' ';
  out += std::to_string(payload.size());
  out += ' ';
  out += payload;
  return out;
}

}  // namespace quorvel::sigstore
