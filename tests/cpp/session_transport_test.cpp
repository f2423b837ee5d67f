// The daemon request layer over a scripted backend: authentication headers
// and the token intent, the request deadline (minting included), the status
// table, the session builder and resume.
#include <gtest/gtest.h>

#include <chrono>

#include "app/session/transport.hpp"
#include "core/shared_runtime.hpp"
#include "session_test_support.hpp"

namespace quorvel {
namespace {

using session::Builder;
using session::HeaderList;
using session::Session;
using testing::ManualClock;
using testing::ScriptedBackend;
using testing::ScriptedMinter;

struct Parts {
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<ScriptedMinter> minter = std::make_shared<ScriptedMinter>();
};

Session build(Parts& parts, bool proxied, Duration timeout = Duration::from_secs(60)) {
  Builder b("vm.example:443", "agent-secret");
  b.with_backend(parts.backend).with_clock(parts.clock).with_request_timeout(timeout);
  if (proxied) b.with_token_minter(parts.minter);
  auto s = b.build(nullptr, nullptr);
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

Result<RozovuResponse> send(Session s, RozovuRequest r) {
  return core::block_on(session::rozovu_request(std::move(s), std::move(r))).take();
}

HeaderList headers_of(const RozovuRequest& r) { return r.headers; }

TEST(SessionTransport, AuthenticationHeadersFollowTheBearerToken) {
  using H = HeaderList;
  struct Case {
    const char* what;
    bool proxied;
    std::optional<std::string> token;
    H given;
    H sent;
  } cases[] = {
      {"the agent token", false, std::nullopt, {{"content-type", "application/json"}},
       {{"Authorization", "Bearer agent-secret"}, {"content-type", "application/json"}}},
      {"no token", false, "", {{"a", "1"}}, {{"a", "1"}}},
      {"another token", false, "tok-2", {}, {{"Authorization", "Bearer tok-2"}}},
      {"a caller's header is sent as given", false, "", {{"x-quorvel-core-token-intent", "none"}},
       {{"x-quorvel-core-token-intent", "none"}}},
      {"proxied", true, std::nullopt, {{"a", "1"}, {"b", "2"}},
       {{"X-aws-proxy-auth", "cred-1"}, {"X-aws-proxy-port", "9000"}, {"Authorization", "Bearer agent-secret"},
        {"a", "1"}, {"b", "2"}}},
      {"proxied health", true, "", {}, {{"X-aws-proxy-auth", "cred-1"}, {"X-aws-proxy-port", "9000"}}},
  };
  for (const auto& c : cases) {
    Parts parts;
    Session s = build(parts, c.proxied);
    RozovuRequest r = RozovuRequest::new_("POST", "/v1/exec/start");
    r.headers = c.given;
    r.bearer_token = c.token;
    auto reply = send(s, r);
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().message();
    auto sent = parts.backend->sent();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(headers_of(sent[0]), c.sent) << c.what;
    EXPECT_EQ(sent[0].path, "/v1/exec/start") << c.what;
  }
}

TEST(SessionTransport, WithoutAgentTokenMarksTheRequest) {
  auto r = RozovuRequest::without_agent_token(RozovuRequest::new_("GET", "/v1/health"));
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.bearer_token, "");
  EXPECT_EQ(r.method, "GET");
  EXPECT_FALSE(r.timeout.has_value());
}

TEST(SessionTransport, ARequestWithoutATimeoutGetsTheSessions) {
  Parts parts;
  Session s = build(parts, false, Duration::from_secs(7));
  ASSERT_TRUE(send(s, RozovuRequest::new_("GET", "/v1/procs")).ok());
  RozovuRequest own = RozovuRequest::new_("GET", "/v1/fs/tar?path=%2F");
  own.timeout = Duration::from_secs(900);
  ASSERT_TRUE(send(s, own).ok());
  auto sent = parts.backend->sent();
  EXPECT_EQ(sent[0].timeout, Duration::from_secs(7));
  EXPECT_EQ(sent[1].timeout, Duration::from_secs(900));
}

TEST(SessionTransport, TheDeadlineCoversTheExchange) {
  Parts parts;
  parts.backend = std::make_shared<ScriptedBackend>(std::vector{ScriptedBackend::hang()});
  Session s = build(parts, false, Duration::from_millis(200));
  auto started = std::chrono::steady_clock::now();
  auto reply = send(s, RozovuRequest::new_("POST", "/v1/exec/start"));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "POST /v1/exec/start exceeded its request timeout (including proxy authentication)");
  EXPECT_EQ(reply.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(reply.error().wire_kind(), WireKind::Transport);
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(SessionTransport, TheDeadlineCoversMintingAndAnAbandonedMintStoresNothing) {
  Parts parts;
  parts.minter->pause_each(Duration::from_secs(3600));
  Session s = build(parts, true, Duration::from_millis(200));
  auto reply = send(s, RozovuRequest::without_agent_token(RozovuRequest::new_("GET", "/v1/health")));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "GET /v1/health exceeded its request timeout (including proxy authentication)");
  EXPECT_TRUE(parts.backend->sent().empty());
  EXPECT_EQ(s.proxy_mint_count(), 0u);

  // The abandoned mint let go of the mint lock: the next request mints at once.
  parts.minter->pause_each({});
  ASSERT_TRUE(send(s, RozovuRequest::new_("GET", "/v1/procs")).ok());
  EXPECT_EQ(parts.minter->calls().size(), 2u);
  EXPECT_EQ(s.proxy_mint_count(), 1u);
}

TEST(SessionTransport, MintFailuresEndTheRequestBeforeAnythingIsSent) {
  Parts parts;
  parts.minter->fail_with(Error(ErrorKind::Credentials, "the identity is unknown"));
  Session s = build(parts, true);
  auto reply = send(s, RozovuRequest::new_("GET", "/v1/procs"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Credentials);
  EXPECT_TRUE(parts.backend->sent().empty());
}

TEST(SessionTransport, BackendFailuresAndStatusErrorsComeBackAsTheyAre) {
  Parts parts;
  parts.backend = std::make_shared<ScriptedBackend>(std::vector{
      ScriptedBackend::fail(session::wire_failure("GET", "/v1/procs", "connection refused")),
      ScriptedBackend::reply(404, "  {\"error\":\"not_found\"}\n"), ScriptedBackend::reply(204)});
  Session s = build(parts, false);
  auto wire = send(s, RozovuRequest::new_("GET", "/v1/procs"));
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().message(), "GET /v1/procs failed on the wire: connection refused");
  ASSERT_TRUE(wire.error().source());
  EXPECT_EQ(wire.error().source()->message(), "connection refused");
  auto refused = send(s, RozovuRequest::new_("GET", "/v1/exec/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "GET /v1/exec/x -> 404: {\"error\":\"not_found\"}");
  EXPECT_EQ(refused.error().wire_kind(), WireKind::NotFound);
  EXPECT_EQ(refused.error().http_status(), 404);
  auto ok = send(s, RozovuRequest::new_("POST", "/v1/exec/x/ack"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 204);
}

TEST(SessionTransport, StatusTable) {
  struct Case {
    std::uint16_t status;
    ErrorKind kind;
    std::optional<WireKind> wire;
  } cases[] = {
      {400, ErrorKind::Protocol, WireKind::ProtocolError},
      {401, ErrorKind::Credentials, WireKind::Unauthorized},
      {404, ErrorKind::Protocol, WireKind::NotFound},
      {408, ErrorKind::Retryable, WireKind::RequestTimeout},
      {409, ErrorKind::Protocol, WireKind::Conflict},
      {410, ErrorKind::Protocol, WireKind::StdinClosed},
      {413, ErrorKind::Protocol, WireKind::TooLarge},
      {503, ErrorKind::Retryable, WireKind::NotBootstrapped},
      {507, ErrorKind::Platform, WireKind::InsufficientStorage},
      {500, ErrorKind::Retryable, WireKind::ServerError},
      {502, ErrorKind::Retryable, WireKind::ServerError},
      {599, ErrorKind::Retryable, WireKind::ServerError},
      {600, ErrorKind::Retryable, WireKind::ServerError},
      {100, ErrorKind::Protocol, std::nullopt},
      {199, ErrorKind::Protocol, std::nullopt},
      {302, ErrorKind::Protocol, std::nullopt},
      {402, ErrorKind::Protocol, std::nullopt},
      {403, ErrorKind::Protocol, std::nullopt},
      {405, ErrorKind::Protocol, std::nullopt},
      {411, ErrorKind::Protocol, std::nullopt},
      {414, ErrorKind::Protocol, std::nullopt},
      {499, ErrorKind::Protocol, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = session::check_status(c.status, "nope", "GET", "/v1/x");
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().kind(), c.kind) << c.status;
    EXPECT_EQ(r.error().wire_kind(), c.wire) << c.status;
    EXPECT_EQ(r.error().message(), "GET /v1/x -> " + std::to_string(c.status) + ": nope");
  }
  for (std::uint16_t ok : {200, 201, 204, 299}) EXPECT_TRUE(session::check_status(ok, "ignored", "GET", "/v1/x").ok());
}

TEST(SessionTransport, StatusMessagesQuoteTheBodysTrimmedStart) {
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "GET /v1/exec/x -> 404"},
      {" \r\n\t \u3000", "GET /v1/exec/x -> 404"},
      {"  gone \n", "GET /v1/exec/x -> 404: gone"},
      {std::string(600, 'a'), "GET /v1/exec/x -> 404: " + std::string(512, 'a')},
      // The cut falls inside a two-byte character: its first byte is replaced.
      {std::string(511, 'b') + "\xc3\xa9", "GET /v1/exec/x -> 404: " + std::string(511, 'b') + "\xef\xbf\xbd"},
      {"bad \xff byte", "GET /v1/exec/x -> 404: bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    auto r = session::check_status(404, c.body, "GET", "/v1/exec/x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SessionTransport, KindOfEveryWireKind) {
  const std::pair<WireKind, ErrorKind> table[] = {
      {WireKind::Unauthorized, ErrorKind::Credentials},   {WireKind::ProtocolError, ErrorKind::Protocol},
      {WireKind::NotFound, ErrorKind::Protocol},          {WireKind::Conflict, ErrorKind::Protocol},
      {WireKind::StdinClosed, ErrorKind::Protocol},       {WireKind::TooLarge, ErrorKind::Protocol},
      {WireKind::RequestTimeout, ErrorKind::Retryable},   {WireKind::NotBootstrapped, ErrorKind::Retryable},
      {WireKind::ServerError, ErrorKind::Retryable},      {WireKind::Transport, ErrorKind::Retryable},
      {WireKind::AuthTokenMint, ErrorKind::Retryable},    {WireKind::InsufficientStorage, ErrorKind::Platform},
      {WireKind::OutputGap, ErrorKind::Platform},         {WireKind::ExecTimeout, ErrorKind::Timeout},
  };
  static_assert(std::size(table) == kWireKindCount);
  for (auto [wire, kind] : table) {
    EXPECT_EQ(session::kind_of_wire_kind(wire), kind) << wire_kind_name(wire);
    Error e = session::wire_error(wire, "m");
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.wire_kind(), wire);
  }
}

TEST(SessionTransport, UndecodableRepliesNameTheRequestAndKeepTheDecoderError) {
  Error e = session::undecodable_reply("GET", "/v1/procs", Error(ErrorKind::Platform, "missing field `procs` at line 1 column 2"));
  EXPECT_EQ(e.message(),
            "GET /v1/procs answered a body this client cannot read: missing field `procs` at line 1 column 2; check "
            "/v1/schema for the daemon's protocol version");
  EXPECT_EQ(e.kind(), ErrorKind::Protocol);
  EXPECT_EQ(e.wire_kind(), WireKind::ProtocolError);
  ASSERT_TRUE(e.source());
  EXPECT_EQ(e.source()->message(), "missing field `procs` at line 1 column 2");
}

TEST(SessionBuilder, DefaultsAndTheMissingPortsRefusal) {
  Parts parts;
  auto direct = Builder("host", "tok").with_backend(parts.backend).with_clock(parts.clock).build(nullptr, nullptr);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->port(), 9000);
  EXPECT_EQ(direct->request_timeout(), Duration::from_secs(60));
  EXPECT_EQ(direct->egress_posture(), session::EgressPosture::Unsealed);
  EXPECT_EQ(direct->proxy_mint_count(), std::nullopt);
  EXPECT_EQ(direct->proxy(), nullptr);
  EXPECT_EQ(direct->repr(), "Session(endpoint=\"host\", port=9000)");

  auto proxied = Builder("h\"q", "tok").with_port(8443).with_token_minter(parts.minter).with_clock(parts.clock)
                     .with_backend(parts.backend).build(nullptr, nullptr);
  ASSERT_TRUE(proxied.ok());
  EXPECT_EQ(proxied->proxy_mint_count(), 0u);
  EXPECT_EQ(proxied->proxy()->daemon_port(), 8443);
  EXPECT_EQ(proxied->proxy()->refresh_after(), Duration::from_secs(1800));
  EXPECT_EQ(proxied->repr(), "Session(endpoint=\"h\\\"q\", port=8443)");
  auto with_password =
      Builder("https://me:s3cr3t@vm.example", "tok").with_backend(parts.backend).with_clock(parts.clock).build(nullptr, nullptr);
  ASSERT_TRUE(with_password.ok());
  EXPECT_EQ(with_password->repr(), "Session(endpoint=\"https://<redacted>@vm.example\", port=9000)");

  for (bool with_backend : {false, true}) {
    Builder b("host", "tok");
    if (with_backend) b.with_backend(parts.backend); else b.with_clock(parts.clock);
    auto missing = b.build(nullptr, nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Precondition);
    EXPECT_EQ(missing.error().message(),
              "a session needs a backend and a clock: set both with with_backend and with_clock, or build through "
              "core's SessionBuilder::build");
  }
}

TEST(SessionBuilder, FactoriesFillWhatIsMissing) {
  Parts parts;
  std::vector<std::pair<std::string, Duration>> asked;
  auto backends = [&](std::string_view endpoint, Duration timeout) -> Result<std::shared_ptr<SessionBackend>> {
    asked.emplace_back(std::string(endpoint), timeout);
    return std::shared_ptr<SessionBackend>(parts.backend);
  };
  auto built = Builder("vm:1", "tok").with_request_timeout(Duration::from_secs(5)).build(backends, [&] {
    return std::shared_ptr<Clock>(parts.clock);
  });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, Duration>>{{"vm:1", Duration::from_secs(5)}}));
  EXPECT_EQ(built->clock(), parts.clock);

