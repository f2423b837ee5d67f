// The values an exec is known by: its id, its phase, the start options, the
// daemon's records of it, the result a caller gets back, and the events of its
// output stream.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/arguments.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"

namespace quorvel::exec {

// Where an exec is on the daemon: "running", "exited", "acked".
enum class ExecPhase : std::uint8_t { Running, Exited, Acked };
std::string_view phase_name(ExecPhase phase);

// Which side of the child wrote a chunk: "stdout" or "stderr".
enum class StreamKind : std::uint8_t { Stdout, Stderr };
std::string_view stream_name(StreamKind kind);

// ---- Exec ids ---------------------------------------------------------------

// "x-" and 16 lowercase hex digits of N XOR (sequence << 40) XOR salt, where N
// is `now` in nanoseconds since the epoch (wrapping at 64 bits). The sequence
// keeps two ids of one process apart even within one nanosecond; the salt,
// drawn at random once per process, keeps two processes apart.
std::string format_exec_id(UnixTime now, std::uint64_t sequence, std::uint64_t salt);

// ---- Starting ---------------------------------------------------------------

// The options of one exec start, in the order the start request writes them.
struct ExecOptions {
  std::string exec_id;  // the idempotency key
  std::vector<std::string> command;  // argv; one script string under a shell
  ShellArg shell;  // false: argv directly; true: /bin/sh -c; a name: that shell
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<Principal> user;
  std::optional<Principal> group;
  std::optional<double> timeout_sec;  // the daemon's own execution deadline
  bool open_stdin = false;  // "stdin": keep the child's stdin open for writes
  bool reap_group_on_exit = false;
  bool poweroff_on_exit = false;
  bool inherit_image_env = false;

  ExecOptions(std::string exec_id, std::vector<std::string> command)
      : exec_id(std::move(exec_id)), command(std::move(command)) {}

  ExecOptions with_cwd(std::string dir) && {
    cwd = std::move(dir);
    return std::move(*this);
  }
  ExecOptions with_env(std::map<std::string, std::string> vars) && {
    env = std::move(vars);
    return std::move(*this);
  }
  ExecOptions with_user(Principal who) && {
    user = std::move(who);
    return std::move(*this);
  }
  ExecOptions with_group(Principal who) && {
    group = std::move(who);
    return std::move(*this);
  }
};

// The JSON body of POST /v1/exec/start: exec_id, command, shell, cwd, env,
// user, group, timeout_sec (null when absent or not finite), stdin,
// reap_group_on_exit, poweroff_on_exit (only when set), inherit_image_env.
std::string start_request_body(const ExecOptions& options);

// The JSON body of POST /v1/exec/{id}/stdin: {"data_b64": base64 or null,
// "signal": "eof" or null}.
std::string stdin_request_body(std::string_view data, bool eof);

// ---- Daemon records ---------------------------------------------------------

struct StartResponse {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
};

// What a finished exec left: the daemon's outcome.
struct ExecOutcome {
  std::optional<std::int32_t> exit_code;  // none after a signal death
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool writers_may_be_alive = false;
  friend bool operator==(const ExecOutcome&, const ExecOutcome&) = default;
};

// The exec record of GET /v1/exec/{id} and POST /v1/exec/{id}/ack. A record
// without every field an outcome needs (a running exec, or an acknowledged
// one whose output was released) has no outcome.
struct PollResponse {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  std::optional<ExecOutcome> outcome;
  friend bool operator==(const PollResponse&, const PollResponse&) = default;
};

// The daemon's answer to a stdin write.
struct StdinAck {
  std::string exec_id;
  std::uint64_t written = 0;
  bool eof = false;
  // "StdinAck(exec_id=\"x\", written=2, eof=true)".
  std::string repr() const;
};

// The decoders' errors are the JSON reader's (kind Platform); callers wrap
// them in the request's "answered a body this client cannot read" error.
Result<StartResponse> decode_start_response(std::string_view body);
Result<PollResponse> decode_poll_response(std::string_view body);
Result<StdinAck> decode_stdin_response(std::string_view body);
// The "killed" flag of a kill reply.
Result<bool> decode_kill_response(std::string_view body);

// ---- Results ----------------------------------------------------------------

// How the kill at the client deadline went.
struct KillOutcome {
  enum class Kind : std::uint8_t { Killed, AlreadyExited, Failed };
  Kind kind = Kind::Killed;
  std::string error;  // the kill's error message, for Failed
};

// What happened at run to completion's client deadline.
struct ClientDeadline {
  Duration deadline;  // the client deadline's length
  KillOutcome kill;
  std::optional<std::string> final_ack_error;  // none: the result was collected
};

// The immutable result of an exec.
struct ExecResult {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::string stdout_text;
  std::string stderr_text;
  bool truncated = false;
  bool timed_out = false;
  bool writers_may_be_alive = false;
  bool done = false;  // the phase is not "running"
  bool ok = false;    // an outcome with exit code 0 that did not time out
  std::optional<std::int32_t> posix_exit_code;
  std::vector<std::string> notes;
  bool synthesized = false;  // made up after the final collection failed

