// The exec group: ExecStream, ExecHandle, ExecResult, Exit, Gap, OutputChunk
// and StdinAck, the hidden ExecStreamNext, and the Session rows that start
// commands (run, exec, run_sync, run_to_completion) or kill them.
#include "bindings/python/exec.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "app/session/complete.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_stream.hpp"
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/members.hpp"
#include "app/session/constants.hpp"
#include "core/exec_ids.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::bindings {

using session::ExecRef;
using session::HeldSession;

// Turns the Python keywords into the options a start sends. It takes the keywords by value and
// moves strings, lists and maps out of them, so `k` is spent afterwards. The only failure is an
// unusable `timeout_sec`, found before anything is moved.
Result<exec::ExecOptions> exec_options(StartKeywords k) {
  if (k.timeout_sec) {
    // Called only for its error: the converted duration is dropped, and the caller's own number of
    // seconds goes into the options below.
    auto checked = seconds_to_duration(*k.timeout_sec, " (timeout_sec)");
    if (!checked.ok()) return std::move(checked).error();
  }
  std::vector<std::string> argv;
  // A list is taken as the argv as it stands. A lone string becomes an argv of one element, so "ls
  // -l" yields one entry holding a space, not two entries.
  if (auto* list = std::get_if<std::vector<std::string>>(&k.command.value)) {
    argv = std::move(*list);
  } else {
    argv.push_back(std::move(std::get<std::string>(k.command.value)));
  }
  // The id is fixed here, before any request is made: the caller's own if one was given, a minted
  // one otherwise. `exec_id` and `argv` are constructor arguments, so the optional settings are
  // assigned one by one afterwards.
  exec::ExecOptions options(k.exec_id ? std::move(*k.exec_id) : core::mint_exec_id(), std::move(argv));
  if (k.shell) options.shell = std::move(*k.shell);
  options.cwd = std::move(k.cwd);
  if (k.env) options.env = std::move(*k.env);
  options.user = std::move(k.user);
  options.group = std::move(k.group);
  options.timeout_sec = k.timeout_sec;
  options.open_stdin = k.open_stdin;
  options.reap_group_on_exit = k.reap_group_on_exit;
  options.poweroff_on_exit = k.poweroff_on_exit;
  options.inherit_image_env = k.inherit_image_env;
  return options;
}

// Waits for the session on the calling thread. It serves code that is not a coroutine and cannot
// `co_await`, such as `session_exec`.
Result<session::Session> resolve_blocking(const HeldSession& holder) {
  return py::detail::run_blocking(session::resolve(holder));
}

// Gathers the loose arguments of the Session methods into one struct. The three trailing flags
// count as false when absent. Initialization goes by position, and several neighbours share a type
// (`user` and `group`, the last three booleans), so a swapped pair would compile and silently
// change meaning.
StartKeywords start_keywords(Command command, std::optional<ShellArg> shell, std::optional<std::string> cwd,
                       std::optional<std::map<std::string, std::string>> env, std::optional<Principal> user,
                       std::optional<Principal> group, std::optional<double> timeout_sec, bool open_stdin,
                       std::optional<std::string> exec_id, std::optional<bool> reap, std::optional<bool> poweroff,
                       std::optional<bool> inherit) {
  return StartKeywords{std::move(command),   std::move(shell),          std::move(cwd),
                       std::move(env),       std::move(user),           std::move(group),
                       timeout_sec,          open_stdin,                std::move(exec_id),
                       reap.value_or(false), poweroff.value_or(false), inherit.value_or(false)};
}

// Fills in the defaults of `stream`: offset 0, reconnecting on, at most 20 reconnects. Without an
// `idle_timeout` the field keeps the value the options type gives it. `error_on_gap` is not among
// the parameters; `handle_stream` sets it on the result.
Result<session::ExecStreamOptions> stream_options(std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
                                                  std::optional<std::uint32_t> max_reconnects,
                                                  std::optional<double> idle_timeout) {
  session::ExecStreamOptions options;
  options.offset = offset.value_or(0);
  options.reconnect = reconnect.value_or(true);
  options.max_reconnects = max_reconnects.value_or(20);
  if (idle_timeout) {
    auto idle = seconds_to_duration(*idle_timeout);
    if (!idle.ok()) return std::move(idle).error();
    options.idle_timeout = idle.value();
  }
  return options;
}

