/*
 * Accepts TCP connections, runs each one through a connection object and publishes a single report
 * once the last has ended. The loop is a coroutine on a strand, and results from other threads are
 * posted to that strand, so its fields need no lock. A completed accept, an ended connection or
 * the end of a pause is noted in a field and the event timer is cancelled; the coroutine then
 * wakes and checks the fields in a fixed order. The limit, a stop or a failed listener ends
 * accepting, and a drain follows.
 */
#include "edges/tunnel/serve_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <list>
#include <vector>

#include "domain/error.hpp"
#include "domain/forward/forward_report.hpp"
#include "domain/tunnel/report.hpp"

namespace quorvel::edges::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// The io_context travels with the acceptor because the loop builds its strand and timers on it.
struct Listener::Acceptor {
  asio::io_context& io;
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Acceptor> acceptor, std::string address)
    : acceptor_(std::move(acceptor)), address_(std::move(address)) {}
// Defaulted here, where Acceptor is complete, because unique_ptr needs the full type to destroy
// it.
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;
// Leaves the listener without an acceptor, so it can be served only once; its address stays
// readable.
std::unique_ptr<Listener::Acceptor> Listener::take_acceptor() { return std::move(acceptor_); }

namespace {

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

// Accept errors that say nothing about the listener: skipped.
bool skippable_accept_error(const boost::system::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         (ec.category() == boost::system::system_category() && ec.value() == EINTR);
}

// Accept errors of exhausted resources: the loop pauses 100 ms and tries again.
bool exhausted_accept_error(const boost::system::error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

// The pointer must not be null, since rethrowing a null one is undefined; launch() calls this only
// when there is an exception.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "an unknown exception";
}

// `Report` has `served`, `stopped`, `proxy_token_mints` and
// `record(peer, outcome)`.
template <class Report, class Outcome>
class Loop : public ServeSlot<Report>, public std::enable_shared_from_this<Loop<Report, Outcome>> {
 public:
  // Members are initialised in the order of their declaration, which matters here: the strand
  // needs io_, and both timers need the strand so that their handlers run on it.
  Loop(std::unique_ptr<Listener::Acceptor> listening, std::string address, ConnectionKind<Outcome> kind,
       std::optional<std::uint32_t> max_connections, std::function<std::uint64_t()> mint_count)
      : ServeSlot<Report>(std::move(address)),
        io_(listening->io),
        strand_(asio::make_strand(io_)),
        acceptor_(std::move(listening->acceptor)),
        kind_(std::move(kind)),
        max_connections_(max_connections),
        mint_count_(std::move(mint_count)),
        event_(strand_, asio::steady_timer::time_point::max()),
        pause_(strand_) {}

  // Kept out of the constructor because shared_from_this() needs an existing shared_ptr. The
  // coroutine holds its own reference, which keeps the loop alive until the report is published.
  void start() { asio::co_spawn(strand_, run(this->shared_from_this()), asio::detached); }

 protected:
  void wake_loop() override {
    // Posted because the caller may be on any thread. A wake cannot slip in between the
    // coroutine's checks and its wait, as both run on this strand without a break.
    asio::post(strand_, [self = this->shared_from_this()] { self->event_.cancel(); });
  }

 private:
  // Holds the connection until its end is recorded, so that the drain can still cut it.
  struct Running {
    std::uint64_t id;
    std::string peer;
    std::shared_ptr<Connection<Outcome>> connection;
  };
  struct Finished {
    std::uint64_t id;
    Outcome outcome;
  };
  // Each wake arrives as a cancelled wait; as_tuple returns that error as a value where a plain
  // await would throw.
  static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

  void start_accept() {
    accepting_ = true;
    acceptor_.async_accept([self = this->shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
      // The acceptor's handler does not run on the strand, so the result is posted there before
      // any field is touched.
      asio::post(self->strand_, [self, ec, socket = std::move(socket)]() mutable {
        self->accepting_ = false;
        self->accepted_.emplace(ec, std::move(socket));
        self->event_.cancel();
      });
    });
  }

  void launch(tcp::socket socket, const tcp::endpoint& peer) {
    const std::uint64_t id = next_id_++;
    auto connection = kind_.make(io_, std::move(socket));
    running_.push_back({id, peer_text(peer), connection});
    // The callback may come from another thread, even before start() returns. Its post waits
    // behind the current strand work, so the entry in running_ is there when the result is
    // handled.
    connection->start([self = this->shared_from_this(), id](std::exception_ptr e, Outcome outcome) {
      if (e) outcome = self->kind_.crashed(tunnel::crashed_message(exception_text(e)));
      asio::post(self->strand_, [self, id, outcome = std::move(outcome)]() mutable {
        self->finished_.push_back({id, std::move(outcome)});
        self->event_.cancel();
      });
    });
  }

  void record_finished() {
    auto finished = std::move(finished_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before new
    // results are added.
    finished_.clear();
    for (auto& f : finished) {
      std::string peer;
      for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->id != f.id) continue;
        // Copied before the erase, which destroys the entry and the loop's reference to the
        // connection.
        peer = it->peer;
        running_.erase(it);
        break;
      }
      building_.record(peer, f.outcome);
    }
  }

