// The exec output stream: a body cut into Server-Sent-Events frames and the
// frames decoded into output, gap and exit events. The same bytes give the
// same frames whether they arrive at once or in pieces of any size, and every
// frame decodes to an event, a skip, or a protocol error. The stream's fast
// readers of a block (bytes decoded at once, or kept in base64 copied or in
// place) give the very event the general decoder gives: the same offset,
// stream and bytes, the same gap, the same exit, or the same error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/session/exec_stream.hpp"
#include "domain/base64.hpp"
#include "domain/exec/sse.hpp"

namespace {

using namespace quorvel;

void decode(const exec::SseFrame& frame) {
  auto event = exec::decode_exec_event(frame);
  if (!event.ok()) {
    // Only output events with bad base64 fail.
    if (frame.event != "output" || event.error().kind() != ErrorKind::Protocol) std::abort();
    return;
  }
  if (!event.value()) return;
  const exec::ExecEvent& e = *event.value();
  if (auto* out = std::get_if<exec::OutputEvent>(&e)) {
    (void)out->repr();
    (void)out->end();
  } else if (auto* gap = std::get_if<exec::GapEvent>(&e)) {
    (void)gap->repr();
    (void)gap->size();
    (void)session::split_gap_error(*gap).message();
  } else {
    (void)std::get<exec::ExitEvent>(e).repr();
  }
}

// The bytes of an output event, decoded where the event still holds base64;
// none when that text does not decode to the size the event states.
std::optional<std::string> output_bytes(const exec::OutputEvent& e) {
  if (!e.encoded) return e.data;
  std::string bytes;
  if (!base64::decode_into(e.encoded_text(), bytes) || bytes.size() != e.size) return std::nullopt;
  return bytes;
}

bool same_event(const exec::ExecEvent& a, const exec::ExecEvent& b) {
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<exec::OutputEvent>(&a)) {
    const auto& y = std::get<exec::OutputEvent>(b);
    auto xb = output_bytes(*x), yb = output_bytes(y);
    return xb && yb && *xb == *yb && x->offset == y.offset && x->stream == y.stream && x->end() == y.end();
  }
  if (auto* x = std::get_if<exec::GapEvent>(&a)) {
    const auto& y = std::get<exec::GapEvent>(b);
    return x->from == y.from && x->to == y.to;
  }
  const auto& x = std::get<exec::ExitEvent>(a);
  const auto& y = std::get<exec::ExitEvent>(b);
  return x.exit_code == y.exit_code && x.signal == y.signal && x.timed_out == y.timed_out &&
         x.truncated == y.truncated && x.writers_may_be_alive == y.writers_may_be_alive && x.offset == y.offset;
}

// Two readings of one block agree: both skip it, both give the same event,
// or both refuse it with the same error.
void agree(const Result<std::optional<exec::ExecEvent>>& a, const Result<std::optional<exec::ExecEvent>>& b) {
  if (a.ok() != b.ok()) std::abort();
  if (!a.ok()) {
    if (a.error().kind() != b.error().kind() || a.error().message() != b.error().message()) std::abort();
    return;
  }
  if (a.value().has_value() != b.value().has_value()) std::abort();
  if (a.value() && !same_event(*a.value(), *b.value())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::vector<exec::SseFrame> whole;
  exec::SseParser one;
  if (!one.push(body, whole).ok()) std::abort();  // far below the ceiling

  // The same bytes in pieces whose sizes follow from the input.
  std::vector<exec::SseFrame> pieces;
  exec::SseParser many;
  std::size_t at = 0, step = size % 7 + 1;
  while (at < size) {
    std::size_t n = std::min(step, size - at);
    if (!many.push(body.substr(at, n), pieces).ok()) std::abort();
    at += n;
    step = step * 5 % 13 + 1;
  }
  if (pieces != whole || many.buffered() != one.buffered()) std::abort();

  // The body in pieces taken whole, as the stream takes them, each block
  // handed to `on_block` as `parser` gives it.
  auto feed = [&](exec::SseParser& parser, auto on_block) {
    std::size_t from = 0, length = size % 11 + 1;
    while (from < size) {
      std::size_t n = std::min(length, size - from);
      parser.push(std::string(body.substr(from, n)));
      from += n;
      length = length * 7 % 17 + 1;
      for (;;) {
        auto block = parser.next_block();
        if (!block.ok()) std::abort();
        if (!block.value()) break;
        on_block(*block.value());
      }
    }
  };

  // The stream's own path: blocks read where they arrived and decoded
  // straight from the block, as parse_frame then decode_exec_event would.
  exec::SseParser taken;
  std::vector<exec::SseFrame> blocks;
  feed(taken, [&](std::string_view b) {
    auto frame = exec::parse_frame(b);
    if (frame) blocks.push_back(*frame);
    auto via_frame = frame ? exec::decode_exec_event(*frame) : Result<std::optional<exec::ExecEvent>>(std::nullopt);
    agree(exec::decode_exec_block(b), via_frame);
    // Kept in base64: copied into a buffer, and viewed in the piece that holds it.
    agree(exec::read_exec_block(b, std::string(b.size() % 3, '#')), via_frame);
    auto piece = std::make_shared<const std::string>(b);
    agree(exec::read_exec_block(std::string_view(*piece), piece), via_frame);
  });
  if (blocks != whole) std::abort();

  // A sharing parser over the same pieces: a block kept with its piece still
  // reads as it did once the whole body has gone through, and every piece
  // given back is written over at once, as the next read would.
  struct Kept {
    std::shared_ptr<const std::string> piece;
    std::string_view view;
    std::string was;
  };
  std::vector<Kept> kept;
  std::vector<std::string> shared_blocks;
  {
    exec::SseParser sharing([](std::string piece) { std::fill(piece.begin(), piece.end(), '#'); });
    feed(sharing, [&](std::string_view b) {
      shared_blocks.emplace_back(b);
      if (auto piece = sharing.block_piece()) kept.push_back({std::move(piece), b, shared_blocks.back()});
    });
  }
  for (const Kept& k : kept)
    if (k.view != k.was) std::abort();
  std::vector<exec::SseFrame> shared_frames;
  for (const auto& b : shared_blocks)
    if (auto frame = exec::parse_frame(b)) shared_frames.push_back(*frame);
  if (shared_frames != whole) std::abort();

  for (const auto& frame : whole) decode(frame);
  // The body as one frame's lines too, as the parser would hand it over.
  if (auto frame = exec::parse_frame(body)) decode(*frame);
  return 0;
}
