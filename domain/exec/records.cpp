/*
 * Converts exec requests and replies between the program's records and the daemon's JSON, and
 * words the outcome for the caller. Request bodies are appended to a string by hand; replies are
 * decoded into private wire structs and then moved into the public records, which keeps the JSON
 * shape apart from them. A decoded poll record can then go to `result_notes`, which combines it
 * with what the client's own deadline did into a result with notes and a shell-style exit code.
 */
#include "domain/exec/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "domain/base64.hpp"
#include "domain/exec/wire.hpp"
#include "domain/json/writer.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::json {

// Reads the number as a double and accepts it when it is whole and in range, so 3 and 3.0 both
// give 3 while 3.5 is refused. A double holds every 32-bit integer exactly, so nothing is lost on
// the way.
bool ValueReader<exec::WireInt32>::read(Reader& r, exec::WireInt32& out) {
  int c = r.peek_token();
  if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
  if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("i32");
  double value = 0.0;
  if (!r.read_f64(value)) return false;
  if (value != std::trunc(value))
    return r.fail_here("invalid type: floating point `" + shortest_float(value) + "`, expected i32");
  // This must come before the cast, since converting an out-of-range double to an integer is
  // undefined behaviour. 3000000000 passes the whole-number test and is stopped here.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return r.fail_here("invalid value: integer `" + shortest_float(value) + "`, expected i32");
  out.value = static_cast<std::int32_t>(value);
  return true;
}

namespace {

// A string that must be one of `names`; the index of the one it is.
bool read_variant(Reader& r, std::initializer_list<std::string_view> names, std::size_t& index) {
  int c = r.peek_token();
  if (c < 0) return r.fail_peek(Syntax::EofWhileParsingValue);
  if (c != '"') return r.invalid_type("a variant name");
  std::string text;
  if (!r.read_string(text)) return false;
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (name == text) {
      // Callers cast this position straight to their enum, so the list they pass must keep the
      // enum's value order: "exited" at position 1 has to be value 1.
      index = i;
      return true;
    }
    ++i;
  }
  std::string expected;
  i = 0;
  for (std::string_view name : names) {
    if (i > 0) expected += i + 1 == names.size() ? (names.size() == 2 ? " or " : ", ") : ", ";
    expected.append("`").append(name).append("`");
    ++i;
  }
  const char* lead = names.size() == 2 ? "expected " : "expected one of ";
  return r.fail_here("unknown variant `" + text + "`, " + lead + expected);
}

}  // namespace

bool ValueReader<exec::ExecPhase>::read(Reader& r, exec::ExecPhase& out) {
  std::size_t i = 0;
  if (!read_variant(r, {"running", "exited", "acked"}, i)) return false;
  out = static_cast<exec::ExecPhase>(i);
  return true;
}

bool ValueReader<exec::StreamKind>::read(Reader& r, exec::StreamKind& out) {
  std::size_t i = 0;
  if (!read_variant(r, {"stdout", "stderr"}, i)) return false;
  out = static_cast<exec::StreamKind>(i);
  return true;
}

}  // namespace quorvel::json

