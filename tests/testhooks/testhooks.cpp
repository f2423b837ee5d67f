// _quorvel_testhooks: a test-only module over the same runtime, bridge and
// error layers as quorvel. Built with the tests, never installed.
#include <fcntl.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/runtime/mutex.hpp"
#include "app/runtime/race.hpp"
#include "app/runtime/signal.hpp"
#include "bindings/python/frame/arg_enums.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/errors.hpp"
#include "bindings/python/frame/interpreter_exit.hpp"
#include "bindings/python/frame/interruptible_wait.hpp"
#include "bindings/python/frame/method_check.hpp"
#include "bindings/python/frame/module.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/composition_root.hpp"
#include "core/provision.hpp"
#include "core/shared_runtime.hpp"
#include "domain/panic.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"
#include "edges/agents/bedrock_token.hpp"
#include "edges/aws/sigv4.hpp"
#include "edges/crypto/sha256.hpp"
#include "edges/files/fd.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::testhooks {
namespace {

std::atomic<int> g_sleeps_started{0};
std::atomic<int> g_sleeps_finished{0};
std::atomic<int> g_sleeps_dropped{0};
rt::Mutex g_mutex;

// Counts how a sleep ended: finished, or dropped at its suspension point.
struct SleepWatch {
  bool finished = false;
  SleepWatch() { ++g_sleeps_started; }
  ~SleepWatch() { ++(finished ? g_sleeps_finished : g_sleeps_dropped); }
};

rt::Task<Result<double>> sleep_task(Duration d, double seconds) {
  SleepWatch watch;
  auto pause = edges::sleep_for(d);
  co_await pause;
  watch.finished = true;
  co_return seconds;
}

Result<Duration> duration(double seconds) { return seconds_to_duration(seconds); }

rt::Task<Result<double>> sleep_for_seconds(double seconds) {
  auto d = duration(seconds);
  if (!d) co_return std::move(d).error();
  auto pause = sleep_task(*d, seconds);
  co_return co_await pause;
}

rt::Task<Result<std::string>> thread_name_task() {
  auto yielding = rt::yield_now();
  co_await yielding;
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  co_return std::string(name);
}

rt::Task<Result<Unit>> panic_task() {
  auto yielding = rt::yield_now();
  co_await yielding;
  throw Panic("a deliberate panic inside a task");
}

// Calls a Python callable on a runtime worker, with the interpreter lock.
rt::Task<Result<py::Ref>> call_on_worker_task(std::shared_ptr<py::SharedRef> fn) {
  auto yielding = rt::yield_now();
  co_await yielding;
  py::AcquireGil locked;
  if (!locked.held()) co_return Error(ErrorKind::Unexpected, "the interpreter is exiting");
  PyObject* r = PyObject_CallNoArgs(fn->get());
  if (r == nullptr) {
    PyErr_Clear();
    co_return Error(ErrorKind::Unexpected, "the callback raised");
  }
  co_return py::Ref::steal(r);
}

// What happened to g_mutex, in order, since hold_lock last took it: "held",
// "released" (or "released at the limit"), and each blocking taker's
// "entered" and "acquired".
std::mutex g_lock_log_mutex;
std::vector<std::string> g_lock_log;
std::shared_ptr<rt::Signal> g_lock_release;

void log_lock(std::string what) {
  std::lock_guard lock(g_lock_log_mutex);
  g_lock_log.push_back(std::move(what));
}

// Ends when `signal` is raised (true) or `limit` has passed (false).
rt::Task<bool> raised_within(std::shared_ptr<rt::Signal> signal, Duration limit) {
  auto waiting = rt::race_timer(rt::any_raised({std::move(signal)}), edges::sleep_for(limit));
  co_return (co_await waiting).has_value();
}

// Holds g_mutex until `release` is raised, or at most `limit`. Nothing of
// it needs the interpreter lock, so it ends on its own whatever a thread
// holding that lock does meanwhile.
rt::Task<void> hold_lock_until_released(std::shared_ptr<rt::Signal> release, Duration limit) {
  auto locking = g_mutex.lock();
  auto guard = co_await locking;
  log_lock("held");
  auto waiting = raised_within(std::move(release), limit);
  bool released = co_await waiting;
  log_lock(released ? "released" : "released at the limit");
}

// A gate that operations wait at until it is opened, counted as the sleeps are.
std::atomic<int> g_gates_started{0};
std::atomic<int> g_gates_finished{0};
std::atomic<int> g_gates_dropped{0};
std::mutex g_gate_mutex;
std::shared_ptr<rt::Signal> g_gate = std::make_shared<rt::Signal>();

struct GateWatch {
  bool finished = false;
  GateWatch() { ++g_gates_started; }
  ~GateWatch() { ++(finished ? g_gates_finished : g_gates_dropped); }
};

// Waits at the gate as it is when the wait starts: true once it is opened,
// false when `limit` seconds passed first.
rt::Task<Result<bool>> gate_task(double limit) {
  auto d = duration(limit);
  if (!d) co_return std::move(d).error();
  GateWatch watch;
  std::shared_ptr<rt::Signal> gate;
  {
    std::lock_guard lock(g_gate_mutex);
    gate = g_gate;
  }
  auto waiting = raised_within(std::move(gate), *d);
  bool opened = co_await waiting;
  watch.finished = true;
  co_return opened;
}

// The check of a method table: an entry "probe" of class "Probe" whose entry
// point binds (a, *, b), with the docstring given; the mismatch, or None.
const py::Signature kProbe{"Probe", "probe", {"a", "b"}, 1};
const py::Signature kMismatch{nullptr, "method_table_mismatch", {"doc", "fast"}};
PyObject* method_table_mismatch(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kMismatch, a, n, kw, [](std::string doc, bool fast) {
    PyMethodDef def{"probe", nullptr, fast ? METH_FASTCALL | METH_KEYWORDS : METH_NOARGS, doc.c_str()};
    return py::method_mismatch("Probe", def);
  });
}

// The binding check of a module's functions, over a probe module that
// publishes a twin row of module functions and, with `with_static`, one
// function whose row makes it a static method: the complaint, or None.
PyObject* unused_probe(PyObject*, PyObject*) { Py_RETURN_NONE; }
const py::Signature kBindingMismatch{nullptr, "function_binding_mismatch", {"with_static"}};
PyObject* function_binding_mismatch(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kBindingMismatch, a, n, kw, [](bool with_static) -> std::optional<std::string> {
    static std::vector<PyMethodDef> defs = [] {
      auto rows = py::rows({
          py::function_twin<"bound_probe(a)", [](std::uint32_t v) -> rt::Task<Result<std::uint32_t>> { co_return v; },
                            py::OnDrop::Abort>("Probes."),
      });
      rows.push_back({"static_probe", unused_probe, METH_NOARGS | METH_STATIC, "static_probe()\n--\n\nProbes."});
      return rows;
    }();
    std::vector<PyMethodDef> published(defs.begin(), defs.end() - (with_static ? 0 : 1));
    py::Ref module = py::Ref::check(PyModule_New("probe"));
    for (PyMethodDef& def : defs)
      if (with_static || def.ml_name != std::string_view("static_probe")) py::publish_function(module.get(), &def);
    try {
      py::check_function_binding(module.get(), published);
    } catch (const Panic& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  });
}

const py::Signature kRaise{nullptr, "raise_error", {"kind", "message", "wire_kind", "cause"}};
PyObject* raise_error(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kRaise, a, n, kw,
                  [](std::uint32_t kind, std::string message, std::optional<std::uint32_t> wire,
                     std::optional<std::string> cause) -> Result<Unit> {
                    Error e(static_cast<ErrorKind>(kind), message);
                    if (wire) e.with_wire_kind(static_cast<WireKind>(*wire));
                    if (cause) e.with_source(Error(ErrorKind::Unexpected, *cause));
                    return e;
                  });
}

const py::Signature kSleep{nullptr, "sleep", {"seconds"}};
PyObject* sleep(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kSleep, a, n, kw, [](double s) { return sleep_for_seconds(s); });
}

const py::Signature kSleepAsync{nullptr, "sleep_async", {"seconds"}};
PyObject* sleep_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kSleepAsync, py::OnDrop::Abort, a, n, kw, [](double s) { return sleep_for_seconds(s); });
}

PyObject* sleep_counts(PyObject*, PyObject*) {
  return py::call0([] {
    return std::vector<int>{g_sleeps_started.load(), g_sleeps_finished.load(), g_sleeps_dropped.load()};
  });
}

PyObject* worker_thread_name(PyObject*, PyObject*) {
  return py::call0([] { return thread_name_task(); });
}

const py::Signature kNameAsync{nullptr, "worker_thread_name_async", {}};
PyObject* worker_thread_name_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kNameAsync, py::OnDrop::Abort, a, n, kw, [] { return thread_name_task(); });
}

rt::Task<Result<Unit>> noop_task() { co_return Unit{}; }

PyObject* noop(PyObject*, PyObject*) {
  return py::call0([] { return noop_task(); });
}

const py::Signature kNoopAsync{nullptr, "noop_async", {}};
PyObject* noop_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kNoopAsync, py::OnDrop::Abort, a, n, kw, [] { return noop_task(); });
}

PyObject* panic(PyObject*, PyObject*) {
  return py::call0([] { return panic_task(); });
}

const py::Signature kPanicAsync{nullptr, "panic_async", {}};
PyObject* panic_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kPanicAsync, py::OnDrop::Abort, a, n, kw, [] { return panic_task(); });
}

PyObject* panic_now(PyObject*, PyObject*) {
  return py::call0([]() -> Unit { throw Panic("a deliberate panic at the boundary"); });
}

const py::Signature kCallOnWorker{nullptr, "call_on_worker", {"fn"}};
PyObject* call_on_worker(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kCallOnWorker, a, n, kw, [](py::Ref fn) {
    return call_on_worker_task(std::make_shared<py::SharedRef>(std::move(fn)));
  });
}

const py::Signature kCallOnWorkerAsync{nullptr, "call_on_worker_async", {"fn"}};
PyObject* call_on_worker_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kCallOnWorkerAsync, py::OnDrop::Abort, a, n, kw, [](py::Ref fn) {
    return call_on_worker_task(std::make_shared<py::SharedRef>(std::move(fn)));
  });
}

// A worker thread that ends waits, before the TLS library's thread-exit
// cleanup runs, until the process's exit handlers reach that library's own
// (see note_exit_handlers), then lingers a different moment each: over many
// runs some thread ends right as the library tears down.
std::atomic<bool> g_exit_handlers_run{false};
std::atomic<unsigned> g_lingerers{0};
struct Linger {
  unsigned micros = 0;
  ~Linger() {
    if (micros == 0) return;
    for (int i = 0; i < 2000 && !g_exit_handlers_run.load(); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    std::this_thread::sleep_for(std::chrono::microseconds(micros));
  }
};
thread_local Linger t_linger;

// Registered when the module executes, before the runtime starts: exit
// handlers run newest first, so this one runs after the runtime's and just
// before the TLS library's.
void note_exit_handlers() {
  std::atexit([] { g_exit_handlers_run.store(true); });
}

// The SHA-256 of `data` in hex, worked out on a runtime worker, which also
// draws random bytes as a TLS handshake does: the TLS library then holds
// per-thread state (its error queue, its per-thread random generators) for
// that worker, which lingers if its thread ends.
rt::Task<Result<std::string>> sha256_task(std::string data) {
  auto yielding = rt::yield_now();
  co_await yielding;
  if (t_linger.micros == 0) t_linger.micros = 1 + 7 * (g_lingerers.fetch_add(1) % 16);
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1 || RAND_priv_bytes(random, sizeof random) != 1)
    co_return Error(ErrorKind::Unexpected, "no random bytes");
  edges::Sha256 digest;
  digest.update(data.data(), data.size());
  co_return digest.hex();
}

const py::Signature kSha256Async{nullptr, "sha256_on_worker_async", {"data"}};
PyObject* sha256_on_worker_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kSha256Async, py::OnDrop::Abort, a, n, kw,
                        [](std::string data) { return sha256_task(std::move(data)); });
}

// Starts a task that takes g_mutex and holds it until lock_release() is
// called, or at most `limit` seconds; returns at once, with the log cleared.
const py::Signature kHold{nullptr, "hold_lock", {"limit"}};
PyObject* hold_lock(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kHold, a, n, kw, [](double limit) -> Result<bool> {
    auto d = duration(limit);
    if (!d) return std::move(d).error();
    auto release = std::make_shared<rt::Signal>();
    {
      std::lock_guard lock(g_lock_log_mutex);
      g_lock_log.clear();
      g_lock_release = release;
    }
    rt::spawn(core::shared_runtime(), hold_lock_until_released(std::move(release), *d), /*abort_on_drop=*/false);
    return true;
  });
}

