// A tunnel connection's handling of what the daemon's end of the WebSocket
// sends: the upgrade reply's head, the identity handshake reply, then data,
// text, ping, fragmented, oversized and end-of-stream frames, and a close
// frame with its code, or the connection's end without one. A loopback peer
// plays the daemon's end from a script the input describes (in verified mode
// with a real Noise responder, so its sealed frames authenticate); a local
// client connects through the tunnel and reads what it delivers. What the
// connection delivers, and how the tunnel's report says it ended, must be
// what the script calls for:
// - an upgrade reply that is refused, picks a subprotocol that was not
//   offered or carries the wrong accept key fails the handshake, delivering
//   nothing; so does, verified, a handshake reply that does not verify;
// - plain: every data and text frame's bytes are delivered in order; a close
//   frame with 1000 or no code ends clean, any other code is a refusal with
//   that code and reason, and the end without a close frame is a failure;
// - verified: sealed frames deliver their plaintext; a text frame, a frame
//   that does not authenticate and a frame of 65,536 bytes or more are
//   failures; after the daemon's end-of-stream marker a close ends clean,
//   without it a close or the end is truncated (when the daemon said it
//   sends the marker) or unproven.
// A clean end delivers every byte; any other end delivers a prefix of them.
// Raw bytes in the script (any frames at all) must end the connection one of
// those ways, delivering a prefix of the bytes in front of them at least.
//
// Input: a mode byte (bits 0-1: plain, verified with a daemon that does not
// send the end marker, verified with one that does, verified with a reply
// that does not verify; bits 2-4: the upgrade reply, good unless 5, 6 or 7),
// then steps: an op byte, a length byte and that many bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/ports/noise.hpp"
#include "app/session/session.hpp"
#include "core/shared_runtime.hpp"
#include "domain/base64.hpp"
#include "domain/text.hpp"
#include "domain/tunnel/link.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "domain/validation.hpp"
#include "edges/crypto/noise_kk.hpp"
#include "edges/crypto/x25519.hpp"
#include "edges/http/http_client.hpp"
#include "edges/session/daemon_backend.hpp"
#include "edges/system/runtime_clock.hpp"
#include "edges/tunnel/tunnel_serve.hpp"
#include "loopback_peer.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::fuzzing;

constexpr std::uint16_t kGuestPort = 8080;
constexpr int kWaitMs = 20'000;

// ---- the script ----

enum class Upgrade { Good, Subprotocol, Refused, WrongAccept };
enum class Verify { Plain, Quiet, SendsEnd, BadReply };  // Quiet: the daemon does not send the end marker

enum class Op { Data, Text, Ping, Fragmented, Unsealed, EndMarker, Oversized, Close, CloseNoCode, Raw };

struct Step {
  Op op;
  std::string bytes;
  std::uint16_t code = 0;  // Close
};

struct Script {
  Upgrade upgrade = Upgrade::Good;
  Verify verify = Verify::Plain;
  std::vector<Step> steps;
};

constexpr std::uint16_t kCodes[] = {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999};