namespace quorvel::exec {
namespace {

using json::member;

std::string optional_int(const std::optional<std::int32_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

const char* flag(bool b) { return b ? "true" : "false"; }

// Writes null for no principal, a bare number for an id and a quoted string for a name, so the
// name "0" stays distinct from id 0.
void append_principal(std::string& out, const std::optional<Principal>& who) {
  if (!who) {
    out += "null";
  } else if (const auto* id = std::get_if<std::uint32_t>(&who->value)) {
    out += std::to_string(*id);
  } else {
    json::append_string(out, std::get<std::string>(who->value));
  }
}

// Each wire struct pairs JSON keys with fields in `json_members`. Changing a key there changes
// what is read from the daemon; renaming a field does not.
struct StartResponseWire {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  static constexpr std::string_view kJsonName = "StartResponse";
  static constexpr auto json_members() {
    using T = StartResponseWire;
    return std::tuple{member("exec_id", &T::exec_id), member("phase", &T::phase)};
  }
};

struct PollResponseWire {
  std::string exec_id;
  ExecPhase phase = ExecPhase::Running;
  std::optional<WireInt32> exit_code;
  std::optional<WireInt32> signal;
  std::optional<bool> timed_out;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<bool> truncated;
  std::optional<bool> writers_may_be_alive;
  static constexpr std::string_view kJsonName = "PollResponse";
  static constexpr auto json_members() {
    using T = PollResponseWire;
    return std::tuple{member("exec_id", &T::exec_id),        member("phase", &T::phase),
                      member("exit_code", &T::exit_code),    member("signal", &T::signal),
                      member("timed_out", &T::timed_out),    member("stdout", &T::stdout_text),
                      member("stderr", &T::stderr_text),     member("truncated", &T::truncated),
                      member("writers_may_be_alive", &T::writers_may_be_alive)};
  }
};

struct StdinResponseWire {
  std::string exec_id;
  std::uint64_t written = 0;
  bool eof = false;
  static constexpr std::string_view kJsonName = "StdinResponse";
  static constexpr auto json_members() {
    using T = StdinResponseWire;
    return std::tuple{member("exec_id", &T::exec_id), member("written", &T::written), member("eof", &T::eof)};
  }
};

struct KillResponseWire {
  std::string exec_id;
  bool killed = false;
  static constexpr std::string_view kJsonName = "KillResponse";
  static constexpr auto json_members() {
    using T = KillResponseWire;
    return std::tuple{member("exec_id", &T::exec_id), member("killed", &T::killed)};
  }
};

struct ProcGroupWire {
  std::string exec_id;
  std::optional<std::uint32_t> pgid;
  double started_at = 0.0;
  bool child_exited = false;
  bool reap = false;
  std::vector<std::uint32_t> pids;
  static constexpr std::string_view kJsonName = "ProcGroup";
  static constexpr auto json_members() {
    using T = ProcGroupWire;
    return std::tuple{member("exec_id", &T::exec_id),           member("pgid", &T::pgid),
                      member("started_at", &T::started_at),     member("child_exited", &T::child_exited),
                      member("reap", &T::reap),                 member("pids", &T::pids)};
  }
};

struct ProcsResponseWire {
  std::vector<ProcGroupWire> procs;
  static constexpr std::string_view kJsonName = "ProcsResponse";
  static constexpr auto json_members() { return std::tuple{member("procs", &ProcsResponseWire::procs)}; }
};

std::string kill_clause(const KillOutcome& kill) {
  switch (kill.kind) {
    case KillOutcome::Kind::Killed: return "its process group was killed";
    case KillOutcome::Kind::AlreadyExited: return "its process group had already exited";
    case KillOutcome::Kind::Failed: return "the kill failed (" + kill.error + ")";
  }
  return {};
}

// Folds the ways an exec can end into one shell-style number, or none when nothing is known. Order
// decides: the client deadline goes first, then the daemon's timeout, the exit code and the
// signal. An exec that timed out on the daemon with exit code 0 gives 124, and one with only
// signal 9 gives 128 + 9 = 137.
std::optional<std::int32_t> posix_exit_code(const PollResponse& record, const std::optional<ClientDeadline>& deadline) {
  // A deadline alone is not enough for 124: if the group had already exited, or the kill failed,
  // and the final ack worked, the record's own outcome is used.
  if (deadline && (deadline->final_ack_error || deadline->kill.kind == KillOutcome::Kind::Killed)) return 124;
  if (!record.outcome) return std::nullopt;
  const ExecOutcome& o = *record.outcome;
  if (o.timed_out) return 124;
  if (o.exit_code) return o.exit_code;
  if (o.signal) return 128 + *o.signal;
  return std::nullopt;
}

}  // namespace

std::string_view phase_name(ExecPhase phase) {
  switch (phase) {
    case ExecPhase::Running: return "running";
    case ExecPhase::Exited: return "exited";
    case ExecPhase::Acked: return "acked";
  }
  return "running";
}

std::string_view stream_name(StreamKind kind) { return kind == StreamKind::Stderr ? "stderr" : "stdout"; }

// Mixes the clock, a counter and a salt by XOR, so ids made in the same nanosecond with the same
// salt differ as long as the counter's low 24 bits do; its higher bits are shifted out. With secs
// 1, nanos 0, sequence 1 and salt 0, 0x3b9aca00 combined with 1 << 40 gives "x-000001003b9aca00".
std::string format_exec_id(UnixTime now, std::uint64_t sequence, std::uint64_t salt) {
  const std::uint64_t nanos = now.secs * 1'000'000'000ULL + now.nanos;  // wraps
  const std::uint64_t n = nanos ^ (sequence << 40) ^ salt;
  // Two characters for the prefix, 16 hex digits and the terminating null make exactly 19.
  char buf[19];
  std::snprintf(buf, sizeof buf, "x-%016llx", static_cast<unsigned long long>(n));
  return buf;
}

// Writes the members in a fixed order, with each separator built into the text of the next key, so
// a member added or removed must bring or take its own comma.
std::string start_request_body(const ExecOptions& o) {
  std::string out;
  out.reserve(192 + o.exec_id.size());
  out += "{\"exec_id\":";
  json::append_string(out, o.exec_id);
  out += ",\"command\":[";
  for (std::size_t i = 0; i < o.command.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, o.command[i]);
  }
  out += "],\"shell\":";
  if (const bool* on = std::get_if<bool>(&o.shell.value)) {
    out += *on ? "true" : "false";
  } else {
    json::append_string(out, std::get<std::string>(o.shell.value));
  }
  out += ",\"cwd\":";
  if (o.cwd) {
    json::append_string(out, *o.cwd);
  } else {
    out += "null";
  }
  out += ",\"env\":{";
  bool first = true;
  for (const auto& [name, value] : o.env) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ':';
    json::append_string(out, value);
  }
  out += "},\"user\":";
  append_principal(out, o.user);
  out += ",\"group\":";
  append_principal(out, o.group);
  out += ",\"timeout_sec\":";
  // JSON has no form for NaN or infinity, so a non-finite timeout is sent as null, the same as no
  // timeout.
  if (o.timeout_sec && std::isfinite(*o.timeout_sec)) {
    out += json::float_text(*o.timeout_sec);
  } else {
    out += "null";
  }
  out += ",\"stdin\":";
  out += flag(o.open_stdin);
  out += ",\"reap_group_on_exit\":";
  out += flag(o.reap_group_on_exit);
  // Unlike the other flags, this one is left out when false, so a body without the key means it
  // was not asked for.
  if (o.poweroff_on_exit) out += ",\"poweroff_on_exit\":true";
  out += ",\"inherit_image_env\":";
  out += flag(o.inherit_image_env);
  out += '}';
  return out;
}

