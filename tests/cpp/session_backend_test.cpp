// The system backend of a session against a raw local HTTP server: what goes
// on the wire, reply headers, the body caps (and the error body cut at its
// cap), the idle limit, wire failures, and streamed bodies with their watchdog.
#include <gtest/gtest.h>

#include <chrono>

#include "app/session/constants.hpp"
#include "core/shared_runtime.hpp"
#include "edges/system/system_adapters.hpp"
#include "session_test_support.hpp"

namespace quorvel {
namespace {

using testing::RawHttpServer;
using namespace std::chrono_literals;

std::unique_ptr<SessionBackend> backend_for(const std::string& endpoint, Duration timeout = Duration::from_secs(5)) {
  edges::SystemAdapters adapters;
  auto backend = adapters.http_backend(endpoint, timeout);
  if (!backend.ok()) throw std::runtime_error(backend.error().message());
  return std::move(backend).value();
}

Result<RozovuResponse> send(SessionBackend& backend, RozovuRequest request) {
  return core::block_on(backend.send(std::move(request))).take();
}

std::string chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return std::string(size) + std::string(data) + "\r\n";
}

// Writes `total` bytes of 'x' as chunks of up to 1 MiB, then the last chunk.
void write_chunked(int fd, std::size_t total) {
  const std::string piece(1 << 20, 'x');
  std::string head = chunk(piece);
  while (total > 0) {
    std::size_t n = std::min(total, piece.size());
    if (!RawHttpServer::write_all(fd, n == piece.size() ? std::string_view(head) : std::string_view(chunk(piece.substr(0, n)))))
      return;
    total -= n;
  }
  RawHttpServer::write_all(fd, "0\r\n\r\n");
}

TEST(SessionDaemonBackend, SendsThePathHeadersAndBodyAndReadsTheReply) {
  RawHttpServer server([](int fd, const RawHttpServer::Request&) {
    RawHttpServer::write_all(fd,
                             "HTTP/1.1 201 Created\r\nX-Twice: one\r\nx-twice: two\r\nX-Bytes: a\xff"
                             "b\r\nContent-Length: 5\r\n\r\nhello");
  });
  auto backend = backend_for(server.endpoint() + "/");
  EXPECT_EQ(backend->base_url(), server.endpoint());
  RozovuRequest r = RozovuRequest::new_("POST", "/v1/exec/start?x=%2F");
  r.headers = {{"Authorization", "Bearer t"}, {"content-type", "application/json"}};
  r.body = "{\"a\":1}";
  auto reply = send(*backend, r);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "hello");
  EXPECT_EQ(*reply->header("x-twice"), "two");
  EXPECT_EQ(*reply->header("x-bytes"), "a\xef\xbf\xbd"
                                       "b");
  EXPECT_EQ(reply->header("X-Twice"), nullptr);  // names are lower case

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/exec/start?x=%2F HTTP/1.1\r\n")) << seen[0].head;
  auto auth = seen[0].head.find("Authorization: Bearer t");
  auto type = seen[0].head.find("content-type: application/json");
  ASSERT_NE(auth, std::string::npos);
  EXPECT_LT(auth, type);
  EXPECT_EQ(seen[0].body, "{\"a\":1}");

  ASSERT_TRUE(send(*backend, RozovuRequest::new_("GET", "/v1/health")).ok());
  EXPECT_EQ(server.requests()[1].head.find("Content-Length"), std::string::npos);  // no body, none declared
}

