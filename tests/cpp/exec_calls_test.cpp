// The exec calls as a caller makes them: what the keywords become, and that
// every refusal comes in its order before anything is sent.
#include <gtest/gtest.h>

#include <cmath>
#include <span>

#include "app/session/exec_calls.hpp"
#include "core/shared_runtime.hpp"
#include "session_test_support.hpp"

namespace quorvel::session {
namespace {

using testing::ManualClock;
using testing::ScriptedBackend;

// Entropy that always fails: ids still differ by their sequence number.
class NoEntropy final : public Entropy {
 public:
  std::string debug() const override { return "NoEntropy"; }
  // Fails without writing to the span, so an id cannot get its uniqueness from these bytes.
  Result<void> fill(std::span<std::uint8_t>) override { return Error::invalid_arg("no entropy here"); }
};

// Each holder() call builds a new session, but they all send through the one backend, so a single
// look at sent() covers every call of a test. Keep the fixture alive while a source from ids() is
// in use, since it draws on the fixture's clock and entropy.
struct Fixture {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  ManualClock clock;
  NoEntropy entropy;
  ExecIdSource ids() { return {clock, entropy}; }
  // Takes the backend pointer as it is at the time of the call, so a test that wants scripted
  // replies must replace `backend` first.
  HeldSession holder() {
    Builder b("vm.example", "tok");
    b.with_backend(backend).with_clock(std::make_shared<ManualClock>());
    auto s = b.build(nullptr, nullptr);
    if (!s.ok()) throw std::runtime_error(s.error().message());
    return HeldSession(Held::own(std::move(s).value()));
  }
};

// Returns only once the task has finished, so what the backend recorded can be read right
// afterwards.
template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

TEST(ExecCalls, KeywordsBecomeTheStartOptions) {
  Fixture f;
  StartKeywords k{Command{"echo a b"}};
  k.cwd = "/tmp";
  k.timeout_sec = 2.5;
  k.exec_id = "mine";
  auto given = exec_options(k, f.ids());
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->command, (std::vector<std::string>{"echo a b"}));  // one string is one argv entry
  EXPECT_EQ(given->exec_id, "mine");
  EXPECT_EQ(given->cwd, std::optional<std::string>("/tmp"));

  // Both calls get the same command, a clock that nothing moves and entropy that fails, so the
  // sequence number is all that can make the two ids differ.
  auto first = exec_options(StartKeywords{Command{std::vector<std::string>{"ls", "-l"}}}, f.ids());
  auto second = exec_options(StartKeywords{Command{std::vector<std::string>{"ls", "-l"}}}, f.ids());
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->command, (std::vector<std::string>{"ls", "-l"}));
  EXPECT_TRUE(first->exec_id.starts_with("x-"));
  // Two characters of "x-" and 16 after them.
  EXPECT_EQ(first->exec_id.size(), 18u);
  EXPECT_NE(first->exec_id, second->exec_id);
}

TEST(ExecCalls, KeywordRefusalsComeInOrderAndSendNothing) {
  Fixture f;
  StartKeywords bad_deadline{Command{"true"}};
  bad_deadline.timeout_sec = -1.0;
  // The name "(timeout_sec)" in this message serves as a marker below: when several arguments are
  // bad, its presence or absence tells which refusal was reported.
  auto refused = exec_options(bad_deadline, f.ids());
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("(timeout_sec)"), std::string::npos) << refused.error().message();

  // run_sync: the wait limit before the options.
  auto sync = run(run_sync(f.holder(), -2.0, exec_options(bad_deadline, f.ids())));
  // Both the wait limit of -2.0 and the options are bad. The marker is missing, so the wait limit
  // was reported first.
  ASSERT_FALSE(sync.ok());
  EXPECT_EQ(sync.error().message().find("(timeout_sec)"), std::string::npos) << sync.error().message();

  // run_to_completion: the options before the run options.
  auto complete_refused =
      run(run_to_completion(f.holder(), exec_options(bad_deadline, f.ids()),
                            complete::run_to_completion_options(std::nullopt, -1.0), nullptr));
  // Here the options and the grace of -1.0 are both bad, and the marker is present, so the options
  // come first.
  ASSERT_FALSE(complete_refused.ok());
  EXPECT_NE(complete_refused.error().message().find("(timeout_sec)"), std::string::npos);

  // spawn: the gap policy, then the follower settings, then the options.
  auto policy = gap_policy(std::string("sometimes"));
  ASSERT_FALSE(policy.ok());
  EXPECT_EQ(policy.error().message(), "gap policy \"sometimes\" is not one of \"error\" or \"event\"");
  // All three arguments are bad, and the message has to equal that of the gap policy alone.
  auto spawned = run(spawn_exec(f.holder(), gap_policy(std::string("sometimes")),
                                stream_options(std::nullopt, std::nullopt, std::nullopt, -1.0),
                                exec_options(bad_deadline, f.ids())));
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().message(), policy.error().message());
  // With a valid policy, the bad follower setting and the bad options remain, and the missing
  // marker shows that the follower was reported first.
  auto follow_refused = run(spawn_exec(f.holder(), gap_policy(std::nullopt),
                                       stream_options(std::nullopt, std::nullopt, std::nullopt, -1.0),
                                       exec_options(bad_deadline, f.ids())));
  ASSERT_FALSE(follow_refused.ok());
  EXPECT_EQ(follow_refused.error().message().find("(timeout_sec)"), std::string::npos);

  // Covers all four refused calls above, as their sessions share this backend.
  EXPECT_TRUE(f.backend->sent().empty());
}

TEST(ExecCalls, DefaultsOfTheFollowerAndTheWait) {
  auto follow = stream_options(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(follow.ok());
  EXPECT_EQ(follow->offset, 0u);
  EXPECT_TRUE(follow->reconnect);
  EXPECT_EQ(follow->max_reconnects, 20u);
  EXPECT_EQ(follow->idle_timeout, Duration::from_secs(60));
  EXPECT_EQ(gap_policy(std::nullopt).value(), GapPolicy::Error);
  EXPECT_EQ(gap_policy(std::string("event")).value(), GapPolicy::Event);
  EXPECT_EQ(wait_timeout(std::nullopt).value(), Duration::from_secs(300));
  // NaN needs a case of its own because every ordered comparison with it is false, so a test for
  // negative values alone would let it through.
  EXPECT_FALSE(wait_timeout(std::nan("")).ok());
}

TEST(ExecCalls, StartSendsTheMintedIdAndAddressesTheDaemonsAnswer) {
  Fixture f;
  // Replaced before holder() is called, or the session would keep sending to the backend without a
  // script.
  f.backend = std::make_shared<ScriptedBackend>(std::vector<ScriptedBackend::Step>{
      ScriptedBackend::reply(200, R"({"exec_id":"daemon-id","phase":"running"})")});
  auto options = exec_options(StartKeywords{Command{"true"}}, f.ids());
  ASSERT_TRUE(options.ok());
  // Copied now, because the options are moved into start_exec below.
  const std::string minted = options->exec_id;
  auto started = run(start_exec(f.holder(), std::move(options)));
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The daemon answered with an id other than the one sent, and later calls must address the exec
  // by the daemon's. The minted id is still expected in the request body.
  EXPECT_EQ(started->exec_id, "daemon-id");
  ASSERT_EQ(f.backend->sent().size(), 1u);
  EXPECT_NE(f.backend->sent()[0].body.find(minted), std::string::npos);
}

}  // namespace
}  // namespace quorvel::session