// Data and end-of-file are independent, so one request can carry the last bytes and the signal
// together. Empty data is sent as null: closing without more input gives
// {"data_b64":null,"signal":"eof"}.
std::string stdin_request_body(std::string_view data, bool eof) {
  std::string out = "{\"data_b64\":";
  if (data.empty()) {
    out += "null";
  } else {
    out += '"';
    out += base64::encode(data);
    out += '"';
  }
  out += ",\"signal\":";
  out += eof ? "\"eof\"" : "null";
  out += '}';
  return out;
}

Result<StartResponse> decode_start_response(std::string_view body) {
  QV_TRY(wire, json::decode<StartResponseWire>(body));
  return StartResponse{std::move(wire.exec_id), wire.phase};
}

Result<PollResponse> decode_poll_response(std::string_view body) {
  QV_TRY(decoded, json::decode<PollResponseWire>(body));
  PollResponseWire& w = decoded;
  PollResponse record{std::move(w.exec_id), w.phase, std::nullopt};
  // The outcome is taken only when both texts and both flags are present; a reply lacking just one
  // of them gives a record with a phase and no outcome. Exit code and signal are passed on as they
  // are, present or not, and a missing `timed_out` counts as false.
  if (w.stdout_text && w.stderr_text && w.truncated && w.writers_may_be_alive) {
    record.outcome = ExecOutcome{unwrap(w.exit_code),     unwrap(w.signal),         w.timed_out.value_or(false),
                             std::move(*w.stdout_text), std::move(*w.stderr_text), *w.truncated,
                             *w.writers_may_be_alive};
  }
  return record;
}