TEST(SessionDaemonBackend, AnErrorBodyIsCutAtItsCapAndKeepsItsStatus) {
  struct Case {
    const char* what;
    std::function<void(int)> write;
  } cases[] = {
      {"declared", [](int fd) {
         RawHttpServer::write_all(fd, "HTTP/1.1 500 Oops\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'e'));
       }},
      {"chunked", [](int fd) {
         RawHttpServer::write_all(fd, "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n");
         write_chunked(fd, 3 << 20);
       }},
      {"until close", [](int fd) {
         RawHttpServer::write_all(fd, "HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n" + std::string(100000, 'e'));
       }},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&](int fd, const RawHttpServer::Request&) { c.write(fd); });
    auto backend = backend_for(server.endpoint());
    auto reply = send(*backend, RozovuRequest::new_("GET", "/v1/fs/file?path=%2Fx"));
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error().message();
    EXPECT_EQ(reply->status, 500) << c.what;
    EXPECT_EQ(reply->body.size(), session::kErrorBodyCap) << c.what;
  }
}

TEST(SessionDaemonBackend, ASuccessBodyMayFillTheCapButNotPassIt) {
  struct Case {
    std::size_t size;
    bool declared;
    bool accepted;
  } cases[] = {
      {session::kSuccessBodyCap + 1, true, false},
      {session::kSuccessBodyCap, false, true},
      {session::kSuccessBodyCap + 1, false, false},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&](int fd, const RawHttpServer::Request&) {
      if (c.declared) {
        // Only the head: the declared length alone is refused.
        RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.size) + "\r\n\r\n");
        return;
      }
      RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      write_chunked(fd, c.size);
    });
    // The cap is what is checked, not the time: half a gigabyte moves
    // slowly under the sanitizers on a busy machine.
    auto backend = backend_for(server.endpoint(), Duration::from_secs(600));
    auto reply = send(*backend, RozovuRequest::new_("GET", "/v1/fs/tar?path=%2F"));
    if (c.accepted) {
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->body.size(), c.size);
    } else {
      ASSERT_FALSE(reply.ok()) << c.size;
      EXPECT_EQ(reply.error().message(), "GET /v1/fs/tar?path=%2F response exceeds 536870912 bytes");
      EXPECT_EQ(reply.error().kind(), ErrorKind::Protocol);
      EXPECT_EQ(reply.error().wire_kind(), WireKind::TooLarge);
    }
  }
}

TEST(SessionDaemonBackend, ABodyThatStallsFailsAtTheExchangeLimit) {
  RawHttpServer server([](int fd, const RawHttpServer::Request&) {
    RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf ");
    std::this_thread::sleep_for(1500ms);
  });
  auto backend = backend_for(server.endpoint(), Duration::from_millis(300));
  auto started = std::chrono::steady_clock::now();
  auto reply = send(*backend, RozovuRequest::new_("GET", "/v1/fs/file?path=%2Fx"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().message(), "GET /v1/fs/file?path=%2Fx failed on the wire: timed out after 300ms");
  EXPECT_EQ(reply.error().kind(), ErrorKind::Retryable);
  EXPECT_EQ(reply.error().wire_kind(), WireKind::Transport);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);

  // A request's own timeout replaces the backend's.
  RozovuRequest longer = RozovuRequest::new_("GET", "/v1/fs/file?path=%2Fy");
  longer.timeout = Duration::from_millis(600);
  auto later = send(*backend, longer);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message(), "GET /v1/fs/file?path=%2Fy failed on the wire: timed out after 600ms");
}

TEST(SessionDaemonBackend, WireFailuresNameTheRequest) {
  struct Case {
    const char* what;
    std::function<void(int)> write;
    std::string cause;
  } cases[] = {
      {"cut mid-body", [](int fd) { RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"); },
       "connection closed before the response was complete"},
      {"no reply", [](int) {}, "connection closed before the response was complete"},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&](int fd, const RawHttpServer::Request&) { c.write(fd); });
    auto backend = backend_for(server.endpoint());
    auto reply = send(*backend, RozovuRequest::new_("GET", "/v1/procs"));
    ASSERT_FALSE(reply.ok()) << c.what;
    EXPECT_EQ(reply.error().message(), "GET /v1/procs failed on the wire: " + c.cause) << c.what;
    EXPECT_EQ(reply.error().wire_kind(), WireKind::Transport);
    ASSERT_TRUE(reply.error().source());
    EXPECT_EQ(reply.error().source()->message(), c.cause);
  }

  std::string closed;
  {
    RawHttpServer gone([](int, const RawHttpServer::Request&) {});
    closed = gone.endpoint();
  }
  auto backend = backend_for(closed);
  auto refused = send(*backend, RozovuRequest::new_("GET", "/v1/health"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "GET /v1/health failed on the wire: connection refused");

  RozovuRequest bad = RozovuRequest::new_("GET", "/v1/health");
  bad.headers = {{"bad name", "x"}};
  auto unformed = send(*backend, bad);
  ASSERT_FALSE(unformed.ok());
  EXPECT_TRUE(unformed.error().message().starts_with("GET /v1/health failed on the wire: invalid header name"))
      << unformed.error().message();
}

