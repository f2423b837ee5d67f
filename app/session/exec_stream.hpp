// Following an exec's output stream: GET /v1/exec/{id}/stream?offset=N as
// Server-Sent Events, resumed at the last good offset after a cut; the pump
// behind an event iterator, and the split pump that feeds a spawned process's
// stdout and stderr iterators.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/adapters.hpp"
#include "app/runtime/buffer_pool.hpp"
#include "app/runtime/channel.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/exec/records.hpp"
#include "domain/exec/sse.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

struct ExecStreamOptions {
  std::uint64_t offset = 0;  // the first byte asked for
  bool reconnect = true;     // false: the first cut ends the stream quietly
  std::uint32_t max_reconnects = 20;  // over the whole life of the follower
  bool error_on_gap = false;  // a gap ends the stream with an error instead of being delivered
  // The longest quiet time before a connection counts as cut: between body
  // chunks, and from the request to the reply's head.
  Duration idle_timeout = Duration::from_secs(60);
  // Output events have their bytes decoded, as they are read, into buffers
  // of output_buffers(), for a reader that copies them out and gives each
  // buffer back.
  bool pooled_output = false;
};

// The buffers output events are decoded into for such a reader: enough for
// the channels of a few busy readers, each of one frame of the daemon.
rt::BufferPool& output_buffers();

// The wait before reconnecting after drop number `drops` (1-based): 250 ms,
// 500 ms, 1 s, 2 s, then 4 s.
Duration reconnect_backoff(std::uint32_t drops);

// One exec's output stream, read item by item. Each item is an event or an
// error; after the exit event or an error, and at a quiet end, next() gives
// the end (nullopt) for ever. A cut (the body failing on the wire, going
// quiet, or ending before the exit event) is resumed at the cursor; without
// reconnecting it ends the stream quietly. A connection that cannot be made
// is a cut too while reconnecting, and otherwise the error it gave.
class ExecFollower {
 public:
  ExecFollower(Session session, std::string exec_id, ExecStreamOptions options);
  ExecFollower(ExecFollower&&) noexcept;
  ExecFollower& operator=(ExecFollower&&) noexcept;
  ~ExecFollower();

  rt::Task<std::optional<Result<exec::ExecEvent>>> next();

  // Whether next() has its item at hand, without waiting for the wire.
  bool ready();

  // The offset a reconnection would ask for.
  std::uint64_t cursor() const { return cursor_; }
  std::uint32_t drops() const { return drops_; }

 private:
  struct Connection;
  rt::Task<Result<void>> connect();
  // A drop: a retryable failure while connecting or reading, or the body's end
  // without an exit event. Gives the item to yield, if any.
  std::optional<Result<exec::ExecEvent>> drop(std::optional<Error> failure);

  Session session_;
  std::string exec_id_;
  ExecStreamOptions options_;
  std::uint64_t cursor_;
  std::uint32_t drops_ = 0;
  bool finished_ = false;
  std::unique_ptr<Connection> connection_;
};

// What a spawned process's split pump shares with its ExecProcess: the gaps
// recorded under the "event" policy.
class GapLog {
 public:
  void add(exec::OutputGap gap) {
    std::lock_guard lock(mutex_);
    gaps_.push_back(gap);
  }
  std::vector<exec::OutputGap> snapshot() const {
    std::lock_guard lock(mutex_);
    return gaps_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<exec::OutputGap> gaps_;
};

enum class GapPolicy { Error, Event };

using EventItem = Result<exec::ExecEvent>;
using ChunkItem = Result<std::string>;

// How many items the channel from a pump to its reader holds: an item is at
// most one output event (the daemon sends 16 KiB a frame), so a reader that
// falls behind keeps about 1 MiB of a stream waiting.
inline constexpr std::size_t kPumpChannelCapacity = 64;

// The pump of ExecHandle.stream(): sends the items of the follower into the
// channel, those at hand together, waiting for room; ends after the exit
// event or an error, at the follower's end (closing the channel), or when the
// receiver is gone.
rt::Task<void> pump_events(ExecFollower follower, rt::Sender<EventItem> out);

// The split pump of Session.spawn: output bytes go to the channel of their
// side. Under GapPolicy::Error a gap ends both sides with an OutputGap error;
// under GapPolicy::Event it is recorded in `gaps` (attributed to the side
// whose output follows it) and both sides go on. An error goes to both sides.
// A side whose receiver is gone is skipped: the other side still reads to the
// end. The pump stops once both receivers are gone.
rt::Task<void> pump_split(ExecFollower follower, GapPolicy policy, std::shared_ptr<GapLog> gaps,
                          rt::Sender<ChunkItem> stdout_side, rt::Sender<ChunkItem> stderr_side);

// "output bytes [{from}, {to}) are unrecoverable: the daemon evicted them
// before this client read them. ..." (Platform / OutputGap).
Error split_gap_error(const exec::GapEvent& gap);

}  // namespace quorvel::session
