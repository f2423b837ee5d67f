// The per-session proxy credential cache over a scripted minter and a clock
// the test moves: sharing one mint, accumulating ports, the refresh age,
// failures, and the header lists built from a minted map.
#include <gtest/gtest.h>

#include "app/runtime/mutex.hpp"
#include "app/session/proxy.hpp"
#include "core/shared_runtime.hpp"
#include "session_test_support.hpp"

namespace quorvel {
namespace {

using session::HeaderList;
using session::ProxyToken;
using session::ProxyTokenCache;
using testing::ManualClock;
using testing::ScriptedMinter;
using Ports = std::vector<std::uint16_t>;

// A cache wired to a scripted minter and a manual clock that starts at 1000 s. The cache is built
// from the other two members, and members initialize in declaration order, so it has to stay last.
// Port 9000 is included in each mint, whichever port is asked for, and a credential may be reused
// up to an age of 1800 s.
struct Fixture {
  std::shared_ptr<ScriptedMinter> minter = std::make_shared<ScriptedMinter>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ProxyTokenCache> cache =
      std::make_shared<ProxyTokenCache>(minter, clock, 9000, Duration::from_secs(1800));

  Result<ProxyToken> auth(std::uint16_t port) { return core::block_on(session::auth_for_port(cache, port)).take(); }
  // Turns a failure into text so that a comparison prints the reason. The lookup is case-sensitive
  // and throws when the key is absent, so tests that rename or omit the credential use auth
  // instead.
  std::string credential(std::uint16_t port) {
    auto token = auth(port);
    if (!token.ok()) return "error: " + token.error().message();
    return token->minted.at("X-aws-proxy-auth");
  }
};

// Both tasks are spawned before either is joined; awaiting the first before spawning the second
// would run the requests one after the other and never exercise sharing.
rt::Task<std::vector<std::string>> two_at_once(std::shared_ptr<ProxyTokenCache> cache) {
  auto first = rt::spawn(session::auth_for_port(cache, 8080));
  auto second = rt::spawn(session::auth_for_port(cache, 8080));
  auto joining_first = rt::join(first);
  auto a = co_await joining_first;
  auto joining_second = rt::join(second);
  auto b = co_await joining_second;
  std::vector<std::string> out;
  for (auto* r : {&a, &b}) {
    auto token = r->take();
    out.push_back(token.ok() ? token->minted.at("X-aws-proxy-auth") : token.error().message());
  }
  co_return out;
}

TEST(SessionProxyCache, ConcurrentFirstRequestsShareOneMint) {
  Fixture f;
  // The pause holds the first mint open long enough for the second request to arrive. Without it,
  // the second could simply find a finished credential in the cache.
  f.minter->pause_each(Duration::from_millis(100));
  auto got = core::block_on(two_at_once(f.cache)).take();
  EXPECT_EQ(got, (std::vector<std::string>{"cred-1", "cred-1"}));
  // Both callers asked for 8080, but the single mint covers 9000 as well.
  EXPECT_EQ(f.minter->calls(), (std::vector<Ports>{{8080, 9000}}));
  EXPECT_EQ(f.cache->mint_count(), 1u);
}

// A port not yet covered causes a new mint for the union of old and new ports, in ascending order
// rather than order of use. Asking for 22 last gives {22, 8080, 9000}, and the new credential
// replaces the old one for the earlier ports too.
TEST(SessionProxyCache, OneCredentialCoversEveryPortUsedSoFar) {
  Fixture f;
  EXPECT_EQ(f.credential(9000), "cred-1");
  EXPECT_EQ(f.credential(8080), "cred-2");
  EXPECT_EQ(f.credential(9000), "cred-2");
  EXPECT_EQ(f.credential(8080), "cred-2");
  EXPECT_EQ(f.credential(22), "cred-3");
  EXPECT_EQ(f.minter->calls(), (std::vector<Ports>{{9000}, {8080, 9000}, {22, 8080, 9000}}));
  EXPECT_EQ(f.cache->mint_count(), 3u);
  EXPECT_TRUE(f.cache->fresh_for_port(8080).has_value());
  // Port 8081 was never requested, so a fresh credential for other ports doesn't count for it.
  EXPECT_FALSE(f.cache->fresh_for_port(8081).has_value());
}

// The first mint happens at 1000 s, so 2800 s is an age of exactly 1800 s and still reusable,
// while one nanosecond more is not. A clock reading earlier than the mint must count as fresh, not
// as a huge age.
TEST(SessionProxyCache, RefreshAfterHalfTheLifetime) {
  struct Case {
    const char* what;
    Duration later;
    bool reused;
  } cases[] = {
      {"just minted", Duration{1000, 0}, true},
      {"exactly 1800 s old", Duration{2800, 0}, true},
      {"a nanosecond older", Duration{2800, 1}, false},
      {"the clock went backwards", Duration{10, 0}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.credential(8080), "cred-1");
    f.clock->set(c.later);
    // The first mint for 8080 already covered 9000, so only age can force a new one here.
    EXPECT_EQ(f.credential(9000) == "cred-1", c.reused) << c.what;
    if (!c.reused) {
      // A refresh asks for all the ports gathered so far, not just the one that triggered it.
      EXPECT_EQ(f.minter->calls().back(), (Ports{8080, 9000})) << c.what;
      EXPECT_EQ(f.cache->mint_count(), 2u) << c.what;
    }
  }
}

// A Credentials cause keeps its kind and gets no wire kind. The other causes, even an invalid
// argument, become Retryable with AuthTokenMint. The message names the full port list that was
// attempted, and the original error stays reachable as the source.
TEST(SessionProxyCache, MintFailuresLeaveTheCacheAsItWas) {
  struct Case {
    Error cause;
    ErrorKind kind;
    std::optional<WireKind> wire;
    std::string message;
  } cases[] = {
      {Error(ErrorKind::Credentials, "AccessDeniedException"), ErrorKind::Credentials, std::nullopt,
       "could not mint a proxy auth token for port(s) [8080, 9000]: AccessDeniedException; the identity was refused, "
       "so the identical request fails the same way until the credential is fixed"},
      {Error(ErrorKind::Retryable, "ThrottlingException: slow down"), ErrorKind::Retryable, WireKind::AuthTokenMint,
       "could not mint a proxy auth token for port(s) [8080, 9000]: ThrottlingException: slow down; minting is inside "
       "the request path, so the identical request may succeed"},
      {Error::invalid_arg("allowedPorts[].port is 0"), ErrorKind::Retryable, WireKind::AuthTokenMint,
       "could not mint a proxy auth token for port(s) [8080, 9000]: allowedPorts[].port is 0; minting is inside the "
       "request path, so the identical request may succeed"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.credential(9000), "cred-1");
    f.minter->fail_with(c.cause);
    auto failed = f.auth(8080);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), c.kind);
    EXPECT_EQ(failed.error().wire_kind(), c.wire);
    EXPECT_EQ(failed.error().message(), c.message);
    ASSERT_TRUE(failed.error().source());
    EXPECT_EQ(failed.error().source()->message(), c.cause.message());
    // Only successful mints are counted, although the minter has been called twice by now.
    EXPECT_EQ(f.cache->mint_count(), 1u);
    // The minter is still set to fail, so this value can only come from the cache. The failed
    // request for 8080 hasn't made 9000 need a wider credential.
    EXPECT_EQ(f.credential(9000), "cred-1");  // still cached
    f.minter->fail_with(std::nullopt);
    // The minter numbers its calls, failed ones included: call 1 succeeded, call 2 failed, so this
    // one is the third.
    EXPECT_EQ(f.credential(8080), "cred-3");  // a later call simply tries again
  }
}