  // "ExecResult(exec_id=\"x\", phase=\"exited\", exit_code=Some(0), posix_exit_code=Some(0))".
  std::string repr() const;
};

// The note of a result whose acknowledgment the daemon applied while its
// reply, the only record that carried the output, was lost.
extern const std::string_view kLostAckNote;

// The ExecResult of a record: exit code, POSIX exit code, notes and flags.
// `deadline` only for run to completion; `ack_reply_lost` when this client
// sent an acknowledgment whose reply never came and the record now carries no
// outcome.
ExecResult result_notes(const PollResponse& record, const std::optional<ClientDeadline>& deadline = std::nullopt,
                        bool ack_reply_lost = false);

// "300s", "302.5s".
std::string deadline_text(Duration d);

// ---- Output stream events ---------------------------------------------------

struct OutputEvent {
  std::uint64_t offset = 0;  // of the first byte, in the exec's one offset space
  StreamKind stream = StreamKind::Stdout;
  std::string data;  // raw bytes; or, when `encoded`, the same in base64
  // Set when the bytes are still in base64, already checked, for a reader
  // that decodes them where it keeps them: `data` holds the text and `size`
  // the number of bytes it decodes to.
  bool encoded = false;
  std::uint64_t size = 0;
  // With `encoded`, the text may lie in the body piece it arrived in instead
  // of `data`: `text` views it, and `piece` keeps it.
  std::shared_ptr<const std::string> piece = nullptr;
  std::string_view text = {};
  std::string_view encoded_text() const { return piece ? text : std::string_view(data); }
  std::uint64_t length() const { return encoded ? size : data.size(); }
  std::uint64_t end() const { return offset + length(); }
  // "OutputChunk(stream=\"stdout\", offset=0, len=3)".
  std::string repr() const;
};

// Bytes [from, to) the daemon evicted before they could be sent.
struct GapEvent {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t size() const { return to > from ? to - from : 0; }
  // "Gap(start=10, end=20)".
  std::string repr() const;
};

struct ExitEvent {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  bool truncated = false;
  bool writers_may_be_alive = false;
  std::uint64_t offset = 0;  // total bytes published
  // "Exit(exit_code=Some(0), signal=None, offset=12)".
  std::string repr() const;
};

using ExecEvent = std::variant<OutputEvent, GapEvent, ExitEvent>;

// A gap recorded by a spawned process's split pump: the side whose output
// followed it, or none when the stream ended on it.
struct OutputGap {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<StreamKind> stream;
  // "OutputGap(stream=Some(\"stderr\"), start=10, end=20)".
  std::string repr() const;
  friend bool operator==(const OutputGap&, const OutputGap&) = default;
};

// The note of a run whose output callback never saw some ranges of the
// output, because the daemon evicted them first: "output bytes [0, 100),
// [200, 300) never reached on_output: the daemon evicted them before this
// client read them". Touching or overlapping ranges are merged, in offset
// order. None without gaps.
std::optional<std::string> skipped_output_note(std::vector<OutputGap> gaps);

// ---- Process listing --------------------------------------------------------

// One exec's process group, from GET /v1/procs.
struct ProcGroup {
  std::string exec_id;
  std::optional<std::uint32_t> pgid;  // none when the child was reaped before it was read
  std::uint64_t started_at = 0;       // seconds since the epoch, daemon clock
  bool child_exited = false;
  bool reap = false;
  std::vector<std::uint32_t> pids;
  // "ProcGroup(exec_id=\"x\", pgid=Some(412), child_exited=false, reap=false, pids=[412, 413])".
  std::string repr() const;
};

// The body of GET /v1/procs ({"procs": [...]} or its array form), in the daemon's order.
Result<std::vector<ProcGroup>> decode_procs_response(std::string_view body);

}  // namespace quorvel::exec