// Starts an exec and yields the reference that becomes a Python ExecHandle. The options arrive as
// a Result so that a bad keyword travels through the task like a failed request. They are checked
// first: with a bad `timeout_sec` the session is not even resolved. The holder is a by-value
// parameter and so lives in the coroutine's frame across the awaits.
rt::Task<Result<ExecRef>> start_exec(HeldSession holder, Result<exec::ExecOptions> options) {
  if (!options.ok()) co_return std::move(options).error();
  auto resolving = session::resolve(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  session::Session s = std::move(resolved).value();
  auto starting = session::exec_start(s, std::move(options).value());
  auto started = co_await starting;
  if (!started.ok()) co_return std::move(started).error();
  // The id comes from the daemon's reply, not from the options that were sent. The session moves
  // into the reference, which lets later calls on the handle reuse it without resolving again.
  co_return ExecRef{std::move(s), std::move(started.value().exec_id)};
}

namespace {

// Common start of each class description: the instance size and deallocator must both be those of
// `py::Instance<T>`, which is why they are derived from the one type parameter. The empty lists
// are filled in by the `create_` functions, which then hand the spec to `create_type`.
template <class T>
py::ClassSpec spec_for(const char* name, const char* doc) {
  return py::ClassSpec{name, doc, sizeof(py::Instance<T>), py::dealloc_instance<T>, {}, {}, {}};
}

// Type slots carry untyped pointers. Taking a typed function here lets the compiler check the
// signature before the cast hides it.
PyType_Slot repr_of(PyObject* (*f)(PyObject*)) { return {Py_tp_repr, reinterpret_cast<void*>(f)}; }

// Serves the `iter` and `aiter` slots, which must return a new reference. Without the increment,
// the caller's release would take away a reference that someone else still owns.
PyObject* return_self(PyObject* self) {
  Py_INCREF(self);
  return self;
}

// ---- ExecResult ------------------------------------------------------------

using exec::ExecResult;

// Each entry reads one field through a captureless lambda given as a template argument, so no
// closure pointer is needed. The setter is null throughout, which makes Python raise
// AttributeError on assignment. Empty optionals such as `exit_code` show up as None.
PyTypeObject* create_exec_result() {
  auto spec = spec_for<ExecResult>("ExecResult", "The result of one exec: its record, exit codes and notes.");
  spec.getters = {
      {"exec_id", py::getter<ExecResult, [](ExecResult& r) { return r.exec_id; }>, nullptr, "The exec's id.", nullptr},
      {"phase", py::getter<ExecResult, [](ExecResult& r) { return std::string(exec::phase_name(r.phase)); }>, nullptr,
       "\"running\", \"exited\" or \"acked\".", nullptr},
      {"exit_code", py::getter<ExecResult, [](ExecResult& r) { return r.exit_code; }>, nullptr,
       "The exit code; None after a signal death or without an outcome.", nullptr},
      {"signal", py::getter<ExecResult, [](ExecResult& r) { return r.signal; }>, nullptr,
       "The signal that killed the command, or None.", nullptr},
      {"stdout", py::getter<ExecResult, [](ExecResult& r) { return r.stdout_text; }>, nullptr,
       "The captured standard output; empty without an outcome.", nullptr},
      {"stderr", py::getter<ExecResult, [](ExecResult& r) { return r.stderr_text; }>, nullptr,
       "The captured standard error; empty without an outcome.", nullptr},
      {"truncated", py::getter<ExecResult, [](ExecResult& r) { return r.truncated; }>, nullptr,
       "Whether a stream reached the daemon's output cap.", nullptr},
      {"timed_out", py::getter<ExecResult, [](ExecResult& r) { return r.timed_out; }>, nullptr,
       "Whether the daemon's execution deadline (timeout_sec) expired.", nullptr},
      {"writers_may_be_alive", py::getter<ExecResult, [](ExecResult& r) { return r.writers_may_be_alive; }>, nullptr,
       "Whether a process kept the output pipes open past the daemon's linger deadline.", nullptr},
      {"done", py::getter<ExecResult, [](ExecResult& r) { return r.done; }>, nullptr, "Whether the phase is not \"running\".",
       nullptr},
      {"ok", py::getter<ExecResult, [](ExecResult& r) { return r.ok; }>, nullptr,
       "Whether there is an outcome with exit code 0 that did not time out.", nullptr},
      {"posix_exit_code", py::getter<ExecResult, [](ExecResult& r) { return r.posix_exit_code; }>, nullptr,
       "The exit code as a shell reports it: 124 for a deadline, 128 plus the signal for a signal death.", nullptr},
      {"notes", py::getter<ExecResult, [](ExecResult& r) { return r.notes; }>, nullptr,
       "Sentences on what the result does not show by itself (a new list on every read).", nullptr},
      {"synthesized", py::getter<ExecResult, [](ExecResult& r) { return r.synthesized; }>, nullptr,
       "Whether run_to_completion made this result up after its final collection failed.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ExecResult>)};
  return py::create_type(std::move(spec));
}

// ---- OutputChunk, Gap, Exit, StdinAck --------------------------------------

using exec::ExitEvent;
using exec::GapEvent;
using exec::OutputEvent;
using exec::StdinAck;

// Builds a bytes object, not a str, because output may be arbitrary binary data. The length is
// passed explicitly, so NUL bytes inside a chunk do not cut it short.
PyObject* chunk_data(PyObject* self, void*) {
  return py::call_self<OutputEvent>(self, [](OutputEvent& e) {
    return py::Ref::check(PyBytes_FromStringAndSize(e.data.data(), static_cast<Py_ssize_t>(e.data.size())));
  });
}

// Each chunk is decoded by itself. A character split between two chunks, such as the bytes C3 and
// A9 of "é", therefore gives replacement characters on both sides. Exact text across chunks comes
// from joining `data` first and decoding afterwards.
PyObject* chunk_text(PyObject* self, PyObject*) {
  return py::call_self<OutputEvent>(self, [](OutputEvent& e) {
    return py::Ref::check(PyUnicode_DecodeUTF8(e.data.data(), static_cast<Py_ssize_t>(e.data.size()), "replace"));
  });
}

// `kind` is a constant that lets a reader tell the three event classes apart without isinstance.
// `data` has a getter of its own because it must come out as bytes. Offsets count bytes: a chunk
// at offset 10 holding 5 bytes has `end` 15, where the next one begins.
PyTypeObject* create_output_chunk() {
  auto spec = spec_for<OutputEvent>("OutputChunk", "Bytes one side of an exec wrote, at their offset in its output.");
  spec.methods = {{"text", chunk_text, METH_NOARGS,
                   "text()\n--\n\nThe bytes decoded as UTF-8, with replacement characters for bad sequences."}};
  spec.getters = {
      {"kind", py::getter<OutputEvent, [](OutputEvent&) { return std::string("output"); }>, nullptr, "\"output\".", nullptr},
      {"stream", py::getter<OutputEvent, [](OutputEvent& e) { return std::string(exec::stream_name(e.stream)); }>, nullptr,
       "\"stdout\" or \"stderr\".", nullptr},
      {"offset", py::getter<OutputEvent, [](OutputEvent& e) { return e.offset; }>, nullptr,
       "The offset of the first byte in the exec's one offset space.", nullptr},
      {"data", chunk_data, nullptr, "The bytes.", nullptr},
      {"end", py::getter<OutputEvent, [](OutputEvent& e) { return e.end(); }>, nullptr,
       "offset plus the number of bytes: where a resumed stream goes on.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<OutputEvent>)};
  return py::create_type(std::move(spec));
}

// The range is half open: a gap from 100 to 164 lost 64 bytes, and output goes on at 164. The C++
// field `from` is exposed as `start` because `from` is a Python keyword, and `gap.from` would be a
// syntax error.
PyTypeObject* create_gap() {
  auto spec = spec_for<GapEvent>("Gap", "Bytes of the output the daemon evicted before they could be read.");
  spec.getters = {
      {"kind", py::getter<GapEvent, [](GapEvent&) { return std::string("gap"); }>, nullptr, "\"gap\".", nullptr},
      {"start", py::getter<GapEvent, [](GapEvent& g) { return g.from; }>, nullptr, "The first lost offset (inclusive).",
       nullptr},
      {"end", py::getter<GapEvent, [](GapEvent& g) { return g.to; }>, nullptr, "The end of the lost range (exclusive).",
       nullptr},
      {"size", py::getter<GapEvent, [](GapEvent& g) { return g.size(); }>, nullptr, "end minus start, or 0.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<GapEvent>)};
  return py::create_type(std::move(spec));
}

// Carries the same `kind` attribute as the two other events, so one loop over a stream can branch
// on it. Its outcome fields have the names ExecResult uses, but the captured text is not among
// them: the output came in the chunks before it.
PyTypeObject* create_exit() {
  auto spec = spec_for<ExitEvent>("Exit", "The end of an exec's output: how the command ended.");
  spec.getters = {
      {"kind", py::getter<ExitEvent, [](ExitEvent&) { return std::string("exit"); }>, nullptr, "\"exit\".", nullptr},
      {"exit_code", py::getter<ExitEvent, [](ExitEvent& e) { return e.exit_code; }>, nullptr,
       "The exit code; None after a signal death.", nullptr},
      {"signal", py::getter<ExitEvent, [](ExitEvent& e) { return e.signal; }>, nullptr, "The killing signal, or None.",
       nullptr},
      {"timed_out", py::getter<ExitEvent, [](ExitEvent& e) { return e.timed_out; }>, nullptr,
       "Whether the daemon's execution deadline expired.", nullptr},
      {"truncated", py::getter<ExitEvent, [](ExitEvent& e) { return e.truncated; }>, nullptr,
       "Whether a stream reached the daemon's output cap.", nullptr},
      {"writers_may_be_alive", py::getter<ExitEvent, [](ExitEvent& e) { return e.writers_may_be_alive; }>, nullptr,
       "Whether the output pipes were still open at the linger deadline.", nullptr},
      {"offset", py::getter<ExitEvent, [](ExitEvent& e) { return e.offset; }>, nullptr,
       "The total number of bytes published.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<ExitEvent>)};
  return py::create_type(std::move(spec));
}

// Has no `kind`, unlike the events above: an ack is the return value of one call and does not have
// to be told apart from other items in a stream.
PyTypeObject* create_stdin_ack() {
  auto spec = spec_for<StdinAck>("StdinAck", "The daemon's answer to a stdin write.");
  spec.getters = {
      {"exec_id", py::getter<StdinAck, [](StdinAck& a) { return a.exec_id; }>, nullptr, "The exec written to.", nullptr},
      {"written", py::getter<StdinAck, [](StdinAck& a) { return a.written; }>, nullptr,
       "Bytes the daemon wrote to the child's stdin in this call.", nullptr},
      {"eof", py::getter<StdinAck, [](StdinAck& a) { return a.eof; }>, nullptr,
       "Whether the daemon closed the child's stdin in this call.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<StdinAck>)};
  return py::create_type(std::move(spec));
}

// ---- ExecStream and ExecStreamNext -------------------------------------------

py::Ref event_object(session::EventItem item) {
  // A failed item becomes a Python exception here, so an error in the pump reaches the reader at
  // the place where it asks for the next event. The value below may only be read once this check
  // has passed.
  if (!item.ok()) py::raise(item.error());
  // The visitor is instantiated once per event type, and each instance wraps its own alternative
  // as the matching Python class. A new alternative in the variant also needs a `ClassOf`
  // specialization like those at the end.
  return std::visit([](auto&& event) { return py::wrap(std::move(event)); }, std::move(item).value());
}

// A named array, because a string literal cannot itself be a template argument, while a constant
// with static storage can.
constexpr char kExecStreamRecv[] = "ExecStreamNext.recv";
using ExecStreamSlots = StreamSlots<ExecStreamHandle, ExecStreamNext, session::EventItem, &event_object, kExecStreamRecv>;

// Both iteration slots return the object itself, so a stream is an iterator and not a container. A
// second loop over it goes on where the first one stopped and does not start again at the original
// offset. For a fresh pass, `stream` has to be called again on the handle.
PyTypeObject* create_exec_stream() {
  auto spec = spec_for<ExecStreamHandle>(
      "ExecStream",
      "The output events of one exec: OutputChunk, Gap and finally Exit. Iterate it with `for` or `async for`.");
  spec.slots = {
      {Py_tp_iter, reinterpret_cast<void*>(return_self)},
      {Py_tp_iternext, reinterpret_cast<void*>(&ExecStreamSlots::next)},
      {Py_am_aiter, reinterpret_cast<void*>(return_self)},
      {Py_am_anext, reinterpret_cast<void*>(&ExecStreamSlots::anext)},
  };
  return py::create_type(std::move(spec));
}

// The asynchronous half of iteration. It shares the `ExecStreamSlots` instantiation with
// ExecStream, which keeps the item type and the conversion to Python objects the same for `for`
// and `async for`.
PyTypeObject* create_exec_stream_next() {
  auto spec = spec_for<ExecStreamNext>("ExecStreamNext", "One pending receive of an ExecStream.");
  spec.methods = {{"recv", &ExecStreamSlots::recv, METH_NOARGS, "recv()\n--\n\nAn awaitable of the stream's next item."}};
  return py::create_type(std::move(spec));
}

// ---- ExecHandle ----------------------------------------------------------------

rt::Task<Result<ExecResult>> as_result(rt::Task<Result<exec::PollResponse>> reading) {
  // The one conversion from a daemon record to an ExecResult, used by poll, ack, both waits and
  // `run_sync`. The reading task is a by-value parameter, so the coroutine owns it for as long as
  // it is awaited. Errors pass through unchanged.
  auto read = co_await reading;
  if (!read.ok()) co_return std::move(read).error();
  co_return exec::result_notes(read.value());
}

// Applies the default wait, documented as 300.0 seconds, and turns the number into a duration.
// Both `wait_for` and `run_sync_task` use it, so the same values are rejected in both.
Result<Duration> wait_timeout(std::optional<double> seconds) {
  return seconds_to_duration(seconds.value_or(session::kDefaultExecWaitSeconds));
}

// Shared body of `wait` and `wait_and_ack`, chosen by `and_ack`. The timeout is checked before
// anything is asked of the daemon. The reference is taken by value: the task must not depend on
// the Python handle's memory while it is suspended.
rt::Task<Result<ExecResult>> wait_for(ExecRef ref, std::optional<double> seconds, bool and_ack) {
  auto timeout = wait_timeout(seconds);
  if (!timeout.ok()) co_return std::move(timeout).error();
  auto waiting = and_ack ? session::exec_wait_and_ack(std::move(ref), timeout.value())
                         : session::exec_wait(std::move(ref), timeout.value());
  auto converting = as_result(std::move(waiting));
  auto result = co_await converting;
  co_return result;
}

// Plain functions that pass a task on, not coroutines themselves. Poll and ack return the same
// type but differ in effect: poll only reads the record, while ack lets the daemon release the
// captured output.
rt::Task<Result<ExecResult>> poll_of(ExecRef ref) { return as_result(session::exec_get(std::move(ref))); }
rt::Task<Result<ExecResult>> ack_of(ExecRef ref) { return as_result(session::exec_ack(std::move(ref))); }

PyObject* handle_exec_id(PyObject* self, void*) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return r.exec_id; });
}

// Uses only the stored id, so printing a handle neither blocks nor fails when the daemon cannot be
// reached.
PyObject* handle_repr(PyObject* self) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return "ExecHandle(exec_id=" + quote(r.exec_id) + ")"; });
}

// The lambda gets a reference into the Python object, but `poll_of` takes its argument by value,
// so the task runs on a copy. The other handle methods that go through by-value tasks rely on the
// same thing.
PyObject* handle_poll(PyObject* self, PyObject*) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return poll_of(r); });
}
// The empty name list means that no arguments are accepted. The signature object is still needed
// because the awaitable forms go through the general argument path, whereas `poll` is a plain
// no-argument method.
const py::Signature kPollAsync{"ExecHandle", "poll_async", {}};
PyObject* handle_poll_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kPollAsync, py::OnDrop::Abort, self, a, n, kw,
                                        [](ExecRef& r) { return poll_of(r); });
}

const py::Signature kWait{"ExecHandle", "wait", {"timeout"}};
const py::Signature kWaitAsync{"ExecHandle", "wait_async", {"timeout"}};
// One lambda serves both the blocking and the awaitable form, so the two cannot drift apart in
// defaults or checks. The false asks for no acknowledgment, which leaves the output with the
// daemon.
auto wait_lambda = [](ExecRef& r, std::optional<double> timeout) { return wait_for(r, timeout, false); };
PyObject* handle_wait(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<ExecRef>(kWait, self, a, n, kw, wait_lambda);
}
PyObject* handle_wait_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kWaitAsync, py::OnDrop::Abort, self, a, n, kw, wait_lambda);
}

