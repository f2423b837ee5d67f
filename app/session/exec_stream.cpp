/*
 * Follows one exec's output over a server-sent event stream and pumps it into channels.
 * ExecFollower::next connects at the current cursor, feeds body pieces to the parser and hands out
 * one event per call; output and gap events move the cursor, so a reconnect asks only for what
 * comes after them. The connection, cursor, drop count and finished flag carry over between calls,
 * so calls must not overlap. pump_events sends everything down one ordered channel, while
 * pump_split separates stdout from stderr and applies the gap policy. Both stop at the exit, at a
 * failure or when nobody reads any more.
 */
#include "app/session/exec_stream.hpp"

#include <algorithm>
#include <utility>

#include "app/runtime/race.hpp"
#include "app/session/exec.hpp"
#include "app/session/transport.hpp"
#include "domain/result.hpp"

namespace quorvel::session {
namespace {

constexpr std::string_view kGet = "GET";
// After the exit event, how long the rest of the body (its end) may take to
// arrive: read to its end, the connection serves the next request.
constexpr Duration kBodyEndWait = Duration::from_millis(200);

// The query travels in the suffix, so only the id is percent-encoded: offset 4096 gives
// /v1/exec/{id}/stream?offset=4096.
std::string stream_path(std::string_view exec_id, std::uint64_t offset) {
  return exec_path(exec_id, "/stream?offset=" + std::to_string(offset));
}

// Credentials, then the request up to the reply's head (a non-2xx body read
// under the error cap). Owns its inputs: it runs as a task of its own.
rt::Task<Result<RozovuStream>> open_stream(Session session, std::string path, Duration idle) {
  RozovuRequest request = RozovuRequest::new_(kGet, std::move(path));
  request.headers.emplace_back("accept", "text/event-stream");
  // Runs on every connect, so each reconnect obtains its auth headers anew. The request already
  // has its accept header here and is moved away only afterwards.
  auto authenticating = auth_headers(session, request);
  QV_CO_TRY(auth, co_await authenticating);
  RozovuRequest ready = with_auth_headers(std::move(request), std::move(auth), session.request_timeout());
  // The shared pointer in this frame keeps the backend alive until the reply's head is in.
  std::shared_ptr<SessionBackend> backend = session.backend();
  auto opening = backend->send_streaming(std::move(ready), idle);
  auto opened = co_await opening;
  co_return opened;
}

// Owns the sender and the item because pump_split also spawns it as a separate task. The outcome
// of the send is ignored: this is the last item, so a missing reader changes nothing.
rt::Task<void> deliver(rt::Sender<ChunkItem> side, ChunkItem item) {
  auto sending = side.send(std::move(item));
  co_await sending;
}

}  // namespace

// One pool for the whole process, built on the first call; initialising a local static is
// thread-safe.
rt::BufferPool& output_buffers() {
  // The daemon's frames carry 16 KiB. Never destroyed: readers may still
  // give buffers back while the process exits.
  static rt::BufferPool* pool = new rt::BufferPool(4 * kPumpChannelCapacity, 64 * 1024);
  return *pool;
}

// Drop 1 waits 250 ms, drop 3 waits 1 s, and drop 5 and later wait 4 s. The clamp keeps the index
// within 0 to 4, and 0 drops counts as 1.
Duration reconnect_backoff(std::uint32_t drops) {
  static constexpr Duration kSteps[] = {Duration::from_millis(250), Duration::from_millis(500),
                                        Duration::from_secs(1), Duration::from_secs(2), Duration::from_secs(4)};
  const std::uint32_t index = std::clamp<std::uint32_t>(drops, 1, 5) - 1;
  return kSteps[index];
}

// The parser lives and dies with its connection, so a half-received block is discarded on a drop
// instead of being joined to the first bytes of the next reply.
struct ExecFollower::Connection {
  std::unique_ptr<RozovuChunks> chunks;
  exec::SseParser parser;
};

ExecFollower::ExecFollower(Session session, std::string exec_id, ExecStreamOptions options)
    : session_(std::move(session)), exec_id_(std::move(exec_id)), options_(options), cursor_(options.offset) {}

// Defaulted here, where Connection is a complete type, because destroying or replacing connection_
// needs its definition.
ExecFollower::ExecFollower(ExecFollower&&) noexcept = default;
ExecFollower& ExecFollower::operator=(ExecFollower&&) noexcept = default;
ExecFollower::~ExecFollower() = default;

rt::Task<Result<void>> ExecFollower::connect() {
  const std::string path = stream_path(exec_id_, cursor_);
  std::shared_ptr<Clock> clock = session_.clock();
  // The head must arrive within the idle limit too: a connection that never
  // answers is as dead as one that went quiet.
  auto racing = rt::race_timer(open_stream(session_, path, options_.idle_timeout), clock->sleep(options_.idle_timeout));
  auto raced = co_await racing;
  if (!raced) co_return stream_went_silent(kGet, path, options_.idle_timeout);
  QV_CO_TRY(reply, std::move(*raced));
  QV_CO_CHECK(check_status(reply.status, reply.body, kGet, path));
  // Set only after the status check, so a refused reply leaves no connection behind.
  connection_ = std::make_unique<Connection>();
  connection_->chunks = std::move(reply.chunks);
  co_return Result<void>{};
}

// Callers must look at finished_ as well as the return value. None with finished_ unset means try
// again, none with it set means a quiet end, and an error is the final item. When reconnecting,
// `failure` is discarded and only the count remains.
std::optional<Result<exec::ExecEvent>> ExecFollower::drop(std::optional<Error> failure) {
  connection_.reset();
  if (options_.reconnect) {
    ++drops_;
    return std::nullopt;
  }
  finished_ = true;
  if (failure) return Result<exec::ExecEvent>(std::move(*failure));
  return std::nullopt;
}

// Loops until there is something to report: an event, a final error, or none at the end. Once
// finished_ is set, every further call returns none.
rt::Task<std::optional<Result<exec::ExecEvent>>> ExecFollower::next() {
  using Item = std::optional<Result<exec::ExecEvent>>;
  for (;;) {
    if (finished_) co_return Item{};
    if (!connection_) {
      if (drops_ > 0) {
        if (!options_.reconnect) {
          finished_ = true;
          co_return Item{};
        }
        // The first connect has no drops and skips this block. With a limit of 20, drops 1 to 20
        // each pause and reconnect, and the 21st ends in this error. A successful connect does not
        // reset the count.
        if (drops_ > options_.max_reconnects) {
          finished_ = true;
          co_return Item{Error(ErrorKind::Retryable, "the stream of " + exec_id_ + " dropped " +
                                                         std::to_string(drops_) +
                                                         " times without an exit event; last good offset " +
                                                         std::to_string(cursor_))};
        }
        std::shared_ptr<Clock> clock = session_.clock();
        auto pausing = clock->sleep(reconnect_backoff(drops_));
        co_await pausing;
      }
      auto connecting = connect();
      auto connected = co_await connecting;
      if (!connected.ok()) {
        // Only a Retryable failure counts as a drop; any other ends the stream at once, even with
        // reconnecting on.
        if (connected.error().kind() == ErrorKind::Retryable) {
          Item item = drop(std::move(connected).error());
          if (item || finished_) co_return item;
          continue;
        }
        finished_ = true;
        co_return Item{std::move(connected).error()};
      }
    }
    Connection& c = *connection_;
    // Blocks already buffered are handed out before the network is read again.
    auto block = c.parser.next_block();
    if (!block.ok()) {
      finished_ = true;
      connection_.reset();
      co_return Item{std::move(block).error()};
    }
    if (block.value()) {
      // Decoded here, where the bytes were just read (and are still in this
      // core's caches).
      Result<std::optional<exec::ExecEvent>> decoded =
          options_.pooled_output ? exec::decode_exec_block(*block.value(), output_buffers().take_unzeroed())
                                 : exec::decode_exec_block(*block.value());
      if (!decoded.ok()) {
        finished_ = true;
        connection_.reset();
        co_return Item{std::move(decoded).error()};
      }
      // A block may decode to no event; it is skipped and the cursor stays put.
      if (!decoded.value()) continue;
      exec::ExecEvent& event = *decoded.value();
      if (auto* output = std::get_if<exec::OutputEvent>(&event)) {
        // max keeps the cursor from moving back: after output ending at 164 a reconnect asks for
        // 164, even if a later event ends at 150.
        cursor_ = std::max(cursor_, output->end());
      } else if (auto* gap = std::get_if<exec::GapEvent>(&event)) {
        // The missing range is half-open, so after a gap [100, 300) the next request starts at 300
        // and does not ask for the lost bytes again.
        cursor_ = std::max(cursor_, gap->to);
        if (options_.error_on_gap) {
          finished_ = true;
          connection_.reset();
          Error e(ErrorKind::Platform, "output bytes [" + std::to_string(gap->from) + ", " + std::to_string(gap->to) +
                                           ") are unrecoverable");
          e.with_wire_kind(WireKind::OutputGap);
          co_return Item{std::move(e)};
        }
      } else {
        // What remains is the exit. Its event is already decoded, so it is returned whatever comes
        // of reading the rest of the body; that read can delay it by up to kBodyEndWait.
        finished_ = true;
        auto ending = c.chunks->finish(kBodyEndWait);
        co_await ending;
        connection_.reset();
      }
      co_return Item{std::move(event)};
    }
    auto reading = c.chunks->next();
    auto piece = co_await reading;
    if (!piece.ok()) {
      if (piece.error().kind() == ErrorKind::Retryable) {
        // A cut: without reconnecting it ends the stream quietly, as a body
        // that ends early does.
        Item item = drop(std::nullopt);
        if (item || finished_) co_return item;
        continue;
      }
      finished_ = true;
      connection_.reset();
      co_return Item{std::move(piece).error()};
    }
    // The body ended without an exit event, which counts as a drop.
    if (!piece.value()) {
      Item item = drop(std::nullopt);
      if (item || finished_) co_return item;
      continue;
    }
    c.parser.push(std::move(*piece.value()));
    c.chunks->recycle(c.parser.take_spent());
  }
}

// Tells pump_events whether to go on collecting before it sends. It is a hint: a block that
// decodes to no event still sends next() back to the network.
bool ExecFollower::ready() { return finished_ || (connection_ && connection_->parser.has_block()); }

rt::Task<void> pump_events(ExecFollower follower, rt::Sender<EventItem> out) {
  std::vector<EventItem> batch;
  for (;;) {
    auto stepping = follower.next();
    auto item = co_await stepping;
    const bool end = !item;
    // An error or the exit is still delivered, but nothing is read after it.
    const bool last = end || !item->ok() || std::holds_alternative<exec::ExitEvent>(item->value());
    if (!end) batch.push_back(std::move(*item));
    // What the follower has at hand goes over in one hand-off.
    if (!last && batch.size() < kPumpChannelCapacity && follower.ready()) continue;
    bool delivered = true;
    if (!batch.empty()) {
      auto sending = out.send_all(std::move(batch));
      delivered = co_await sending;
      batch = {};
    }
    // A failed delivery means the receiver is gone; returning destroys the follower and its
    // connection.
    if (!delivered || last) co_return;
  }
}

// `to` is exclusive, so it is also the offset to resume from: a gap [100, 300) suggests 300.
Error split_gap_error(const exec::GapEvent& gap) {
  Error e(ErrorKind::Platform, "output bytes [" + std::to_string(gap.from) + ", " + std::to_string(gap.to) +
                                   ") are unrecoverable: the daemon evicted them before this client read them. "
                                   "Resume from offset " +
                                   std::to_string(gap.to) +
                                   ", or read with the event gap policy to keep the surviving bytes instead.");
  e.with_wire_kind(WireKind::OutputGap);
  return e;
}

rt::Task<void> pump_split(ExecFollower follower, GapPolicy policy, std::shared_ptr<GapLog> gaps,
                          rt::Sender<ChunkItem> stdout_side, rt::Sender<ChunkItem> stderr_side) {
  // A gap event names no stream, so it waits here for the next output. A gap [0, 4096) followed by
  // a stderr chunk is logged for stderr; one followed by the exit is logged with no stream.
  std::vector<exec::GapEvent> pending;
  bool stdout_open = true;
  bool stderr_open = true;
  std::optional<Error> failure;
  while (stdout_open || stderr_open) {
    auto stepping = follower.next();
    auto item = co_await stepping;
    if (!item) break;
    if (!item->ok()) {
      failure = std::move(*item).error();
      break;
    }
    exec::ExecEvent& event = item->value();
    if (auto* output = std::get_if<exec::OutputEvent>(&event)) {
      // Logged before the chunk is sent, so a reader holding the chunk already finds the gap in
      // the list, and logged even when that side is closed.
      for (const exec::GapEvent& g : pending) gaps->add(exec::OutputGap{g.from, g.to, output->stream});
      pending.clear();
      const bool is_stdout = output->stream == exec::StreamKind::Stdout;
      bool& open = is_stdout ? stdout_open : stderr_open;
      if (!open) continue;  // nobody reads this side any more; the other still does
      rt::Sender<ChunkItem>& side = is_stdout ? stdout_side : stderr_side;
      auto sending = side.send(ChunkItem(std::move(output->data)));
      // False marks this side as closed; the loop ends once both are.
      open = co_await sending;
      continue;
    }
    if (auto* gap = std::get_if<exec::GapEvent>(&event)) {
      if (policy == GapPolicy::Error) {
        failure = split_gap_error(*gap);
        break;
      }
      pending.push_back(*gap);
      continue;
    }
    break;  // the exit
  }
  // The loop is left by break, not return, so gaps still waiting are logged after a failure too.
  for (const exec::GapEvent& g : pending) gaps->add(exec::OutputGap{g.from, g.to, std::nullopt});
  if (failure) {
    // Both sides at once, so that one side's unread chunk does not hold up the other.
    rt::JoinHandle<void> other = rt::spawn(deliver(std::move(stderr_side), ChunkItem(*failure)));
    auto mine = deliver(std::move(stdout_side), ChunkItem(std::move(*failure)));
    co_await mine;
    auto joining = rt::join(other);
    co_await joining;
  }
}

}  // namespace quorvel::session
