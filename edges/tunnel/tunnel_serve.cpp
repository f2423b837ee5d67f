#include "edges/tunnel/tunnel_serve.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <vector>

#include "edges/runtime/asio_runtime.hpp"
#include "edges/tunnel/tunnel_connection.hpp"

namespace quorvel::edges {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using tunnel_io::Connection;
using tunnel_io::Strand;
using tunnel_io::TunnelConfig;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kPauseOnExhaustion = std::chrono::milliseconds(100);

std::string peer_text(const tcp::endpoint& peer) {
  const auto address = peer.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(peer.port());
}

// Accept errors that say nothing about the listener: skipped.
bool skippable(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec.value() == EINTR || ec == asio::error::interrupted;
}

// Accept errors of exhausted resources: the loop pauses and tries again.
bool exhausted(const error_code& ec) {
  const int v = ec.value();
  return ec.category() == boost::system::system_category() &&
         (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM);
}

}  // namespace

// Shared by the loop and every handle: the two signals, the report slot and
// the done flag. The loop's own state lives on its strand.
struct ServeState : std::enable_shared_from_this<ServeState> {
  ServeState(asio::io_context& io, tcp::acceptor acceptor_, std::string address_,
             std::shared_ptr<const TunnelConfig> config_, std::optional<std::uint32_t> max)
      : strand(asio::make_strand(io)),
        acceptor(std::move(acceptor_)),
        address(std::move(address_)),
        config(std::move(config_)),
        max_connections(max),
        event(strand, asio::steady_timer::time_point::max()) {}

  void notify() {
    asio::post(strand, [self = shared_from_this()] { self->event.cancel(); });
  }

  void fire_stop() {
    if (!stop_fired.exchange(true)) notify();
  }
  void fire_cut() {
    if (!cut_fired.exchange(true)) notify();
  }

  // Calls `callback` once the report is published (at once when it is).
  void on_done(std::function<void()> callback) {
    {
      std::lock_guard lock(mutex);
      if (!done.load()) {
        waiters.push_back(std::move(callback));
        return;
      }
    }
    callback();
  }

  void publish(tunnel::TunnelReport r) {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex);
      report = std::move(r);
      done.store(true);
      wake.swap(waiters);
    }
    for (auto& w : wake) w();
  }

  tunnel::TunnelReport copy_report() {
    std::lock_guard lock(mutex);
    return report;
  }

  // The loop task's own state (touched on the strand only).
  struct Running {
    std::uint64_t id;
    std::string peer;
    std::shared_ptr<Connection> connection;
  };
  struct Finished {
    std::uint64_t id;
    std::optional<tunnel::ConnectionOutcome> outcome;  // none: the task crashed
    std::string crash;
  };

  Strand strand;
  tcp::acceptor acceptor;
  std::string address;
  std::shared_ptr<const TunnelConfig> config;
  std::optional<std::uint32_t> max_connections;
  asio::steady_timer event;  // never expires: cancelled to wake the loop
  std::list<Running> running;
  std::vector<Finished> finished;
  std::optional<std::pair<error_code, tcp::socket>> accepted;
  bool accepting = false;
  bool paused = false;
  std::uint64_t next_id = 0;
  tunnel::TunnelReport building;

  std::atomic<bool> stop_fired{false};
  std::atomic<bool> cut_fired{false};

  std::mutex mutex;
  std::atomic<bool> done{false};
  tunnel::TunnelReport report;
  std::vector<std::function<void()>> waiters;
};

namespace {

void start_accept(const std::shared_ptr<ServeState>& s) {
  s->accepting = true;
  s->acceptor.async_accept([s](const error_code& ec, tcp::socket socket) {
    asio::post(s->strand, [s, ec, socket = std::move(socket)]() mutable {
      s->accepting = false;
      s->accepted.emplace(ec, std::move(socket));
      s->event.cancel();
    });
  });
}

void record(ServeState& s, const ServeState::Finished& f) {
  std::string peer;
  for (auto it = s.running.begin(); it != s.running.end(); ++it) {
    if (it->id != f.id) continue;
    peer = it->peer;
    s.running.erase(it);
    break;
  }
  if (f.outcome)
    s.building.record(peer, *f.outcome);
  else
    s.building.record(peer, tunnel::Failed{Error(ErrorKind::Unexpected, tunnel::crashed_message(f.crash))});
}

void launch(const std::shared_ptr<ServeState>& s, tcp::socket socket, tcp::endpoint peer) {
  const std::uint64_t id = s->next_id++;
  auto connection = std::make_shared<Connection>(asio::make_strand(s->strand.get_inner_executor()), std::move(socket), s->config);
  s->running.push_back({id, peer_text(peer), connection});
  asio::co_spawn(connection->strand(), connection->run(),
                 [s, id](std::exception_ptr e, tunnel::ConnectionOutcome outcome) {
                   asio::post(s->strand, [s, id, e, outcome = std::move(outcome)]() mutable {
                     ServeState::Finished f{id, std::nullopt, {}};
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         f.crash = x.what();
                       } catch (...) {
                         f.crash = "an unknown exception";
                       }
                     } else {
                       f.outcome = std::move(outcome);
                     }
                     s->finished.push_back(std::move(f));
                     s->event.cancel();
                   });
                 });
}