Script read_script(std::string_view in) {
  Script s;
  const std::uint8_t mode = in.empty() ? 0 : static_cast<std::uint8_t>(in[0]);
  if (!in.empty()) in.remove_prefix(1);
  s.verify = static_cast<Verify>(mode & 3);
  static constexpr Upgrade kUpgrades[] = {Upgrade::Good,        Upgrade::Good,    Upgrade::Good,
                                          Upgrade::Good,        Upgrade::Good,    Upgrade::Subprotocol,
                                          Upgrade::Refused,     Upgrade::WrongAccept};
  s.upgrade = kUpgrades[(mode >> 2) & 7];
  while (in.size() >= 2) {
    Step step{static_cast<Op>(static_cast<std::uint8_t>(in[0]) % 10), {}};
    const std::size_t n = std::min<std::size_t>(static_cast<std::uint8_t>(in[1]), in.size() - 2);
    step.bytes = std::string(in.substr(2, n));
    in.remove_prefix(2 + n);
    if (step.op == Op::Ping) step.bytes.resize(std::min<std::size_t>(step.bytes.size(), 125));
    // A text frame's bytes are UTF-8 (the WebSocket layer refuses others before this code sees them).
    if (step.op == Op::Text)
      for (char& c : step.bytes) c = static_cast<char>(c & 0x7f);
    if (step.op == Op::Close) {
      step.code = kCodes[(step.bytes.empty() ? 0 : static_cast<std::uint8_t>(step.bytes[0])) % std::size(kCodes)];
      std::string reason;
      for (char c : step.bytes.substr(std::min<std::size_t>(1, step.bytes.size())))
        if (c >= ' ' && c <= '~' && reason.size() < 123) reason.push_back(c);
      step.bytes = reason;
    }
    const bool last = step.op == Op::Close || step.op == Op::CloseNoCode || step.op == Op::Raw;
    s.steps.push_back(std::move(step));
    if (last) break;
  }
  return s;
}

// ---- keys ----

NoiseKey key_of(std::uint8_t first) {
  NoiseKey k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}
const NoiseKey kHostSeed = key_of(1);
const NoiseKey kVmPrivate = key_of(101);

NoiseKey public_of(const NoiseKey& secret) {
  return edges::x25519_public_key(HostSeed::check(std::span<const std::uint8_t>(secret)).value());
}

// ---- the daemon's end ----

std::string frame(std::uint8_t first, std::string_view payload) {
  std::string out(1, static_cast<char>(first));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return out.append(payload);
}

constexpr std::uint8_t kFin = 0x80, kContinuation = 0, kTextOp = 1, kBinaryOp = 2, kCloseOp = 8, kPingOp = 9;

// One whole (unfragmented, masked) frame of the client's; none at the end.
std::optional<std::string> client_frame(int fd, std::string& buffer) {
  for (;;) {
    if (buffer.size() >= 2) {
      std::size_t at = 2;
      std::uint64_t n = static_cast<std::uint8_t>(buffer[1]) & 0x7f;
      if (n == 126 && buffer.size() >= 4) {
        n = (std::uint64_t{static_cast<std::uint8_t>(buffer[2])} << 8) | static_cast<std::uint8_t>(buffer[3]);
        at = 4;
      } else if (n == 127 && buffer.size() >= 10) {
        n = 0;
        for (std::size_t i = 2; i < 10; ++i) n = (n << 8) | static_cast<std::uint8_t>(buffer[i]);
        at = 10;
      } else if (n >= 126) {
        n = UINT64_MAX;  // its length is not all here
      }
      if (n != UINT64_MAX && buffer.size() >= at + 4 + n) {
        std::string payload = buffer.substr(at + 4, n);
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ buffer[at + i % 4]);
        buffer.erase(0, at + 4 + n);
        return payload;
      }
    }
    if (!receive(fd, buffer, kWaitMs)) return std::nullopt;
  }
}

std::string accept_key(std::string_view key) {
  const std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64::encode(std::span<const std::uint8_t>(digest, sizeof digest));
}

std::string bytes_text(const NoiseBytes& b) { return std::string(b.begin(), b.end()); }