Result<StdinAck> decode_stdin_response(std::string_view body) {
  QV_TRY(wire, json::decode<StdinResponseWire>(body));
  return StdinAck{std::move(wire.exec_id), wire.written, wire.eof};
}

Result<bool> decode_kill_response(std::string_view body) {
  QV_TRY(wire, json::decode<KillResponseWire>(body));
  return wire.killed;
}

std::string StdinAck::repr() const {
  return "StdinAck(exec_id=" + quote(exec_id) + ", written=" + std::to_string(written) + ", eof=" + flag(eof) + ")";
}

const std::string_view kLostAckNote =
    "the acknowledgment of this exec reached the daemon but its reply was lost, and that reply was the only record "
    "of the exit status and output: both are unknown, not empty";

// A whole number of seconds prints without decimals, so 30 s gives "30s"; otherwise one decimal is
// kept, so 1.5 s gives "1.5s" and 2.04 s gives "2.0s".
std::string deadline_text(Duration d) {
  if (d.nanos == 0) return std::to_string(d.secs) + "s";
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1fs", d.as_secs_f64());
  return buf;
}

// Builds the caller's result in two layers: first what the daemon reported, then what the client
// deadline did. The second adds a note and may mark the result as synthesized, but leaves the
// copied outcome fields alone. Without an outcome those fields keep their defaults, and the
// lost-ack note is added only if the exec was acked and its reply lost.
ExecResult result_notes(const PollResponse& record, const std::optional<ClientDeadline>& deadline,
                        bool ack_reply_lost) {
  ExecResult r;
  r.exec_id = record.exec_id;
  r.phase = record.phase;
  r.done = record.phase != ExecPhase::Running;
  if (const auto& o = record.outcome) {
    r.exit_code = o->exit_code;
    r.signal = o->signal;
    r.stdout_text = o->stdout_text;
    r.stderr_text = o->stderr_text;
    r.truncated = o->truncated;
    r.timed_out = o->timed_out;
    r.writers_may_be_alive = o->writers_may_be_alive;
    // An empty exit code does not equal 0, so an exec that reports only a signal is not ok.
    r.ok = o->exit_code == 0 && !o->timed_out;
    if (o->truncated)
      r.notes.emplace_back(
          "output truncated: a stream reached the daemon's output cap (ROZOVU_MAX_OUTPUT_BYTES, 8 MiB by default) "
          "and the rest was dropped");
    if (o->timed_out)
      r.notes.emplace_back(
          "timed out: the daemon's execution deadline (timeout_sec) expired and the process group was sent "
          "SIGTERM, then SIGKILL");
    if (o->writers_may_be_alive)
      r.notes.emplace_back(
          "a process the command started kept its output pipes open past the daemon's linger deadline; anything "
          "it wrote afterwards was not captured");
  } else if (ack_reply_lost && record.phase == ExecPhase::Acked) {
    r.notes.emplace_back(kLostAckNote);
  }
  if (deadline) {
    const std::string limit = deadline_text(deadline->deadline);
    // This test matches the first one in `posix_exit_code`, which also yields 124 whenever the
    // final ack failed; change both together or the note will contradict the number.
    if (deadline->final_ack_error) {
      r.notes.push_back("the client deadline of " + limit + " expired; " + kill_clause(deadline->kill) +
                        ", and the final ack failed (" + *deadline->final_ack_error +
                        "), so this result is synthesized: exit code 124, output unknown");
      r.synthesized = true;
    } else {
      r.notes.push_back("the client deadline of " + limit + " expired before the exec finished; " +
                        kill_clause(deadline->kill) + ", and the result was collected afterwards");
    }
  }
  r.posix_exit_code = posix_exit_code(record, deadline);
  return r;
}

