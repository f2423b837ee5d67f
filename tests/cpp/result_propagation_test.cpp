// The one-line propagation forms of Result, in functions and in coroutines:
// the error returns at once and nothing after it runs; the value lands in the
// variable; the expression is evaluated exactly once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/runtime/task.hpp"
#include "core/shared_runtime.hpp"
#include "domain/result.hpp"

namespace quorvel {
namespace {

// Runs a plain function and a coroutine through tables of pass and fail flags, then compares what
// each returned with what it recorded on the way. The helpers bump evaluated whenever their
// expression runs, and the bodies under test push a marker into after once a propagation line has
// let them through. With a fresh Calls for each case, evaluated exposes an expression that ran
// twice, while after shows where the body stopped.
struct Calls {
  int evaluated = 0;
  std::vector<std::string> after;
};

// The value is move-only, so a propagation form that tried to copy it out of the Result would not
// compile.
Result<std::unique_ptr<std::string>> text_or(bool ok, Calls& calls) {
  ++calls.evaluated;
  if (!ok) return Error(ErrorKind::InvalidArg, "refused text");
  return std::make_unique<std::string>("moved in");
}
Result<void> check(bool ok, Calls& calls) {
  ++calls.evaluated;
  if (!ok) return Error(ErrorKind::Precondition, "refused check");
  return Unit{};
}

Result<std::string> plain(bool first, bool second, Calls& calls) {
  QV_TRY(text, text_or(first, calls));
  calls.after.push_back("try");
  QV_CHECK(check(second, calls));
  calls.after.push_back("check");
  // text is the unwrapped pointer, not the Result, so a single dereference gives the string.
  return *text;
}

rt::Task<Result<std::string>> awaited_text(bool ok, Calls& calls) {
  auto text = text_or(ok, calls);
  if (text.ok()) co_return std::string("awaited");
  // The two Result types hold different values, so only the error is carried over.
  co_return std::move(text).error();
}
rt::Task<Result<void>> awaited_check(bool ok, Calls& calls) { co_return check(ok, calls); }

rt::Task<Result<std::string>> coroutine(bool first, bool second, bool third, Calls& calls) {
  auto reading = awaited_text(first, calls);
  QV_CO_TRY(text, co_await reading);
  calls.after.push_back("co_try");
  auto checking = awaited_check(second, calls);
  QV_CO_CHECK(co_await checking);
  calls.after.push_back("co_check");
  QV_CO_TRY(owned, text_or(third, calls));  // a plain Result in a coroutine
  calls.after.push_back("plain");
  co_return text + " " + *owned;
}

// One table row for either test; the plain function has two steps and leaves third unused.
struct Case {
  const char* name;
  bool first, second, third;
  const char* message;  // none: the value
  std::vector<std::string> after;
  // The failing expression counts too: when the check is refused, text_or and check have both run,
  // which gives 2.
  int evaluated;  // how many of the expressions ran, each once
};

TEST(ResultPropagation, AFunctionReturnsTheFirstErrorAndRunsNothingAfterIt) {
  const Case cases[] = {
      {"both pass", true, true, true, nullptr, {"try", "check"}, 2},
      {"try fails", false, true, true, "refused text", {}, 1},
      {"check fails", true, false, true, "refused check", {"try"}, 2},
  };
  for (const Case& c : cases) {
    Calls calls;
    auto out = plain(c.first, c.second, calls);
    EXPECT_EQ(calls.after, c.after) << c.name;
    EXPECT_EQ(calls.evaluated, c.evaluated) << c.name;
    if (c.message == nullptr) {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(*out, "moved in");
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), c.message) << c.name;
    }
  }
}

TEST(ResultPropagation, ACoroutineReturnsTheFirstErrorAndRunsNothingAfterIt) {
  const Case cases[] = {
      {"all pass", true, true, true, nullptr, {"co_try", "co_check", "plain"}, 3},
      {"awaited try fails", false, true, true, "refused text", {}, 1},
      {"awaited check fails", true, false, true, "refused check", {"co_try"}, 2},
      {"plain try fails", true, true, false, "refused text", {"co_try", "co_check"}, 3},
  };
  for (const Case& c : cases) {
    Calls calls;
    // take() unwraps the task's outcome and leaves the Result, so a refusal arrives here as an
    // ordinary value.
    auto out = core::block_on(coroutine(c.first, c.second, c.third, calls)).take();
    EXPECT_EQ(calls.after, c.after) << c.name;
    EXPECT_EQ(calls.evaluated, c.evaluated) << c.name;
    if (c.message == nullptr) {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(*out, "awaited moved in");
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel
