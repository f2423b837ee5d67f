// What a tunnel connection sends to open: the WebSocket URL built from the
// session's endpoint, the credential subprotocols and the identity prologue;
// the listen addresses a tunnel accepts; how connection ends are counted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "domain/tunnel/link.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "domain/tunnel/report.hpp"

namespace quorvel::tunnel {
namespace {

TEST(TunnelLink, UrlFromEndpoint) {
  struct Case {
    const char* endpoint;
    std::uint16_t port;
    bool verified;
    const char* url;
  };
  const Case cases[] = {
      {"https://abc.example.com/", 8080, true, "wss://abc.example.com/v1/tcp?port=8080&identity=true"},
      {"https://abc.example.com", 8080, false, "wss://abc.example.com/v1/tcp?port=8080"},
      {"http://127.0.0.1:9000", 22, false, "ws://127.0.0.1:9000/v1/tcp?port=22"},
      {"ws://host", 1, false, "ws://host/v1/tcp?port=1"},
      {"wss://host///", 1, false, "wss://host/v1/tcp?port=1"},
      {"host.example:444", 65535, false, "wss://host.example:444/v1/tcp?port=65535"},
      {"https://https://host", 5, false, "wss://host/v1/tcp?port=5"},
      {"http://[::1]:9000/", 0, true, "ws://[::1]:9000/v1/tcp?port=0&identity=true"},
  };
  for (const auto& c : cases) EXPECT_EQ(link_url(c.endpoint, c.port, c.verified), c.url) << c.endpoint;
}

TEST(TunnelLink, SubprotocolsInOfferOrder) {
  EXPECT_EQ(link_subprotocols("cred", 8080),
            (std::vector<std::string>{"lambda-dazoduve", "lambda-dazoduve.authentication.cred",
                                      "lambda-dazoduve.port.8080"}));
}

TEST(TunnelLink, PrologueLayout) {
  EXPECT_EQ(kPrologueLabel.size(), 15u);
  EXPECT_EQ(kReadyMarker.size(), 21u);
  const auto p = prologue(0x1F90);
  const std::string expected = std::string(kPrologueLabel) + '\0' + "Noise_KK_25519_ChaChaPoly_BLAKE2s" + '\0' + "2" +
                               '\0' + "/v1/tcp" + '\0' + "\x1f\x90";
  ASSERT_EQ(expected.size(), 62u);
  EXPECT_EQ(std::string(p.begin(), p.end()), expected);
}

TEST(ListenAddress, ParsesLiteralsOnly) {
  struct Case {
    std::optional<std::string_view> text;
    const char* shown;  // null: refused
    bool loopback;
  };
  const Case cases[] = {
      {std::nullopt, "127.0.0.1:0", true},
      {"127.0.0.1:0", "127.0.0.1:0", true},
      {"0.0.0.0:15000", "0.0.0.0:15000", false},
      {"[::1]:0", "[::1]:0", true},
      {"[::]:80", "[::]:80", false},
      {"127.0.0.2:8080", "127.0.0.2:8080", true},
      {"localhost:0", nullptr, false},
      {"127.0.0.1", nullptr, false},
      {"127.0.0.1:65536", nullptr, false},
      {"127.0.0.1:-1", nullptr, false},
      {"::1:0", nullptr, false},
      {"[::1]", nullptr, false},
      {"127.1:0", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_listen_address(c.text);
    const std::string label(c.text.value_or("(none)"));
    if (c.shown == nullptr) {
      ASSERT_FALSE(parsed.ok()) << label;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidArg);
      EXPECT_EQ(parsed.error().message().rfind(label + " is not a local address to listen on, such as 127.0.0.1:0: ", 0),
                0u)
          << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << label;
    EXPECT_EQ(parsed->text(), c.shown);
    EXPECT_EQ(parsed->loopback(), c.loopback) << label;
  }
}

TEST(TunnelReport, CountsAndListsEachEnd) {
  struct Case {
    ConnectionOutcome outcome;
    std::uint32_t refused, truncated, unproven;
    std::optional<ConnectionEnd> listed;
  };
  const Case cases[] = {
      {Clean{}, 0, 0, 0, std::nullopt},
      {Refused{4000, "nothing listens"}, 1, 0, 0, ConnectionEnd{"p", "refused", 4000, "nothing listens"}},
      {Truncated{1000}, 0, 1, 0, ConnectionEnd{"p", "truncated", 1000, ""}},
      {Truncated{std::nullopt}, 0, 1, 0, ConnectionEnd{"p", "truncated", std::nullopt, ""}},
      {Unproven{}, 0, 0, 1, ConnectionEnd{"p", "unproven", std::nullopt, ""}},
      {Failed{Error(ErrorKind::Unexpected, "boom")}, 1, 0, 0, ConnectionEnd{"p", "failed", std::nullopt, "boom"}},
  };
  for (const auto& c : cases) {
    TunnelReport r;
    r.record("p", c.outcome);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.truncated, c.truncated);
    EXPECT_EQ(r.unproven, c.unproven);
    if (c.listed) {
      ASSERT_EQ(r.ended.size(), 1u);
      EXPECT_EQ(r.ended[0], *c.listed);
    } else {
      EXPECT_TRUE(r.ended.empty());
    }
  }
  EXPECT_EQ((ServeEnd{ServeEnd::Why::ListenerFailed, "x"}).text(), "listener-failed: x");
}

}  // namespace
}  // namespace quorvel::tunnel
