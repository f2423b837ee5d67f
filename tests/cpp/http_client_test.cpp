// The HTTP client against real servers on 127.0.0.1, plain and TLS: message
// framing, pooling, timeouts, certificate checks, aborts and streamed bodies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "core/shared_runtime.hpp"
#include "edges/http/http_client.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Kind = http::Failure::Kind;
using SteadyClock = std::chrono::steady_clock;

// A request to an absolute URL, which the tests always write well; `target`
// replaces the URL's own when given.
http::Request request_at(std::string method, std::string_view url, std::vector<http::Header> headers = {},
                         std::string body = {}, std::optional<std::string> target = std::nullopt) {
  // A malformed URL is recorded with ADD_FAILURE and an empty request is returned, because the
  // ASSERT macros can return only from a void function.
  auto made = http::request_to(std::move(method), url);
  if (!made.ok()) {
    ADD_FAILURE() << made.failure().message;
    return {};
  }
  http::Request request = std::move(made.value());
  request.headers = std::move(headers);
  request.body = std::move(body);
  // The override is stored without passing through the URL parser, which lets a test send a target
  // such as one with a line break in it.
  if (target) request.target = std::move(*target);
  return request;
}


// ---- certificates ----

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Owns a key and the certificate made for it. An issuer is passed by pointer and merely read, so
// it has to live until make_identity returns.
struct Identity {
  KeyPtr key;
  CertPtr cert;
};

// The context carries issuer and subject because values such as "hash" and "keyid:always" are
// computed from those certificates. X509_add_ext stores a copy at the end of the list (-1), so the
// extension made here is freed here. A failed ASSERT leaves this helper only; the caller carries
// on without the extension.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A CA when `issuer` is null (self-signed), else a server certificate for `sans`.
Identity make_identity(const char* cn, const Identity* issuer, const char* sans) {
  // Certificates of one issuer need different serial numbers, so the counter runs on across calls.
  static std::atomic<long> serial{1};
  Identity id{KeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")), CertPtr(X509_new())};
  X509* x = id.cert.get();
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Validity starts an hour ago and ends in a day, so a small step of the clock does not make the
  // certificate invalid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, id.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate signs itself. The subject name must be filled in by now,
  // since the next line copies it as the issuer's name.
  X509* signer = issuer ? issuer->cert.get() : x;
  X509_set_issuer_name(x, X509_get_subject_name(signer));
  // The subject key identifier goes in before the authority one. For a self-signed certificate the
  // second is read back from the first, so swapping them would leave nothing to read. The hash
  // also needs the public key set above.
  add_ext(x, signer, NID_subject_key_identifier, "hash");
  add_ext(x, signer, NID_authority_key_identifier, "keyid:always");
  if (issuer == nullptr) {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, signer, NID_ext_key_usage, "serverAuth");
    add_ext(x, signer, NID_subject_alt_name, sans);
  }
  // Signing comes last because the signature covers the other fields; a change after it would make
  // the certificate invalid.
  X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxDeleter>;

// The context takes its own references to the certificate and key, so the Identity may be
// destroyed once this returns, as happens to the locals in SetUpTestSuite.
CtxPtr server_ctx(const Identity& id) {
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  return ctx;
}

// ---- a tiny blocking server ----

struct Received {
  std::string line;  // the request line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Compares names exactly, unlike the client's own lookup, so a test can tell whether the
  // spelling of a header survived.
  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return &v;
    return nullptr;
  }
};

// The server's end of one accepted connection, with the same calls for plain and TLS. It borrows
// the descriptor and the SSL object, which serve() releases after the handler returns. Bytes read
// beyond the current request stay in buf_ for the next one.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // One request (its head, and a Content-Length body); empty when the client
  // closed the connection or sent nothing within `limit`.
  std::optional<Received> read_request(std::chrono::milliseconds limit = 10s) {
    // The limit applies to each wait for more bytes and not to the request as a whole, so a client
    // that sends steadily may take longer than it.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (fill(limit) != Fill::Data) return std::nullopt;
    Received r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    // pos is the line break before the next header. For "GET / HTTP/1.1\r\nHost: h" it is 14, and
    // the field starts at 16. A head that is a request line alone gives npos and skips the loop.
    std::size_t pos = head.find("\r\n");
    r.line = head.substr(0, pos);
    while (pos != std::string::npos) {
      std::size_t next = head.find("\r\n", pos + 2);
      // The last header has no line break behind it, because the head was cut before the blank
      // line, so it runs to the end of the string.
      std::string field = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = field.find(": ");
      r.headers.emplace_back(field.substr(0, colon), field.substr(colon + 2));
      pos = next;
    }
    // Without a Content-Length the body is taken as empty; chunked request bodies are not decoded
    // here.
    std::size_t length = 0;
    if (auto* cl = r.header("Content-Length")) length = std::stoul(*cl);
    while (buf_.size() < length)
      if (fill(limit) != Fill::Data) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Repeats until the data is out, since a single write may take just part of it. An error ends it
  // silently, as many tests have the client close while the server is still sending. MSG_NOSIGNAL
  // keeps a plain write to a closed connection from raising SIGPIPE; TLS writes depend on the
  // suite ignoring that signal.
  void send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // True once the client has closed the connection, false if it is still open after `limit`.
  bool wait_closed(std::chrono::milliseconds limit) {
    // The end time is fixed once, so data that keeps arriving cannot stretch the wait. Such data
    // is kept in buf_ and the loop waits on for the close.
    auto until = SteadyClock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
      if (left <= 0ms) return false;
      Fill f = fill(left);
      if (f == Fill::Closed) return true;
      if (f == Fill::Timeout) return false;
    }
  }

  // Closes with a TLS close_notify first (plain connections just close).
  void say_goodbye() {
    // Sends the TLS closing message but leaves the socket open; serve() closes that after the
    // handler returns.
    if (ssl_) SSL_shutdown(ssl_);
  }

 private:
  enum class Fill { Data, Closed, Timeout };
  Fill fill(std::chrono::milliseconds limit) {
    // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll could wait
    // the whole limit with data at hand. SSL_pending finds them first.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (r == 0) return Fill::Timeout;
      if (r < 0) return Fill::Closed;
    }
    char chunk[16384];
    long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
    // End of stream and a read error both count as closed, so a connection reset by the client is
    // also seen as closed.
    if (n <= 0) return Fill::Closed;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return Fill::Data;
  }

  int fd_;
  SSL* ssl_;
  std::string buf_;
};

// Listens on a loopback port with one thread that accepts and one more for each connection. The
// handler can therefore run on several threads at once, and whatever it captures by reference must
// outlive the server, which is why the tests declare their flags and mutexes first. The TLS
// context is borrowed.
class TestServer {
 public:
  using Handler = std::function<void(Peer&)>;