PyObject* lock_release(PyObject*, PyObject*) {
  return py::call0([] {
    std::shared_ptr<rt::Signal> release;
    {
      std::lock_guard lock(g_lock_log_mutex);
      release = g_lock_release;
    }
    return release != nullptr && release->raise();
  });
}

// The log is read with the interpreter lock held, as the entry is written.
PyObject* lock_log(PyObject*, PyObject*) {
  return py::call0([] {
    std::lock_guard lock(g_lock_log_mutex);
    return g_lock_log;
  });
}

// Takes g_mutex from blocking code. "entered" is logged with the
// interpreter lock held, and the call keeps that lock until its wait for
// g_mutex lets it go; "acquired" once g_mutex is taken.
PyObject* lock_blocking(PyObject*, PyObject*) {
  return py::call0([] {
    log_lock("entered");
    auto guard = py::mutex_lock_blocking(g_mutex);
    log_lock("acquired");
    return true;
  });
}

// Closes the gate: waits that start from now on wait for the next gate_open.
PyObject* gate_close(PyObject*, PyObject*) {
  return py::call0([] {
    std::lock_guard lock(g_gate_mutex);
    g_gate = std::make_shared<rt::Signal>();
    return true;
  });
}

PyObject* gate_open(PyObject*, PyObject*) {
  return py::call0([] {
    std::shared_ptr<rt::Signal> gate;
    {
      std::lock_guard lock(g_gate_mutex);
      gate = g_gate;
    }
    return gate->raise();
  });
}

const py::Signature kGateToEnd{nullptr, "gate_to_end_async", {"limit"}};
PyObject* gate_to_end_async(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call_async(kGateToEnd, py::OnDrop::RunToEnd, a, n, kw,
                        [](double limit) { return gate_task(limit); });
}

PyObject* gate_counts(PyObject*, PyObject*) {
  return py::call0([] {
    return std::vector<int>{g_gates_started.load(), g_gates_finished.load(), g_gates_dropped.load()};
  });
}

std::string describe(const Command& c) {
  if (c.is_argv()) {
    std::string out = "Argv(";
    for (auto& s : std::get<0>(c.value)) out += "[" + s + "]";
    return out + ")";
  }
  return "One(" + std::get<1>(c.value) + ")";
}

const py::Signature kConvert{nullptr,
                             "convert",
                             {"command", "shell", "user", "wait_for_terminated", "binary", "local_dir", "env",
                              "tags", "port", "offset", "globs", "data"},
                             1};
PyObject* convert(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kConvert, a, n, kw,
                  [](std::optional<Command> command, py::Defaulted<ShellArg> shell, std::optional<Principal> user,
                     py::Defaulted<WaitForTerminated> wait, std::optional<std::vector<std::uint8_t>> binary,
                     std::optional<std::filesystem::path> local_dir,
                     std::optional<std::unordered_map<std::string, std::string>> env,
                     std::optional<std::map<std::string, std::string>> tags, std::optional<std::uint16_t> port,
                     py::Defaulted<std::uint64_t> offset, std::optional<std::vector<std::string>> globs,
                     std::optional<py::Bytes> data) {
                    std::vector<std::string> out;
                    if (command) out.push_back("command=" + describe(*command));
                    ShellArg sh = std::move(shell).value_or(ShellArg{});
                    out.push_back(sh.value.index() == 0 ? std::string("shell=Flag(") + (std::get<0>(sh.value) ? "true" : "false") + ")"
                                                        : "shell=Named(" + std::get<1>(sh.value) + ")");
                    if (user)
                      out.push_back(user->value.index() == 0 ? "user=Id(" + std::to_string(std::get<0>(user->value)) + ")"
                                                             : "user=Name(" + std::get<1>(user->value) + ")");
                    WaitForTerminated w = std::move(wait).value_or(WaitForTerminated{});
                    out.push_back(w.value.index() == 0 ? std::string("wait=Flag(") + (std::get<0>(w.value) ? "true" : "false") + ")"
                                                       : "wait=Seconds(" + shortest_float(std::get<1>(w.value)) + ")");
                    if (binary) {
                      std::string b = "binary=";
                      for (auto byte : *binary) b += std::to_string(byte) + ",";
                      out.push_back(b);
                    }
                    if (local_dir) out.push_back("local_dir=" + local_dir->string());
                    if (env) out.push_back("env=" + std::to_string(env->size()));
                    if (tags) {
                      std::string t = "tags=";
                      for (auto& [k, v] : *tags) t += k + ":" + v + ",";
                      out.push_back(t);
                    }
                    if (port) out.push_back("port=" + std::to_string(*port));
                    out.push_back("offset=" + std::to_string(std::move(offset).value_or(0)));
                    if (globs) out.push_back("globs=" + std::to_string(globs->size()));
                    if (data) out.push_back("data=bytes");
                    return out;
                  });
}

