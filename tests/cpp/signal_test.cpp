// The raise-once signal tasks wait for.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/runtime/race.hpp"
#include "app/runtime/signal.hpp"
#include "core/shared_runtime.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::rt {
namespace {

// Whether any of the signals is raised within a short wait.
bool woken(std::vector<std::shared_ptr<Signal>> signals, Duration wait) {
  auto racing = race_timer(any_raised(std::move(signals)), edges::sleep_for(wait));
  return core::block_on(std::move(racing)).take().has_value();
}

TEST(Signal, RaisedOnceAndWakesEveryWaiter) {
  auto a = std::make_shared<Signal>();
  auto b = std::make_shared<Signal>();
  EXPECT_FALSE(woken({a, b, nullptr}, Duration::from_millis(20)));  // nothing raised: the wait is given up
  auto first = spawn(core::shared_runtime(), any_raised({a, b}));
  auto second = spawn(core::shared_runtime(), any_raised({b}));
  EXPECT_TRUE(b->raise());
  EXPECT_FALSE(b->raise());
  first.wait();
  second.wait();
  EXPECT_TRUE(b->raised() && !a->raised());
  EXPECT_TRUE(woken({a, b}, Duration::from_secs(3600)));  // already raised: at once
}

}  // namespace
}  // namespace quorvel::rt