  explicit TestServer(Handler handler, SSL_CTX* tls = nullptr) : handler_(std::move(handler)), tls_(tls) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0 so that the system picks a free one, which getsockname then reads
    // back. Tests running side by side do not compete for a fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The thread starts in the constructor's body, when the socket is listening and the members
    // declared after acceptor_ have been constructed.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~TestServer() {
    // The acceptor is stopped and joined first, so no connection can be added while the rest are
    // being ended.
    stopping_ = true;
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      // Shutting the sockets down wakes handlers blocked in poll or a read; without it a stalled
      // handler would hold up the join for as long as its own limit.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // The threads are moved out and joined without the lock, because serve() takes the same
      // mutex as its last step and would otherwise deadlock with this destructor.
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::uint16_t port() const { return port_; }
  // Counts TCP connections and not requests, which is how the tests tell a reused connection from
  // a new one.
  int accepts() const { return accepts_.load(); }
  std::string url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // Waits at most 20 ms at a time, so that stopping_ is noticed soon even when nobody
      // connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepts_;
      // The lock is held while both the descriptor and its thread are recorded. A connection that
      // ends at once waits in serve() until both are in place.
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    bool ready = true;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      // A failed handshake skips the handler, and the connection is simply closed; the certificate
      // tests run into this whenever the client refuses the server.
      ready = SSL_accept(ssl) == 1;
    }
    if (ready) {
      Peer peer(fd, ssl);
      handler_(peer);
    }
    // SSL_free sends no closing message and leaves the descriptor open. A TLS connection thus ends
    // abruptly unless the handler called say_goodbye().
    if (ssl) SSL_free(ssl);
    std::lock_guard lock(mutex_);
    // The descriptor leaves the list and is closed under one lock. Otherwise the destructor could
    // shut down a number that had already been closed and given to another socket.
    std::erase(open_, fd);
    ::close(fd);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepts_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
};

// Builds a chunked body with sizes in hex: chunked({"ok"}) is "2\r\nok\r\n0\r\n\r\n". A piece must
// not be empty, as its size line of 0 would read as the end of the body.
std::string chunked(std::initializer_list<std::string_view> pieces) {
  std::string out;
  char size[32];
  for (auto p : pieces) {
    std::snprintf(size, sizeof size, "%zx\r\n", p.size());
    out.append(size).append(p).append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// Answers every request on a connection with `response` until the client closes.
TestServer::Handler answer_all(std::string response) {
  // The response is captured by value because the handler outlives this call.
  return [response](Peer& peer) {
    while (peer.read_request()) peer.send(response);
  };
}

// ---- the fixture ----

class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A TLS write to a connection the client has closed would raise SIGPIPE, whose default action
    // ends the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
    ca_ = new Identity(make_identity("quorvel test CA", nullptr, nullptr));
    other_ca_ = new Identity(make_identity("unknown CA", nullptr, nullptr));
    // Three server certificates that differ in one respect each: the first has the right names and
    // the trusted issuer, the second the trusted issuer but other names, the third the right names
    // but an issuer the client does not know.
    auto good = make_identity("localhost", ca_, "DNS:localhost,IP:127.0.0.1");
    auto wrong_name = make_identity("elsewhere", ca_, "DNS:elsewhere.test,IP:10.9.9.9");
    auto untrusted = make_identity("localhost", other_ca_, "DNS:localhost,IP:127.0.0.1");
    good_ = server_ctx(good).release();
    wrong_name_ = server_ctx(wrong_name).release();
    untrusted_ = server_ctx(untrusted).release();

    // The process id in the name keeps test runs at the same time out of each other's directory.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("quorvel-http-test-" + std::to_string(::getpid())));
    // This directory stays empty. SSL_CERT_DIR points to it so that the system's own certificates
    // are not found.
    std::filesystem::create_directories(*dir_ / "certs");
    auto ca_file = (*dir_ / "ca.pem").string();
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca_->cert.get());
    std::fclose(f);
    // Trust only the test CA (the clients below read this when they are built).
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* was = std::getenv(name);
      // An unset variable is kept as nullopt, apart from one set to an empty text, so that
      // teardown can remove it again instead of setting it to nothing.
      saved_env_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", (*dir_ / "certs").string().c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
    // SSL_CTX_free drops the fixture's reference, which release() had taken out of the smart
    // pointers during setup.
    for (SSL_CTX* ctx : {good_, wrong_name_, untrusted_}) SSL_CTX_free(ctx);
    delete ca_;
    delete other_ca_;
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    saved_env_.clear();
  }

  template <class T>
  static T run(rt::Task<T> task) {
    // The test thread waits here until the task is done, so requests made through run() follow one
    // another; overlapping ones need rt::spawn.
    return core::block_on(std::move(task)).take();
  }

  http::Completion<http::Response> get(const std::string& url, http::RequestOptions options = {}) {
    return run(client_->send(request_at("GET", url), options));
  }

  static inline Identity* ca_ = nullptr;
  static inline Identity* other_ca_ = nullptr;
  static inline SSL_CTX* good_ = nullptr;
  static inline SSL_CTX* wrong_name_ = nullptr;
  static inline SSL_CTX* untrusted_ = nullptr;
  static inline std::filesystem::path* dir_ = nullptr;
  static inline std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;

  // Each test gets its own fixture object and with it a new client, so no pooled connection is
  // left over from another test. The client is built after SetUpTestSuite has set the certificate
  // variables.
  std::shared_ptr<http::Client> client_ = edges::make_http_client();
};

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// How long a stalling server waits for the client to give up and close the
// connection. A client's deadline is proven by that close and by its own
// timeout failure; a wall-clock bound on the call stays far below this stall.
constexpr std::chrono::seconds kStall{30};