const py::Signature kShape{nullptr, "shape", {"a", "b", "c", "d", "e", "f"}, 3};
PyObject* shape(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kShape, a, n, kw,
                  [](std::string, std::string, std::optional<std::string>, std::string, std::string,
                     std::optional<std::string>) { return true; });
}

// A keyword group between parameters of their own: what each field became.
struct Grouped {
  bool flag = false;
  std::optional<std::uint32_t> count;
  std::string name = "default";
};
using GroupedArgs = py::KeywordsOf<Grouped, "flag=False, count=None, name='default'", &Grouped::flag, &Grouped::count,
                                   &Grouped::name>;
constexpr auto grouped_op = [](std::string a, GroupedArgs k, std::optional<std::string> tail) {
  return std::vector<std::string>{a, k.value.flag ? "True" : "False",
                                  k.value.count ? std::to_string(*k.value.count) : "None", k.value.name,
                                  tail.value_or("None")};
};

PyObject* to_dict_of(PyObject*, PyObject* text) {
  return py::call0([text] { return py::dict_from_json(py::utf8(text), true); });
}

// Signs a request with the library's SigV4 signer; returns the added headers.
// The texts, the keys included, are read in place, the signer writes into an
// output it keeps warm from call to call, and the headers go straight into
// the dict under names made once, so a call from Python costs little beyond
// the signing itself.
const py::Signature kSign{nullptr,
                          "sigv4_sign",
                          {"method", "target", "host", "headers", "body", "access_key", "secret_key", "token",
                           "region", "service", "unix_time", "s3"}};

std::string_view text_in_place(PyObject* o, const char* name) {
  if (!PyUnicode_CheckExact(o) && !PyUnicode_Check(o)) {
    try {
      py::throw_not_instance(o, "str");
    } catch (const py::ErrorAlreadySet&) {
      py::note_current_error(name);
      throw;
    }
  }
  return py::utf8(o);
}

// The names the signer adds, in the order it adds them.
constexpr std::string_view kAddedNames[] = {"x-amz-date", "x-amz-security-token", "x-amz-content-sha256",
                                            "authorization"};

// The dict of one set of added names, made once for the process: its keys
// interned strs, hashed once, its values None.
struct AddedShape {
  PyObject* dict = nullptr;
  PyObject* names[std::size(kAddedNames)] = {};
};

// The added headers as a dict: a copy of the shape of their names, each value
// then set in place, so neither the names nor the table are built again.
py::Ref added_headers(const std::vector<aws::Header>& headers) {
  static AddedShape shapes[1u << std::size(kAddedNames)];
  unsigned set = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto* at = std::find(std::begin(kAddedNames), std::end(kAddedNames), headers[i].name);
    if (at == std::end(kAddedNames) || i >= std::size(kAddedNames))
      throw Panic("the signer added the unexpected header " + headers[i].name);
    set |= 1u << (at - std::begin(kAddedNames));
  }
  AddedShape& shape = shapes[set];
  if (shape.dict == nullptr) {
    py::Ref made = py::Ref::check(PyDict_New());
    for (std::size_t i = 0; i < headers.size(); ++i) {
      shape.names[i] = py::Ref::check(PyUnicode_InternFromString(headers[i].name.c_str())).release();
      if (PyDict_SetItem(made.get(), shape.names[i], Py_None) < 0) py::throw_error_already_set();
    }
    shape.dict = made.release();  // kept for the process, with the names
  }
  py::Ref dict = py::Ref::check(PyDict_Copy(shape.dict));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    py::Ref text = py::str(headers[i].value);
    if (PyDict_SetItem(dict.get(), shape.names[i], text.get()) < 0) py::throw_error_already_set();
  }
  return dict;
}

