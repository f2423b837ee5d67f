#include "domain/exec/sse.hpp"

#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "domain/base64.hpp"
#include "domain/exec/wire.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"
#include "domain/result.hpp"

namespace quorvel::exec {
namespace {

using json::member;

struct OutputEventWire {
  std::uint64_t offset = 0;
  StreamKind stream = StreamKind::Stdout;
  std::string output;
  static constexpr std::string_view kJsonName = "OutputEvent";
  static constexpr auto json_members() {
    using T = OutputEventWire;
    return std::tuple{member("offset", &T::offset), member("stream", &T::stream), member("output", &T::output)};
  }
};

struct GapEventWire {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  static constexpr std::string_view kJsonName = "GapEvent";
  static constexpr auto json_members() {
    using T = GapEventWire;
    return std::tuple{member("from", &T::from), member("to", &T::to)};
  }
};

struct ExitEventWire {
  std::optional<WireInt32> exit_code;
  std::optional<WireInt32> signal;
  std::optional<bool> timed_out;
  bool truncated = false;
  bool writers_may_be_alive = false;
  std::uint64_t offset = 0;
  static constexpr std::string_view kJsonName = "ExitEvent";
  static constexpr auto json_members() {
    using T = ExitEventWire;
    return std::tuple{member("exit_code", &T::exit_code), member("signal", &T::signal),
                      member("timed_out", &T::timed_out), member("truncated", &T::truncated),
                      member("writers_may_be_alive", &T::writers_may_be_alive), member("offset", &T::offset)};
  }
};

// The earliest frame terminator at or after `from`: its position and length
// (0 when none). At one position "\r\n\r\n" wins over "\r\r". Line by line:
// the next LF is found with memchr, which scans the long data lines of
// output frames in wide steps, and a CR is looked for only before it, so no
// byte is scanned twice however many frames the text holds.
std::pair<std::size_t, std::size_t> find_terminator(std::string_view text, std::size_t from) {
  const char* base = text.data();
  const std::size_t n = text.size();
  auto find = [base](char c, std::size_t at, std::size_t end) -> std::size_t {
    if (at >= end) return end;
    const void* hit = std::memchr(base + at, c, end - at);
    return hit == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  };
  std::size_t at = from;
  while (at < n) {
    const std::size_t lf = find('\n', at, n);
    for (std::size_t cr = find('\r', at, lf); cr < lf; cr = find('\r', cr + 1, lf)) {
      if (text.compare(cr, 4, "\r\n\r\n") == 0) return {cr, 4};
      if (cr + 1 < n && base[cr + 1] == '\r') return {cr, 2};
    }
    if (lf >= n) break;
    if (lf + 1 < n && base[lf + 1] == '\n') return {lf, 2};
    at = lf + 1;
  }
  return {std::string_view::npos, 0};
}

// The first "\r" or "\n" at or after `from`, or the end.
std::size_t line_end(std::string_view text, std::size_t from) {
  if (from >= text.size()) return text.size();
  const char* base = text.data();
  const std::size_t n = text.size() - from;
  const void* lf = std::memchr(base + from, '\n', n);
  const std::size_t limit = lf == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(lf) - (base + from));
  const void* cr = std::memchr(base + from, '\r', limit);
  if (cr != nullptr) return static_cast<std::size_t>(static_cast<const char*>(cr) - base);
  return from + limit;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_base64_symbol(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '+' || c == '/' || c == '=';
}

// The daemon's own spelling of an output event,
// {"offset":N,"stream":"stdout","output":"..."}, read without the general
// decoder (which would copy the payload twice). Anything else, however
// valid, is left to the general decoder: false.
bool read_plain_shape(std::string_view data, std::uint64_t& offset, StreamKind& stream, std::string_view& payload) {
  constexpr std::string_view kHead = "{\"offset\":";
  constexpr std::string_view kStream = ",\"stream\":\"";
  constexpr std::string_view kOutput = "\",\"output\":\"";
  if (!data.starts_with(kHead)) return false;
  std::size_t at = kHead.size();
  const std::size_t digits_from = at;
  offset = 0;
  while (at < data.size() && is_digit(data[at])) {
    const std::uint64_t digit = static_cast<std::uint64_t>(data[at] - '0');
    if (offset > (UINT64_MAX - digit) / 10) return false;
    offset = offset * 10 + digit;
    ++at;
  }
  const std::size_t digits = at - digits_from;
  if (digits == 0 || (digits > 1 && data[digits_from] == '0')) return false;
  if (data.substr(at, kStream.size()) != kStream) return false;
  at += kStream.size();
  const std::string_view side = data.substr(at, 6);
  if (side == "stdout") {
    stream = StreamKind::Stdout;
  } else if (side == "stderr") {
    stream = StreamKind::Stderr;
  } else {
    return false;
  }
  at += 6;
  if (data.substr(at, kOutput.size()) != kOutput) return false;
  at += kOutput.size();
  if (data.size() < at + 2 || !data.ends_with("\"}")) return false;
  payload = data.substr(at, data.size() - 2 - at);
  return true;
}

// read_plain_shape, with a payload of base64 symbols only (a JSON escape
// goes to the general decoder).
bool read_plain_output(std::string_view data, std::uint64_t& offset, StreamKind& stream, std::string_view& payload) {
  if (!read_plain_shape(data, offset, stream, payload)) return false;
  for (char c : payload)
    if (!is_base64_symbol(c)) return false;
  return true;
}

std::string as_text(std::string_view bytes) {
  if (json::is_valid_utf8(bytes)) return std::string(bytes);
  return json::lossy_text_prefix(bytes, static_cast<std::size_t>(-1));
}

// Why strict base64 decoding refused `text`, in the decoder's words.
std::string base64_refusal(std::string_view text) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  const std::size_t body = text.size() - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0);
  for (std::size_t i = 0; i < body; ++i) {
    if (!in_alphabet(text[i]))
      return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
             std::to_string(i) + ".";
  }
  if (text.size() % 4 != 0) return "Invalid input length.";
  return "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[body - 1])) + ", offset " +
         std::to_string(body - 1) + ".";
}

}  // namespace

