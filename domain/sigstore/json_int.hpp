// A 64-bit integer as JSON renderings of protocol buffers write it: a decimal
// string ("27246492") or a plain number. Only non-negative values that fit
// in 63 bits are read.
#pragma once

#include <cstdint>

#include "domain/json/reader.hpp"

namespace quorvel::sigstore {

struct JsonInt {
  std::int64_t value = 0;
};

}  // namespace quorvel::sigstore

namespace quorvel::json {

template <>
struct ValueReader<sigstore::JsonInt> {
  static bool read(Reader& r, sigstore::JsonInt& out) {
    std::uint64_t v = 0;
    if (r.peek_token() == '"') {
      std::string text;
      if (!r.read_string(text)) return false;
      if (text.empty() || text.size() > 19) return r.fail_here("invalid value: `" + text + "`, expected a non-negative 63-bit integer");
      for (char c : text) {
        if (c < '0' || c > '9') return r.fail_here("invalid value: `" + text + "`, expected a non-negative 63-bit integer");
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
    } else if (!r.read_u64(v)) {
      return false;
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return r.fail_here("invalid value: the integer is over 63 bits");
    out.value = static_cast<std::int64_t>(v);
    return true;
  }
};

}  // namespace quorvel::json