// What a signing from either side below works on, kept from call to call:
// the interpreter lock, held throughout, keeps the Python calls apart, and no
// Python code runs while it is in use.
struct SignScratch {
  std::vector<aws::HeaderView> views;
  aws::SigningOutput out;
};
SignScratch& sign_scratch() {
  static SignScratch scratch;
  return scratch;
}

PyObject* sigv4_sign(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kSign, a, n, kw,
                  [](py::Ref method, py::Ref target, py::Ref host, py::Ref headers, py::Bytes body, py::Ref access,
                     py::Ref secret, std::optional<py::Ref> token, py::Ref region, py::Ref service,
                     std::uint64_t unix_time, bool s3) -> Result<py::Ref> {
                    SignScratch& scratch = sign_scratch();
                    const std::string_view method_text = text_in_place(method.get(), "method");
                    const std::string_view target_text = text_in_place(target.get(), "target");
                    const std::string_view host_text = text_in_place(host.get(), "host");
                    if (!PyDict_Check(headers.get())) py::throw_not_instance(headers.get(), "dict");
                    scratch.views.clear();
                    Py_ssize_t pos = 0;
                    PyObject *key = nullptr, *value = nullptr;
                    while (PyDict_Next(headers.get(), &pos, &key, &value))
                      scratch.views.push_back({text_in_place(key, "headers"), text_in_place(value, "headers")});
                    char* data = nullptr;
                    Py_ssize_t size = 0;
                    PyBytes_AsStringAndSize(body.object.get(), &data, &size);
                    aws::SignableRequest req{method_text,
                                             target_text,
                                             scratch.views,
                                             host_text,
                                             std::string_view(data, static_cast<std::size_t>(size)),
                                             std::nullopt};
                    aws::SigningKeys keys{text_in_place(access.get(), "access_key"),
                                          text_in_place(secret.get(), "secret_key")};
                    if (token) keys.session_token = text_in_place(token->get(), "token");
                    aws::SigningParams params{text_in_place(region.get(), "region"),
                                              text_in_place(service.get(), "service"), UnixTime{unix_time, 0},
                                              s3 ? aws::SignerSettings::s3() : aws::SignerSettings::standard()};
                    QV_CHECK(aws::sign_headers_into(req, keys, params, scratch.out));
                    return added_headers(scratch.out.headers);
                  });
}

// Nanoseconds per signing of one typical control-plane POST, over `n` signings
// at a time read once: the signer's work of a sigv4_sign call, as the Python
// side of bench/sigv4.py makes it (the keys and texts as views, the output
// kept warm), without the call.
const py::Signature kSignLoop{nullptr, "sigv4_sign_loop", {"n"}};
PyObject* sigv4_sign_loop(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kSignLoop, a, n, kw, [](std::uint64_t count) -> double {
    SignScratch& scratch = sign_scratch();
    scratch.views.assign({{"content-type", "application/json"}});
    const std::string body = R"({"imageIdentifier":"arn:aws:lambda:us-east-1:123456789012:zarizov-image/demo"})";
    aws::SignableRequest req{"POST", "/2025-09-09/dazoduve", scratch.views, "lambda.us-east-1.amazonaws.com", body,
                             std::nullopt};
    const aws::SigningKeys keys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    const UnixTime now = edges::system_unix_now();
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      aws::SigningParams params{"us-east-1", "lambda", now, aws::SignerSettings::standard()};
      if (!aws::sign_headers_into(req, keys, params, scratch.out)) return -1.0;
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(count ? count : 1);
  });
}

