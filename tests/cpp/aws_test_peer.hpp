// A small HTTP/1.1 server on 127.0.0.1 for the credential-chain tests: each
// request is recorded and answered by a handler. Keep-alive connections are
// served, one thread each, until the peer is destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loopback.hpp"

namespace quorvel::testing {

// Takes connections from a LoopbackServer, which hands each descriptor to serve. There, requests
// are cut out of a byte buffer that fill tops up from the socket, stored in requests_ under
// mutex_, and passed to the handler, whose reply goes back on the same connection. The handler
// runs outside the lock and may run on several connection threads at once, so state it shares
// needs its own guard. A request is stored before its handler runs, so a client that has read a
// reply will find its request in requests().
class LocalHttpPeer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
    std::string body;
    // Compares exactly and stored names are lower case, so `name` must be lower case too. The
    // first of repeated headers wins; the pointer belongs to this Request, and null means absent.
    const std::string* header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (k == name) return &v;
      return nullptr;
    }
    // Without a '?' find gives npos and the whole target is returned; "/a?b=1" gives "/a".
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit LocalHttpPeer(Handler handler) : handler_(std::move(handler)) {}

  LocalHttpPeer(const LocalHttpPeer&) = delete;
  LocalHttpPeer& operator=(const LocalHttpPeer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }
  int port() const { return server_.port(); }

  // Returns a copy, since connection threads may append while the caller reads.
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  // Reads more bytes into `buf`; false at EOF, on error or when stopping.
  bool fill(int fd, std::string& buf) {
    while (!server_.stopping()) {
      pollfd p{fd, POLLIN, 0};
      // The 100 ms limit brings an idle connection back to the stopping() check, so shutdown need
      // not wait for the client.
      int r = ::poll(&p, 1, 100);
      if (r < 0) return false;
      if (r == 0) continue;
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void serve(int fd) {
    std::string buf;
    while (!server_.stopping()) {
      std::size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill(fd, buf)) return close_fd(fd);
      Request req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      std::size_t line_end = head.find("\r\n");
      std::string line = head.substr(0, line_end);
      // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
      std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      // A head without headers has no line break, so pos starts at its end and the loop is
      // skipped.
      std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      std::size_t length = 0;
      while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string h = head.substr(pos, e - pos);
        pos = e + 2;
        std::size_t colon = h.find(':');
        if (colon == std::string::npos) continue;
        std::string name = h.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        while (!value.empty() && value.back() == ' ') value.pop_back();
        if (name == "content-length") length = std::stoul(value);
        req.headers.emplace_back(std::move(name), std::move(value));
      }
      while (buf.size() < length)
        if (!fill(fd, buf)) return close_fd(fd);
      req.body = buf.substr(0, length);
      // Bytes past the body stay in buf as the start of the next request.
      buf.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(req);
      }
      Reply reply = handler_(req);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      out += "content-length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      out += reply.body;
      if (!write_all(fd, out)) return close_fd(fd);
    }
    close_fd(fd);
  }

  static void close_fd(int fd) { ::close(fd); }

  // Declared before server_, so that it exists before a connection can reach serve.
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  LoopbackServer server_{64, [this](int fd) { serve(fd); }};  // last: stopped and joined first
};

}  // namespace quorvel::testing