// Turns the lost ranges into one sentence, merging by offset alone without regard to stream.
// Ranges are half-open: [30, 40), [10, 20), [15, 30) and [50, 50) lose the empty one, are sorted
// by start, and come out as [10, 40).
std::optional<std::string> skipped_output_note(std::vector<OutputGap> gaps) {
  // Filtering comes before the emptiness test so that a list of only empty ranges gives no note,
  // and so that `front()` below has an element.
  std::erase_if(gaps, [](const OutputGap& g) { return g.end <= g.start; });
  if (gaps.empty()) return std::nullopt;
  std::sort(gaps.begin(), gaps.end(), [](const OutputGap& a, const OutputGap& b) { return a.start < b.start; });
  std::vector<OutputGap> merged{gaps.front()};
  for (const OutputGap& g : gaps) {
    OutputGap& last = merged.back();
    // Ranges that merely touch are joined too, and `max` keeps the longer end when the next range
    // lies inside the last one: [0, 100) then [10, 20) stays [0, 100).
    if (g.start <= last.end)
      last.end = std::max(last.end, g.end);
    else
      merged.push_back(g);
  }
  std::string note = "output bytes ";
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (i > 0) note += ", ";
    note += "[" + std::to_string(merged[i].start) + ", " + std::to_string(merged[i].end) + ")";
  }
  note += " never reached on_output: the daemon evicted them before this client read them";
  return note;
}

std::string ExecResult::repr() const {
  return "ExecResult(exec_id=" + quote(exec_id) + ", phase=" + quote(phase_name(phase)) +
         ", exit_code=" + optional_int(exit_code) + ", posix_exit_code=" + optional_int(posix_exit_code) + ")";
}

// The printed name is not the C++ type's name: this prints as OutputChunk, and `GapEvent` and
// `ExitEvent` print as Gap and Exit.
std::string OutputEvent::repr() const {
  return "OutputChunk(stream=" + quote(stream_name(stream)) + ", offset=" + std::to_string(offset) +
         ", len=" + std::to_string(length()) + ")";
}

std::string GapEvent::repr() const {
  return "Gap(start=" + std::to_string(from) + ", end=" + std::to_string(to) + ")";
}

std::string ExitEvent::repr() const {
  return "Exit(exit_code=" + optional_int(exit_code) + ", signal=" + optional_int(signal) +
         ", offset=" + std::to_string(offset) + ")";
}

std::string OutputGap::repr() const {
  std::string side = stream ? "Some(" + quote(stream_name(*stream)) + ")" : "None";
  return "OutputGap(stream=" + side + ", start=" + std::to_string(start) + ", end=" + std::to_string(end) + ")";
}

std::string ProcGroup::repr() const {
  std::string out = "ProcGroup(exec_id=" + quote(exec_id) + ", pgid=";
  out += pgid ? "Some(" + std::to_string(*pgid) + ")" : "None";
  out += ", child_exited=";
  out += flag(child_exited);
  out += ", reap=";
  out += flag(reap);
  out += ", pids=[";
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(pids[i]);
  }
  out += "])";
  return out;
}

Result<std::vector<ProcGroup>> decode_procs_response(std::string_view body) {
  QV_TRY(decoded, json::decode<ProcsResponseWire>(body));
  std::vector<ProcGroup> groups;
  groups.reserve(decoded.procs.size());
  for (ProcGroupWire& w : decoded.procs) {
    // Seconds on the daemon's clock, whole; a reading before the epoch is 0.
    const double secs = w.started_at;
    std::uint64_t started = 0;
    // The cast is made only for values a 64-bit unsigned integer can hold, as it is undefined
    // outside them. The upper bound is 2^64; NaN fails the comparisons, so it too leaves 0. A
    // reading of 12.9 gives 12.
    if (secs >= 1.0 && secs < 18446744073709551616.0) started = static_cast<std::uint64_t>(secs);
    groups.push_back(ProcGroup{std::move(w.exec_id), w.pgid, started, w.child_exited, w.reap, std::move(w.pids)});
  }
  return groups;
}

}  // namespace quorvel::exec