const py::Signature kWaitAndAck{"ExecHandle", "wait_and_ack", {"timeout"}};
const py::Signature kWaitAndAckAsync{"ExecHandle", "wait_and_ack_async", {"timeout"}};
// Same as the lambda for `wait` except for the true, which makes the wait end with an
// acknowledgment. That is the step that brings the output and also makes the daemon let go of it.
auto wait_and_ack_lambda = [](ExecRef& r, std::optional<double> timeout) { return wait_for(r, timeout, true); };
PyObject* handle_wait_and_ack(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<ExecRef>(kWaitAndAck, self, a, n, kw, wait_and_ack_lambda);
}
PyObject* handle_wait_and_ack_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kWaitAndAckAsync, py::OnDrop::Abort, self, a, n, kw, wait_and_ack_lambda);
}

PyObject* handle_ack(PyObject* self, PyObject*) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return ack_of(r); });
}
const py::Signature kAckAsync{"ExecHandle", "ack_async", {}};
// Aborting on drop ends only the client's side. If the request has already gone out, the daemon
// may still act on it and release the output although nobody receives the reply.
PyObject* handle_ack_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kAckAsync, py::OnDrop::Abort, self, a, n, kw,
                                        [](ExecRef& r) { return ack_of(r); });
}

// Yields the daemon's true or false directly, without the ExecResult conversion the reading
// methods use. The handle stays usable afterwards: a wait or an ack can still collect how the
// command ended.
PyObject* handle_kill(PyObject* self, PyObject*) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return session::exec_kill(r); });
}
const py::Signature kKillAsync{"ExecHandle", "kill_async", {}};
PyObject* handle_kill_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kKillAsync, py::OnDrop::Abort, self, a, n, kw,
                                        [](ExecRef& r) { return session::exec_kill(r); });
}

// The trailing 1 is the number of parameters accepted by position: `data` may be positional, `eof`
// must be named. It has to agree with the place of the `*` in the method's documented signature.
const py::Signature kWriteStdin{"ExecHandle", "write_stdin", {"data", "eof"}, 1};
const py::Signature kWriteStdinAsync{"ExecHandle", "write_stdin_async", {"data", "eof"}, 1};
// The bytes are copied into a string by iterator range, so NUL bytes are kept and an empty input
// is valid. An absent `eof` counts as false and leaves stdin open for further writes.
auto write_stdin_lambda = [](ExecRef& r, std::vector<std::uint8_t> data, std::optional<bool> eof) {
  return session::exec_stdin(r, std::string(data.begin(), data.end()), eof.value_or(false));
};
PyObject* handle_write_stdin(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<ExecRef>(kWriteStdin, self, a, n, kw, write_stdin_lambda);
}
PyObject* handle_write_stdin_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kWriteStdinAsync, py::OnDrop::Abort, self, a, n, kw, write_stdin_lambda);
}

// Closing is a write of zero bytes with the end flag set, so it goes down the same path as
// `write_stdin(b"", eof=True)` and has the same requirement that the exec was started with stdin
// open.
PyObject* handle_close_stdin(PyObject* self, PyObject*) {
  return py::call_self<ExecRef>(self, [](ExecRef& r) { return session::exec_stdin(r, std::string(), true); });
}
const py::Signature kCloseStdinAsync{"ExecHandle", "close_stdin_async", {}};
PyObject* handle_close_stdin_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<ExecRef>(kCloseStdinAsync, py::OnDrop::Abort, self, a, n, kw,
                                        [](ExecRef& r) { return session::exec_stdin(r, std::string(), true); });
}

// The trailing 0 makes every parameter keyword-only. Their order here must match the order of the
// lambda's parameters below, since names are paired with types by position.
const py::Signature kStream{
    "ExecHandle", "stream", {"offset", "reconnect", "max_reconnects", "error_on_gap", "idle_timeout"}, 0};