rt::Task<std::vector<std::string>> drain(SessionBackend& backend, RozovuRequest request, Duration silence,
                                         std::uint16_t* status, std::string* body) {
  auto opening = backend.send_streaming(std::move(request), silence);
  auto opened = co_await opening;
  std::vector<std::string> items;
  if (!opened.ok()) {
    items.push_back("open: " + opened.error().message());
    co_return items;
  }
  *status = opened->status;
  *body = opened->body;
  for (int i = 0; i < 6; ++i) {
    auto reading = opened->chunks->next();
    auto item = co_await reading;
    if (!item.ok()) {
      items.push_back("error: " + item.error().message());
    } else if (!item.value()) {
      items.push_back("end");
    } else {
      items.push_back(*item.value());
    }
  }
  co_return items;
}

TEST(SessionDaemonBackend, StreamedBodies) {
  struct Case {
    const char* what;
    std::function<void(int, const RawHttpServer&)> write;
    std::uint16_t status;
    std::string body;
    std::vector<std::string> items;
  } cases[] = {
      {"chunks then the end",
       [](int fd, const RawHttpServer&) {
         RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("event: a\n\n"));
         std::this_thread::sleep_for(100ms);
         RawHttpServer::write_all(fd, chunk("event: b\n\n") + "0\r\n\r\n");
       },
       200, "", {"event: a\n\n", "event: b\n\n", "end", "end", "end", "end"}},
      {"silence",
       [](int fd, const RawHttpServer& server) {
         RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("data"));
         server.pause(5000);
       },
       200, "",
       {"data",
        "error: GET /v1/exec/e/stream?offset=0 went silent for 1s, longer than the keepalive interval, so the "
        "connection is treated as dead",
        "end", "end", "end", "end"}},
      {"a refusal is read whole",
       [](int fd, const RawHttpServer&) {
         RawHttpServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nno exec e");
       },
       404, "no exec e", {"end", "end", "end", "end", "end", "end"}},
      {"a refusal whose body goes idle",
       [](int fd, const RawHttpServer& server) {
         RawHttpServer::write_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 20\r\n\r\nnot yet");
         server.pause(3000);
       },
       0, "", {"open: response body went idle"}},
      {"cut",
       [](int fd, const RawHttpServer&) {
         RawHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk("x"));
         std::this_thread::sleep_for(100ms);
         RawHttpServer::write_all(fd, "5\r\nab");
         std::this_thread::sleep_for(100ms);
       },
       200, "",
       {"x", "ab",
        "error: GET /v1/exec/e/stream?offset=0 failed on the wire: connection closed before the response was complete",
        "end", "end", "end"}},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&](int fd, const RawHttpServer::Request&) { c.write(fd, server); });
    auto backend = backend_for(server.endpoint(), Duration::from_millis(100));
    std::uint16_t status = 0;
    std::string body;
    auto items = core::block_on(drain(*backend, RozovuRequest::new_("GET", "/v1/exec/e/stream?offset=0"),
                                      Duration::from_secs(1), &status, &body))
                     .take();
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(body, c.body) << c.what;
    EXPECT_EQ(items, c.items) << c.what;
  }
}

}  // namespace
}  // namespace quorvel
