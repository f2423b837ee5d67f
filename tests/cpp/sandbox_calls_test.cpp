// The run keywords as a caller gives them become the launch's options.
#include <gtest/gtest.h>

#include "app/sandbox/sandbox_calls.hpp"

namespace quorvel::sandbox {
namespace {

// Passes run keywords through run_options and checks both sides: untouched keywords give the
// defaults, with waiting on, and three bad sets come back as InvalidArg.
TEST(SandboxCalls, RunKeywordsTakeTheirDefaultsAndTheirChecks) {
  auto plain = run_options(RunKeywords{});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->wait);
  EXPECT_FALSE(plain->identity);
  EXPECT_FALSE(plain->egress);
  EXPECT_FALSE(plain->deny_egress);
  EXPECT_FALSE(plain->shell);
  EXPECT_FALSE(plain->auto_resume);

  RunKeywords timed;
  // Seconds may be fractional: 2.5 must arrive as 2500 milliseconds.
  timed.ready_timeout = 2.5;
  timed.wait = false;
  auto given = run_options(timed);
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->ready_timeout, Duration::from_millis(2500));
  EXPECT_FALSE(given->wait);

  RunKeywords negative;
  negative.ready_timeout = -1.0;
  // A log stream without a log group is refused.
  RunKeywords stream_alone;
  stream_alone.log_stream = "s";
  // Disabling logging while naming a group is contradictory, so neither setting silently wins.
  RunKeywords disabled_with_group;
  disabled_with_group.disable_logging = true;
  disabled_with_group.log_group = "g";
  for (const RunKeywords& refused : {negative, stream_alone, disabled_with_group}) {
    auto options = run_options(refused);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.error().kind(), ErrorKind::InvalidArg) << options.error().message();
  }
}

}  // namespace
}  // namespace quorvel::sandbox