// Starts a background pump and returns at once. The pump follows the exec on the shared runtime
// and puts events into a channel; the Python object holds only the receiving end. Connection
// errors therefore show up while iterating, whereas bad arguments are raised by this call.
PyObject* handle_stream(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<ExecRef>(
      kStream, self, a, n, kw,
      [](ExecRef& r, std::optional<std::uint64_t> offset, std::optional<bool> reconnect,
         std::optional<std::uint32_t> max_reconnects, std::optional<bool> error_on_gap,
         std::optional<double> idle_timeout) -> Result<ExecStreamHandle> {
        auto options = stream_options(offset, reconnect, max_reconnects, idle_timeout);
        if (!options.ok()) return std::move(options).error();
        // Has to be set before the options are handed to the follower below.
        options.value().error_on_gap = error_on_gap.value_or(false);
        // The capacity limits how many events can be queued ahead of a reader, so a Python loop
        // that falls behind does not make the queue grow without bound.
        auto [sender, receiver] = rt::channel<session::EventItem>(session::kPumpChannelCapacity);
        // The receiving end sits behind a shared pointer because a pending receive may still need
        // it while the ExecStream object itself goes away.
        auto state = std::make_shared<ReceiverState<session::EventItem>>(std::move(receiver));
        session::ExecFollower follower(r.session, r.exec_id, options.value());
        // The join handle is a temporary that dies at the end of this statement. Both the false
        // and the detach are there so that its end does not take the pump with it. From here on,
        // the channel is the only link between the stream object and the pump.
        rt::spawn(core::shared_runtime(), session::pump_events(std::move(follower), std::move(sender)),
                  /*abort_on_drop=*/false)
            .detach();
        return ExecStreamHandle{std::move(state)};
      });
}

// CPython splits a docstring of the form "name(args)", newline, two dashes and a blank line into a
// signature for `inspect` and the text for `help`. The name must equal the method's name for this
// to work. Defaults written here are only text: changing one in code means changing it here as
// well.
constexpr const char* kWaitDoc =
    "wait(timeout=300.0)\n--\n\n"
    "Polls the exec record about once a second until the command is no longer running and returns it as an "
    "ExecResult. Waiting changes nothing: on timeout a TimeoutError is raised and the exec and its output are "
    "left as they were, ready to be waited for again. The output itself comes with the acknowledgment "
    "(`ack`, `wait_and_ack`).";

PyTypeObject* create_exec_handle() {
  // Functions with these flags receive an argument array, a count and a tuple of keyword names,
  // while METH_NOARGS functions receive only self and null. `as_cfunction` hides the real type, so
  // the compiler does not notice a table entry whose flag does not fit its function.
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  auto spec = spec_for<ExecRef>(
      "ExecHandle",
      "One exec in the guest, addressed by its id: poll, wait, stream, feed stdin, acknowledge, kill. Any number of "
      "handles, in any process, may address the same exec (`Session.exec(exec_id)`).");
  spec.methods = {
      {"poll", handle_poll, METH_NOARGS,
       "poll()\n--\n\nOne read of the exec record; changes nothing. An exited exec's output arrives with `ack`."},
      {"poll_async", py::as_cfunction(handle_poll_async), kFast, "poll_async()\n--\n\nThe awaitable twin of `poll`."},
      {"wait", py::as_cfunction(handle_wait), kFast, kWaitDoc},
      {"wait_async", py::as_cfunction(handle_wait_async), kFast,
       "wait_async(timeout=300.0)\n--\n\nThe awaitable twin of `wait`; cancelling it is the same as a timeout."},
      {"stream", py::as_cfunction(handle_stream), kFast,
       "stream(*, offset=0, reconnect=True, max_reconnects=None, error_on_gap=False, idle_timeout=None)\n--\n\n"
       "An ExecStream of the output events from `offset` on: OutputChunk items, Gap items for ranges the daemon "
       "evicted (an error with `error_on_gap`), and a final Exit. A cut connection is resumed at the last good "
       "offset, at most `max_reconnects` times (20 when None); a body quiet for `idle_timeout` seconds (60 when "
       "None) counts as cut. Streaming neither acknowledges nor kills the exec."},
      {"write_stdin", py::as_cfunction(handle_write_stdin), kFast,
       "write_stdin(data, *, eof=False)\n--\n\n"
       "Writes the bytes to the child's stdin, and closes it in the same request when `eof`. Needs an exec started "
       "with stdin=True (otherwise the daemon answers 409)."},
      {"write_stdin_async", py::as_cfunction(handle_write_stdin_async), kFast,
       "write_stdin_async(data, *, eof=False)\n--\n\nThe awaitable twin of `write_stdin`."},
      {"close_stdin", handle_close_stdin, METH_NOARGS, "close_stdin()\n--\n\nCloses the child's stdin."},
      {"close_stdin_async", py::as_cfunction(handle_close_stdin_async), kFast,
       "close_stdin_async()\n--\n\nThe awaitable twin of `close_stdin`."},
      {"ack", handle_ack, METH_NOARGS,
       "ack()\n--\n\nAcknowledges the exec: the daemon releases its captured output, and this reply is the last "
       "record that carries it."},
      {"ack_async", py::as_cfunction(handle_ack_async), kFast, "ack_async()\n--\n\nThe awaitable twin of `ack`."},
      {"kill", handle_kill, METH_NOARGS,
       "kill()\n--\n\nSignals the exec's whole process group; False when nothing was left to signal."},
      {"kill_async", py::as_cfunction(handle_kill_async), kFast, "kill_async()\n--\n\nThe awaitable twin of `kill`."},
      {"wait_and_ack", py::as_cfunction(handle_wait_and_ack), kFast,
       "wait_and_ack(timeout=300.0)\n--\n\nWaits as `wait` does, then acknowledges, and returns the "
       "acknowledgment's record: the one that carries the output."},
      {"wait_and_ack_async", py::as_cfunction(handle_wait_and_ack_async), kFast,
       "wait_and_ack_async(timeout=300.0)\n--\n\nThe awaitable twin of `wait_and_ack`; cancelled during the "
       "acknowledgment, the acknowledgment may have landed."},
  };
  // The id is the only attribute. Everything else about the exec may change in the daemon at any
  // time, so it is fetched through methods and not cached on the handle.
  spec.getters = {{"exec_id", handle_exec_id, nullptr, "The exec's id.", nullptr}};
  spec.slots = {repr_of(handle_repr)};
  return py::create_type(std::move(spec));
}

// ---- Session rows ----------------------------------------------------------------

rt::Task<Result<session::Session>> session_of(HeldSession holder) {
  // Wraps the resolve in a task that owns its holder: the parameter is passed by value and stays
  // in this coroutine's frame until the session is there.
  auto resolving = session::resolve(holder);
  auto resolved = co_await resolving;
  co_return resolved;
}

// The leading parameters `run` shares with other code. Their order must follow `QV_RUN_NAMES`,
// because each name is bound to the parameter at the same position. This part ends at
// `timeout_sec` because the stdin flag comes next in `run` and has no counterpart in
// `run_to_completion`.
#define QV_START_PARAMS                                                                                        \
  Command command, std::optional<ShellArg> shell, std::optional<std::string> cwd,                              \
      std::optional<std::map<std::string, std::string>> env, std::optional<Principal> user,                    \
      std::optional<Principal> group, std::optional<double> timeout_sec
// The parameters that follow the stdin flag. The three booleans have one type, so putting them in
// another order than the name lists would compile and silently exchange their meanings.
#define QV_START_FLAGS                                                                                         \
  std::optional<std::string> exec_id, std::optional<bool> reap_group_on_exit, std::optional<bool> poweroff_on_exit, \
      std::optional<bool> inherit_image_env

// Twelve names for twelve parameters: seven from `QV_START_PARAMS`, then "stdin", then the four
// from `QV_START_FLAGS`. Adding a keyword means changing this list, the lambda, and the signature
// text shown to Python.
#define QV_RUN_NAMES                                                                                         \
  "command", "shell", "cwd", "env", "user", "group", "timeout_sec", "stdin", "exec_id", "reap_group_on_exit", \
      "poweroff_on_exit", "inherit_image_env"

