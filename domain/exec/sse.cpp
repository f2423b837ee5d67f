#include "domain/exec/sse.hpp"

#include <tuple>

#include "domain/base64.hpp"
#include "domain/exec/wire.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"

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
// (0 when none). At one position "\r\n\r\n" wins over "\r\r".
std::pair<std::size_t, std::size_t> find_terminator(std::string_view text, std::size_t from) {
  std::size_t p = from;
  while ((p = text.find_first_of("\r\n", p)) != std::string_view::npos) {
    if (text[p] == '\n') {
      if (p + 1 < text.size() && text[p + 1] == '\n') return {p, 2};
    } else {
      if (text.compare(p, 4, "\r\n\r\n") == 0) return {p, 4};
      if (p + 1 < text.size() && text[p + 1] == '\r') return {p, 2};
    }
    ++p;
  }
  return {std::string_view::npos, 0};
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

Result<void> SseParser::push(std::string_view bytes, std::vector<SseFrame>& frames) {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= 65536 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
  for (;;) {
    const std::string_view pending = std::string_view(buffer_).substr(start_);
    const auto [at, length] = find_terminator(pending, mark_ < 3 ? 0 : mark_ - 3);
    if (length == 0) {
      mark_ = pending.size();
      if (pending.size() <= kUndelimitedCeiling) return {};
      const std::size_t held = pending.size();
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
    if (auto frame = parse_frame(pending.substr(0, at))) frames.push_back(std::move(*frame));
    start_ += at + length;
    mark_ = 0;
  }
}

std::optional<SseFrame> parse_frame(std::string_view block) {
  SseFrame frame;
  bool has_data = false;
  std::size_t i = 0;
  while (i <= block.size()) {
    std::size_t eol = block.find_first_of("\r\n", i);
    if (eol == std::string_view::npos) eol = block.size();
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
    auto wire = json::decode<OutputEventWire>(frame.data);
    if (!wire.ok()) return Decoded{};
    auto bytes = base64::decode(wire->output);
    if (!bytes) {
      Error e(ErrorKind::Protocol, "an output event at offset " + std::to_string(wire->offset) +
                                       " carried undecodable base64, so those bytes cannot be delivered: " +
                                       base64_refusal(wire->output));
      e.with_wire_kind(WireKind::ProtocolError);
      return e;
    }
    OutputEvent event{wire->offset, wire->stream, std::string(bytes->begin(), bytes->end())};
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

}  // namespace quorvel::exec
