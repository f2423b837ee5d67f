// The exec output stream's wire form: Server-Sent-Events frames and the three
// events they carry.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
//
// Body pieces are taken whole: a piece that arrives with nothing pending is
// kept as it is, and of a later piece only the bytes that complete the
// pending frame are copied, so frames are read where they arrived.
class SseParser {
 public:
  SseParser() = default;
  // A parser that shares its pieces: a block taken from a piece may be kept
  // past the next push (see block_piece), and a piece goes to `give_back`
  // once neither the parser nor anyone it was shared with holds it (from
  // whichever thread lets go last), instead of to take_spent.
  explicit SseParser(std::function<void(std::string)> give_back);

  // Takes the next piece of the body; blocks are then taken with next_block.
  void push(std::string&& bytes);
  // The next complete frame's body (the bytes before its terminator), valid
  // until the next call of push or next_block; none until more bytes come.
  // Fails (kind Protocol) once more than kUndelimitedCeiling bytes are
  // buffered without a terminator; the buffer is emptied then.
  Result<std::optional<std::string_view>> next_block();
  // Whether next_block has a frame to give now (or an error); the search is
  // kept for it.
  bool has_block();

  // push, then every complete frame now buffered added to `frames`, in order.
  Result<void> push(std::string_view bytes, std::vector<SseFrame>& frames);
  // Bytes received but not yet framed.
  std::size_t buffered() const { return (shared_ ? shared_->size() : buffer_.size()) - start_; }
  // A piece the parser no longer reads from (empty if none), for the
  // caller to read the next piece into.
  std::string take_spent() { return std::exchange(spent_, std::string()); }
  // Of a sharing parser, the piece that holds the block next_block gave
  // last; the parser never writes into a piece it has taken a block from,
  // so the block's bytes stay as they are while the piece is held. Null for
  // a block joined from two pieces (in the parser's own memory, valid until
  // the next push or next_block), and in a parser that does not share.
  std::shared_ptr<const std::string> block_piece() const { return block_in_piece_ ? shared_ : nullptr; }

 private:
  // The piece being read: shared_ in a sharing parser, else buffer_.
  std::string& piece() { return shared_ ? *shared_ : buffer_; }
  // Puts `bytes` where the piece being read is kept, the old piece going to
  // spent_ (or, shared, to its holders and then give_back_).
  void replace_piece(std::string&& bytes);

  std::function<void(std::string)> give_back_;
  bool sharing_ = false;
  std::shared_ptr<std::string> shared_;
  bool block_in_piece_ = false;
  std::string buffer_;
  std::size_t start_ = 0;  // where the unframed bytes begin
  std::size_t mark_ = 0;   // scanned up to here (relative to start_) without a terminator
  // A frame completed across two pieces, handed out before the rest of
  // buffer_, and its length without the terminator.
  std::string joined_;
  std::size_t joined_length_ = 0;
  bool joined_ready_ = false;
  std::string given_;  // the joined frame last handed out, kept while its view lives
  std::string spent_;  // a piece no longer read from
  // The terminator found by has_block in the unframed bytes: position and length.
  std::optional<std::pair<std::size_t, std::size_t>> found_;
};

// Turns one frame's body (the bytes before its terminator) into a frame;
// none when it holds no data line.
std::optional<SseFrame> parse_frame(std::string_view block);

// The event of a frame: "output", "gap" and "exit" frames whose data is a
// valid record of their kind. Anything else (another event name, data that
// is not such a record) is skipped: nullopt. An output event whose bytes are
// not standard base64 is an Error (Protocol / ProtocolError).
Result<std::optional<ExecEvent>> decode_exec_event(const SseFrame& frame);

// The event of one frame's body, as parse_frame then decode_exec_event would
// give it; the daemon's own spelling of an output event is decoded straight
// from the body into the event's bytes.
Result<std::optional<ExecEvent>> decode_exec_block(std::string_view block);
// The same, the bytes of the daemon's output event decoded into `buffer`,
// whose memory is reused (its old bytes are written over, never read).
Result<std::optional<ExecEvent>> decode_exec_block(std::string_view block, std::string buffer);

// As decode_exec_block, except that the daemon's spelling of an output event
// keeps its bytes in base64, checked: the payload is copied into `buffer`
// (whose memory is reused), which becomes the event's data, with `encoded`
// set. Other blocks go the way of decode_exec_block.
Result<std::optional<ExecEvent>> read_exec_block(std::string_view block, std::string buffer);

// As read_exec_block, except that the payload is not copied: the event views
// it where it lies, in `piece` (which holds `block`), and keeps the piece.
Result<std::optional<ExecEvent>> read_exec_block(std::string_view block, std::shared_ptr<const std::string> piece);

}  // namespace quorvel::exec
