// The control plane's calls as a caller makes them: each local refusal comes
// in its order, and before any request.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "app/control/plane_calls.hpp"
#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel::control::plane {
namespace {

using testing::ControlFixture;

// Makes control plane calls over a fake transport and checks that bad arguments are refused
// locally. run blocks until a call's task ends and takes its result, and dropped removes the value
// so that calls with different result types fit one table. The client shares the fixture's
// transport, whose request list shows at the end whether anything was sent.
template <class T>
Result<T> run(rt::Task<Result<T>> task) {
  return core::block_on(std::move(task)).take();
}

TEST(PlaneCalls, LocalRefusalsComeFirstAndSendNothing) {
  ControlFixture f;
  auto client = std::make_shared<ControlClient>(Region::us_east_1(), f.transport, f.clock, f.entropy,
                                                kDefaultAgentPort);
  struct Case {
    const char* what;
    std::function<Result<void>()> call;
    const char* refusal;  // a part of the message
  };
  // An error passes through unchanged, so the kind and message checked below are the call's own.
  auto dropped = [](auto result) -> Result<void> {
    if (!result.ok()) return std::move(result).error();
    return {};
  };
  const Case cases[] = {
      {"a listing's version before any page", [&] { return dropped(run(list_vms(client, "img", std::string("bad version!")))); },
       "imageVersion"},
      {"the poll interval before the timeout",
       [&] { return dropped(run(wait_for_vm_state(client, "vm", {"RUNNING"}, std::nullopt, -1.0, std::nan("")))); },
       ""},
      {"the deletion backoff", [&] { return dropped(run(delete_image(client, "img", 3, -2.0))); }, ""},
      {"the status before the identifier and version",
       [&] { return dropped(run(set_image_version_status(client, "", "", "RETIRED"))); }, "RETIRED"},
  };
  for (const Case& c : cases) {
    Result<void> refused = c.call();
    ASSERT_FALSE(refused.ok()) << c.what;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArg) << c.what;
    EXPECT_NE(refused.error().message().find(c.refusal), std::string::npos) << c.what << ": " << refused.error().message();
  }
  // the interval's own refusal, not the timeout's
  auto both = run(wait_for_vm_state(client, "vm", {"RUNNING"}, std::nullopt, -1.0, std::nan("")));
  // Here the interval is the only bad argument, which gives its refusal text for comparison. Had
  // the timeout been checked first, the call with both wrong would answer with another message.
  auto interval_only = run(wait_for_vm_state(client, "vm", {"RUNNING"}, std::nullopt, std::nullopt, std::nan("")));
  ASSERT_FALSE(both.ok());
  ASSERT_FALSE(interval_only.ok());
  EXPECT_EQ(both.error().message(), interval_only.error().message());
  // Checked last, so it covers the table's calls and the two waits above.
  EXPECT_TRUE(f.transport->requests.empty());
}

}  // namespace
}  // namespace quorvel::control::plane
