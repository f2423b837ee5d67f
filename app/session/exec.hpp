// Exec control against the guest daemon: start, read, wait, acknowledge,
// kill, feed stdin, and the process listing.
//
// Every request goes through rozovu_request. An exec id is placed in a path
// percent-encoded, like every other path component. Operations that run
// under a caller's deadline take it as an instant on the session's clock and
// clamp each request's time limit to the time left, so a daemon that stops
// answering cannot stretch a wait past its deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/entropy.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/exec/records.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// One exec as every later operation addresses it: a session and an id.
struct ExecRef {
  Session session;
  std::string exec_id;
};

// A fresh exec id for `now` (Part of the wall clock's reading): the process's
// next sequence number and its salt, drawn from `entropy` on first use (from
// the clock when the entropy source fails).
std::string new_exec_id(UnixTime now, Entropy& entropy);

// "/v1/exec/{id}{suffix}" with the id percent-encoded.
std::string exec_path(std::string_view exec_id, std::string_view suffix = {});

// The least time limit a request under a deadline gets, so that one quick
// exchange is still possible when the deadline has just run out.
inline constexpr Duration kMinimumRequestWindow = Duration::from_millis(250);

// The time limit of one request made before the instant `deadline` (on the
// session's clock): the session's request timeout, cut to the time left but
// not below kMinimumRequestWindow.
Duration request_window(const Session& session, Duration deadline);

// POST /v1/exec/start. With poweroff_on_exit the daemon's health reply must
// carry the capability header first ("poweroff_on_exit requires a supporting
// daemon with CAP_SYS_BOOT", InvalidArg, nothing started).
rt::Task<Result<exec::StartResponse>> exec_start(Session session, exec::ExecOptions options);

// GET /v1/exec/{id}; `timeout` replaces the session's request timeout.
rt::Task<Result<exec::PollResponse>> exec_get(ExecRef ref, std::optional<Duration> timeout = std::nullopt);
// POST /v1/exec/{id}/ack: the record with the released output.
rt::Task<Result<exec::PollResponse>> exec_ack(ExecRef ref, std::optional<Duration> timeout = std::nullopt);
// POST /v1/exec/{id}/kill: whether a signal was sent (false: the group was gone).
rt::Task<Result<bool>> exec_kill(ExecRef ref, std::optional<Duration> timeout = std::nullopt);
// POST /v1/exec/{id}/stdin with the bytes (none: null) and the end of input.
rt::Task<Result<exec::StdinAck>> exec_stdin(ExecRef ref, std::string data, bool eof);

// Reads the record about once a second until it is no longer running.
// Retryable read failures are passed over; any other ends the wait. At the
// deadline: "exec {id} was still {phase} after {n}s; the record and its
// output are untouched and can be re-polled" (Timeout / ExecTimeout).
rt::Task<Result<exec::PollResponse>> exec_wait(ExecRef ref, Duration timeout);

// exec_wait, then the acknowledgment unless the record is already "acked";
// the acknowledgment's record is the result.
rt::Task<Result<exec::PollResponse>> exec_wait_and_ack(ExecRef ref, Duration timeout);

// exec_start, then exec_wait_and_ack of the id the daemon answered.
rt::Task<Result<exec::PollResponse>> exec_run(Session session, exec::ExecOptions options, Duration wait_timeout);

// GET /v1/procs: the process groups in the daemon's order.
rt::Task<Result<std::vector<exec::ProcGroup>>> procs(Session session);

}  // namespace quorvel::session
