// Why a task or a leaf is awaited only as a named local: GCC 12 destroys a
// temporary of aggregate type made inside a co_await expression twice. The
// first test shows the fault through a wrapper that still allows awaiting a
// temporary; the others show that the named form destroys every temporary
// once and that the temporary form does not compile.
#include <gtest/gtest.h>

#include <atomic>
#include <utility>

#include "core/shared_runtime.hpp"

namespace quorvel {
namespace {

std::atomic<int> g_made{0}, g_destroyed{0};

struct Tracked {
  Tracked() { ++g_made; }
  Tracked(const Tracked&) { ++g_made; }
  Tracked(Tracked&&) noexcept { ++g_made; }
  ~Tracked() { ++g_destroyed; }
};

struct Aggregate {  // like a lambda's closure: an aggregate with a destructor to run
  Tracked tracked;
};

rt::Task<int> take(Aggregate) {
  auto yielding = rt::yield_now();
  co_await yielding;
  co_return 1;
}

// Lets a temporary task be awaited, as Task itself did before.
class AwaitTemporary {
 public:
  explicit AwaitTemporary(rt::Task<int> task) : task_(std::move(task)) {}
  auto operator co_await() && { return task_.operator co_await(); }

 private:
  rt::Task<int> task_;
};

template <class Body>
std::pair<int, int> count_in(Body body) {
  g_made = 0;
  g_destroyed = 0;
  EXPECT_TRUE(core::block_on(body()).has_value());
  return {g_made.load(), g_destroyed.load()};
}

TEST(TaskAwait, ThisCompilerDestroysATemporaryAggregateInACoAwaitTwice) {
  auto [made, destroyed] = count_in([]() -> rt::Task<void> { co_await AwaitTemporary(take(Aggregate{})); });
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
  // When this fails after a compiler upgrade, the fault is gone and the
  // named-local rule can go with it.
  EXPECT_EQ(destroyed, made + 1);
#else
  EXPECT_EQ(destroyed, made);
#endif
}

TEST(TaskAwait, TheNamedFormDestroysEveryTemporaryOnce) {
  auto task = count_in([]() -> rt::Task<void> {
    auto op = take(Aggregate{});
    co_await op;
  });
  EXPECT_EQ(task.first, task.second);
  auto leaf = count_in([]() -> rt::Task<void> {
    auto waiting = rt::suspend([held = Aggregate{}](rt::Waker w) {
      w.wake();
      return rt::CancelHook{};
    });
    co_await waiting;
  });
  EXPECT_EQ(leaf.first, leaf.second);
}

template <class A>
concept AwaitableAsLvalue = requires(A& a) { a.operator co_await(); };
template <class A>
concept AwaitableAsTemporary = requires(A&& a) { std::move(a).operator co_await(); };
using Leaf = decltype(rt::yield_now());

static_assert(AwaitableAsLvalue<rt::Task<int>> && !AwaitableAsTemporary<rt::Task<int>>);
static_assert(AwaitableAsLvalue<Leaf> && !AwaitableAsTemporary<Leaf>);

}  // namespace
}  // namespace quorvel