void play(int fd, const Script& script) {
  std::string buffer;
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
    if (!receive(fd, buffer, kWaitMs)) return;
  std::string key;
  for (std::string_view head = std::string_view(buffer).substr(0, end); !head.empty();) {
    const std::size_t eol = std::min(head.find("\r\n"), head.size());
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(std::min(eol + 2, head.size()));
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "sec-websocket-key"))
      key = std::string(trim_whitespace(line.substr(colon + 1)));
  }
  buffer.erase(0, end + 4);
  std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  switch (script.upgrade) {
    case Upgrade::Good:
      reply += "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
      break;
    case Upgrade::Subprotocol:
      reply += "Sec-WebSocket-Accept: " + accept_key(key) + "\r\nSec-WebSocket-Protocol: lambda-dazoduve\r\n\r\n";
      break;
    case Upgrade::Refused:
      reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforbidden";
      break;
    case Upgrade::WrongAccept:
      reply += "Sec-WebSocket-Accept: " + accept_key(key + "x") + "\r\n\r\n";
      break;
  }
  if (!send_all(fd, reply) || script.upgrade != Upgrade::Good) return;

  std::unique_ptr<NoiseTransport> transport;
  if (script.verify != Verify::Plain) {
    const auto prologue = tunnel::prologue(kGuestPort);
    auto handshake = edges::make_noise_kk()->start(NoiseRole::Responder, kVmPrivate, public_of(kHostSeed), prologue);
    auto first = client_frame(fd, buffer);
    if (!first) return;
    const NoiseBytes message(first->begin(), first->end());
    NoiseBytes payload, answer;
    if (!handshake.value()->read_message(message, payload).ok()) std::abort();  // the client's own message
    const std::uint8_t capability = script.verify == Verify::SendsEnd ? 1 : 0;
    if (!handshake.value()->write_message(std::span(&capability, 1), answer).ok()) std::abort();
    if (script.verify == Verify::BadReply) answer[answer.size() / 2] ^= 1;
    if (!send_all(fd, frame(kFin | kBinaryOp, bytes_text(answer)))) return;
    if (script.verify == Verify::BadReply) return;
    transport = std::move(handshake.value()->split().value());
  }
  auto sealed = [&](std::string_view plain) {
    if (!transport) return std::string(plain);
    NoiseBytes out;
    if (!transport->encrypt(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), out).ok())
      std::abort();
    return bytes_text(out);
  };

  std::string out;
  for (const Step& step : script.steps) {
    switch (step.op) {
      case Op::Data:
        out += frame(kFin | kBinaryOp, sealed(step.bytes));
        break;
      case Op::Text:
        out += frame(kFin | kTextOp, step.bytes);
        break;
      case Op::Ping:
        out += frame(kFin | kPingOp, step.bytes);
        break;
      case Op::Fragmented: {
        const std::string message = sealed(step.bytes);
        out += frame(kBinaryOp, std::string_view(message).substr(0, message.size() / 2));
        out += frame(kFin | kContinuation, std::string_view(message).substr(message.size() / 2));
        break;
      }
      case Op::Unsealed:
        out += frame(kFin | kBinaryOp, step.bytes);
        break;
      case Op::EndMarker:
        out += frame(kFin | kBinaryOp, sealed(""));
        break;
      case Op::Oversized: {
        std::string big(65536 + step.bytes.size(), 'o');
        std::copy(step.bytes.begin(), step.bytes.end(), big.begin());
        out += frame(kFin | kBinaryOp, big);
        break;
      }
      case Op::Close: {
        std::string payload{static_cast<char>(step.code >> 8), static_cast<char>(step.code & 0xff)};
        out += frame(kFin | kCloseOp, payload + step.bytes);
        break;
      }
      case Op::CloseNoCode:
        out += frame(kFin | kCloseOp, "");
        break;
      case Op::Raw:
        out += step.bytes;
        break;
    }
  }
  send_all(fd, out);
}