// Nanoseconds per Bedrock bearer token minted from explicit credentials, over `n` mints.
const py::Signature kTokenLoop{nullptr, "bedrock_token_loop", {"n"}};
PyObject* bedrock_token_loop(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kTokenLoop, a, n, kw, [](std::uint64_t count) -> double {
    AwsCredentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt, std::nullopt};
    const Region region = Region::us_east_1();
    auto start = std::chrono::steady_clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
      auto token = edges::mint_bedrock_token(creds, region, Duration::from_secs(43200), edges::system_unix_now());
      if (!token) return -1.0;
    }
    auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    return ns / static_cast<double>(count ? count : 1);
  });
}

// S3 PutObject and STS GetCallerIdentity through a region's provider services.
rt::Task<Result<Unit>> put_object_task(Region region, std::string bucket, std::string key, std::string data) {
  auto services = core::provider_services_for_region(region);
  if (!services) co_return std::move(services).error();
  auto sending = (*services)->put_object(std::move(bucket), std::move(key), std::move(data));
  auto done = co_await sending;
  if (!done) co_return std::move(done).error();
  co_return Unit{};
}

const py::Signature kPut{nullptr, "put_object", {"region", "bucket", "key", "data"}};
PyObject* put_object(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kPut, a, n, kw, [](std::string region, std::string bucket, std::string key, py::Bytes data) {
    char* p = nullptr;
    Py_ssize_t size = 0;
    PyBytes_AsStringAndSize(data.object.get(), &p, &size);
    return put_object_task(Region::unlisted(region), std::move(bucket), std::move(key),
                           std::string(p, static_cast<std::size_t>(size)));
  });
}

rt::Task<Result<std::string>> caller_identity_task(Region region) {
  auto services = core::provider_services_for_region(region);
  if (!services) co_return std::move(services).error();
  auto sending = (*services)->get_caller_identity();
  co_return co_await sending;
}

const py::Signature kIdentity{nullptr, "get_caller_identity", {"region"}};
PyObject* get_caller_identity(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kIdentity, a, n, kw, [](std::string region) { return caller_identity_task(Region::unlisted(region)); });
}

// One file through edges::read_hashed, on a worker: how many bytes it read,
// the digest it took as it read, and a digest of the bytes it handed over,
// taken afterwards. `size_seen` stands for the size a caller saw before the
// read (the file may have changed since).
rt::Task<Result<std::map<std::string, std::string>>> read_hashed_task(std::string path, std::uint64_t size_seen,
                                                                      std::uint64_t limit) {
  edges::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) co_return Error(ErrorKind::Unexpected, "open: " + std::string(std::strerror(errno)));
  std::string bytes, hex;
  if (int err = edges::read_hashed(fd.get(), size_seen, static_cast<std::size_t>(limit), bytes, hex); err != 0)
    co_return Error(ErrorKind::Unexpected, "read: " + std::string(std::strerror(err)));
  edges::Sha256 after;
  after.update(bytes.data(), bytes.size());
  co_return std::map<std::string, std::string>{
      {"size", std::to_string(bytes.size())}, {"sha256", hex}, {"sha256_of_bytes", after.hex()}};
}

const py::Signature kReadHashed{nullptr, "read_hashed", {"path", "size_seen", "limit"}};
PyObject* read_hashed(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kReadHashed, a, n, kw, [](std::string path, std::uint64_t size_seen, std::uint64_t limit) {
    return read_hashed_task(std::move(path), size_seen, limit);
  });
}

// Provisioning with another trusted root, identity web address and issuer:
// the trust seam the public module never offers. Answers the report as a dict.
const py::Signature kProvisionWithTrust{
    nullptr, "provision_with_trust", {"trusted_root", "web_address", "issuer", "version", "state_dir", "binary"}, 3};
PyObject* provision_with_trust(PyObject*, PyObject* const* a, Py_ssize_t n, PyObject* kw) {
  return py::call(kProvisionWithTrust, a, n, kw,
                  [](std::string root_json, std::string web, std::string issuer, std::optional<std::string> version,
                     std::optional<std::filesystem::path> state_dir,
                     std::optional<std::filesystem::path> binary) -> rt::Task<Result<std::map<std::string, std::string>>> {
                    auto root = sigstore::parse_trusted_root(root_json);
                    if (!root) co_return std::move(root).error();
                    rozovu::ReleaseTrust trust{std::move(root).value(), std::move(web), std::move(issuer)};
                    rozovu::ProvisionRequest request{std::move(version), std::nullopt, std::nullopt};
                    if (state_dir) request.state_dir = state_dir->string();
                    if (binary) request.binary = binary->string();
                    auto provisioning = core::provision_from_args(std::move(request), std::move(trust));
                    auto result = co_await provisioning;
                    if (!result) co_return std::move(result).error();
                    co_return std::map<std::string, std::string>{
                        {"source", std::string(rozovu::source_name(result->source))},
                        {"verification", result->verification ? std::string(rozovu::verification_name(*result->verification)) : ""},
                        {"path", result->path},
                        {"version", result->version},
                        {"sha256", result->sha256},
                        {"size", std::to_string(result->data.size())}};
                  });
}

