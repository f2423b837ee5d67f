// The one URL parser: absolute http(s) URLs taken apart into an endpoint and
// a target, endpoints written as URLs, and the texts an endpoint shows.
#include "domain/url.hpp"

#include <gtest/gtest.h>

#include "app/ports/http.hpp"

namespace quorvel {
namespace {

TEST(HttpUrl, SplitsSchemeHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    bool ip;
    int port;
    const char* authority;
    const char* target;
  } cases[] = {
      {"https://example.com", true, "example.com", false, 443, "example.com", "/"},
      {"HTTP://example.com/a/b?x=1&y=2#frag", false, "example.com", false, 80, "example.com", "/a/b?x=1&y=2"},
      {"https://[::1]:8443/x", true, "::1", true, 8443, "[::1]:8443", "/x"},
      {"http://[fe80::1]/", false, "fe80::1", true, 80, "[fe80::1]", "/"},
      {"http://127.0.0.1:8080?q", false, "127.0.0.1", true, 8080, "127.0.0.1:8080", "/?q"},
      {"https://s3.us-east-1.amazonaws.com:443/b/k", true, "s3.us-east-1.amazonaws.com", false, 443,
       "s3.us-east-1.amazonaws.com", "/b/k"},
      {"http://169.254.169.254/latest/api/token", false, "169.254.169.254", true, 80, "169.254.169.254",
       "/latest/api/token"},
  };
  for (const auto& c : cases) {
    auto t = parse_http_url(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->endpoint.tls, c.tls) << c.url;
    EXPECT_EQ(t->endpoint.host, c.host) << c.url;
    EXPECT_EQ(t->endpoint.ip_literal, c.ip) << c.url;
    EXPECT_EQ(t->endpoint.port, c.port) << c.url;
    EXPECT_EQ(t->endpoint.authority(), c.authority) << c.url;
    EXPECT_EQ(t->endpoint.base_path, "") << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
}

TEST(HttpUrl, RefusesMalformedUrls) {
  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"example.com/path", "is not absolute"},
      {"ftp://example.com/", "URL scheme \"ftp\" is not http or https"},
      {"https://", "has no host"},
      {"https:///path", "has no host"},
      {"https://:443/", "has no host"},
      {"https://user:pw@example.com/", "has user info"},
      {"https://example.com:0/", "invalid port"},
      {"https://example.com:65536/", "invalid port"},
      {"https://example.com:/", "invalid port"},
      {"https://example.com:8a/", "invalid port"},
      {"https://[::1/", "unclosed IPv6"},
      {"https://[::g]/", "invalid IPv6"},
      {"https://[::1]x/", "invalid authority"},
      {"https://exa mple.com/", "whitespace or a control character"},
      {"https://example.com/a\r\nX-Evil: 1", "whitespace or a control character"},
      {"https://exa$mple.com/", "invalid host"},
  };
  for (const auto& c : cases) {
    auto t = parse_http_url(c.url);
    ASSERT_FALSE(t.ok()) << c.url;
    EXPECT_EQ(t.error().kind(), ErrorKind::InvalidArg) << c.url;
    EXPECT_NE(t.error().message().find(c.reason), std::string::npos) << c.url << ": " << t.error().message();
    // The client refuses the same text with the same reason.
    auto request = http::request_to("GET", c.url);
    ASSERT_FALSE(request.ok()) << c.url;
    EXPECT_EQ(request.failure().kind, http::Failure::Kind::InvalidUrl);
    EXPECT_EQ(request.failure().message, t.error().message());
  }
  // The refusal of a URL with user info never quotes it.
  auto with_password = parse_http_url("https://user:SECRET@example.com/x");
  ASSERT_FALSE(with_password.ok());
  EXPECT_EQ(with_password.error().message(), "URL \"https://<redacted>@example.com/x\" has user info");
}

