/*
 * Builds the canonical JSON text that a log's signed entry timestamp covers. set_payload writes
 * the members in a fixed order and passes its two strings through append_canonical_string. The
 * signature is over exact bytes, so a space or a reordered member would make it fail.
 */
#include "domain/sigstore/canonical_json.hpp"

namespace quorvel::sigstore {

void append_canonical_string(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : utf8) {
    // Where char is signed, UTF-8 bytes from 0x80 up would otherwise test as below 0x20.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          // Byte 0x1f gives digits 1 and f after the "00".
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string set_payload(std::string_view body, std::int64_t integrated_time, std::string_view log_id_hex,
                        std::int64_t log_index) {
  // Members in the order of their names' UTF-16 code units, as canonical form asks.
  std::string out = "{\"body\":";
  append_canonical_string(out, body);
  out += ",\"integratedTime\":";
  out += std::to_string(integrated_time);
  out += ",\"logID\":";
  append_canonical_string(out, log_id_hex);
  out += ",\"logIndex\":";
  out += std::to_string(log_index);
  out += '}';
  return out;
}

}  // namespace quorvel::sigstore