asio::awaitable<void> tunnel_loop(std::shared_ptr<ServeState> s) {
  asio::steady_timer pause(s->strand);
  // Accept phase: the stop signal first, then finished connections, then
  // the next accepted one.
  for (;;) {
    if (s->max_connections && s->building.served >= *s->max_connections) {
      s->building.stopped = {tunnel::ServeEnd::Why::Limit, {}};
      break;
    }
    if (s->stop_fired.load()) {
      s->building.stopped = {tunnel::ServeEnd::Why::Stopped, {}};
      break;
    }
    if (!s->finished.empty()) {
      auto finished = std::move(s->finished);
      s->finished.clear();
      for (const auto& f : finished) record(*s, f);
      continue;
    }
    if (s->accepted) {
      auto [ec, socket] = std::move(*s->accepted);
      s->accepted.reset();
      if (!ec) {
        error_code peer_ec;
        auto peer = socket.remote_endpoint(peer_ec);
        ++s->building.served;
        launch(s, std::move(socket), peer);
        continue;
      }
      if (skippable(ec)) continue;
      if (exhausted(ec)) {
        s->paused = true;
        pause.expires_after(kPauseOnExhaustion);
        pause.async_wait([s](const error_code&) {
          s->paused = false;
          s->event.cancel();
        });
        continue;
      }
      s->building.stopped = {tunnel::ServeEnd::Why::ListenerFailed, "the local listener stopped accepting: " + ec.message()};
      break;
    }
    if (!s->accepting && !s->paused) start_accept(s);
    co_await s->event.async_wait(kAwait);
  }

  // Drain phase: the listener stays open but is not used.
  error_code ignored;
  s->acceptor.cancel(ignored);
  pause.cancel();
  bool cut_done = false;
  while (!s->running.empty() || !s->finished.empty()) {
    if (s->cut_fired.load() && !cut_done) {
      cut_done = true;
      for (auto& r : s->running) r.connection->cut();
    }
    if (!s->finished.empty()) {
      auto finished = std::move(s->finished);
      s->finished.clear();
      for (const auto& f : finished) record(*s, f);
      continue;
    }
    co_await s->event.async_wait(kAwait);
  }
  // A pending accept completes once cancelled; let it land before closing.
  while (s->accepting) co_await s->event.async_wait(kAwait);
  s->accepted.reset();
  s->acceptor.close(ignored);
  s->building.proxy_token_mints = s->config->session.proxy_mint_count().value_or(0);
  s->publish(std::move(s->building));
}

}  // namespace

TunnelHandle::TunnelHandle(std::shared_ptr<ServeState> state) : state_(std::move(state)) {}

TunnelHandle::~TunnelHandle() {
  state_->fire_stop();
  state_->fire_cut();
}

std::string TunnelHandle::local_address() const { return state_->address; }

bool TunnelHandle::running() const { return !state_->done.load(); }

rt::Task<tunnel::TunnelReport> TunnelHandle::stop(std::optional<Duration> timeout) {
  auto state = state_;
  state->fire_stop();
  if (timeout && !state->done.load()) {
    // Wait until the deadline; then cut what is still open.
    auto timer = std::make_shared<asio::steady_timer>(current_asio_runtime().io());
    constexpr std::uint64_t kCentury = 100ULL * 365 * 86400;
    if (timeout->secs < kCentury) {
      timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(timeout->to_chrono()));
      auto waiting = rt::suspend([state, timer](rt::Waker waker) {
        state->on_done([waker] { waker.wake(); });
        timer->async_wait([waker](const error_code&) { waker.wake(); });
        return rt::CancelHook([timer] { timer->cancel(); });
      });
      co_await waiting;
      timer->cancel();
      if (!state->done.load()) state->fire_cut();
    }
  }
  if (!state->done.load()) {
    auto waiting = rt::suspend([state](rt::Waker waker) {
      state->on_done([waker] { waker.wake(); });
      return rt::CancelHook{};
    });
    co_await waiting;
  }
  co_return state->copy_report();
}

Result<std::shared_ptr<TunnelHandle>> start_tunnel(session::Session session, const tunnel::ListenAddress& address,
                                                   TunnelOptions options) {
  AsioRuntime& runtime = current_asio_runtime();
  asio::io_context& io = runtime.io();
  const std::string wanted = address.text();
  auto bind_failure = [&](const error_code& ec) {
    return Error::invalid_arg("could not bind " + wanted + ": " + ec.message() +
                              ". Another process is probably already listening there; pass a different local port.");
  };
  tcp::endpoint endpoint;
  if (address.v6) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy(address.bytes.begin(), address.bytes.end(), bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v6(bytes), address.port);
  } else {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(address.bytes.begin(), 4, bytes.begin());
    endpoint = tcp::endpoint(asio::ip::address_v4(bytes), address.port);
  }
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return bind_failure(ec);
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return Error(ErrorKind::Unexpected, "the listener has no address: " + ec.message());

  std::shared_ptr<asio::ssl::context> tls;
  try {
    tls = ws::client_tls_context();
  } catch (const std::exception& e) {
    return Error(ErrorKind::Unexpected, e.what());
  }
  auto config = std::make_shared<TunnelConfig>(TunnelConfig{std::move(session), options.guest_port,
                                                            std::move(options.identity), std::move(options.noise),
                                                            std::move(tls), &runtime});

  auto state = std::make_shared<ServeState>(io, std::move(acceptor), peer_text(bound), std::move(config),
                                            options.max_connections);
  asio::co_spawn(state->strand, tunnel_loop(state), asio::detached);
  return std::make_shared<TunnelHandle>(state);
}

}  // namespace quorvel::edges