// A server handler's verdict on the connection: 1 the client closed it, 2 it
// was still open when the handler stopped waiting, 0 not yet known (waited
// for, at most a stall and a little more).
int verdict(const std::atomic<int>& seen) {
  // Five seconds beyond the stall let the handler finish its own wait and report 2 before this
  // gives up with 0.
  const auto until = SteadyClock::now() + kStall + 5s;
  while (seen.load() == 0 && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  return seen.load();
}

// ---- exchanges ----

TEST_F(HttpClient, SendsTheRequestAsGivenAndReturnsTheResponse) {
  // A method that usually carries a body declares its length even when it is empty, so PUT sends
  // "0", while GET and DELETE without a body send no length. The POST text is 13 bytes long.
  struct Case {
    const char* method;
    std::string body;
    const char* expected_length;  // null: no Content-Length header
  } cases[] = {
      {"GET", "", nullptr},
      {"POST", R"({"name":"fn"})", "13"},
      {"PUT", "", "0"},
      {"DELETE", "", nullptr},
  };
  for (const auto& c : cases) {
    // The handler runs on a server thread, so the request it saw is passed over under a mutex. It
    // is stored before the reply goes out; once the client has its response, the test is sure to
    // find it.
    std::mutex mu;
    std::optional<Received> seen;
    TestServer server([&](Peer& peer) {
      auto r = peer.read_request();
      {
        std::lock_guard lock(mu);
        seen = r;
      }
      peer.send("HTTP/1.1 201 Created\r\nX-Reply: yes\r\nx-lower: 1\r\nContent-Length: 5\r\n\r\nhello");
    });
    http::Request req = request_at(c.method, server.url("/fn/invoke?mode=sync"),
                                    {{"X-Amz-Date", "20240101T000000Z"}, {"accept", "*/*"}}, c.body);
    auto out = run(client_->send(req, {}));
    ASSERT_TRUE(out.ok()) << c.method << ": " << out.failure().message;
    EXPECT_EQ(out.value().status, 201);
    EXPECT_EQ(out.value().body, "hello");
    ASSERT_NE(out.value().header("x-reply"), nullptr);
    EXPECT_EQ(*out.value().header("X-REPLY"), "yes");
    // The reply's three headers arrive in order and with their spelling kept, Content-Length
    // included, although lookup by name ignores case.
    ASSERT_EQ(out.value().headers.size(), 3u);
    EXPECT_EQ(out.value().headers[1].name, "x-lower");

    std::lock_guard lock(mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->line, std::string(c.method) + " /fn/invoke?mode=sync HTTP/1.1");
    ASSERT_NE(seen->header("Host"), nullptr);
    EXPECT_EQ(*seen->header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_NE(seen->header("X-Amz-Date"), nullptr) << "header names keep their case";
    EXPECT_NE(seen->header("accept"), nullptr);
    const std::string* length = seen->header("Content-Length");
    if (c.expected_length) {
      ASSERT_NE(length, nullptr) << c.method;
      EXPECT_EQ(*length, c.expected_length);
    } else {
      EXPECT_EQ(length, nullptr) << c.method;
    }
    EXPECT_EQ(seen->body, c.body);
  }
}

TEST_F(HttpClient, KeepsACallersHostHeader) {
  std::mutex mu;
  std::optional<Received> seen;
  TestServer server([&](Peer& peer) {
    auto r = peer.read_request();
    {
      std::lock_guard lock(mu);
      seen = r;
    }
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  auto out = run(client_->send(request_at("GET", server.url(), {{"host", "signed.example"}}, {}), {}));
  ASSERT_TRUE(out.ok()) << out.failure().message;
  std::lock_guard lock(mu);
  // A count of one shows two things: the caller's lower-case "host" stops the client from adding
  // its own, and nothing else is added to a GET.
  EXPECT_EQ(seen->headers.size(), 1u);
  ASSERT_NE(seen->header("host"), nullptr);
  EXPECT_EQ(*seen->header("host"), "signed.example");
}

// Line breaks, a space in a header name, a wrong length or a caller's own Transfer-Encoding would
// change where the message ends or what it says. A bad method or header counts as InvalidRequest,
// while a bad target or an empty endpoint counts as InvalidUrl.
TEST_F(HttpClient, RefusesRequestsThatWouldBreakTheMessage) {
  TestServer server(answer_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
  struct Case {
    http::Request request;
    Kind kind;
  } cases[] = {
      {request_at("GET", server.url(), {{"X-Evil", "a\r\nInjected: 1"}}, {}), Kind::InvalidRequest},
      {request_at("GET", server.url(), {{"Bad Name", "x"}}, {}), Kind::InvalidRequest},
      {request_at("GET /x HTTP/1.1\r\n", server.url(), {}, {}), Kind::InvalidRequest},
      {request_at("POST", server.url(), {{"Content-Length", "3"}}, "four"), Kind::InvalidRequest},
      {request_at("POST", server.url(), {{"Transfer-Encoding", "chunked"}}, "x"), Kind::InvalidRequest},
      {request_at("GET", server.url("/"), {}, {}, "/a\r\nX-Evil: 1"), Kind::InvalidUrl},
      {http::Request{"GET", Endpoint{}, "/", {}, {}}, Kind::InvalidUrl},
  };
  for (auto& c : cases) {
    auto out = run(client_->send(c.request, {}));
    ASSERT_FALSE(out.ok()) << c.request.method;
    EXPECT_EQ(out.failure().kind, c.kind) << out.failure().message;
  }
  // No connection was made at all, so the checks come before connecting and nothing of a refused
  // message reaches a server.
  EXPECT_EQ(server.accepts(), 0);
}

TEST_F(HttpClient, ReadsEveryKindOfBodyFraming) {
  // The rows for HEAD, 204 and 304 must finish without body bytes, even where a Content-Length of
  // 1234 or 99 is declared; a client that waited for those bytes would fail. An interim 100 is
  // passed over, and the 200 behind it is the response.
  struct Case {
    const char* name;
    bool tls;
    const char* method;
    std::string response;
    int status;
    std::string body;
  } cases[] = {
      {"content-length", false, "GET", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 200, "hello world"},
      {"chunked", false, "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"hello", " ", "chunked world"}), 200,
       "hello chunked world"},
      {"until close", false, "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it until the end", 200,
       "all of it until the end"},
      {"until close over TLS without close_notify", true, "GET", "HTTP/1.1 200 OK\r\n\r\nsecret body", 200,
       "secret body"},
      {"HEAD", false, "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 200, ""},
      {"204", false, "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"304", false, "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", 304, ""},
      {"interim 100", false, "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       200, "ok"},
      {"large chunked", false, "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunked({std::string(50000, 'a'), std::string(70000, 'b')}),
       200, std::string(50000, 'a') + std::string(70000, 'b')},
  };
  for (const auto& c : cases) {
    std::string response = c.response;
    TestServer server(
        [response](Peer& peer) {
          // The handler answers one request and returns, which closes the connection. For the rows
          // without a length or chunks, that close is what ends the body.
          if (peer.read_request()) peer.send(response);
        },
        c.tls ? good_ : nullptr);
    auto out = run(client_->send(request_at(c.method, server.url("/", c.tls ? "localhost" : "127.0.0.1"), {}, {}), {}));
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.failure().message;
    EXPECT_EQ(out.value().status, c.status) << c.name;
    EXPECT_EQ(out.value().body, c.body) << c.name;
  }
}

TEST_F(HttpClient, ReusesAKeepAliveConnectionOnlyAfterACompleteResponse) {
  struct Case {
    const char* name;
    bool tls;
    std::string response;
    // Used as a choice and not as the count itself: 1 means that the three requests share one
    // connection, 2 that each opens its own, which the check below expects as 3.
    int accepts;
  } cases[] = {
      {"keep-alive", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
      {"keep-alive chunked over TLS", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"ok"}),
       1},
      {"connection close", false, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", 2},
      {"HTTP/1.0", false, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
  };
  for (const auto& c : cases) {
    std::string response = c.response;
    bool close_after = c.accepts == 2;
    TestServer server(
        [response, close_after](Peer& peer) {
          while (peer.read_request()) {
            peer.send(response);
            // The server closes here as its reply announced. Had the client kept such a
            // connection, the next request would have met a dead one.
            if (close_after) return;
          }
        },
        c.tls ? good_ : nullptr);
    for (int i = 0; i < 3; ++i) {
      auto out = get(server.url("/", "localhost"));
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.failure().message;
      EXPECT_EQ(out.value().body, "ok");
    }
    EXPECT_EQ(server.accepts(), c.accepts == 1 ? 1 : 3) << c.name;
  }
}

TEST_F(HttpClient, RetriesAStalePooledConnectionOnAFreshOne) {
  struct Case {
    const char* name;
    // The two rows differ in when the client can notice: before it writes the second request, or
    // after the request was sent and the connection ended without a byte of reply.
    bool read_next_first;  // the server takes the next request, then closes without answering
  } cases[] = {{"closed while idle", false}, {"closed after reading the next request", true}};
  for (const auto& c : cases) {
    std::atomic<int> served{0};
    bool read_next_first = c.read_next_first;
    TestServer server([&served, read_next_first](Peer& peer) {
      if (!peer.read_request()) return;
      peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ++served;
      // Takes the second request off the pooled connection and returns without a reply. On the
      // connection made for the retry it just waits for the client or for the server's shutdown.
      if (read_next_first) peer.read_request();
    });
    auto first = run(client_->send(request_at("POST", server.url(), {}, "one"), {}));
    ASSERT_TRUE(first.ok()) << first.failure().message;
    if (!c.read_next_first) {
      // Let the close reach the client before the next request.
      std::this_thread::sleep_for(50ms);
    }
    // The request has a body, so the retry must send "two" again from its start.
    auto second = run(client_->send(request_at("POST", server.url(), {}, "two"), {}));
    ASSERT_TRUE(second.ok()) << c.name << ": " << second.failure().message;
    EXPECT_EQ(second.value().body, "ok");
    // Two connections: the pooled one that failed and one new one for the retry.
    EXPECT_EQ(server.accepts(), 2) << c.name;
  }
}

// The counterpart of the retry above. A connection that was never used cannot have gone stale, so
// its loss says something about the server and is reported after a single attempt.
TEST_F(HttpClient, AFailureOnAFreshConnectionIsNotRetried) {
  TestServer server([](Peer& peer) { peer.read_request(); });  // closes without answering
  auto out = get(server.url());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, Kind::Io);
  EXPECT_EQ(out.failure().message, "connection closed before the response was complete");
  EXPECT_EQ(server.accepts(), 1);
}

TEST_F(HttpClient, TheDeadlineCoversEveryPhaseOfTheRequest) {
  struct Case {
    const char* name;
    // Each row stalls in a later phase: before the head, before a promised body of 100 bytes, and
    // between two chunks. The same 300 ms must end all three.
    std::string before_stall;  // what the server sends before it stops answering
  } cases[] = {
      {"no answer", ""},
      {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
      {"part of a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"},
  };
  for (const auto& c : cases) {
    std::string before = c.before_stall;
    // Declared before the server, whose handler writes to it by reference until the server's
    // destructor has joined its threads.
    std::atomic<int> closed_seen{0};
    TestServer server([before, &closed_seen](Peer& peer) {
      if (!peer.read_request()) return;
      if (!before.empty()) peer.send(before);
      closed_seen = peer.wait_closed(kStall) ? 1 : 2;
    });
    auto start = SteadyClock::now();
    auto out = get(server.url(), {Duration::from_millis(300), std::nullopt});
    double took = seconds_since(start);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.failure().kind, Kind::Timeout) << c.name;
    EXPECT_EQ(out.failure().message, "timed out after 300ms") << c.name;
    EXPECT_EQ(verdict(closed_seen), 1) << c.name << ": the client gave up and closed the connection";
    // The bound is far above 300 ms to allow for a busy machine, yet far below the 30 s stall, so
    // it still shows that the client did not wait for the server.
    EXPECT_LT(took, 10.0) << c.name;
  }
}

// A body source that hands over scripted pieces (an Error at "!").
class ScriptedSource final : public http::BodySource {
 public:
  // The size is whatever the test says and need not equal the sum of the pieces, which is how a
  // body that is too short or too long is made.
  ScriptedSource(std::uint64_t size, std::vector<std::string> pieces) : size_(size), pieces_(std::move(pieces)) {}
  std::uint64_t size() const override { return size_; }
  Result<std::string_view> next() override {
    // An empty view marks the end of the body, so a scripted piece must not be empty unless the
    // body is meant to stop there.
    if (at_ >= pieces_.size()) return std::string_view();
    const std::string& piece = pieces_[at_++];
    if (piece == "!") return Error(ErrorKind::Unexpected, "the disk went away");
    // The view points into pieces_, which is not changed after construction, so it stays valid as
    // long as the source does.
    return std::string_view(piece);
  }
  // Starts again at the first piece, so that a body already partly read can be sent once more from
  // its beginning.
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  std::uint64_t size_;
  std::vector<std::string> pieces_;
  std::size_t at_ = 0;
};

TEST_F(HttpClient, ABodySourceIsSentPieceByPieceAndEndsTheRequestWhenItFails) {
  // The declared size binds both ways: 4 bytes where 6 were declared is reported as an early end,
  // and 4 where 3 were declared as running past the end.
  struct Case {
    std::uint64_t size;
    std::vector<std::string> pieces;
    std::string failure;  // empty: sent
  } cases[] = {
      {6, {"ab", "cd", "ef"}, ""},
      {0, {}, ""},
      {6, {"ab", "!"}, "reading the request body: the disk went away"},
      {6, {"ab", "cd"}, "the request body ended after 4 of its 6 bytes"},
      {3, {"ab", "cd"}, "the request body runs past its 3 bytes"},
  };
  for (const auto& c : cases) {
    std::mutex mu;
    std::optional<Received> seen;
    TestServer server([&](Peer& peer) {
      // The failing rows never complete their request, so the server waits for 2 s of silence at
      // most or until the client closes, and then sends no reply.
      auto r = peer.read_request(2s);
      {
        std::lock_guard lock(mu);
        seen = r;
      }
      if (r) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    http::Request req = request_at("PUT", server.url("/v1/fs/file?path=x"));
    req.source = std::make_shared<ScriptedSource>(c.size, c.pieces);
    auto out = run(client_->send(std::move(req), {}));
    if (c.failure.empty()) {
      ASSERT_TRUE(out.ok()) << out.failure().message;
      std::lock_guard lock(mu);
      ASSERT_TRUE(seen.has_value());
      ASSERT_NE(seen->header("Content-Length"), nullptr);
      EXPECT_EQ(*seen->header("Content-Length"), std::to_string(c.size));
      std::string whole;
      for (const auto& piece : c.pieces) whole += piece;
      EXPECT_EQ(seen->body, whole);
    } else {
      ASSERT_FALSE(out.ok()) << c.failure;
      // The fault lies in the caller's body and not in the connection, so it is InvalidRequest and
      // not Io.
      EXPECT_EQ(out.failure().kind, Kind::InvalidRequest);
      EXPECT_EQ(out.failure().message, c.failure);
    }
  }
}

// Pieces of a megabyte go to the TLS layer whole; a peer that is slow to read
// leaves a write stopped part-way through one, to be taken up again later.
TEST_F(HttpClient, ALargeBodyReachesAPeerSlowToReadWhole) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    std::vector<std::string> pieces;
    std::string whole;
    for (int i = 0; i < 16; ++i) {
      // The three bytes over a megabyte keep the pieces from lining up with power-of-two buffers.
      // Sixteen of them make 16777264 bytes.
      std::string piece((1 << 20) + 3, '\0');
      // The value depends on the position, the piece and the 4 KiB run within it, so bytes
      // repeated or skipped when a stopped write is taken up again change the result.
      for (std::size_t j = 0; j < piece.size(); ++j) piece[j] = static_cast<char>(j * 7 + i * 13 + (j >> 12));
      whole += piece;
      pieces.push_back(std::move(piece));
    }
    std::mutex mu;
    std::optional<Received> seen;
    TestServer server(
        [&](Peer& peer) {
          std::this_thread::sleep_for(300ms);  // the socket's buffers fill meanwhile
          auto r = peer.read_request(10s);
          {
            std::lock_guard lock(mu);
            seen = r;
          }
          if (r) peer.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        },
        tls ? good_ : nullptr);
    http::Request req = request_at("PUT", server.url("/v1/fs/file?path=x", tls ? "localhost" : "127.0.0.1"));
    req.source = std::make_shared<ScriptedSource>(whole.size(), std::move(pieces));
    auto out = run(client_->send(std::move(req), {}));
    ASSERT_TRUE(out.ok()) << out.failure().message;
    std::lock_guard lock(mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->body.size(), whole.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 16 MiB.
    EXPECT_TRUE(seen->body == whole);
  }
}

TEST_F(HttpClient, AClosedPortIsAConnectFailure) {
  // The server is destroyed before the request is made, which leaves a port that was free a moment
  // ago and now has no listener.
  int port;
  {
    TestServer server([](Peer&) {});
    port = server.port();
  }
  auto out = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, Kind::Connect);
  EXPECT_EQ(out.failure().message, "connection refused");
}

TEST_F(HttpClient, TheConnectTimeoutCoversTheTlsHandshake) {
  std::atomic<int> closed_seen{0};
  // The TCP connection succeeds and the handshake then gets no reply. The client's first TLS bytes
  // arrive here as plain data, which wait_closed() reads past while it waits for the close.
  TestServer silent([&](Peer& peer) { closed_seen = peer.wait_closed(kStall) ? 1 : 2; });  // never speaks TLS
  http::ClientSettings settings;
  // The limit belongs to the client and not to a request, so this test builds its own.
  settings.connect_timeout = Duration::from_millis(300);
  auto client = edges::make_http_client(settings);
  auto start = SteadyClock::now();
  auto out = run(client->send(request_at("GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, {}), {}));
  EXPECT_LT(seconds_since(start), 10.0);
  ASSERT_FALSE(out.ok());
  // A stalled handshake counts as a failure to connect, unlike the Timeout kind that a request's
  // own deadline gives.
  EXPECT_EQ(out.failure().kind, Kind::Connect);
  EXPECT_EQ(out.failure().message, "connect timed out after 300ms");
  EXPECT_EQ(verdict(closed_seen), 1) << "the client gave up and closed the connection";
}

TEST_F(HttpClient, ABodyOverTheCapFailsWithoutBeingRead) {
  std::string big(100, 'x');
  struct Case {
    const char* name;
    std::string response;
    // The cap covers the whole body. In the chunked row over it, the first chunk of 6 bytes fits
    // under 10 and the second brings the total to 100. A body of exactly the cap is allowed.
    std::size_t cap;
    bool ok;
  } cases[] = {
      {"content-length over", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big, 10, false},
      {"chunked over", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({big.substr(0, 6), big.substr(6)}),
       10, false},
      {"until close over", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, 10, false},
      {"exactly the cap", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + big, 100, true},
      {"chunked at the cap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({big}), 100, true},
  };
  for (const auto& c : cases) {
    std::string response = c.response;
    TestServer server([response](Peer& peer) {
      if (peer.read_request()) peer.send(response);
    });
    auto out = get(server.url(), {Duration::from_secs(10), c.cap});
    if (c.ok) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.failure().message;
      EXPECT_EQ(out.value().body, big);
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.failure().kind, Kind::TooLarge) << c.name;
    // The number in the text can be fixed because each failing row has a cap of 10.
    EXPECT_EQ(out.failure().message, "response body exceeds 10 bytes") << c.name;
  }
}

TEST_F(HttpClient, VerifiesTheServerCertificateAndName) {
  struct Case {
    const char* name;
    SSL_CTX** server;
    const char* host;
    // An unknown issuer, a wrong host name and a wrong address each have their own text, so the
    // reason for a refusal can be told from the message.
    const char* failure;  // null: the request succeeds
  } cases[] = {
      {"trusted, by name", &good_, "localhost", nullptr},
      {"trusted, by IP address", &good_, "127.0.0.1", nullptr},
      {"unknown CA", &untrusted_, "localhost", "certificate verify failed (unable to get local issuer certificate)"},
      {"other name", &wrong_name_, "localhost", "certificate verify failed (hostname mismatch)"},
      {"other IP address", &wrong_name_, "127.0.0.1", "certificate verify failed (IP address mismatch)"},
  };
  for (const auto& c : cases) {
    // Every row starts its own server, so the request has to make a new handshake and cannot pass
    // on a connection verified earlier.
    TestServer server(answer_all("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure"), *c.server);
    auto out = get(server.url("/", c.host));
    if (c.failure == nullptr) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << out.failure().message;
      EXPECT_EQ(out.value().body, "secure");
      continue;
    }
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.failure().kind, Kind::Tls) << c.name;
    EXPECT_EQ(out.failure().message, c.failure) << c.name;
  }
}

TEST_F(HttpClient, TlsToAPlainServerFailsTheHandshake) {
  TestServer server([](Peer& peer) {
    // The limit is short because no blank line will ever come; after 200 ms of silence the plain
    // text reply goes out where the client expects a TLS record.
    peer.read_request(200ms);  // a ClientHello is no request head: answer it anyway
    peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  });
  auto out = get("https://127.0.0.1:" + std::to_string(server.port()) + "/");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.failure().kind, Kind::Tls);
  // Only the start is compared, since what follows is the TLS library's own wording.
  EXPECT_EQ(out.failure().message.rfind("TLS handshake failed: ", 0), 0u) << out.failure().message;
}

TEST_F(HttpClient, AbortingARequestClosesItsConnectionPromptly) {
  for (bool tls : {false, true}) {
    std::atomic<bool> got_request{false};
    std::atomic<int> closed_seen{0};  // 1: the client closed, 2: it did not
    TestServer server(
        [&](Peer& peer) {
          if (peer.read_request()) {
            // exchange returns the earlier value: false for the first request, which is then left
            // hanging, and true for the one after the abort, which gets a reply.
            if (got_request.exchange(true)) {  // the request after the abort
              peer.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
              peer.wait_closed(10s);
              return;
            }
            closed_seen = peer.wait_closed(kStall) ? 1 : 2;
          }
        },
        tls ? good_ : nullptr);
    auto handle = rt::spawn(core::shared_runtime(), client_->send(request_at("GET", server.url("/", "localhost"), {}, {}), {}));
    // Waits until the server has the whole request, so that the abort hits an exchange in progress
    // and not one that has yet to connect.
    for (auto until = SteadyClock::now() + kStall; !got_request && SteadyClock::now() < until;)
      std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(got_request);
    auto start = SteadyClock::now();
    handle.abort();
    handle.wait();
    EXPECT_LT(seconds_since(start), 10.0);
    // The task ends as cancelled and without a result, so take() is followed by cancelled() and
    // not by reading a response.
    EXPECT_TRUE(handle.take().cancelled());
    EXPECT_EQ(verdict(closed_seen), 1) << "tls=" << tls;

    // The aborted connection is not reused.
    auto next = get(server.url("/", "localhost"));
    ASSERT_TRUE(next.ok()) << next.failure().message;
    // One connection for the aborted request and one for the next. An aborted exchange leaves a
    // reply that may still arrive, which a later request must not take for its own.
    EXPECT_EQ(server.accepts(), 2);
  }
}

TEST_F(HttpClient, ConcurrentRequestsShareTheClient) {
  TestServer server(answer_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  std::vector<rt::JoinHandle<http::Completion<http::Response>>> handles;
  for (int i = 0; i < 16; ++i)
    handles.push_back(rt::spawn(core::shared_runtime(), client_->send(request_at("GET", server.url(), {}, {}), {})));
  for (auto& h : handles) {
    h.wait();
    auto out = h.take().take();
    ASSERT_TRUE(out.ok()) << out.failure().message;
    EXPECT_EQ(out.value().body, "ok");
  }
  // The number opened is not fixed: up to 16, but fewer when an early request finishes and its
  // connection serves a later one. The test therefore compares with this count and not with a
  // constant.
  int opened = server.accepts();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(get(server.url()).ok());
  EXPECT_EQ(server.accepts(), opened) << "later requests use pooled connections";
}

// ---- streamed bodies ----

TEST_F(HttpClient, StreamDeliversEachPieceAsItArrives) {
  struct Case {
    const char* name;
    std::string head;
    std::vector<std::string> pieces;  // sent one at a time, each after the client got the previous one
    std::string tail;
    bool chunk;
  } cases[] = {
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Stream: 1\r\n\r\n", {"alpha", "beta", "gamma"},
       "0\r\n\r\n", true},
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nX-Stream: 1\r\n\r\n", {"alpha", "beta", "gamma"}, "",
       false},
  };
  for (const auto& c : cases) {
    // Counts the pieces the client has taken; the server holds piece i back until the count
    // reaches i. A client that waited for the full body would not move it, and the server would go
    // on after about two seconds for each piece.
    std::atomic<int> received{0};
    Case cc = c;
    TestServer server([&received, cc](Peer& peer) {
      if (!peer.read_request()) return;
      peer.send(cc.head);
      for (std::size_t i = 0; i < cc.pieces.size(); ++i) {
        // The next piece goes out only once the client has the previous one.
        for (int w = 0; w < 2000 && received < static_cast<int>(i); ++w) std::this_thread::sleep_for(1ms);
        // A short pause after the client has counted a piece, giving it time to ask for the next
        // one before there is any data.
        std::this_thread::sleep_for(20ms);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", cc.pieces[i].size());
        // The size line is prepared for both rows but sent for the chunked one alone. The other
        // row sends bare pieces of 5, 4 and 5 bytes, the 14 its head declares.
        peer.send(cc.chunk ? size + cc.pieces[i] + "\r\n" : cc.pieces[i]);
      }
      peer.send(cc.tail);
      // Keeps the connection open after the last byte, so the client has to find the end from the
      // framing and not from a close.
      peer.wait_closed(10s);
    });
    auto opened = run(client_->open_stream(request_at("GET", server.url("/events"), {}, {}), Duration::from_secs(5)));
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.failure().message;
    auto stream = std::move(opened.value());
    EXPECT_EQ(stream->status(), 200);
    ASSERT_NE(http::find_header(stream->headers(), "x-stream"), nullptr);
    std::vector<std::string> got;
    for (;;) {
      auto piece = run(stream->next(Duration::from_secs(5)));
      ASSERT_TRUE(piece.ok()) << c.name << ": " << piece.failure().message;
      // An empty optional is the end of the body, as opposed to a failure, and asking again gives
      // the same answer.
      if (!piece.value()) break;
      got.push_back(*piece.value());
      ++received;
    }
    EXPECT_EQ(got, c.pieces) << c.name;
    auto after_end = run(stream->next(Duration::from_secs(1)));
    ASSERT_TRUE(after_end.ok());
    EXPECT_FALSE(after_end.value().has_value());
  }
}

TEST_F(HttpClient, StreamReadsABodyIntoTheCallersMemory) {
  std::string large(1 << 20, '\0');
  // 7 and 26 have no common factor, so the text runs through all 26 letters before it repeats.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  // Large enough that the reads land past the caches: no two 16 KiB runs alike,
  // so a record copied to the wrong place shows.
  std::string huge(9 << 20, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 131 + (i >> 14) * 7 + (i >> 20));
  const std::string head_huge = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size()) + "\r\n\r\n";
  const std::string head10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  enum class End { KeepOpen, CloseNotify, Drop };  // after the response: serve on, close cleanly, or just close
  struct Case {
    const char* name;
    bool tls;
    std::string response;
    End end;
    // Sizes below the body test many partial reads, and 12 MiB exceeds the 9 MiB body, so one read
    // is offered more room than there is data. The last read may be shorter than the room in any
    // case.
    std::size_t room;  // each read's memory
    bool mixed;        // every other read a piece of its own instead
    std::string body;  // what the reads gather, when they succeed
    const char* failure;
    // Two connections are expected in the row with "extra" behind the declared ten bytes: what is
    // left over cannot belong to a reply, so that connection must not serve the second request.
    int accepts;  // connections the server took, after a second request when it serves on
  } cases[] = {
      {"plain", false, head10 + "0123456789", End::KeepOpen, 64, false, "0123456789", nullptr, 1},
      {"TLS", true, head10 + "0123456789", End::KeepOpen, 64, false, "0123456789", nullptr, 1},
      {"TLS, small reads", true, head10 + "0123456789", End::KeepOpen, 3, false, "0123456789", nullptr, 1},
      {"TLS, reads and pieces", true, head10 + "0123456789", End::KeepOpen, 3, true, "0123456789", nullptr, 1},
      {"TLS, 1 MiB", true, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + large, End::KeepOpen, 100000,
       false, large, nullptr, 1},
      {"TLS, 1 MiB, reads and pieces", true, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + large,
       End::KeepOpen, 100000, true, large, nullptr, 1},
      {"plain, 1 MiB in one read", false, "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + large,
       End::KeepOpen, 1 << 20, false, large, nullptr, 1},
      {"TLS, 9 MiB into one large room", true, head_huge + huge, End::KeepOpen, 12 << 20, false, huge, nullptr, 1},
      {"TLS, 9 MiB into a large room, reads and pieces", true, head_huge + huge, End::KeepOpen, (8 << 20) + 5, true,
       huge, nullptr, 1},
      {"plain, 9 MiB into one large room", false, head_huge + huge, End::KeepOpen, 12 << 20, false, huge, nullptr, 1},
      {"chunked", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({"01234", "56789"}),
       End::KeepOpen, 4, false, "0123456789", nullptr, 1},
      {"bytes past the length are not taken, nor the connection reused", true, head10 + "0123456789extra",
       End::KeepOpen, 64, false, "0123456789", nullptr, 2},
      {"cut short, plain", false, head10 + "01234", End::Drop, 64, false, "", "connection closed before the response was complete", 1},
      {"cut short, TLS close_notify", true, head10 + "01234", End::CloseNotify, 64, false, "",
       "connection closed before the response was complete", 1},
      {"cut short, TLS dropped", true, head10 + "01234", End::Drop, 64, false, "",
       "connection closed before the response was complete", 1},
      {"cut short after a large part, TLS", true,
       "HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n" + large, End::Drop, 100000, false, "",
       "connection closed before the response was complete", 1},
      {"cut short into a large room, TLS", true,
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(huge.size() + 1) + "\r\n\r\n" + huge, End::Drop,
       12 << 20, false, "", "connection closed before the response was complete", 1},
  };
  for (const auto& c : cases) {
    std::string response = c.response;
    End end = c.end;
    TestServer server(
        [response, end](Peer& peer) {
          while (peer.read_request()) {
            peer.send(response);
            // Three endings of a short body are told apart here. With a closing message, with a
            // bare close over TLS or over plain TCP, the declared length is not reached, and the
            // client must report that instead of a shorter body.
            if (end == End::CloseNotify) peer.say_goodbye();
            if (end != End::KeepOpen) return;
          }
        },
        c.tls ? good_ : nullptr);
    auto opened = run(client_->open_stream(request_at("GET", server.url("/", "localhost")), Duration::from_secs(5)));
    ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.failure().message;
    auto stream = std::move(opened.value());
    std::string got;
    std::optional<http::Failure> failed;
    for (int read = 0;; ++read) {
      // In mixed rows the even reads fill the caller's memory and the odd ones take a piece, so
      // both calls must continue from the same position in the body.
      if (c.mixed && read % 2 == 1) {
        auto piece = run(stream->next(Duration::from_secs(5)));
        if (!piece.ok()) {
          failed = piece.failure();
          break;
        }
        if (!piece.value()) break;
        got += *piece.value();
        continue;
      }
      auto memory = std::make_shared<std::string>(c.room, '\0');
      // The shared pointer goes along with the memory it owns, so the stream can keep the buffer
      // alive for as long as a read may write to it.
      auto n = run(stream->next_into(*memory, memory, Duration::from_secs(5)));
      if (!n.ok()) {
        failed = n.failure();
        break;
      }
      // The room is never 0 in these rows, so a count of 0 can only mean the end of the body.
      if (n.value() == 0) break;
      ASSERT_LE(n.value(), c.room) << c.name;
      got.append(memory->data(), n.value());
    }
    if (c.failure) {
      ASSERT_TRUE(failed.has_value()) << c.name << ": a cut body read as " << got.size() << " bytes";
      EXPECT_EQ(failed->kind, Kind::Io) << c.name;
      EXPECT_EQ(failed->message, c.failure) << c.name;
      auto probe = std::make_shared<std::string>(1, '\0');
      auto again = run(stream->next_into(*probe, probe, Duration::from_secs(1)));
      EXPECT_FALSE(again.ok()) << c.name << ": a failed stream stays failed";
    } else {
      ASSERT_FALSE(failed.has_value()) << c.name << ": " << failed->message;
      EXPECT_EQ(got.size(), c.body.size()) << c.name;
      EXPECT_TRUE(got == c.body) << c.name;
      // The end reached through one kind of read holds for the other kind too.
      auto after_end = run(stream->next(Duration::from_secs(1)));
      ASSERT_TRUE(after_end.ok()) << c.name;
      EXPECT_FALSE(after_end.value().has_value()) << c.name;
    }
    // Lets go of the stream first, so that its connection can return to the pool before the second
    // request looks for one.
    stream.reset();
    if (c.end == End::KeepOpen) {
      auto second = get(server.url("/", "localhost"));
      ASSERT_TRUE(second.ok()) << c.name << ": " << second.failure().message;
    }
    EXPECT_EQ(server.accepts(), c.accepts) << c.name;
  }
}

TEST_F(HttpClient, StreamReadsWaitAtMostTheIdleTimeAndDroppingClosesTheConnection) {
  std::atomic<int> closed_seen{0};
  TestServer server([&](Peer& peer) {
    if (!peer.read_request()) return;
    // One complete chunk and then silence, without the closing chunk, so the next read has nothing
    // to return and no end to report.
    peer.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    closed_seen = peer.wait_closed(kStall) ? 1 : 2;
  });
  {
    auto opened = run(client_->open_stream(request_at("GET", server.url(), {}, {}), Duration::from_secs(5)));
    ASSERT_TRUE(opened.ok()) << opened.failure().message;
    auto stream = std::move(opened.value());
    auto first = run(stream->next(Duration::from_secs(5)));
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first.value(), std::optional<std::string>("first"));
    auto start = SteadyClock::now();
    auto stalled = run(stream->next(Duration::from_millis(200)));
    EXPECT_LT(seconds_since(start), 10.0);
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.failure().kind, Kind::Timeout);
    EXPECT_EQ(stalled.failure().message, "timed out after 200ms waiting for data");
    // The longer limit changes nothing: after a timeout the stream does not resume, even if data
    // were to arrive.
    auto again = run(stream->next(Duration::from_secs(1)));
    ASSERT_FALSE(again.ok()) << "a failed stream stays failed";
  }
  // Checked after the block, when the stream has been destroyed.
  EXPECT_EQ(verdict(closed_seen), 1);

  // Dropping a healthy stream closes its connection too.
  std::atomic<int> dropped_seen{0};
  TestServer second([&](Peer& peer) {
    if (!peer.read_request()) return;
    // Only 4 of the 1000 declared bytes are sent, so the connection is in the middle of a body
    // when the stream goes and cannot be pooled.
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome");
    dropped_seen = peer.wait_closed(kStall) ? 1 : 2;
  });
  {
    auto opened = run(client_->open_stream(request_at("GET", second.url(), {}, {}), Duration::from_secs(5)));
    ASSERT_TRUE(opened.ok()) << opened.failure().message;
    auto piece = run(opened.value()->next(Duration::from_secs(5)));
    ASSERT_TRUE(piece.ok());
    EXPECT_EQ(piece.value(), std::optional<std::string>("some"));
  }
  EXPECT_EQ(verdict(dropped_seen), 1);
}

TEST_F(HttpClient, ALargeStreamedBodyReadsTheSameByPiecesIntoMemoryOrBoth) {
  std::string body(3 << 20, '\0');
  // The letters shift by one every 4093 bytes. As that is no multiple of the usual buffer sizes, a
  // block read twice or left out shows up in the comparison.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  // The body in chunks of every size around the reads' edges (a chunk line
  // or its data ending just before, at or after a read of the framing, many
  // lines in one read, chunks larger than any read), some with extensions,
  // and a trailer after the last.
  std::string chunks;
  {
    const std::size_t sizes[] = {1, 2, 3, 200, 250, 251, 252, 253, 254, 255, 256, 257, 4093, 16384, 70000, 300000};
    char line[64];
    for (std::size_t at = 0, turn = 0; at < body.size(); ++turn) {
      // The last chunk is cut to what is left of the body, so the sizes add up to exactly 3 MiB.
      const std::size_t n = std::min(sizes[turn % std::size(sizes)], body.size() - at);
      // Every fifth chunk has an upper-case size and an extension behind it, for example
      // "1;name="v"" for the first. The parser must read the hex in either case and skip the rest
      // of the line.
      std::snprintf(line, sizeof line, turn % 5 == 0 ? "%zX;name=\"v\"\r\n" : "%zx\r\n", n);
      chunks.append(line).append(body, at, n).append("\r\n");
      at += n;
    }
    chunks += "0\r\nX-Trailer: done\r\n\r\n";
  }
  struct Case {
    const char* name;
    bool tls;
    std::string response;
  } cases[] = {
      {"content-length", false, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", false, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
      {"chunked over TLS", true, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks},
  };
  for (const auto& c : cases) {
    const std::string response = c.response;
    TestServer server([&response](Peer& peer) {
      while (peer.read_request()) peer.send(response);
    }, c.tls ? good_ : nullptr);
    // Which reads in turn: 'p' a piece by next(), 'i' into memory by next_into().
    const char* patterns[] = {"p", "i", "pi", "ppi", "piii"};
    // Each pattern reads the same response from the start through a new stream, and the bytes
    // gathered must not depend on the mix of calls.
    for (std::string_view pattern : patterns) {
      auto opened =
          run(client_->open_stream(request_at("GET", server.url("/", "localhost"), {}, {}), Duration::from_secs(5)));
      ASSERT_TRUE(opened.ok()) << c.name << " " << pattern << ": " << opened.failure().message;
      auto stream = std::move(opened.value());
      std::string got;
      // One buffer of 50000 bytes serves all reads of a pattern. It is smaller than the chunks of
      // 70000 and 300000, so those take several reads.
      auto room = std::make_shared<std::array<char, 50'000>>();
      for (std::size_t turn = 0;; ++turn) {
        if (pattern[turn % pattern.size()] == 'p') {
          auto piece = run(stream->next(Duration::from_secs(5)));
          ASSERT_TRUE(piece.ok()) << c.name << " " << pattern << ": " << piece.failure().message;
          if (!piece.value()) break;
          got += *piece.value();
          // Hands the string back to the stream once its bytes have been copied; after the move it
          // must not be read here.
          stream->recycle(std::move(*piece.value()));
        } else {
          auto n = run(stream->next_into(*room, room, Duration::from_secs(5)));
          ASSERT_TRUE(n.ok()) << c.name << " " << pattern << ": " << n.failure().message;
          if (n.value() == 0) break;
          got.append(room->data(), n.value());
        }
      }
      ASSERT_EQ(got.size(), body.size()) << c.name << " " << pattern;
      EXPECT_TRUE(got == body) << c.name << " " << pattern;
    }
  }
}

TEST_F(HttpClient, AStreamsQuietTimeCountsFromTheReadThatWaitsForIt) {
  // Pieces are read ahead of the caller; a caller that takes its time before
  // asking again does not make the quiet peer look dead.
  std::atomic<bool> go{false};
  // 256 KiB, so the stream has several pieces to read ahead. The declared length adds 4 for
  // "tail", which keeps the body unfinished while the server waits for go.
  const std::string first(256 << 10, 'x');
  TestServer server([&](Peer& peer) {
    if (!peer.read_request()) return;
    peer.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(first.size() + 4) + "\r\n\r\n" + first);
    for (int w = 0; w < 5000 && !go; ++w) std::this_thread::sleep_for(1ms);
    peer.send("tail");
    peer.wait_closed(10s);
  });
  auto opened = run(client_->open_stream(request_at("GET", server.url(), {}, {}), Duration::from_secs(5)));
  ASSERT_TRUE(opened.ok()) << opened.failure().message;
  auto stream = std::move(opened.value());
  std::size_t got = 0;
  while (got < first.size()) {
    // Each of these reads allows 300 ms of quiet. The pause that follows is twice as long, so a
    // limit still running from one of them would have failed the stream before the tail is asked
    // for.
    auto piece = run(stream->next(Duration::from_millis(300)));
    ASSERT_TRUE(piece.ok()) << piece.failure().message;
    ASSERT_TRUE(piece.value());
    got += piece.value()->size();
  }
  std::this_thread::sleep_for(600ms);
  go = true;
  // The 5 s count from this call, so the 600 ms that went by with no read waiting are not held
  // against the server.
  auto tail = run(stream->next(Duration::from_secs(5)));
  ASSERT_TRUE(tail.ok()) << tail.failure().message;
  EXPECT_EQ(tail.value(), std::optional<std::string>("tail"));
}

TEST_F(HttpClient, OpeningAStreamWaitsAtMostTheHeadersTimeout) {
  std::atomic<int> closed_seen{0};
  TestServer server([&](Peer& peer) {
    // Takes the request but never sends a head, so the wait that ends is the one inside
    // open_stream, before any stream exists to be dropped.
    if (peer.read_request()) closed_seen = peer.wait_closed(kStall) ? 1 : 2;
  });
  auto start = SteadyClock::now();
  auto opened = run(client_->open_stream(request_at("GET", server.url(), {}, {}), Duration::from_millis(300)));
  EXPECT_LT(seconds_since(start), 10.0);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.failure().kind, Kind::Timeout);
  EXPECT_EQ(opened.failure().message, "timed out after 300ms");
  EXPECT_EQ(verdict(closed_seen), 1) << "the client gave up and closed the connection";
}

}  // namespace
}  // namespace quorvel