template <class F>
PyCFunction fast(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_methods[] = {
    {"raise_error", fast(raise_error), kFast, nullptr},
    {"sleep", fast(sleep), kFast, nullptr},
    {"sleep_async", fast(sleep_async), kFast, nullptr},
    {"sleep_counts", sleep_counts, METH_NOARGS, nullptr},
    {"method_table_mismatch", fast(method_table_mismatch), kFast, nullptr},
    {"function_binding_mismatch", fast(function_binding_mismatch), kFast, nullptr},
    {"worker_thread_name", worker_thread_name, METH_NOARGS, nullptr},
    {"worker_thread_name_async", fast(worker_thread_name_async), kFast, nullptr},
    {"noop", noop, METH_NOARGS, nullptr},
    {"noop_async", fast(noop_async), kFast, nullptr},
    {"panic", panic, METH_NOARGS, nullptr},
    {"panic_async", fast(panic_async), kFast, nullptr},
    {"panic_now", panic_now, METH_NOARGS, nullptr},
    {"call_on_worker", fast(call_on_worker), kFast, nullptr},
    {"call_on_worker_async", fast(call_on_worker_async), kFast, nullptr},
    {"sha256_on_worker_async", fast(sha256_on_worker_async), kFast, nullptr},
    {"hold_lock", fast(hold_lock), kFast, nullptr},
    {"lock_release", lock_release, METH_NOARGS, nullptr},
    {"lock_log", lock_log, METH_NOARGS, nullptr},
    {"lock_blocking", lock_blocking, METH_NOARGS, nullptr},
    {"gate_close", gate_close, METH_NOARGS, nullptr},
    {"gate_open", gate_open, METH_NOARGS, nullptr},
    {"gate_to_end_async", fast(gate_to_end_async), kFast, nullptr},
    {"gate_counts", gate_counts, METH_NOARGS, nullptr},
    {"convert", fast(convert), kFast, nullptr},
    {"shape", fast(shape), kFast, nullptr},
    {"to_dict_of", to_dict_of, METH_O, nullptr},
    {"sigv4_sign", fast(sigv4_sign), kFast, nullptr},
    {"sigv4_sign_loop", fast(sigv4_sign_loop), kFast, nullptr},
    {"bedrock_token_loop", fast(bedrock_token_loop), kFast, nullptr},
    {"put_object", fast(put_object), kFast, nullptr},
    {"get_caller_identity", fast(get_caller_identity), kFast, nullptr},
    {"read_hashed", fast(read_hashed), kFast, nullptr},
    {"provision_with_trust", fast(provision_with_trust), kFast, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  return py::entry([&]() -> int {
    // Raise the very classes quorvel publishes.
    py::Ref quorvel = py::import("quorvel");
    py::errors::adopt_classes(quorvel.get());
    py::install_exit_guard();
    py::learn_signal_thread();
    note_exit_handlers();
    for (PyMethodDef* def = g_methods; def->ml_name != nullptr; ++def) py::publish_function(module, def);
    static std::vector<PyMethodDef> rows = py::rows({
        py::function<py::join<"grouped(a, *, ", GroupedArgs::text, ", tail=None)">, grouped_op>(
            "A keyword group's fields as bound, then the parameter after it."),
    });
    for (PyMethodDef& def : rows) py::publish_function(module, &def);
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_quorvel_testhooks", "Test hooks into quorvel's runtime.", 0,
                        nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quorvel::testhooks

PyMODINIT_FUNC PyInit__quorvel_testhooks(void) { return PyModuleDef_Init(&quorvel::testhooks::g_module); }
