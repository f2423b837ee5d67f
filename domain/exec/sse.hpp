// The exec output stream's wire form: Server-Sent-Events frames and the three
// events they carry.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/exec/records.hpp"
#include "domain/result.hpp"

namespace quorvel::exec {

struct SseFrame {
  std::string event;  // empty when the frame had no "event" field
  std::string data;   // the data lines joined by "\n"
  friend bool operator==(const SseFrame&, const SseFrame&) = default;
};

// The most bytes a stream may send without a frame terminator.
inline constexpr std::size_t kUndelimitedCeiling = 4'194'304;

// Cuts one connection's body into frames. A frame ends at "\r\n\r\n", "\n\n"
// or "\r\r"; comment lines (":...") and frames without data are dropped. A new
// parser is made for every connection.
class SseParser {
 public:
  // Appends `bytes` and adds every complete frame now buffered to `frames`,
  // in order. Fails (kind Protocol) once more than kUndelimitedCeiling bytes
  // are buffered without a terminator; the buffer is emptied then.
  Result<void> push(std::string_view bytes, std::vector<SseFrame>& frames);
  // Bytes received but not yet framed.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;  // where the unframed bytes begin
  std::size_t mark_ = 0;   // scanned up to here (relative to start_) without a terminator
};

// Turns one frame's body (the bytes before its terminator) into a frame;
// none when it holds no data line.
std::optional<SseFrame> parse_frame(std::string_view block);

// The event of a frame: "output", "gap" and "exit" frames whose data is a
// valid record of their kind. Anything else (another event name, data that
// is not such a record) is skipped: nullopt. An output event whose bytes are
// not standard base64 is an Error (Protocol / ProtocolError).
Result<std::optional<ExecEvent>> decode_exec_event(const SseFrame& frame);

}  // namespace quorvel::exec
