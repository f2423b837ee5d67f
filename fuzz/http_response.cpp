// The HTTP client's handling of what a peer answers, and the daemon
// transport's rules on top of it. A loopback peer answers every request on
// every connection with the input's bytes; then the same answer is read every
// way the library reads one, and the ways must agree:
// - whole (send), and whole under a body limit: the same response while the
//   body fits, a TooLarge failure naming the limit once it does not;
// - streamed piece by piece (next), and streamed into the caller's memory
//   (next_into, which reads a body of declared length past the parser): the
//   same status, headers and body, failing exactly when the whole read fails;
// - a HEAD request: never a body;
// - through the daemon backend: the buffered reply (an error body kept to its
//   first 64 KiB), the streamed reply's status check, and the whole-body
//   read with its cap and its declared length;
// - a connection is reused only when it carries nothing but the next
//   answer: a reused one that held stray bytes would read another response.
// The status of a response whose first line is a final status line is that
// status, and a body with one plain Content-Length has that length.
//
// Input: one byte of options, then the peer's answer. Option bit 0 keeps the
// peer's connections open after an answer (for reuse; an answer that needs
// the end of the connection then gets it after a short wait).
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ports/adapters.hpp"
#include "app/ports/http.hpp"
#include "app/session/constants.hpp"
#include "app/session/transfer.hpp"
#include "app/session/transport.hpp"
#include "core/shared_runtime.hpp"
#include "domain/json/utf8.hpp"
#include "domain/text.hpp"
#include "edges/http/http_client.hpp"
#include "edges/session/daemon_backend.hpp"
#include "loopback_peer.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::fuzzing;
using Kind = http::Failure::Kind;

constexpr Duration kLimit = Duration::from_secs(20);
// How long a kept connection waits for the next request before the peer ends it.
constexpr int kKeptWaitMs = 5;