  auto refused = Builder("vm:1", "tok").build(
      [](std::string_view, Duration) -> Result<std::shared_ptr<SessionBackend>> {
        return Error(ErrorKind::Unexpected, "could not build an HTTP client: no trust store");
      },
      nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "could not build an HTTP client: no trust store");
}

TEST(SessionBuilder, AResumeMovesEveryCopyToTheNewEndpointAndEmptiesTheCache) {
  Parts parts;
  auto second = std::make_shared<ScriptedBackend>();
  std::vector<std::string> endpoints;
  auto backends = [&](std::string_view endpoint, Duration) -> Result<std::shared_ptr<SessionBackend>> {
    endpoints.emplace_back(endpoint);
    if (endpoint == "broken:1") return Error(ErrorKind::Unexpected, "could not build an HTTP client: x");
    return std::shared_ptr<SessionBackend>(endpoints.size() == 1 ? parts.backend : second);
  };
  auto built = Builder("old:1", "tok").with_clock(parts.clock).with_token_minter(parts.minter).build(backends, nullptr);
  ASSERT_TRUE(built.ok());
  Session original = built.value();
  Session copy = original;
  ASSERT_TRUE(send(copy, RozovuRequest::new_("GET", "/v1/procs")).ok());
  EXPECT_EQ(parts.minter->calls().size(), 1u);

  ASSERT_TRUE(original.resume_at("new:2").ok());
  EXPECT_EQ(copy.endpoint(), "new:2");
  EXPECT_EQ(copy.repr(), "Session(endpoint=\"new:2\", port=9000)");
  ASSERT_TRUE(send(copy, RozovuRequest::new_("GET", "/v1/procs")).ok());
  EXPECT_EQ(second->sent().size(), 1u);
  EXPECT_EQ(parts.minter->calls().size(), 2u);  // the cache was emptied: a new credential
  EXPECT_EQ(copy.proxy_mint_count(), 2u);

  auto failed = original.resume_at("broken:1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(copy.endpoint(), "new:2");  // nothing changed

  auto fixed = Builder("old:1", "tok").with_clock(parts.clock).with_backend(parts.backend).build(nullptr, nullptr);
  ASSERT_TRUE(fixed.ok());
  auto refused = fixed->resume_at("new:2");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Precondition);
}

TEST(SessionBuilder, DeadlinesSaturateThirtyYearsAhead) {
  ManualClock clock;
  clock.set(Duration{10, 900'000'000});
  EXPECT_EQ(session::deadline_after(clock, Duration{1, 200'000'000}), (Duration{12, 100'000'000}));
  EXPECT_EQ(session::deadline_after(clock, Duration{~std::uint64_t{0}, 0}), (Duration{10 + 946'080'000, 900'000'000}));
  EXPECT_EQ(session::time_left(clock, Duration{12, 100'000'000}), (Duration{1, 200'000'000}));
  EXPECT_EQ(session::time_left(clock, Duration{10, 0}), Duration{});
}

}  // namespace
}  // namespace quorvel