const py::Signature kRun{"Session", "run", {QV_RUN_NAMES}, 1};
const py::Signature kRunAsync{"Session", "run_async", {QV_RUN_NAMES}, 1};
// Keyword checks run at once, but their error is only stored in the Result given to `start_exec`,
// which reports it when the task runs. Blocking and awaitable callers thus get the same error by
// the same route.
auto run_lambda = [](HeldSession& holder, QV_START_PARAMS, std::optional<bool> open_stdin, QV_START_FLAGS) {
  return start_exec(holder, exec_options(start_keywords(std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                             std::move(user), std::move(group), timeout_sec,
                                             open_stdin.value_or(false), std::move(exec_id), reap_group_on_exit,
                                             poweroff_on_exit, inherit_image_env)));
};

const py::Signature kExec{"Session", "exec", {"exec_id"}};

// Spelled out instead of using `QV_RUN_NAMES`, because `timeout` stands directly after `command`
// here and shifts all later positions by one.
const py::Signature kRunSync{"Session", "run_sync", {"command", "timeout", "shell", "cwd", "env", "user", "group",
                                                     "timeout_sec", "stdin", "exec_id", "reap_group_on_exit",
                                                     "poweroff_on_exit", "inherit_image_env"}, 1};
const py::Signature kRunSyncAsync{
    "Session", "run_sync_async", {"command", "timeout", "shell", "cwd", "env", "user", "group", "timeout_sec",
                                  "stdin", "exec_id", "reap_group_on_exit", "poweroff_on_exit", "inherit_image_env"},
    1};

