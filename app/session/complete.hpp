// Run to completion: after the start, follow the exec's output to its exit
// event (handing each chunk to an optional sink), acknowledge it, and return
// exactly one result, also when the command outlives the client deadline:
// then kill its process group, give the daemon a grace period to answer, and
// otherwise make the result up (exit code 124, output unknown).
#pragma once

#include <memory>
#include <optional>

#include "app/runtime/task.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_stream.hpp"
#include "domain/duration.hpp"
#include "domain/exec/records.hpp"
#include "domain/result.hpp"

namespace quorvel::session::complete {

// The client deadline without timeout_sec: eight hours, a VM's longest life.
inline constexpr Duration kUnboundedRunDeadline = Duration::from_secs(28'800);
// How long the daemon is given to answer after the kill, unless the caller says.
inline constexpr Duration kDefaultGrace = Duration::from_secs(60);

struct RunOptions {
  Duration client_deadline = kUnboundedRunDeadline;  // its length, from the start
  Duration grace = kDefaultGrace;
  ExecStreamOptions stream;  // offset 0, reconnect, 20 reconnects, 60 s idle, gaps as events
};

// timeout_sec + client_grace_sec (saturating) when timeout_sec is given, else
// eight hours; the grace is client_grace_sec, 60 s when none. Both go through
// the seconds rule; its refusal is the result.
Result<RunOptions> run_to_completion_options(std::optional<double> timeout_sec,
                                             std::optional<double> client_grace_sec);

// Where the drive hands each output chunk while it follows the stream.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Completes once the receiver is done with the chunk. False: deliver no
  // more (the receiver failed, or is gone).
  virtual rt::Task<bool> deliver(exec::OutputEvent chunk) = 0;
};

// What collecting an exec found out on the way.
struct CollectState {
  // An acknowledgment was sent and failed in a way that does not prove it
  // was not applied; if the record then reads "acked" without an outcome,
  // its output was released into a reply nobody received.
  bool ack_unanswered = false;
};

// Wait and acknowledge, retried until the instant `deadline` (session clock):
// each wait gets the time left; a Retryable failure other than the wait's own
// timeout is retried after the smaller of 1 s and the time left; when none is
// left: "exec {id} was not acknowledged before the deadline; the last attempt
// failed: {error}" (Timeout / ExecTimeout). Any other failure, the wait's
// timeout included, is returned as it is.
rt::Task<Result<exec::PollResponse>> collect_before(ExecRef ref, Duration deadline, CollectState& state);

// The drive after a successful start. Exactly one result, except for a
// failure of the final wait that is neither retryable nor a timeout (a 404
// for the exec), which is returned.
rt::Task<Result<exec::ExecResult>> drive(ExecRef ref, RunOptions options, std::shared_ptr<OutputSink> sink);

}  // namespace quorvel::session::complete