SseParser::SseParser(std::function<void(std::string)> give_back)
    : give_back_(std::move(give_back)), sharing_(true) {}

void SseParser::replace_piece(std::string&& bytes) {
  block_in_piece_ = false;
  if (!sharing_) {
    spent_ = std::exchange(buffer_, std::move(bytes));
    return;
  }
  // The old piece goes back once its last holder lets go of it.
  struct GiveBack {
    std::function<void(std::string)> to;
    void operator()(std::string* piece) const {
      std::unique_ptr<std::string> owned(piece);
      if (to) to(std::move(*owned));
    }
  };
  shared_ = std::shared_ptr<std::string>(new std::string(std::move(bytes)), GiveBack{give_back_});
}

void SseParser::push(std::string&& bytes) {
  found_.reset();
  block_in_piece_ = false;
  std::string& current = piece();
  if (start_ == current.size()) {
    replace_piece(std::move(bytes));
    start_ = 0;
    mark_ = 0;
    return;
  }
  const std::string_view pending = std::string_view(current).substr(start_);
  // Where the pending frame ends in `bytes`: at a terminator that began in
  // the pending bytes' last three (none ends inside them: they were
  // scanned), or else at the first one in `bytes`.
  const std::size_t tail = std::min<std::size_t>(3, pending.size());
  std::string junction(pending.substr(pending.size() - tail));
  junction.append(std::string_view(bytes).substr(0, 3));
  std::size_t end = std::string_view::npos;
  std::size_t terminator = 0;
  if (const auto [at, length] = find_terminator(junction, 0); length != 0 && at < tail) {
    end = at + length - tail;
    terminator = length;
  } else if (const auto [in, size] = find_terminator(bytes, 0); size != 0) {
    end = in + size;
    terminator = size;
  }
  if (end == std::string_view::npos) {
    if (sharing_) {
      if (start_ == 0) {
        shared_->append(bytes);  // no block taken from it: held by nobody else
        return;
      }
      // A piece blocks were taken from is never written: the pending bytes
      // go on in a new one.
      std::string rest;
      rest.reserve(pending.size() + bytes.size());
      rest.append(pending).append(bytes);
      replace_piece(std::move(rest));
      start_ = 0;
      return;
    }
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    buffer_.append(bytes);
    spent_ = std::move(bytes);
    return;
  }
  // The joined frame goes first, in a buffer of its own; the rest of the
  // piece stays where it is, and the last piece is given back whole, so that
  // the next read fills it without zeroing it again.
  if (start_ == 0 && !sharing_) {
    std::swap(joined_, buffer_);  // all of it pending: no copy
    joined_.append(bytes, 0, end);
    spent_ = std::exchange(buffer_, std::move(bytes));
  } else {
    joined_.assign(pending);
    joined_.append(bytes, 0, end);
    replace_piece(std::move(bytes));
  }
  joined_length_ = joined_.size() - terminator;
  joined_ready_ = true;
  start_ = end;
  mark_ = 0;
}

