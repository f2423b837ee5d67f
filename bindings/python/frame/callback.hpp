// A Python callable an operation calls back while it runs, one argument per
// call, and the bookkeeping of the call that took it as an argument.
//
// From a blocking call, the runtime thread takes the interpreter lock and
// calls it; from an awaitable, each call is handed to the event loop's
// thread (call_soon_threadsafe) and the operation waits for its answer. The
// first exception it raises is held, no more calls are made, and the
// exception is raised when the call returns, in place of its result.
// Dropping the awaitable makes a call not yet made never happen.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "app/runtime/task.hpp"
#include "bindings/python/frame/args.hpp"
#include "bindings/python/frame/convert.hpp"
#include "bindings/python/frame/py.hpp"

namespace quorvel::py {

struct CallbackState;

// A callable argument (a parameter of type Callback or std::optional<Callback>).
class Callback {
 public:
  explicit Callback(std::shared_ptr<CallbackState> state) : state_(std::move(state)) {}
  // Calls it with the object `make` builds (under the interpreter lock).
  // False: call no more (it raised, the awaitable was dropped, or the event
  // loop is closed).
  rt::Task<bool> call(rt::UniqueFunction<Ref()> make) const;

 private:
  std::shared_ptr<CallbackState> state_;
};

// The callbacks one call's arguments made.
class Callbacks {
 public:
  // Raises the first exception a callback held, if any (interpreter lock held).
  void raise_held() const;
  // Calls not yet made are not made.
  void cancel() const;
  void add(std::shared_ptr<CallbackState> state) { states_.push_back(std::move(state)); }

 private:
  std::vector<std::shared_ptr<CallbackState>> states_;
};

// While alive, Callback arguments converted on this thread are made for the
// call's form (`on_loop`: the awaitable's) and added to `into`.
class CollectCallbacks {
 public:
  CollectCallbacks(Callbacks& into, bool on_loop);
  ~CollectCallbacks();
  CollectCallbacks(const CollectCallbacks&) = delete;
  CollectCallbacks& operator=(const CollectCallbacks&) = delete;

 private:
  Callbacks* previous_;
  bool previous_on_loop_;
};

template <>
struct Extract<Callback> {
  static Callback from(PyObject* o);
};

// Whether a parameter list takes a callback.
template <class T>
inline constexpr bool is_callback_v = std::is_same_v<T, Callback> || std::is_same_v<T, std::optional<Callback>>;

// An app-side sink interface `Sink` with `rt::Task<bool> deliver(Item)`,
// delivering each item to a callback as the Python object `to_python` makes.
template <class Sink, class Item>
class CallbackSink final : public Sink {
 public:
  explicit CallbackSink(Callback callback) : callback_(std::move(callback)) {}
  rt::Task<bool> deliver(Item item) override {
    auto calling = callback_.call([item = std::move(item)]() mutable { return to_python(std::move(item)); });
    bool more = co_await calling;
    co_return more;
  }

 private:
  Callback callback_;
};

}  // namespace quorvel::py