TEST(SessionProxyCache, TheCredentialEntryIsFoundIgnoringCase) {
  Fixture f;
  f.minter->name_credential("x-aws-proxy-auth");
  auto token = f.auth(9000);
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(session::proxy_auth_from_token_map(*token).value(), "cred-1");

  // Here the mint itself succeeds, but its map lacks the credential entry. The error lists the
  // keys that did arrive, escaped and without their values, and nothing is cached or counted.
  Fixture g;
  g.minter->omit_credential();
  g.minter->mint_also({{"Authorization", "x"}, {"X-aws-proxy-port", "9000"}, {"we\"ird", "y"}});
  auto refused = g.auth(9000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "the minted authToken map has no X-aws-proxy-auth key (it carries [\"Authorization\", "
            "\"X-aws-proxy-port\", \"we\\\"ird\"]); the response is a header map, not a token string \u2014 see "
            "docs/PLATFORM.md, \"Endpoint authentication\"");
  EXPECT_EQ(refused.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(refused.error().wire_kind(), WireKind::AuthTokenMint);
  EXPECT_EQ(g.cache->mint_count(), 0u);
  EXPECT_FALSE(g.cache->fresh_for_port(9000).has_value());
}

TEST(SessionProxyCache, HeaderListsForTheDaemonAndForOtherPorts) {
  Fixture plain;
  auto token = plain.auth(9000);
  ASSERT_TRUE(token.ok());
  // The minted map has no port entry, so the cache's own port 9000 is added.
  EXPECT_EQ(session::with_proxy_port_header(*plain.cache, *token),
            (HeaderList{{"X-aws-proxy-auth", "cred-1"}, {"X-aws-proxy-port", "9000"}}));
  EXPECT_EQ(session::proxy_headers_except_port(*token), (HeaderList{{"X-aws-proxy-auth", "cred-1"}}));

  Fixture own_port;
  // A port entry already in the map, in whatever case, wins: it keeps its spelling and the value
  // 7, and no second one is added. The list for other ports drops it, again ignoring case.
  own_port.minter->mint_also({{"x-aws-proxy-port", "7"}, {"X-aws-session", "s"}});
  auto carrying = own_port.auth(9000);
  ASSERT_TRUE(carrying.ok());
  EXPECT_EQ(session::with_proxy_port_header(*own_port.cache, *carrying),
            (HeaderList{{"X-aws-proxy-auth", "cred-1"}, {"X-aws-session", "s"}, {"x-aws-proxy-port", "7"}}));
  EXPECT_EQ(session::proxy_headers_except_port(*carrying),
            (HeaderList{{"X-aws-proxy-auth", "cred-1"}, {"X-aws-session", "s"}}));
}

TEST(SessionProxyCache, ClearingForgetsTheCredentialButNotTheCount) {
  Fixture f;
  EXPECT_EQ(f.credential(8080), "cred-1");
  f.cache->clear();
  EXPECT_FALSE(f.cache->fresh_for_port(8080).has_value());
  EXPECT_EQ(f.credential(9000), "cred-2");
  // Clearing also forgets the gathered ports. Otherwise this mint would have asked for {8080,
  // 9000}.
  EXPECT_EQ(f.minter->calls().back(), (Ports{9000}));
  EXPECT_EQ(f.cache->mint_count(), 2u);
}

// The flag is passed as a bare pointer, so the caller must keep it alive until the task has
// finished.
rt::Task<Result<ProxyToken>> auth_then_flag(std::shared_ptr<ProxyTokenCache> cache, std::atomic<bool>* done) {
  auto minting = session::auth_for_port(cache, 9000);
  auto token = co_await minting;
  done->store(true);
  co_return token;
}

TEST(SessionProxyCache, AMintInFlightDuringAClearIsHandedOutButNotCached) {
  Fixture f;
  f.minter->pause_each(Duration::from_millis(200));
  std::atomic<bool> done{false};
  // Runs on the shared runtime so that this thread is free to clear the cache meanwhile. The
  // minter records a call before it pauses, so once calls() is non-empty the mint is under way
  // with most of its 200 ms left.
  auto handle = rt::spawn(core::shared_runtime(), auth_then_flag(f.cache, &done));
  while (f.minter->calls().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  f.cache->clear();
  handle.wait();
  auto token = handle.take().take();
  ASSERT_TRUE(token.ok());
  EXPECT_EQ(token->minted.at("X-aws-proxy-auth"), "cred-1");
  // The waiting caller still gets its credential, but storing it would undo the clear. The mint
  // did succeed, so it is counted.
  EXPECT_FALSE(f.cache->fresh_for_port(9000).has_value());
  EXPECT_EQ(f.cache->mint_count(), 1u);
}

}  // namespace
}  // namespace quorvel