// Checks both sets of arguments before it resolves the session, so an invalid call starts nothing.
// Two clocks are involved: with `timeout=5` and `timeout_sec=60`, the client gives up after 5
// seconds and raises, while the command may go on in the guest until the daemon's 60 seconds are
// over.
rt::Task<Result<ExecResult>> run_sync_task(HeldSession holder, std::optional<double> timeout,
                                           Result<exec::ExecOptions> options) {
  auto wait = wait_timeout(timeout);
  if (!wait.ok()) co_return std::move(wait).error();
  if (!options.ok()) co_return std::move(options).error();
  auto resolving = session_of(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  // Starting, waiting and acknowledging are one operation here. The options carry an id in any
  // case, so an exec left running by an expired wait can be found again with `exec` if the caller
  // chose the id.
  auto running = session::exec_run(std::move(resolved).value(), std::move(options).value(), wait.value());
  auto converting = as_result(std::move(running));
  auto result = co_await converting;
  co_return result;
}

// The first parameters are written out because `timeout` comes between `command` and `shell`,
// where `QV_START_PARAMS` has no room for it. Only the trailing flags can use the shared macro.
auto run_sync_lambda = [](HeldSession& holder, Command command, std::optional<double> timeout,
                          std::optional<ShellArg> shell, std::optional<std::string> cwd,
                          std::optional<std::map<std::string, std::string>> env, std::optional<Principal> user,
                          std::optional<Principal> group, std::optional<double> timeout_sec,
                          std::optional<bool> open_stdin, QV_START_FLAGS) {
  return run_sync_task(holder, timeout,
                       exec_options(start_keywords(std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                             std::move(user), std::move(group), timeout_sec,
                                             open_stdin.value_or(false), std::move(exec_id), reap_group_on_exit,
                                             poweroff_on_exit, inherit_image_env)));
};

// ---- run_to_completion ----

// Holds the first exception on_output raised, for the caller to re-raise.
class HeldException {
 public:
  // Takes the current Python error (interpreter lock held).
  void take_current() {
    // Fetching also clears the error, so the thread can go on using the interpreter. Normalizing
    // is needed because the fetched value may not yet be an exception instance, and `restore`
    // takes the type from the instance.
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    // The fetched traceback is separate from the exception. Attaching it keeps the frames inside
    // `on_output` visible when the exception is raised again later, from a different place.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    // The exception can be stored on one thread and looked up on another. Both `take_current` and
    // `restore` already hold the interpreter lock when they take this mutex; code that took the
    // two in the opposite order could deadlock with them.
    std::lock_guard lock(mutex_);
    if (!exception_.get()) exception_ = py::SharedRef(py::Ref::steal(value));
    Py_XDECREF(type);
    Py_XDECREF(tb);
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return exception_.get() != nullptr;
  }
  // Sets it as the current Python error (interpreter lock held).
  void restore() {
    // Callers must have seen `held()` return true, because the type is read from the stored object
    // and a null one would crash. Setting the error takes references of its own, so the exception
    // stays held here.
    std::lock_guard lock(mutex_);
    PyObject* value = exception_.get();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  }

 private:
  mutable std::mutex mutex_;
  py::SharedRef exception_;
};

// Calls on_output with one OutputChunk; false (and the exception held) when it raised.
bool call_on_output(PyObject* callable, exec::OutputEvent chunk, HeldException& held) {
  // There are two ways to fail: wrapping the chunk can throw, or the call can return null. Both
  // leave a Python error set, and both end at `take_current` below, which depends on there being
  // one.
  try {
    py::Ref object = py::wrap(std::move(chunk));
    py::Ref answer = py::Ref::steal(PyObject_CallFunctionObjArgs(callable, object.get(), nullptr));
    // Only an exception stops the delivery. What `on_output` returns is dropped, so a callback
    // that returns False or None goes on receiving chunks.
    if (answer) return true;
  } catch (const py::ErrorAlreadySet&) {
  }
  held.take_current();
  return false;
}

// The blocking form's sink: the runtime thread takes the interpreter lock for
// each call; the drive waits for it to return.
class CallingSink final : public session::complete::OutputSink {
 public:
  explicit CallingSink(py::Ref callable) : callable_(std::move(callable)) {}
  // Runs to its end without suspending, so a slow callback keeps this runtime thread busy and
  // holds back the next chunk.
  rt::Task<bool> deliver(exec::OutputEvent chunk) override {
    bool more = false;
    {
      // The Python thread that started the drive is waiting in `run_blocking` meanwhile. It must
      // not hold the interpreter lock during that wait, or the two threads would wait for each
      // other forever. The inner block gives the lock back before the coroutine returns.
      py::AcquireGil locked;
      more = call_on_output(callable_.get(), std::move(chunk), held);
    }
    co_return more;
  }
  // Public because `run_to_completion_blocking` looks here, after the drive has ended, for an
  // exception to raise.
  HeldException held;

 private:
  py::SharedRef callable_;
};

// The awaitable form's sink: each chunk is handed to the event loop's thread
// (call_soon_threadsafe), where on_output runs; the drive waits for its answer.
struct LoopDelivery {
  // Guards the chunk slot, the flags and the waker, which the runtime's thread and the event
  // loop's thread both use. `callable` needs no guard: it is set before the drive is spawned.
  // `held` has its own mutex.
  std::mutex mutex;
  // A single slot is enough, because `deliver` waits for the answer to one chunk before it accepts
  // another. It is empty once the chunk was taken or withdrawn.
  std::optional<exec::OutputEvent> pending;
  // Cleared for each chunk and set when the loop has dealt with it. This is how `deliver` notices
  // an answer that came before it could store its waker.
  bool answered = false;
  // The answer to the latest chunk: false once `on_output` has raised or there was no chunk to
  // deliver.
  bool more = true;
  // Set by `RunToCompletionCall::drop` and not cleared again: from then on, no further chunk is
  // passed to `on_output`.
  bool cancelled = false;
  // Holds a real waker only while `deliver` is suspended. Whoever takes it out leaves an empty one
  // behind, so that one suspension is not woken twice.
  rt::Waker waker;
  py::SharedRef callable;
  HeldException held;
};

// Runs on the event loop's thread with the interpreter lock held. It takes the chunk, calls
// `on_output`, records the answer and wakes the drive, each step with as little locking as
// possible. The delivery arrives as the function's self argument, wrapped in a capsule.
PyObject* deliver_on_loop(PyObject* capsule, PyObject*) {
  return py::entry([&]() -> PyObject* {
    // The name must equal the one given at creation. On a mismatch this returns null with a Python
    // error already set, which is why the next line only has to return null.
    auto* shared = static_cast<std::shared_ptr<LoopDelivery>*>(PyCapsule_GetPointer(capsule, "quorvel.delivery"));
    if (shared == nullptr) return nullptr;
    // A copy of its own keeps the delivery alive through the call, even if `on_output` causes the
    // function and its capsule to be released.
    std::shared_ptr<LoopDelivery> d = *shared;
    std::optional<exec::OutputEvent> chunk;
    {
      std::lock_guard lock(d->mutex);
      // The chunk is moved out under the mutex, but `on_output` runs after it is released. The
      // callback may take long, and it may cancel the awaitable, which leads to `drop` locking
      // this same mutex on this same thread.
      if (!d->cancelled) chunk = std::move(d->pending);
      // An optional that was moved from still counts as holding a value, so it has to be emptied
      // explicitly.
      d->pending.reset();
    }
    // Stays false when no chunk was found, either because the awaitable was cancelled or because
    // `deliver` had given up. The drive is then told to stop delivering.
    bool more = false;
    if (chunk) more = call_on_output(d->callable.get(), std::move(*chunk), d->held);
    rt::Waker waker;
    {
      // Recording the answer and taking the waker form one step under the mutex. `deliver` checks
      // `answered` and stores its waker under the same mutex, so one side always sees the other
      // and the wake-up cannot be lost.
      std::lock_guard lock(d->mutex);
      d->answered = true;
      d->more = more;
      waker = std::move(d->waker);
      d->waker = rt::Waker{};
    }
    // Woken only after the mutex is released, so that the resumed `deliver` can take it straight
    // away to read the answer.
    waker.wake();
    Py_RETURN_NONE;
  });
}

// Has static storage because a Python function object keeps a pointer to its definition and does
// not copy it. The function may stay in the loop's queue after the code that created it has
// returned.
PyMethodDef g_deliver_def{"_quorvel_deliver_output", deliver_on_loop, METH_NOARGS, nullptr};

// Holds what is needed to reach the loop: the shared delivery, the loop object and the function to
// schedule. The function is the same for each chunk; what changes from one call to the next is
// only the content of the delivery's slot.
class LoopSink final : public session::complete::OutputSink {
 public:
  LoopSink(std::shared_ptr<LoopDelivery> delivery, py::Ref loop, py::Ref function)
      : delivery_(std::move(delivery)), loop_(std::move(loop)), function_(std::move(function)) {}

  rt::Task<bool> deliver(exec::OutputEvent chunk) override {
    std::shared_ptr<LoopDelivery> d = delivery_;
    {
      std::lock_guard lock(d->mutex);
      // After cancellation the chunk is refused and nothing is scheduled on the loop.
      if (d->cancelled) co_return false;
      // The slot is filled and the flag cleared before the loop hears of it: the loop's thread may
      // run the function before the scheduling call below has even returned.
      d->pending = std::move(chunk);
      d->answered = false;
    }
    {
      // The mutex is released before the interpreter lock is taken. `deliver_on_loop` takes them
      // the other way round, holding the interpreter lock while it locks the mutex, so holding
      // both here could deadlock.
      py::AcquireGil locked;
      PyObject* r = PyObject_CallMethod(loop_.get(), "call_soon_threadsafe", "O", function_.get());
      if (r == nullptr) {
        PyErr_Clear();  // the loop is closed: nobody is left to call
        co_return false;
      }
      Py_DECREF(r);
    }
    // Suspends until the loop's thread has answered. The callback receives the waker and decides
    // under the mutex whether waiting is still needed; the hook it returns undoes the wait if the
    // drive gives up first.
    auto answer = rt::suspend([d](rt::Waker w) -> rt::CancelHook {
      {
        std::lock_guard lock(d->mutex);
        if (!d->answered) {
          d->waker = std::move(w);
          // Given up (the client deadline passed): a call not yet made is not made.
          return [d] {
            // Emptying the slot is what withdraws the chunk: the scheduled function cannot be
            // taken back from the loop, but when it runs it finds nothing and skips `on_output`. A
            // call that has already taken the chunk runs to its end.
            std::lock_guard again(d->mutex);
            d->waker = rt::Waker{};
            d->pending.reset();
          };
        }
      }
      // Reached when the answer came between the scheduling and this point. `deliver_on_loop`
      // found no waker then, so the task must wake itself or it would sleep forever. There is
      // nothing left to undo, hence the empty hook.
      w.wake();
      return rt::CancelHook{};
    });
    co_await answer;
    // The answer is written on the loop's thread, so reading it needs the mutex too.
    std::lock_guard lock(d->mutex);
    co_return d->more;
  }

 private:
  std::shared_ptr<LoopDelivery> delivery_;
  py::SharedRef loop_;
  py::SharedRef function_;
};

// Builds the drive's task: checks the options, resolves the session, starts
// the exec and drives it.
rt::Task<Result<ExecResult>> run_to_completion_task(HeldSession holder, Result<exec::ExecOptions> options,
                                                    Result<session::complete::RunOptions> run,
                                                    std::shared_ptr<session::complete::OutputSink> sink) {
  // Both Results were computed from the keywords before the task began. Reporting them first means
  // that an invalid `timeout_sec` or `client_grace_sec` starts no command in the guest.
  if (!options.ok()) co_return std::move(options).error();
  if (!run.ok()) co_return std::move(run).error();
  auto starting = start_exec(holder, std::move(options));
  auto started = co_await starting;
  if (!started.ok()) co_return std::move(started).error();
  // The sink is null when no `on_output` was given; the drive still follows the exec to its end.
  // An exception from the callback does not come back through this Result; it stays in the sink
  // for the caller to look at.
  auto driving = session::complete::drive(std::move(started).value(), std::move(run).value(), std::move(sink));
  auto driven = co_await driving;
  co_return driven;
}

// Has no "stdin" entry: the caller gets no handle during the run and so could not write to it. The
// order must match the parameters of `run_request`, of the blocking lambda and of the `Params`
// tuple in the awaitable form.
#define QV_RTC_NAMES                                                                                              \
  "command", "on_output", "shell", "cwd", "env", "user", "group", "timeout_sec", "exec_id", "reap_group_on_exit", \
      "poweroff_on_exit", "inherit_image_env", "client_grace_sec"

const py::Signature kRunToCompletion{"Session", "run_to_completion", {QV_RTC_NAMES}, 1};
const py::Signature kRunToCompletionAsync{"Session", "run_to_completion_async", {QV_RTC_NAMES}, 1};

// Everything one call needs, after conversion from Python. The two Results may hold errors, which
// are left for the task to report. `on_output` is a Python reference, so it must be handled with
// the interpreter lock held.
struct RunRequest {
  HeldSession holder;
  Result<exec::ExecOptions> options;
  Result<session::complete::RunOptions> run;
  std::optional<py::Ref> on_output;
};

// Common to the blocking and the awaitable form. It converts and checks but sends nothing, so it
// may run on the Python thread.
RunRequest run_request(HeldSession& holder, Command command, std::optional<py::Ref> on_output,
                       std::optional<ShellArg> shell, std::optional<std::string> cwd,
                       std::optional<std::map<std::string, std::string>> env, std::optional<Principal> user,
                       std::optional<Principal> group, std::optional<double> timeout_sec, QV_START_FLAGS,
                       std::optional<double> client_grace_sec) {
  // The same `timeout_sec` is used twice: here for the client's deadline and below as the daemon's
  // own limit. With 30 and a grace of 60 seconds, the daemon ends the command after 30 and the
  // client gives up at 90, which leaves time for the regular result to arrive.
  auto run = session::complete::run_to_completion_options(timeout_sec, client_grace_sec);
  // The literal false is the stdin flag: the child gets no stdin to wait on.
  auto options = exec_options(start_keywords(std::move(command), std::move(shell), std::move(cwd), std::move(env),
                                       std::move(user), std::move(group), timeout_sec, false, std::move(exec_id),
                                       reap_group_on_exit, poweroff_on_exit, inherit_image_env));
  return RunRequest{holder, std::move(options), std::move(run), std::move(on_output)};
}

// The awaitable of run_to_completion_async: the drive on the shared runtime,
// on_output called on the event loop's thread, its exception raised last.
class RunToCompletionCall final : public py::PendingCall {
 public:
  using Starter = rt::UniqueFunction<RunRequest()>;
  // Only stores the work. Nothing is converted or sent until `start` runs, so an awaitable that is
  // never awaited starts no command.
  explicit RunToCompletionCall(Starter starter) : starter_(std::move(starter)) {}

  // Converts the arguments, prepares the callback's route to the event loop and spawns the drive
  // last. Every step that can raise comes before the spawn, so a failed start leaves no task
  // behind. It must run on the loop's thread with the interpreter lock held.
  void start() override {
    RunRequest request = starter_();
    // Releases the Python references the starter held to the arguments and the session object,
    // instead of keeping them until the command has ended.
    starter_ = Starter{};
    std::shared_ptr<session::complete::OutputSink> sink;
    if (request.on_output) {
      delivery_ = std::make_shared<LoopDelivery>();
      delivery_->callable = py::SharedRef(std::move(*request.on_output));
      py::Ref asyncio = py::import("asyncio");
      // Raises RuntimeError when no loop is running on this thread. The loop is looked up only if
      // there is a callback to run on it.
      py::Ref loop = py::Ref::check(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
      // A capsule can carry only a raw pointer, so a shared pointer on the heap is handed to it
      // and deleted by its destructor. The function refers to the capsule, and so the delivery
      // lives for as long as the function may still be called.
      auto* kept = new std::shared_ptr<LoopDelivery>(delivery_);
      PyObject* capsule = PyCapsule_New(kept, "quorvel.delivery", [](PyObject* c) {
        delete static_cast<std::shared_ptr<LoopDelivery>*>(PyCapsule_GetPointer(c, "quorvel.delivery"));
      });
      // No capsule means no destructor will run, so the heap copy is deleted by hand before the
      // error is thrown.
      if (capsule == nullptr) {
        delete kept;
        py::throw_error_already_set();
      }
      py::Ref owner = py::Ref::steal(capsule);
      // The function takes a reference to the capsule as its self argument, so it survives `owner`
      // going out of scope at the end of this block.
      py::Ref function = py::Ref::check(PyCFunction_New(&g_deliver_def, owner.get()));
      sink = std::make_shared<LoopSink>(delivery_, std::move(loop), std::move(function));
    }
    handle_ = rt::spawn(core::shared_runtime(),
                        run_to_completion_task(std::move(request.holder), std::move(request.options),
                                               std::move(request.run), std::move(sink)),
                        /*abort_on_drop=*/true);
  }
  // False before `start` as well, since the handle is still empty then.
  bool done() const override { return handle_ && handle_.ready(); }
  void on_done(rt::UniqueFunction<void()> callback) override { handle_.on_ready(std::move(callback)); }
  // To be called once `done` is true. The outcome is taken first, then the handle is let go. An
  // exception held from `on_output` wins over whatever the drive returned, be it a result or an
  // error.
  py::Ref finish() override {
    auto outcome = handle_.take();
    handle_.detach();
    Result<ExecResult> result = outcome.take();
    if (delivery_ && delivery_->held.held()) {
      delivery_->held.restore();
      py::throw_error_already_set();
    }
    return py::to_python(std::move(result));
  }
  // Called when the awaitable is given up, possibly before `start`, when there is neither a
  // delivery nor a handle. Marking the delivery first covers a function already queued on the
  // loop: it will find the mark and not call `on_output`. The exec in the guest is left alone.
  void drop() override {
    if (delivery_) {
      std::lock_guard lock(delivery_->mutex);
      delivery_->cancelled = true;
    }
    if (!handle_) return;
    // The mutex is already released at this point. Aborting can run the cancel hook of a suspended
    // `deliver`, which locks the same mutex.
    handle_.abort();
    handle_.detach();
  }

 private:
  Starter starter_;
  // Null when no `on_output` was given; `finish` and `drop` check for that. Kept here beside the
  // sink's copy because the exception is still needed after the drive has ended.
  std::shared_ptr<LoopDelivery> delivery_;
  rt::JoinHandle<Result<ExecResult>> handle_;
};

PyObject* run_to_completion_blocking(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<HeldSession>(
      kRunToCompletion, self, a, n, kw,
      [](HeldSession& holder, Command command, std::optional<py::Ref> on_output, std::optional<ShellArg> shell,
         std::optional<std::string> cwd, std::optional<std::map<std::string, std::string>> env,
         std::optional<Principal> user, std::optional<Principal> group, std::optional<double> timeout_sec,
         QV_START_FLAGS, std::optional<double> client_grace_sec) -> py::Ref {
        RunRequest request = run_request(holder, std::move(command), std::move(on_output), std::move(shell),
                                         std::move(cwd), std::move(env), std::move(user), std::move(group),
                                         timeout_sec, std::move(exec_id), reap_group_on_exit, poweroff_on_exit,
                                         inherit_image_env, client_grace_sec);
        // Declared with its concrete type, not as the base class, because `held` is read from it
        // after the drive. A null one is passed on when there is no callback.
        std::shared_ptr<CallingSink> sink;
        if (request.on_output) sink = std::make_shared<CallingSink>(std::move(*request.on_output));
        Result<ExecResult> result = py::detail::run_blocking(run_to_completion_task(
            std::move(request.holder), std::move(request.options), std::move(request.run), sink));
        // Checked before the result is converted: an exception from the callback hides a good
        // result and a failed one alike. By now the drive is over, so the exec was dealt with
        // before Python sees the exception.
        if (sink && sink->held.held()) {
          sink->held.restore();
          py::throw_error_already_set();
        }
        return py::to_python(std::move(result));
      });
}

PyObject* run_to_completion_awaitable(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    using Params = std::tuple<Command, std::optional<py::Ref>, std::optional<ShellArg>, std::optional<std::string>,
                              std::optional<std::map<std::string, std::string>>, std::optional<Principal>,
                              std::optional<Principal>, std::optional<double>, std::optional<std::string>,
                              std::optional<bool>, std::optional<bool>, std::optional<bool>, std::optional<double>>;
    using Table = py::detail::param_table<Params>;
    // Pairs the arguments with the names at once, so a missing or unknown keyword raises when the
    // method is called, not when it is awaited. Conversion to C++ types is left for later.
    auto bound = py::detail::bind_all<Params>(kRunToCompletionAsync, a, n, kw);
    std::array<py::Ref, Table::size> kept;
    // The bound pointers are only borrowed from the caller and may die once this call returns.
    // Owning references keep the objects alive until the starter runs.
    for (std::size_t i = 0; i < Table::size; ++i) kept[i] = py::Ref::borrow(bound[i]);
    // Keeps the session object alive as well, because the starter takes a C++ reference into it.
    py::Ref receiver = py::Ref::borrow(self);
    auto starter = [kept = std::move(kept), receiver = std::move(receiver)]() mutable -> RunRequest {
      std::array<PyObject*, Table::size + 1> objects{};
      for (std::size_t i = 0; i < Table::size; ++i) objects[i] = kept[i].get();
      // Runs when the coroutine starts, so a value of the wrong type raises from the await. The
      // values are those the objects have at that time: a list changed after the call but before
      // the await is seen as changed.
      Params values = Table::convert(kRunToCompletionAsync, objects.data());
      HeldSession& holder = py::value_of<HeldSession>(receiver.get());
      // Spreads the tuple over the parameters of `run_request`, which therefore must have the same
      // types in the same order as `Params`.
      return std::apply(
          [&holder](auto&&... v) { return run_request(holder, std::forward<decltype(v)>(v)...); }, std::move(values));
    };
    return py::make_coroutine(std::make_unique<RunToCompletionCall>(std::move(starter)), "run_to_completion_async",
                              "Session.run_to_completion_async");
  });
}