// The daemon's end: a listener whose every connection plays the current script.
class Daemon {
 public:
  Daemon() {
    listener_ = fuzzing::open_loopback_listener(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  std::uint16_t port() const { return port_; }

  void play_next(Script script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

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
      connections_.emplace_back([fd, script = script_] {
        play(fd, script);
        // The end of the script is the end of the connection; what the
        // client still says is read and dropped until it closes.
        ::shutdown(fd, SHUT_WR);
        std::string rest;
        while (receive(fd, rest, kWaitMs)) rest.clear();
        ::close(fd);
      });
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  Script script_;
  std::vector<std::thread> connections_;
};

Daemon& daemon() {
  static Daemon* d = [] {
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing here speaks TLS: no trust store to read for every client.
    ::setenv("SSL_CERT_FILE", "/nonexistent/quorvel-fuzz", 1);
    ::setenv("SSL_CERT_DIR", "/nonexistent/quorvel-fuzz", 1);
    return new Daemon();
  }();
  return *d;
}

// ---- what the script calls for ----

struct Expected {
  std::string delivered;  // every byte, for a clean end
  std::optional<tunnel::ConnectionEnd> ended;  // none: clean
  bool exact = true;  // false after raw bytes: only a prefix of `delivered` is known
};

tunnel::ConnectionEnd failed_with(std::string detail) { return {"", "failed", std::nullopt, std::move(detail)}; }

Expected expect(const Script& s) {
  Expected e;
  const std::string port = std::to_string(kGuestPort);
  if (s.upgrade != Upgrade::Good) {
    e.ended = failed_with("the tunnel handshake to port " + port + " failed: ");
    return e;
  }
  const bool verified = s.verify != Verify::Plain;
  if (s.verify == Verify::BadReply) {
    e.ended = failed_with("the identity handshake reply did not verify");
    return e;
  }
  bool peer_ended = false;
  auto unproven_or_truncated = [&](std::optional<std::uint16_t> code) {
    if (s.verify == Verify::SendsEnd) return tunnel::ConnectionEnd{"", "truncated", code, ""};
    return tunnel::ConnectionEnd{"", "unproven", std::nullopt, ""};
  };
  for (const Step& step : s.steps) {
    switch (step.op) {
      case Op::Data:
      case Op::Fragmented:
        if (verified && step.bytes.empty()) {
          peer_ended = true;  // sealed, no bytes: the end-of-stream marker
          break;
        }
        if (verified && peer_ended) {
          // Bytes after the daemon said it has none: the local side's
          // write half is shut already.
          e.exact = false;
          return e;
        }
        e.delivered += step.bytes;
        break;
      case Op::Text:
        if (verified) {
          e.ended = failed_with("a verified tunnel received a text frame, which cannot be a Noise message");
          return e;
        }
        e.delivered += step.bytes;
        break;
      case Op::Ping:
        break;
      case Op::Unsealed:
        if (verified) {
          e.ended = failed_with("a tunnel frame did not authenticate: ");
          return e;
        }
        e.delivered += step.bytes;
        break;
      case Op::EndMarker:
        if (verified) peer_ended = true;  // plain: an empty frame, nothing to deliver
        break;
      case Op::Oversized:
        if (verified) {
          e.ended = failed_with("a tunnel frame did not authenticate: the frame is 65,536 bytes or longer");
          return e;
        }
        e.delivered += step.bytes + std::string(65536, 'o');
        break;
      case Op::Close:
      case Op::CloseNoCode: {
        const std::optional<std::uint16_t> code =
            step.op == Op::Close ? std::optional<std::uint16_t>(step.code) : std::nullopt;
        if (code && *code != 1000)
          e.ended = tunnel::ConnectionEnd{"", "refused", code, step.bytes};
        else if (verified && !peer_ended)
          e.ended = unproven_or_truncated(code);
        return e;
      }
      case Op::Raw:
        e.exact = false;
        return e;
    }
  }
  // The end of the connection without a close frame.
  if (verified)
    e.ended = unproven_or_truncated(std::nullopt);
  else
    e.ended = failed_with("the tunnel connection to the daemon broke: ");
  return e;
}

// ---- the tunnel ----

rt::Task<Result<std::shared_ptr<edges::TunnelHandle>>> open_tunnel(session::Session session,
                                                                   edges::TunnelOptions options) {
  const auto address = tunnel::parse_listen_address(std::string_view("127.0.0.1:0")).value();
  co_return edges::start_tunnel(std::move(session), address, std::move(options));
}

template <class T>
T run(rt::Task<T> task) {
  return core::block_on(std::move(task)).take();
}

session::Session session_for_daemon() {
  auto backend = [](std::string_view endpoint, Duration timeout) -> Result<std::shared_ptr<SessionBackend>> {
    return std::shared_ptr<SessionBackend>(
        edges::make_daemon_backend(std::string(endpoint), timeout, edges::make_http_client()));
  };
  auto clock = [] { return std::shared_ptr<Clock>(std::make_shared<edges::RuntimeClock>()); };
  return session::Builder("http://127.0.0.1:" + std::to_string(daemon().port()), "agent-token")
      .with_request_timeout(Duration::from_secs(20))
      .build(backend, clock)
      .value();
}

int connect_to(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) std::abort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection is still made: wait for it.
    if (errno != EINTR) std::abort();
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    while (::poll(&p, 1, kWaitMs) < 0 && errno == EINTR) {
    }
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) std::abort();
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Script script = read_script(std::string_view(reinterpret_cast<const char*>(data), size));
  const Expected expected = expect(script);
  daemon().play_next(script);

  static const session::Session session = session_for_daemon();
  edges::TunnelOptions options;
  options.guest_port = kGuestPort;
  if (script.verify != Verify::Plain) {
    options.identity = TunnelIdentity(HostSeed::check(std::span<const std::uint8_t>(kHostSeed)).value(),
                                      public_of(kVmPrivate));
    options.noise = edges::make_noise_kk();
  }
  auto opened = run(open_tunnel(session, std::move(options)));
  if (!opened.ok()) std::abort();
  std::shared_ptr<edges::TunnelHandle> handle = std::move(opened).value();

  // The local client: everything the tunnel delivers, until it ends.
  const int local = connect_to(handle->local_address());
  std::string delivered;
  for (;;) {
    if (!readable(local, kWaitMs)) {
      // The connection neither ended nor delivered more: say how far it got
      // and how the tunnel ends it when cut, then fail.
      const tunnel::TunnelReport cut = run(handle->stop(Duration::from_secs(2)));
      std::fprintf(stderr, "the tunnel delivered %zu of %zu bytes, then nothing for %d ms; cut, it reports %zu ends%s%s\n",
                   delivered.size(), expected.delivered.size(), kWaitMs, cut.ended.size(),
                   cut.ended.empty() ? "" : ", the first: ", cut.ended.empty() ? "" : cut.ended.front().detail.c_str());
      std::abort();
    }
    char chunk[65536];
    const ssize_t n = receive_some(local, chunk, sizeof chunk);
    if (n <= 0) break;
    delivered.append(chunk, static_cast<std::size_t>(n));
  }
  const tunnel::TunnelReport report = run(handle->stop(std::nullopt));
  ::close(local);
  handle.reset();
  daemon().join_connections();

  if (report.served != 1) std::abort();
  const bool clean = report.ended.empty();
  if (expected.exact) {
    if (clean != !expected.ended) std::abort();
    if (!clean) {
      const tunnel::ConnectionEnd& got = report.ended.front();
      const tunnel::ConnectionEnd& want = *expected.ended;
      if (report.ended.size() != 1 || got.kind != want.kind || got.code != want.code) std::abort();
      if (want.kind == "failed" ? !got.detail.starts_with(want.detail) : got.detail != want.detail) std::abort();
    }
    if (clean ? delivered != expected.delivered : !expected.delivered.starts_with(delivered)) std::abort();
  } else {
    // Past the script's raw bytes anything may come; what came before them is delivered first.
    if (report.ended.size() > 1) std::abort();
    const std::size_t known = std::min(delivered.size(), expected.delivered.size());
    if (delivered.compare(0, known, expected.delivered, 0, known) != 0) std::abort();
    if (clean && delivered.size() < expected.delivered.size()) std::abort();
  }
  return 0;
}