TEST(HttpUrl, UserInfoIsRedactedWhereverAUrlIsQuoted) {
  const struct {
    std::string_view text;
    std::string_view shown;
  } rows[] = {
      {"https://user:SECRET@host", "https://<redacted>@host"},
      {"https://user:SECRET@host:8443/a/b?c=d#e", "https://<redacted>@host:8443/a/b?c=d#e"},
      {"http://SECRET@host/", "http://<redacted>@host/"},
      {"HTTPS://user:SECRET@host", "HTTPS://<redacted>@host"},
      {"wss://user:SECRET@host/v1/tcp?port=1", "wss://<redacted>@host/v1/tcp?port=1"},
      // The last "@" ends the user info: a password may hold one, or a "/".
      {"https://user:SE@CRET@host", "https://<redacted>@host"},
      {"https://user:SE/CRET@host/x", "https://<redacted>@host/x"},
      // An endpoint without a scheme, as endpoints may be given.
      {"user:SECRET@host", "<redacted>@host"},
      {"user:SECRET@host/x?u=http://y", "<redacted>@host/x?u=http://y"},
      // The library's own prefix in front of a URL given with its scheme.
      {"https://HTTPS://user:SECRET@host", "https://<redacted>@host"},
      // "@" only in the query or the fragment is no user info.
      {"https://host/x?to=a@b", "https://host/x?to=a@b"},
      {"https://host#a@b", "https://host#a@b"},
      {"https://host/path", "https://host/path"},
      {"host:9000", "host:9000"},
      {"", ""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(redact_url(r.text), r.shown) << r.text;
    EXPECT_EQ(redact_url(r.shown), r.shown) << r.shown;
  }
}

// An endpoint written as a URL keeps its path as the base path; request
// targets follow it.
TEST(HttpUrl, EndpointsWrittenAsUrls) {
  struct Case {
    const char* url;
    const char* shown;  // Endpoint::url()
    const char* base_path;
    const char* target;  // of "/v1/x"
  } cases[] = {
      {"https://example.com", "https://example.com", "", "/v1/x"},
      {"HTTP://localhost:9000/base/", "http://localhost:9000/base", "/base", "/base/v1/x"},
      {"https://example.com:443//", "https://example.com", "", "/v1/x"},
      {"http://[::1]:8080/a/b", "http://[::1]:8080/a/b", "/a/b", "/a/b/v1/x"},
      {"http://127.0.0.1:80", "http://127.0.0.1", "", "/v1/x"},
  };
  for (const auto& c : cases) {
    Endpoint e;
    auto why = take_apart_endpoint_url(c.url, e);
    ASSERT_FALSE(why) << c.url << ": " << *why;
    EXPECT_EQ(e.url(), c.shown) << c.url;
    EXPECT_EQ(e.base_path, c.base_path) << c.url;
    EXPECT_EQ(e.target("/v1/x"), c.target) << c.url;
  }
  Endpoint e;
  EXPECT_EQ(take_apart_endpoint_url("https://u@example.com", e), "has user info");
  EXPECT_TRUE(has_http_scheme("HtTpS://x"));
  EXPECT_FALSE(has_http_scheme("ftp://x"));
  EXPECT_FALSE(has_http_scheme("https:/x"));
}

// A base URL is taken apart once; one that is not a URL fails every request
// with the client's refusal of the whole URL.
TEST(HttpUrl, BaseUrlsTheirRequestPathsFollow) {
  http::BaseUrl vm("https://vm.example:8443/agent/");
  auto health = vm.request("GET", "/v1/health?x=1");
  ASSERT_TRUE(health.ok()) << health.failure().message;
  EXPECT_EQ(health.value().method, "GET");
  EXPECT_EQ(health.value().endpoint.authority(), "vm.example:8443");
  EXPECT_EQ(health.value().target, "/agent/v1/health?x=1");
  EXPECT_EQ(health.value().url(), "https://vm.example:8443/agent/v1/health?x=1");

  http::BaseUrl bad("https://vm.example:99999");
  EXPECT_EQ(bad.text(), "https://vm.example:99999");
  auto refused = bad.request("GET", "/v1/health");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().kind, http::Failure::Kind::InvalidUrl);
  EXPECT_EQ(refused.failure().message, "URL \"https://vm.example:99999/v1/health\" has an invalid port");
}

}  // namespace
}  // namespace quorvel