const py::Signature kKill{"Session", "kill", {"exec_id"}};
const py::Signature kKillSessionAsync{"Session", "kill_async", {"exec_id"}};

// Kills by id alone, without a handle. The id is not looked up first; it is put into a reference
// with the resolved session, and the daemon decides what it means. The bool is its answer, passed
// on unchanged.
rt::Task<Result<bool>> kill_task(HeldSession holder, std::string exec_id) {
  auto resolving = session_of(holder);
  auto resolved = co_await resolving;
  if (!resolved.ok()) co_return std::move(resolved).error();
  auto killing = session::exec_kill(ExecRef{std::move(resolved).value(), std::move(exec_id)});
  auto killed = co_await killing;
  co_return killed;
}

auto kill_lambda = [](HeldSession& holder, std::string exec_id) { return kill_task(holder, std::move(exec_id)); };

}  // namespace

// ---- Session rows ----

PyObject* session_run(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  // Shares its lambda with `session_run_async`; the two differ only in how the task is driven and
  // in the name their signature reports.
  return py::call_method<HeldSession>(kRun, self, a, n, kw, run_lambda);
}
PyObject* session_run_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kRunAsync, py::OnDrop::Abort, self, a, n, kw, run_lambda);
}

PyObject* session_exec(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<HeldSession>(kExec, self, a, n, kw,
                                      [](HeldSession& holder, std::string exec_id) -> Result<ExecRef> {
                                        // Only the session is resolved. The id is taken as given,
                                        // so an unknown one is not noticed here but by the first
                                        // method of the returned handle that asks the daemon.
                                        auto resolved = resolve_blocking(holder);
                                        if (!resolved.ok()) return std::move(resolved).error();
                                        return ExecRef{std::move(resolved).value(), std::move(exec_id)};
                                      });
}

