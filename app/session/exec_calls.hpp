// The exec calls a caller makes on a held session or an exec handle, from
// the keywords as given to one result: the start options and their checks,
// the start itself, the waits, run_sync, run_to_completion, spawn, kill and
// the process listing. Every check runs before anything is sent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ports/clock.hpp"
#include "app/ports/entropy.hpp"
#include "app/runtime/channel.hpp"
#include "app/runtime/task.hpp"
#include "app/session/complete.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_stream.hpp"
#include "app/session/health.hpp"
#include "app/session/held.hpp"
#include "domain/arguments.hpp"
#include "domain/duration.hpp"
#include "domain/exec/records.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// The keywords every start shares, as the caller gave them.
struct StartKeywords {
  Command command{};
  std::optional<ShellArg> shell{};
  std::optional<std::string> cwd{};
  std::optional<std::map<std::string, std::string>> env{};
  std::optional<Principal> user{};
  std::optional<Principal> group{};
  std::optional<double> timeout_sec{};
  bool open_stdin = false;
  std::optional<std::string> exec_id{};
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;
};

// Where an exec id comes from when the caller gives none: new_exec_id over
// the wall clock and the entropy source.
struct ExecIdSource {
  const Clock& clock;
  Entropy& entropy;
};

// The start options: a string command is one argv entry; timeout_sec passes
// the seconds rule; an id is minted from `ids` when none was given.
Result<exec::ExecOptions> exec_options(StartKeywords keywords, ExecIdSource ids);

// The follower settings of stream() and spawn(): none means offset 0,
// reconnecting, 20 reconnects and 60 s of silence; idle_timeout passes the
// seconds rule.
Result<ExecStreamOptions> stream_options(std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
                                         std::optional<std::uint32_t> max_reconnects,
                                         std::optional<double> idle_timeout);

// "error" (also for none) or "event"; any other text is refused.
Result<GapPolicy> gap_policy(const std::optional<std::string>& text);

// A wait's limit: the seconds given, 300 when none, through the seconds rule.
Result<Duration> wait_timeout(std::optional<double> seconds);

// Resolves the session and starts the exec: its handle, or the first refusal
// (the options', the session's, the daemon's).
rt::Task<Result<ExecRef>> start_exec(HeldSession holder, Result<exec::ExecOptions> options);

// A read of the exec record as a result with its notes.
rt::Task<Result<exec::ExecResult>> as_result(rt::Task<Result<exec::PollResponse>> reading);
rt::Task<Result<exec::ExecResult>> poll_result(ExecRef ref);
rt::Task<Result<exec::ExecResult>> ack_result(ExecRef ref);

// Waits (and, with `and_ack`, acknowledges) with the limit of wait_timeout.
rt::Task<Result<exec::ExecResult>> wait_for(ExecRef ref, std::optional<double> seconds, bool and_ack);

// Starts, waits at most `timeout` seconds (300 when none) and acknowledges.
// The wait limit is checked first, then the options.
rt::Task<Result<exec::ExecResult>> run_sync(HeldSession holder, std::optional<double> timeout,
                                            Result<exec::ExecOptions> options);

// Checks the options, then the run options; starts the exec and drives it to
// exactly one result, handing each chunk to `sink` (none: no delivery).
rt::Task<Result<exec::ExecResult>> run_to_completion(HeldSession holder, Result<exec::ExecOptions> options,
                                                     Result<complete::RunOptions> run,
                                                     std::shared_ptr<complete::OutputSink> sink);

// A started exec whose split pump already runs (on the runtime the start ran
// on): the receiving end of each side and the gap list.
struct SpawnedExec {
  ExecRef ref;
  rt::Receiver<ChunkItem> out;
  rt::Receiver<ChunkItem> err;
  std::shared_ptr<GapLog> gaps;
};

// The gap policy, then the follower settings, then the start options are
// checked; the exec is started and its split pump spawned.
rt::Task<Result<SpawnedExec>> spawn_exec(HeldSession holder, Result<GapPolicy> policy,
                                         Result<ExecStreamOptions> follow, Result<exec::ExecOptions> options);

// The events of one exec from `options.offset` on, pumped on `executor`
// into the channel whose receiving end is returned.
rt::Receiver<EventItem> follow_events(rt::Executor& executor, const ExecRef& ref, ExecStreamOptions options);

// The handle of an exec started earlier: the session resolved, nothing sent.
rt::Task<Result<ExecRef>> address_exec(HeldSession holder, std::string exec_id);

// Resolves the session, then signals the exec's process group.
rt::Task<Result<bool>> kill_exec(HeldSession holder, std::string exec_id);

// Resolves the session, then lists the process groups.
rt::Task<Result<std::vector<exec::ProcGroup>>> list_procs(HeldSession holder);

// Resolves the session, then reads the daemon's health.
rt::Task<Result<Health>> health_of(HeldSession holder);

// Polls health until bootstrapped, at most `timeout_seconds` (120 when none).
rt::Task<Result<Health>> wait_until_ready(HeldSession holder, std::optional<double> timeout_seconds);

}  // namespace quorvel::session
