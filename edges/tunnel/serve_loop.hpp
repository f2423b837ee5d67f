// The listener loop shared by tunnels and port forwards: a biased accept
// phase (the stop signal first, then finished connections, then the next
// accepted one), a drain phase that the cut signal shortens, and one report.
// Internal to the edges: include it only from .cpp files.
//
// `Conn` is a connection kind: constructed from (Strand, tcp::socket, config),
// with `asio::awaitable<Outcome> run()`, `void cut()`, `Strand& strand()`, and
// `static Outcome crashed(std::string)`. `Report` has `served`, `stopped`,
// `proxy_token_mints` and `record(peer, outcome)`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/error.hpp"
#include "domain/result.hpp"
#include "domain/tunnel/listen_address.hpp"
#include "domain/tunnel/report.hpp"
#include "edges/tunnel/serve_shared.hpp"

namespace quorvel::edges::serve {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

std::string peer_text(const tcp::endpoint& peer);

// Binds and listens (SO_REUSEADDR, backlog 128): InvalidArg "could not bind
// ..." on failure; the bound address, or Unexpected "the listener has no
// address: ...".
Result<std::pair<tcp::acceptor, std::string>> bind_listener(asio::io_context& io, const tunnel::ListenAddress& address);

// Accept errors that say nothing about the listener: skipped.
bool skippable_accept_error(const boost::system::error_code& ec);
// Accept errors of exhausted resources: the loop pauses 100 ms and tries again.
bool exhausted_accept_error(const boost::system::error_code& ec);

template <class Conn, class Report, class Config>
class Loop : public ServeSlot<Report>, public std::enable_shared_from_this<Loop<Conn, Report, Config>> {
 public:
  using Outcome = typename Conn::Outcome;

  Loop(asio::io_context& io, tcp::acceptor acceptor, std::string address, std::shared_ptr<const Config> config,
       std::optional<std::uint32_t> max_connections, std::function<std::uint64_t()> mint_count)
      : ServeSlot<Report>(std::move(address)),
        strand_(asio::make_strand(io)),
        acceptor_(std::move(acceptor)),
        config_(std::move(config)),
        max_connections_(max_connections),
        mint_count_(std::move(mint_count)),
        event_(strand_, asio::steady_timer::time_point::max()),
        pause_(strand_) {}

  void start() { asio::co_spawn(strand_, run(this->shared_from_this()), asio::detached); }

 protected:
  void wake_loop() override {
    asio::post(strand_, [self = this->shared_from_this()] { self->event_.cancel(); });
  }

 private:
  struct Running {
    std::uint64_t id;
    std::string peer;
    std::shared_ptr<Conn> connection;
  };
  struct Finished {
    std::uint64_t id;
    Outcome outcome;
  };
  static constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

  void start_accept() {
    accepting_ = true;
    acceptor_.async_accept([self = this->shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
      asio::post(self->strand_, [self, ec, socket = std::move(socket)]() mutable {
        self->accepting_ = false;
        self->accepted_.emplace(ec, std::move(socket));
        self->event_.cancel();
      });
    });
  }

  void launch(tcp::socket socket, const tcp::endpoint& peer) {
    const std::uint64_t id = next_id_++;
    auto connection = std::make_shared<Conn>(asio::make_strand(strand_.get_inner_executor()), std::move(socket), config_);
    running_.push_back({id, peer_text(peer), connection});
    auto self = this->shared_from_this();
    asio::co_spawn(connection->strand(), connection->run(), [self, id](std::exception_ptr e, Outcome outcome) {
      if (e) {
        std::string why = "an unknown exception";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          why = x.what();
        } catch (...) {
        }
        outcome = Conn::crashed(tunnel::crashed_message(why));
      }
      asio::post(self->strand_, [self, id, outcome = std::move(outcome)]() mutable {
        self->finished_.push_back({id, std::move(outcome)});
        self->event_.cancel();
      });
    });
  }

  void record_finished() {
    auto finished = std::move(finished_);
    finished_.clear();
    for (auto& f : finished) {
      std::string peer;
      for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->id != f.id) continue;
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
      if (!s.accepting_ && !s.paused_) s.start_accept();
      co_await s.event_.async_wait(kAwait);
    }

    // Drain: the listener stays open, unused, until the loop finishes.
    boost::system::error_code ignored;
    s.acceptor_.cancel(ignored);
    s.pause_.cancel();
    bool cut = false;
    while (!s.running_.empty() || !s.finished_.empty()) {
      if (s.cut_fired() && !cut) {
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
    s.accepted_.reset();
    s.acceptor_.close(ignored);
    s.building_.proxy_token_mints = s.mint_count_();
    s.publish(std::move(s.building_));
  }

  Strand strand_;
  tcp::acceptor acceptor_;
  std::shared_ptr<const Config> config_;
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

}  // namespace quorvel::edges::serve