Result<std::optional<std::string_view>> SseParser::next_block() {
  using Block = std::optional<std::string_view>;
  block_in_piece_ = false;
  if (joined_ready_) {
    joined_ready_ = false;
    // The frame given before goes: its memory takes the next joined one.
    given_.swap(joined_);
    return Block{std::string_view(given_).substr(0, joined_length_)};
  }
  const std::string_view pending = std::string_view(piece()).substr(start_);
  const auto [at, length] = found_ ? *found_ : find_terminator(pending, mark_ < 3 ? 0 : mark_ - 3);
  found_.reset();
  if (length == 0) {
    mark_ = pending.size();
    if (pending.size() <= kUndelimitedCeiling) return Block{};
    const std::size_t held = pending.size();
    shared_.reset();
    buffer_.clear();
    start_ = 0;
    mark_ = 0;
    return Error(ErrorKind::Protocol,
                 "the event stream sent " + std::to_string(held) + " bytes with no frame terminator, over the " +
                     std::to_string(kUndelimitedCeiling) +
                     "-byte ceiling on undelimited data. The daemon's largest frame is one 16 KiB pipe read "
                     "base64-encoded, about 24 KiB, so a residue this size means the response body is not "
                     "server-sent events \xe2\x80\x94 most often a proxy answering with an error page instead of "
                     "the stream.");
  }
  start_ += at + length;
  mark_ = 0;
  block_in_piece_ = true;
  return Block{pending.substr(0, at)};
}

bool SseParser::has_block() {
  if (joined_ready_) return true;
  const std::string_view pending = std::string_view(piece()).substr(start_);
  if (!found_) found_ = find_terminator(pending, mark_ < 3 ? 0 : mark_ - 3);
  return found_->second != 0 || pending.size() > kUndelimitedCeiling;
}

Result<void> SseParser::push(std::string_view bytes, std::vector<SseFrame>& frames) {
  push(std::string(bytes));
  for (;;) {
    QV_TRY(block, next_block());
    if (!block) return {};
    if (auto frame = parse_frame(*block)) frames.push_back(std::move(*frame));
  }
}

std::optional<SseFrame> parse_frame(std::string_view block) {
  SseFrame frame;
  bool has_data = false;
  std::size_t i = 0;
  while (i <= block.size()) {
    std::size_t eol = line_end(block, i);
    const std::string_view line = block.substr(i, eol - i);
    i = eol + (eol + 1 < block.size() && block[eol] == '\r' && block[eol + 1] == '\n' ? 2 : 1);
    if (line.empty() || line.front() == ':') continue;
    const std::size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon);
    std::string_view value;
    if (colon != std::string_view::npos) {
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (name == "event") {
      frame.event = as_text(value);
    } else if (name == "data") {
      if (has_data) frame.data.push_back('\n');
      frame.data += as_text(value);
      has_data = true;
    }
  }
  if (!has_data) return std::nullopt;
  return frame;
}

