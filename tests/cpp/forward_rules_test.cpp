// The port forward's rules on their own: which Host values name the local
// address, declared sizes, where a request goes, and which headers are the
// connection's own.
#include "domain/forward/forward_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::forward {
namespace {

// Table tests of the forward's pure functions, run on plain values without a connection. This
// helper turns a literal into the listen address that the Host test passes as the local side; it
// takes value() unchecked, so its argument must be a valid address. The other tests cover the
// parsing of a declared length, the joining of a base address with a request target, the removal
// of connection headers and the texts for refused statuses. They share no state.
tunnel::ListenAddress listening(std::string_view text) { return tunnel::parse_listen_address(text).value(); }

TEST(ForwardRules, HostNamesTheLocalAddress) {
  struct Case {
    const char* local;
    std::vector<std::string_view> hosts;
    bool accepted;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", {"127.0.0.1:8080"}, true},
      {"127.0.0.1:8080", {"localhost:8080"}, true},
      {"127.0.0.1:8080", {"LOCALHOST:8080"}, true},
      {"127.0.0.1:8080", {"127.0.0.2:8080"}, true},
      {"127.0.0.1:8080", {"[::1]:8080"}, true},
      {"[::1]:8080", {"127.0.0.1:8080"}, true},
      {"127.0.0.1:8080", {"example.com:8080"}, false},
      {"127.0.0.1:8080", {"127.0.0.1:8081"}, false},
      {"127.0.0.1:8080", {"user@127.0.0.1:8080"}, false},
      {"127.0.0.1:8080", {"127.0.0.1:8080", "127.0.0.1:8080"}, false},
      {"127.0.0.1:8080", {}, false},
      {"127.0.0.1:8080", {"127.0.0.1:"}, false},
      {"127.0.0.1:8080", {"127.0.0.1:8080 "}, false},
      {"127.0.0.1:8080", {"10.0.0.1:8080"}, false},
      {"127.0.0.1:80", {"localhost"}, true},
      {"127.0.0.1:8080", {"localhost"}, false},
      {"[::1]:80", {"[::1]"}, true},
      {"10.1.2.3:8080", {"10.1.2.3:8080"}, true},
      {"10.1.2.3:8080", {"127.0.0.1:8080"}, false},
      {"10.1.2.3:8080", {"localhost:8080"}, false},
  };
  for (const auto& c : cases) {
    std::string label = std::string(c.local) + " <-";
    for (auto h : c.hosts) label += " " + std::string(h);
    EXPECT_EQ(host_names_local(c.hosts, listening(c.local)), c.accepted) << label;
  }
}

TEST(ForwardRules, DeclaredLengths) {
  // A single leading plus is taken, but a second sign, a minus or a trailing space is not. The
  // 23-digit value does not fit 64 bits and gives nullopt, not a clipped number.
  EXPECT_EQ(declared_length("16777217"), 16777217u);
  EXPECT_EQ(declared_length("+5"), 5u);
  EXPECT_EQ(declared_length("++5"), std::nullopt);
  EXPECT_EQ(declared_length("-5"), std::nullopt);
  EXPECT_EQ(declared_length("5 "), std::nullopt);
  EXPECT_EQ(declared_length(""), std::nullopt);
  EXPECT_EQ(declared_length("99999999999999999999999"), std::nullopt);
}

TEST(ForwardRules, TargetUrl) {
  EXPECT_EQ(target_url("abc.example.com/", "/p?q=1%20"), "https://abc.example.com/p?q=1%20");
  EXPECT_EQ(target_url("http://127.0.0.1:9000//", "/x"), "http://127.0.0.1:9000/x");
  EXPECT_EQ(target_url("https://h", "rel"), "https://h/rel");
  EXPECT_EQ(target_url("HTTPS://h", "/"), "https://HTTPS://h/");
}

TEST(ForwardRules, HopByHopHeaders) {
  // X-Custom is an ordinary header that has to go because Connection names it; X-Kept is named
  // nowhere and stays.
  Headers h = {{"Connection", "keep-alive, X-Custom"}, {"X-Custom", "1"}, {"Keep-Alive", "5"},
               {"TE", "trailers"}, {"X-Kept", "yes"}, {"Upgrade", "websocket"}, {"Transfer-Encoding", "chunked"}};
  Headers plain = h;
  strip_hop_by_hop(plain, false);
  EXPECT_EQ(plain, (Headers{{"X-Kept", "yes"}}));
  Headers upgrade = h;
  strip_hop_by_hop(upgrade, true);
  // For an upgrade, Connection is written anew at the end with "upgrade" alone, so keep-alive and
  // X-Custom do not come back with it.
  EXPECT_EQ(upgrade, (Headers{{"X-Kept", "yes"}, {"Upgrade", "websocket"}, {"Connection", "upgrade"}}));
}

TEST(ForwardRules, RefusalTexts) {
  EXPECT_EQ(refusal_text(200, 1), std::nullopt);
  EXPECT_NE(refusal_text(403, 8080)->find("port 8080 (403 Access to port denied)"), std::string::npos);
  EXPECT_NE(refusal_text(502, 8080)->find("nothing listening on port 8080 (502)"), std::string::npos);
  // rfind with position 0 can match at the start only, so this tests a prefix and leaves the rest
  // of the text free.
  EXPECT_EQ(refusal_text(401, 8080)->rfind("the endpoint proxy rejected the credential (401).", 0), 0u);
}

}  // namespace
}  // namespace quorvel::forward
