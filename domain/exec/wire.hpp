// JSON reading helpers shared by the exec records and the stream events: a
// signed 32-bit number and the two enumerations as the daemon spells them.
#pragma once

#include <cstdint>
#include <optional>

#include "domain/exec/records.hpp"
#include "domain/json/reader.hpp"

namespace quorvel::exec {

// An exit code or a signal on the wire.
struct WireInt32 {
  std::int32_t value = 0;
};

inline std::optional<std::int32_t> unwrap(const std::optional<WireInt32>& n) {
  if (!n) return std::nullopt;
  return n->value;
}

}  // namespace quorvel::exec

namespace quorvel::json {

template <>
struct ValueReader<exec::WireInt32> {
  static bool read(Reader& r, exec::WireInt32& out);
};

template <>
struct ValueReader<exec::ExecPhase> {
  static bool read(Reader& r, exec::ExecPhase& out);
};

template <>
struct ValueReader<exec::StreamKind> {
  static bool read(Reader& r, exec::StreamKind& out);
};

}  // namespace quorvel::json