PyObject* session_run_sync(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<HeldSession>(kRunSync, self, a, n, kw, run_sync_lambda);
}
PyObject* session_run_sync_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kRunSyncAsync, py::OnDrop::Abort, self, a, n, kw, run_sync_lambda);
}

PyObject* session_run_to_completion(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return run_to_completion_blocking(self, a, n, kw);
}
PyObject* session_run_to_completion_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return run_to_completion_awaitable(self, a, n, kw);
}

PyObject* session_kill(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method<HeldSession>(kKill, self, a, n, kw, kill_lambda);
}
PyObject* session_kill_async(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_method_async<HeldSession>(kKillSessionAsync, py::OnDrop::Abort, self, a, n, kw, kill_lambda);
}

// Signature text shared by `run` and `run_async`, joined to the method name by literal
// concatenation. It is documentation only; the names accepted are those in `QV_RUN_NAMES`, and the
// two have to be kept in step.
#define QV_RUN_SIGNATURE                                                                                          \
  "(command, *, shell=False, cwd=None, env=None, user=None, group=None, timeout_sec=None, stdin=False, "         \
  "exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)"

const char* const kSessionRunDoc =
    "run" QV_RUN_SIGNATURE
    "\n--\n\n"
    "Starts a command and returns its ExecHandle at once, without waiting.\n\n"
    "`command` is an argv list, or one string that becomes a one-element argv (never split on white space); "
    "`shell=True` runs that one script string under /bin/sh -c, and a shell name runs it under that shell in the "
    "guest. `user` and `group` are ids or names the daemon resolves in the guest. `timeout_sec` is the daemon's "
    "own execution deadline. `stdin=True` keeps the child's stdin open for `write_stdin`. `exec_id` is the "
    "idempotency key: a start with an id the daemon already knows addresses that exec; when None one is minted, "
    "so a caller that may cancel should pass its own id to find the exec again with `exec`. "
    "`reap_group_on_exit` signals the whole process group once the command's own child exits; "
    "`poweroff_on_exit` powers the guest off once the group is gone (the daemon must support it); "
    "`inherit_image_env` starts the environment from the image's ENV.";
const char* const kSessionRunAsyncDoc = "run_async" QV_RUN_SIGNATURE "\n--\n\nThe awaitable twin of `run`.";

const char* const kSessionExecDoc =
    "exec(exec_id)\n--\n\n"
    "An ExecHandle for an exec started earlier, possibly by another process. Nothing is sent.";

// Differs from the `run` text by `timeout=300.0`, which repeats the default applied in
// `wait_timeout`. Changing that constant does not change this text.
#define QV_RUN_SYNC_SIGNATURE                                                                                     \
  "(command, *, timeout=300.0, shell=False, cwd=None, env=None, user=None, group=None, timeout_sec=None, "       \
  "stdin=False, exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False)"

const char* const kSessionRunSyncDoc =
    "run_sync" QV_RUN_SYNC_SIGNATURE
    "\n--\n\n"
    "Starts a command, waits for it (`timeout` seconds at most) and acknowledges it; returns the ExecResult with "
    "its output. A wait that runs out raises TimeoutError and leaves the exec running, its output kept until "
    "acknowledged. The keywords are those of `run`.";
const char* const kSessionRunSyncAsyncDoc =
    "run_sync_async" QV_RUN_SYNC_SIGNATURE
    "\n--\n\nThe awaitable twin of `run_sync`; cancelling it stops the wait as a timeout would.";

// The 60.0 shown for `client_grace_sec` is text only: an absent value is passed on empty, and
// `run_to_completion_options` decides what it means.
#define QV_RTC_SIGNATURE                                                                                         \
  "(command, *, on_output=None, shell=False, cwd=None, env=None, user=None, group=None, timeout_sec=None, "     \
  "exec_id=None, reap_group_on_exit=False, poweroff_on_exit=False, inherit_image_env=False, "                    \
  "client_grace_sec=60.0)"

const char* const kSessionRunToCompletionDoc =
    "run_to_completion" QV_RTC_SIGNATURE
    "\n--\n\n"
    "Start, stream, and collect one command: exactly one `ExecResult` back.\n\n"
    "The output stream is followed to the exit event, each OutputChunk handed to `on_output` in offset order "
    "(the call waits for it to return); then the exec is acknowledged and its result returned. The client "
    "deadline is `timeout_sec` plus `client_grace_sec` (eight hours without `timeout_sec`): past it the "
    "command's process group is killed and the result collected within `client_grace_sec`; if none comes back, "
    "a synthesized result (posix_exit_code 124, `synthesized` True) says so in its notes. If `on_output` raises, "
    "no more chunks are delivered, the exec is still collected, and the exception is raised then.";
const char* const kSessionRunToCompletionAsyncDoc =
    "run_to_completion_async" QV_RTC_SIGNATURE
    "\n--\n\n"
    "The awaitable twin of `run_to_completion`: `on_output` runs on the event loop's thread, one chunk at a time. "
    "Cancelling it stops the drive and leaves the exec running in the guest.";

const char* const kSessionKillDoc =
    "kill(exec_id)\n--\n\n"
    "Signals the exec's whole process group; False when nothing was signalled because the child had already "
    "been reaped.";
const char* const kSessionKillAsyncDoc = "kill_async(exec_id)\n--\n\nThe awaitable twin of `kill`.";

// Each class must have a single type object, because isinstance compares identity: an event
// wrapped with a second copy of its type would not be recognized. These accessors therefore go
// through `created_once` and do not call the `create_` functions directly.
PyTypeObject* type_object_for_ExecStream() { return py::created_once<create_exec_stream>(); }
PyTypeObject* type_object_for_ExecHandle() { return py::created_once<create_exec_handle>(); }
PyTypeObject* type_object_for_ExecResult() { return py::created_once<create_exec_result>(); }
PyTypeObject* type_object_for_Exit() { return py::created_once<create_exit>(); }
PyTypeObject* type_object_for_Gap() { return py::created_once<create_gap>(); }
PyTypeObject* type_object_for_OutputChunk() { return py::created_once<create_output_chunk>(); }
PyTypeObject* type_object_for_StdinAck() { return py::created_once<create_stdin_ack>(); }
PyTypeObject* type_object_for_ExecStreamNext() { return py::created_once<create_exec_stream_next>(); }

}  // namespace quorvel::bindings

namespace quorvel::py {
// These specializations tie a C++ type to its Python class, so a binding can return the C++ value
// and leave the wrapping to shared code. The accessor is passed as a pointer and not called here,
// which leaves the moment of creation, and the handling of a failure, to the helper.
PyTypeObject* ClassOf<bindings::ExecStreamHandle>::type() {
  return type_object_or_panic(&bindings::type_object_for_ExecStream, "ExecStream");
}
// The mapping that makes `run` and `exec` return an ExecHandle: their lambdas yield a plain
// ExecRef.
PyTypeObject* ClassOf<session::ExecRef>::type() {
  return type_object_or_panic(&bindings::type_object_for_ExecHandle, "ExecHandle");
}
PyTypeObject* ClassOf<exec::ExecResult>::type() {
  return type_object_or_panic(&bindings::type_object_for_ExecResult, "ExecResult");
}
PyTypeObject* ClassOf<exec::ExitEvent>::type() {
  return type_object_or_panic(&bindings::type_object_for_Exit, "Exit");
}
PyTypeObject* ClassOf<exec::GapEvent>::type() {
  return type_object_or_panic(&bindings::type_object_for_Gap, "Gap");
}
PyTypeObject* ClassOf<exec::OutputEvent>::type() {
  return type_object_or_panic(&bindings::type_object_for_OutputChunk, "OutputChunk");
}
PyTypeObject* ClassOf<exec::StdinAck>::type() {
  return type_object_or_panic(&bindings::type_object_for_StdinAck, "StdinAck");
}
PyTypeObject* ClassOf<bindings::ExecStreamNext>::type() {
  return type_object_or_panic(&bindings::type_object_for_ExecStreamNext, "ExecStreamNext");
}
}  // namespace quorvel::py