Result<std::optional<ExecEvent>> decode_exec_event(const SseFrame& frame) {
  using Decoded = std::optional<ExecEvent>;
  if (frame.event == "output") {
    OutputEvent event;
    std::string_view payload;
    std::optional<OutputEventWire> wire;
    if (!read_plain_output(frame.data, event.offset, event.stream, payload)) {
      auto decoded = json::decode<OutputEventWire>(frame.data);
      if (!decoded.ok()) return Decoded{};
      wire = std::move(decoded).value();
      event.offset = wire->offset;
      event.stream = wire->stream;
      payload = wire->output;
    }
    if (!base64::decode_into(payload, event.data)) {
      Error e(ErrorKind::Protocol, "an output event at offset " + std::to_string(event.offset) +
                                       " carried undecodable base64, so those bytes cannot be delivered: " +
                                       base64_refusal(payload));
      e.with_wire_kind(WireKind::ProtocolError);
      return e;
    }
    return Decoded{ExecEvent{std::move(event)}};
  }
  if (frame.event == "gap") {
    auto wire = json::decode<GapEventWire>(frame.data);
    if (!wire.ok()) return Decoded{};
    return Decoded{ExecEvent{GapEvent{wire->from, wire->to}}};
  }
  if (frame.event == "exit") {
    auto wire = json::decode<ExitEventWire>(frame.data);
    if (!wire.ok()) return Decoded{};
    ExitEventWire& w = wire.value();
    return Decoded{ExecEvent{ExitEvent{unwrap(w.exit_code), unwrap(w.signal), w.timed_out.value_or(false),
                                       w.truncated, w.writers_may_be_alive, w.offset}}};
  }
  return Decoded{};
}

// The daemon's frame of an output event: its two lines as it writes them.
constexpr std::string_view kOutputFrame = "event: output\ndata: ";

Result<std::optional<ExecEvent>> decode_exec_block(std::string_view block) {
  return decode_exec_block(block, std::string());
}

Result<std::optional<ExecEvent>> decode_exec_block(std::string_view block, std::string buffer) {
  // The daemon's own frame has its payload decoded straight into the event's
  // bytes; anything that does not decode here goes the general way, which
  // also words the error.
  if (block.starts_with(kOutputFrame)) {
    OutputEvent event;
    event.data = std::move(buffer);
    std::string_view payload;
    if (read_plain_shape(block.substr(kOutputFrame.size()), event.offset, event.stream, payload) &&
        base64::decode_into(payload, event.data))
      return std::optional<ExecEvent>{ExecEvent{std::move(event)}};
  }
  auto frame = parse_frame(block);
  if (!frame) return std::optional<ExecEvent>{};
  return decode_exec_event(*frame);
}

namespace {

// An output block of the plain shape whose payload is valid base64: the
// event, encoded, with all but where its text is kept, and the payload.
// None for any other block.
std::optional<std::pair<OutputEvent, std::string_view>> read_encoded_output(std::string_view block) {
  if (!block.starts_with(kOutputFrame)) return std::nullopt;
  OutputEvent event;
  std::string_view payload;
  if (!read_plain_shape(block.substr(kOutputFrame.size()), event.offset, event.stream, payload) ||
      !base64::is_valid(payload))
    return std::nullopt;
  event.encoded = true;
  event.size = base64::decoded_size(payload);
  return std::pair{std::move(event), payload};
}

}  // namespace

Result<std::optional<ExecEvent>> read_exec_block(std::string_view block, std::shared_ptr<const std::string> piece) {
  auto found = read_encoded_output(block);
  if (!found) return decode_exec_block(block);
  auto& [event, payload] = *found;
  event.text = payload;
  event.piece = std::move(piece);
  return std::optional<ExecEvent>{ExecEvent{std::move(event)}};
}

Result<std::optional<ExecEvent>> read_exec_block(std::string_view block, std::string buffer) {
  auto found = read_encoded_output(block);
  if (!found) return decode_exec_block(block);
  auto& [event, payload] = *found;
  buffer.assign(payload);
  event.data = std::move(buffer);
  return std::optional<ExecEvent>{ExecEvent{std::move(event)}};
}

}  // namespace quorvel::exec