// The loopback peer: every request head it reads gets the current answer.
class Peer {
 public:
  Peer() {
    listener_ = fuzzing::open_loopback_listener(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  std::uint16_t port() const { return port_; }

  void answer_with(std::string answer, bool keep_open) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    keep_open_ = keep_open;
  }

  // Waits for every connection served so far to end (the client closed them all).
  void join_connections() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mutex_);
      done.swap(connections_);
    }
    for (auto& t : done) t.join();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      connections_.emplace_back([fd, answer = answer_, keep = keep_open_] { serve(fd, answer, keep); });
    }
  }

  static void serve(int fd, const std::string& answer, bool keep_open) {
    std::string buffer;
    int wait_ms = 20'000;  // the first request comes at once
    for (;;) {
      std::size_t end;
      bool open = true;
      while (open && (end = buffer.find("\r\n\r\n")) == std::string::npos) open = receive(fd, buffer, wait_ms);
      if (!open) break;
      buffer.erase(0, end + 4);
      if (!send_all(fd, answer)) break;
      if (!keep_open) {
        ::shutdown(fd, SHUT_WR);
        while (receive(fd, buffer, 20'000)) buffer.clear();
        break;
      }
      wait_ms = kKeptWaitMs;
    }
    ::close(fd);
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::string answer_;
  bool keep_open_ = false;
  std::vector<std::thread> connections_;
};

Peer& peer() {
  static Peer* p = [] {
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here speaks TLS: no trust store to read for every client.
    ::setenv("SSL_CERT_FILE", "/nonexistent/quorvel-fuzz", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvel-fuzz", 1);
    return new Peer();
  }();
  return *p;
}

template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

std::string url() { return "http://127.0.0.1:" + std::to_string(peer().port()); }

http::Request request(std::string method) {
  auto made = http::request_to(std::move(method), url() + "/v1/fuzz");
  if (!made.ok()) std::abort();
  return std::move(made.value());
}

// A read's outcome in one shape: the response, or the failure.
struct Read {
  bool ok = false;
  std::uint16_t status = 0;
  std::vector<http::Header> headers;
  std::string body;
  Kind kind = Kind::Io;
  std::string message;
};

Read from(http::Completion<http::Response> c) {
  Read r;
  if (!c.ok()) {
    r.kind = c.failure().kind;
    r.message = c.failure().message;
    return r;
  }
  r.ok = true;
  r.status = c.value().status;
  r.headers = std::move(c.value().headers);
  r.body = std::move(c.value().body);
  return r;
}

bool same_head(const Read& a, std::uint16_t status, const std::vector<http::Header>& headers) {
  if (a.status != status || a.headers.size() != headers.size()) return false;
  for (std::size_t i = 0; i < headers.size(); ++i)
    if (a.headers[i].name != headers[i].name || a.headers[i].value != headers[i].value) return false;
  return true;
}

// Streamed: piece by piece with next(), or into rooms of `room` bytes.
Read streamed(http::Client& client, std::optional<std::size_t> room) {
  auto opened = run(client.open_stream(request("GET"), kLimit));
  Read r;
  if (!opened.ok()) {
    r.kind = opened.failure().kind;
    r.message = opened.failure().message;
    return r;
  }
  std::unique_ptr<http::BodyStream> stream = std::move(opened.value());
  r.status = stream->status();
  r.headers = stream->headers();
  for (;;) {
    if (room) {
      auto memory = std::make_shared<std::string>(*room, '\0');
      auto got = run(stream->next_into(std::span<char>(memory->data(), memory->size()), memory, kLimit));
      if (!got.ok()) {
        r.kind = got.failure().kind;
        r.message = got.failure().message;
        return r;
      }
      if (got.value() > memory->size()) std::abort();
      if (got.value() == 0) break;
      r.body.append(memory->data(), got.value());
    } else {
      auto piece = run(stream->next(kLimit));
      if (!piece.ok()) {
        r.kind = piece.failure().kind;
        r.message = piece.failure().message;
        return r;
      }
      if (!piece.value()) break;
      if (piece.value()->empty()) std::abort();  // the end is no piece, never an empty one
      r.body += *piece.value();
      stream->recycle(std::move(*piece.value()));
    }
  }
  r.ok = true;
  return r;
}

// The status of the first line when it is a final status line.
std::optional<std::uint16_t> first_status(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") && !answer.starts_with("HTTP/1.0 ")) return std::nullopt;
  if (answer.size() < 13 || (answer[12] != ' ' && answer[12] != '\r')) return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(answer[i] - '0');
  }
  if (status >= 100 && status < 200) return std::nullopt;  // interim, or 101 (no body)
  return static_cast<std::uint16_t>(status);
}

// The length the first head declares when it plainly is the body's: one
// Content-Length of digits, no Transfer-Encoding, a status that has a body,
// every header line a plain "name: value".
std::optional<std::uint64_t> plain_length(std::string_view answer, std::uint16_t status) {
  if (status < 200 || status == 204 || status == 304) return std::nullopt;
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view head = answer.substr(0, end + 2);
  head.remove_prefix(head.find("\r\n") + 2);  // the status line
  std::optional<std::string_view> value;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 || line.find_first_of("\r\n") != std::string_view::npos ||
        line.front() == ' ' || line.front() == '\t')
      return std::nullopt;
    const std::string_view name = line.substr(0, colon);
    if (ascii_iequals(name, "transfer-encoding")) return std::nullopt;
    if (!ascii_iequals(name, "content-length")) continue;
    if (value) return std::nullopt;
    value = line.substr(colon + 1);
  }
  if (!value) return std::nullopt;
  while (!value->empty() && (value->front() == ' ' || value->front() == '\t')) value->remove_prefix(1);
  while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->remove_suffix(1);
  if (value->empty() || value->size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// The last Content-Length of a reply's headers, when it is a number.
std::optional<std::uint64_t> declared_length(const RozovuHeaders& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end() || it->second.empty() || it->second.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : it->second) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

struct Memory final : session::BodyMemory {
  explicit Memory(std::size_t n) : held(n) {}
  std::span<char> bytes() override { return held; }
  std::vector<char> held;
};

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

// The daemon backend over the same client: its buffered reply, its streamed
// reply and the whole-body read.
void through_backend(const std::shared_ptr<http::Client>& client, const Read& whole, std::uint8_t flags) {
  const std::string path = "/v1/fuzz";
  auto backend = edges::make_daemon_backend(url(), kLimit, client);

  auto sent = run(backend->send(RozovuRequest::new_("GET", path)));
  if (whole.ok) {
    if (!sent.ok()) std::abort();
    const RozovuResponse& got = sent.value();
    if (got.status != whole.status) std::abort();
    const bool success = is_success(got.status);
    if (got.body != (success ? whole.body : whole.body.substr(0, session::kErrorBodyCap))) std::abort();
    RozovuHeaders expected;
    for (const auto& h : whole.headers)
      expected[ascii_lowercase(h.name)] =
          json::is_valid_utf8(h.value) ? h.value : json::lossy_text_prefix(h.value, static_cast<std::size_t>(-1));
    if (got.headers != expected) std::abort();
    auto checked = session::check_status(got, "GET", path);
    if (checked.ok() != success) std::abort();
    if (!success && !checked.error().message().starts_with("GET " + path + " -> " + std::to_string(got.status)))
      std::abort();
  } else if (sent.ok()) {
    std::abort();
  }

  auto opened = run(backend->send_streaming(RozovuRequest::new_("GET", path), kLimit));
  if (!opened.ok()) {
    if (whole.ok) std::abort();
    return;
  }
  RozovuStream reply = std::move(opened.value());
  if (whole.ok && reply.status != whole.status) std::abort();
  if (!is_success(reply.status)) {
    if (whole.ok && reply.body != whole.body.substr(0, session::kErrorBodyCap)) std::abort();
    if (session::check_status(reply.status, reply.body, "GET", path).ok()) std::abort();
    return;
  }
  const std::size_t cap = (flags & 0x80) ? std::size_t{1} << 20 : 10;
  session::BodyMemoryMaker make;
  if (flags & 0x40) make = [](std::size_t n) { return std::make_shared<Memory>(n); };
  const std::optional<std::uint64_t> declared = declared_length(reply.headers);
  auto read = run(session::read_whole_body(std::move(reply), "GET", path, cap, make));
  if (!whole.ok) {
    if (read.ok()) std::abort();
    return;
  }
  const bool sized = make && declared;
  const bool too_large = (declared && *declared > cap) || (!sized && whole.body.size() > cap);
  if (too_large) {
    if (read.ok() || read.error().wire_kind() != WireKind::TooLarge) std::abort();
  } else if (sized && *declared != whole.body.size()) {
    if (read.ok() || read.error().wire_kind() == WireKind::TooLarge) std::abort();
  } else {
    if (!read.ok()) std::abort();
    const session::WholeBody& body = read.value();
    std::string bytes = body.gathered;
    if (body.sized) {
      const auto room = body.sized->bytes();
      bytes.assign(room.data(), room.size());
    }
    if (bytes != whole.body) std::abort();
  }
}

void exchanges(std::string_view answer, std::uint8_t flags) {
  auto client = edges::make_http_client();

  const Read whole = from(run(client->send(request("GET"), http::RequestOptions{kLimit, std::nullopt})));
  if (whole.ok) {
    // An interim answer (1xx but 101) is read past; any other status is the answer's.
    if (whole.status >= 100 && whole.status < 200 && whole.status != 101) std::abort();
    if (auto status = first_status(answer); status && whole.status != *status) std::abort();
    if (auto length = plain_length(answer, whole.status); length && whole.body.size() != *length) std::abort();
  }

  static constexpr std::size_t kBodyLimits[] = {0, 5, 1000, std::size_t{1} << 20};
  const std::size_t limit = kBodyLimits[(flags >> 2) & 3];
  const Read limited = from(run(client->send(request("GET"), http::RequestOptions{kLimit, limit})));
  if (whole.ok && whole.body.size() <= limit) {
    if (!limited.ok || !same_head(limited, whole.status, whole.headers) || limited.body != whole.body) std::abort();
  } else if (whole.ok) {
    if (limited.ok || limited.kind != Kind::TooLarge ||
        limited.message != "response body exceeds " + std::to_string(limit) + " bytes")
      std::abort();
  } else if (limited.ok) {
    std::abort();
  }

  // Rooms no smaller than a 64th of the answer: a long body read a byte at a
  // time would make one input take seconds.
  static constexpr std::size_t kRooms[] = {1, 7, 512, 65536};
  const std::size_t room = std::max(kRooms[(flags >> 4) & 3], answer.size() / 64);
  for (auto into : {std::optional<std::size_t>(), std::optional<std::size_t>(room)}) {
    const Read s = streamed(*client, into);
    if (s.ok != whole.ok) std::abort();
    if (s.ok && (!same_head(s, whole.status, whole.headers) || s.body != whole.body)) std::abort();
  }

  if (flags & 2) {
    const Read head = from(run(client->send(request("HEAD"), http::RequestOptions{kLimit, std::nullopt})));
    if (head.ok && !head.body.empty()) std::abort();
  }

  through_backend(client, whole, flags);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  peer().answer_with(answer, (flags & 1) != 0);
  exchanges(answer, flags);
  peer().join_connections();
  return 0;
}