  static asio::awaitable<void> run(std::shared_ptr<Loop> self) {
    Loop& s = *self;
    for (;;) {
      // Counts accepted connections, not ended ones: with a limit of 2, accepting stops after the
      // second while both may still be running. A limit of 0 ends at once, and a limit reached
      // together with a stop is reported as Limit.
      if (s.max_connections_ && s.building_.served >= *s.max_connections_) {
        s.building_.stopped = {tunnel::ServeEnd::Why::Limit, {}};
        break;
      }
      if (s.stop_fired()) {
        s.building_.stopped = {tunnel::ServeEnd::Why::Stopped, {}};
        break;
      }
      if (!s.finished_.empty()) {
        s.record_finished();
        continue;
      }
      if (s.accepted_) {
        auto [ec, socket] = std::move(*s.accepted_);
        // Frees the single slot for the next accept, which is not started while a result is
        // waiting here.
        s.accepted_.reset();
        if (!ec) {
          boost::system::error_code peer_ec;
          auto peer = socket.remote_endpoint(peer_ec);
          ++s.building_.served;
          s.launch(std::move(socket), peer);
          continue;
        }
        if (skippable_accept_error(ec)) continue;
        if (exhausted_accept_error(ec)) {
          // Only accepting is held back: the loop goes on recording ended connections, which may
          // free the resources that ran out, and still notices a stop.
          s.paused_ = true;
          s.pause_.expires_after(std::chrono::milliseconds(100));
          s.pause_.async_wait([self](const boost::system::error_code&) {
            self->paused_ = false;
            self->event_.cancel();
          });
          continue;
        }
        s.building_.stopped = {tunnel::ServeEnd::Why::ListenerFailed,
                               "the local listener stopped accepting: " + ec.message()};
        break;
      }
      // Reached only when nothing is left to handle. The two flags keep a second accept from
      // starting beside a pending one or during a pause.
      if (!s.accepting_ && !s.paused_) s.start_accept();
      co_await s.event_.async_wait(kAwait);
    }

    // Drain: the listener stays open, unused, until the loop finishes.
    boost::system::error_code ignored;
    // A pending accept now completes with an error, but its handler still runs, so the loop has to
    // wait for it further down.
    s.acceptor_.cancel(ignored);
    s.pause_.cancel();
    bool cut = false;
    while (!s.running_.empty() || !s.finished_.empty()) {
      if (s.cut_fired() && !cut) {
        // One pass is enough, since no connection is launched during the drain. A cut connection
        // stays in running_ until its outcome arrives like the others.
        cut = true;
        for (auto& r : s.running_) r.connection->cut();
      }
      if (!s.finished_.empty()) {
        s.record_finished();
        continue;
      }
      co_await s.event_.async_wait(kAwait);
    }
    while (s.accepting_) co_await s.event_.async_wait(kAwait);
    // An accept that completed before the cancel may have left a socket here; it is closed without
    // being served or counted.
    s.accepted_.reset();
    s.acceptor_.close(ignored);
    // Read after the last connection has ended, so that whatever they added is in the count.
    s.building_.proxy_token_mints = s.mint_count_();
    s.publish(std::move(s.building_));
  }

  asio::io_context& io_;
  Strand strand_;
  tcp::acceptor acceptor_;
  ConnectionKind<Outcome> kind_;
  std::optional<std::uint32_t> max_connections_;
  std::function<std::uint64_t()> mint_count_;
  asio::steady_timer event_;  // never expires: cancelled to wake the loop
  asio::steady_timer pause_;
  std::list<Running> running_;
  std::vector<Finished> finished_;
  std::optional<std::pair<boost::system::error_code, tcp::socket>> accepted_;
  bool accepting_ = false;
  bool paused_ = false;
  std::uint64_t next_id_ = 0;
  Report building_;
};

}  // namespace

Result<Listener> bind_listener(asio::io_context& io, const tunnel::ListenAddress& address) {
  tcp::endpoint endpoint;
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v6(bytes), address.port);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    // An IPv4 address takes up the first four bytes of the shared array.
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v4(bytes), address.port);
  }
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first failure. The option
  // has to be set before bind to affect it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec)
    return Error::invalid_arg("could not bind " + address.text() + ": " + ec.message() +
                              ". Another process is probably already listening there; pass a different local port.");
  // Asked of the socket because port 0 lets the system choose, and the address shown must carry
  // the port it chose.
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Error(ErrorKind::Unexpected, "the listener has no address: " + ec.message());
  return Listener(std::make_unique<Listener::Acceptor>(Listener::Acceptor{io, std::move(acceptor)}), peer_text(bound));
}

template <class Report, class Outcome>
std::shared_ptr<ServeSlot<Report>> serve(Listener listener, ConnectionKind<Outcome> kind,
                                         std::optional<std::uint32_t> max_connections,
                                         std::function<std::uint64_t()> mint_count) {
  std::string address = listener.address();
  // The coroutine shares ownership with the returned slot, so dropping the slot does not stop the
  // loop.
  auto loop = std::make_shared<Loop<Report, Outcome>>(listener.take_acceptor(), std::move(address), std::move(kind),
                                                      max_connections, std::move(mint_count));
  loop->start();
  return loop;
}

// The loops there are: tunnels' and port forwards'.
template std::shared_ptr<ServeSlot<tunnel::TunnelReport>> serve(Listener, ConnectionKind<tunnel::ConnectionOutcome>,
                                                                std::optional<std::uint32_t>,
                                                                std::function<std::uint64_t()>);
// The template's body is visible only here, so a new pair of report and outcome links only with an
// instantiation of its own beside these.
template std::shared_ptr<ServeSlot<forward::PortForwardReport>> serve(Listener,
                                                                      ConnectionKind<forward::ForwardOutcome>,
                                                                      std::optional<std::uint32_t>,
                                                                      std::function<std::uint64_t()>);

}  // namespace quorvel::edges::serve
