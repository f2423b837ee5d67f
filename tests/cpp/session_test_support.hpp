// Test doubles for the session's ports (a scripted backend, a scripted minter,
// a clock the test moves) and a raw HTTP/1.1 server on 127.0.0.1 whose
// replies a test writes byte by byte.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/ports/adapters.hpp"
#include "app/session/proxy.hpp"
#include "app/session/session.hpp"
#include "edges/system/runtime_clock.hpp"

#include "loopback.hpp"

namespace quorvel::testing {

// Elapsed time moves only when the test says so; sleeps are real.
class ManualClock final : public Clock {
 public:
  std::string debug() const override { return "ManualClock"; }
  Duration elapsed() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  rt::Task<void> sleep(Duration d) override { return edges::sleep_for(d); }
  UnixTime unix_now() const override { return {}; }
  void set(Duration now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }

 private:
  mutable std::mutex mutex_;
  Duration now_ = Duration::from_secs(1000);
};

// Answers each request with the next scripted step (the last one repeats);
// a step without a reply never answers.
class ScriptedBackend final : public SessionBackend {
 public:
  struct Step {
    std::optional<Result<RozovuResponse>> reply;  // none: hang
  };

  static Step reply(std::uint16_t status, std::string body = {}) {
    RozovuResponse r;
    r.status = status;
    r.body = std::move(body);
    return Step{Result<RozovuResponse>(std::move(r))};
  }
  static Step fail(Error e) { return Step{Result<RozovuResponse>(std::move(e))}; }
  static Step hang() { return Step{}; }

  explicit ScriptedBackend(std::vector<Step> steps = {reply(200, "{}")}) : steps_(std::move(steps)) {}

  const std::string& base_url() const override { return base_; }
  std::optional<Duration> request_timeout() const override { return Duration::from_secs(60); }

  rt::Task<Result<RozovuResponse>> send(RozovuRequest request) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      sent_.push_back(request);
      step = steps_[std::min(next_, steps_.size() - 1)];
      ++next_;
    }
    if (!step.reply) {
      auto sleeping = edges::sleep_for(Duration::from_secs(3600));
      co_await sleeping;
      co_return Error(ErrorKind::Unexpected, "a hanging step woke up");
    }
    co_return std::move(*step.reply);
  }

  rt::Task<Result<RozovuStream>> send_streaming(RozovuRequest, Duration) override {
    co_return Error(ErrorKind::Unexpected, "the scripted backend does not stream");
  }

  std::vector<RozovuRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::string base_ = "https://daemon.test";
  mutable std::mutex mutex_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  std::vector<RozovuRequest> sent_;
};

// Mints a new credential per call ("cred-1", "cred-2", ...), or fails, after
// an optional pause; records each port list.
class ScriptedMinter final : public session::ProxyTokenMinter {
 public:
  rt::Task<Result<session::ProxyToken>> mint_for_ports(std::vector<std::uint16_t> ports) override {
    std::size_t n;
    Duration pause;
    std::optional<Error> failure;
    json::TextMap extra;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(ports);
      n = calls_.size();
      pause = pause_;
      failure = failure_;
      extra = extra_;
    }
    if (pause != Duration{}) {
      auto sleeping = edges::sleep_for(pause);
      co_await sleeping;
    }
    if (failure) co_return *failure;
    session::ProxyToken token;
    token.header_value = "cred-" + std::to_string(n);
    token.minted = extra;
    if (!omit_auth_) token.minted[auth_key_] = token.header_value;
    co_return token;
  }

  void pause_each(Duration d) {
    std::lock_guard lock(mutex_);
    pause_ = d;
  }
  void fail_with(std::optional<Error> e) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(e);
  }
  // Entries minted besides the credential; the credential's own key name.
  void mint_also(json::TextMap extra) { extra_ = std::move(extra); }
  void name_credential(std::string key) { auth_key_ = std::move(key); }
  void omit_credential() { omit_auth_ = true; }

  std::vector<std::vector<std::uint16_t>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::uint16_t>> calls_;
  Duration pause_{};
  std::optional<Error> failure_;
  json::TextMap extra_;
  std::string auth_key_ = "X-aws-proxy-auth";
  bool omit_auth_ = false;
};

// A plain-HTTP server on 127.0.0.1: for each connection it reads one request
// head (and a Content-Length body), then hands the socket to `reply`, which
// writes whatever bytes it likes; the connection is closed afterwards.
class RawHttpServer {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };
  using Reply = std::function<void(int fd, const Request&)>;

  explicit RawHttpServer(Reply reply) : reply_(std::move(reply)) {}

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  bool stopping() const { return server_.stopping(); }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Writes all of `data`; false once the peer has gone.
  static bool write_all(int fd, std::string_view data) { return testing::write_all(fd, data); }

  // Sleeps up to `ms`, returning early when the server stops.
  void pause(int ms) const {
    for (int waited = 0; waited < ms && !stopping(); waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  void serve(int fd) {
    std::string buf;
    char chunk[16384];
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    Request request{buf.substr(0, end), buf.substr(end + 4)};
    std::size_t length = 0;
    if (auto at = request.head.find("Content-Length: "); at != std::string::npos)
      length = std::stoul(request.head.substr(at + 16));
    while (request.body.size() < length) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      request.body.append(chunk, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    reply_(fd, request);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  LoopbackServer server_{16, [this](int fd) { serve(fd); }};  // last: stopped and joined first
};

}  // namespace quorvel::testing
