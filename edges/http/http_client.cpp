// The HTTP/1.1 client on Asio and Beast: http::Client over exchanges (see
// exchange.hpp), and the streams of their bodies.
#include "edges/http/http_client.hpp"

#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include "edges/http/exchange.hpp"

namespace quorvel::edges::http1 {
namespace {

// A streamed body handed over in pieces this large or larger has its next
// piece read ahead.
constexpr std::size_t kReadAheadFrom = 32 * 1024;

rt::CancelHook cancel_hook(ExchangePtr x, OpPtr op) {
  return rt::CancelHook([x = std::move(x), op = std::move(op)] { cancel_op(x, op); });
}

// The leaf a task waits on for `op`: it calls `start(x, op)`, which starts
// the work on the exchange's strand, and its cancel hook finishes the op there
// (closing the connection).
template <class Start>
auto start_op(ExchangePtr x, OpPtr op, Start start) {
  return rt::suspend([x = std::move(x), op = std::move(op), start = std::move(start)](rt::Waker waker) mutable {
    op->waker = std::move(waker);
    start(x, op);
    return cancel_hook(x, op);
  });
}

// The leaf a task waits on for an `op` already running (a read started
// before it was asked for): from now on its wait is bounded by `idle`.
auto await_op(ExchangePtr x, OpPtr op, Duration idle) {
  return rt::suspend([x = std::move(x), op = std::move(op), idle](rt::Waker waker) mutable {
    await_read(x, op, idle, std::move(waker));
    return cancel_hook(x, op);
  });
}

// ---- the port ----

class Stream final : public http::BodyStream {
 public:
  Stream(ExchangePtr x, http::Response head) : x_(std::move(x)), head_(std::move(head)) {}
  ~Stream() override { close_exchange(std::move(x_)); }

  std::uint16_t status() const override { return head_.status; }
  const std::vector<http::Header>& headers() const override { return head_.headers; }

  // While the body comes in large pieces, the read of the next piece starts
  // as soon as one is handed over, so that the network is read while the
  // caller works on the piece.
  rt::Task<http::Completion<std::optional<std::string>>> next(Duration idle) override {
    if (held_at_ < held_.size()) {
      std::string rest = held_.substr(held_at_);
      held_at_ = held_.size();
      co_return std::optional<std::string>(std::move(rest));
    }
    OpPtr op = std::exchange(ahead_, nullptr);
    if (op) {
      auto waiting = await_op(x_, op, idle);
      co_await waiting;
    } else {
      op = std::make_shared<Op>();
      auto reading = start_op(x_, op, [idle, spare = std::move(spare_)](const ExchangePtr& x, const OpPtr& op) mutable {
        start_read(x, op, idle, std::move(spare));
      });
      co_await reading;
    }
    if (op->failure) co_return std::move(*op->failure);
    if (op->piece && op->piece->size() >= kReadAheadFrom) {
      ahead_ = std::make_shared<Op>();
      start_read(x_, ahead_, std::nullopt, std::move(spare_));
    }
    co_return std::move(op->piece);
  }

  void recycle(std::string piece) override {
    if (piece.capacity() > spare_.capacity()) spare_ = std::move(piece);
  }

  rt::Task<http::Completion<std::size_t>> next_into(std::span<char> room, std::shared_ptr<const void> keep,
                                                    Duration idle) override {
    if (ahead_ || held_at_ < held_.size()) {
      auto copying = copy_ahead(room, idle);
      co_return co_await copying;
    }
    auto op = std::make_shared<Op>();
    op->keep = std::move(keep);
    auto reading = start_op(x_, op, [room, idle](const ExchangePtr& x, const OpPtr& op) {
      start_read(x, op, idle, std::string(), room);
    });
    co_await reading;
    if (op->failure) co_return std::move(*op->failure);
    co_return op->got;
  }

 private:
  // A piece read ahead by next(), handed to next_into over as many calls as
  // its room takes.
  rt::Task<http::Completion<std::size_t>> copy_ahead(std::span<char> room, Duration idle) {
    if (held_at_ >= held_.size()) {
      auto reading = next(idle);
      auto piece = co_await reading;
      if (!piece.ok()) co_return std::move(piece).failure();
      if (!piece.value()) co_return std::size_t{0};
      held_ = std::move(*piece.value());
      held_at_ = 0;
    }
    const std::size_t n = std::min(room.size(), held_.size() - held_at_);
    std::memcpy(room.data(), held_.data() + held_at_, n);
    held_at_ += n;
    co_return n;
  }

  ExchangePtr x_;
  http::Response head_;
  std::string spare_;
  OpPtr ahead_;  // the read of the next piece, started early
  std::string held_;
  std::size_t held_at_ = 0;
};

class Client final : public http::Client {
 public:
  explicit Client(http::ClientSettings settings) : core_(make_core(settings)) {}

  rt::Task<http::Completion<http::Response>> send(http::Request request, http::RequestOptions options) override {
    auto exchanging = exchange(request, options.timeout, false, options.max_body);
    auto started = co_await exchanging;
    if (auto* failure = std::get_if<Failure>(&started)) co_return std::move(*failure);
    co_return std::move(std::get<Started>(started).response);
  }

  rt::Task<http::Completion<std::unique_ptr<http::BodyStream>>> open_stream(http::Request request,
                                                                         Duration headers_timeout) override {
    auto exchanging = exchange(request, headers_timeout, true, std::nullopt);
    auto started = co_await exchanging;
    if (auto* failure = std::get_if<Failure>(&started)) co_return std::move(*failure);
    auto& [ex, head] = std::get<Started>(started);
    co_return std::unique_ptr<http::BodyStream>(new Stream(std::move(ex), std::move(head)));
  }

 private:
  // An exchange under way and the response it has read: the whole of it, or
  // its head when streaming.
  struct Started {
    ExchangePtr ex;
    http::Response response;
  };

  rt::Task<std::variant<Started, Failure>> exchange(http::Request& request, Duration timeout, bool streaming,
                                                    std::optional<std::size_t> max_body) {
    auto x = new_exchange(core_, request, timeout, streaming, max_body);
    if (auto* failure = std::get_if<Failure>(&x)) co_return std::move(*failure);
    auto& ex = std::get<ExchangePtr>(x);
    auto op = std::make_shared<Op>();
    auto exchanging = start_op(ex, op, start_exchange);
    co_await exchanging;
    if (op->failure) co_return std::move(*op->failure);
    co_return Started{std::move(ex), std::move(op->response)};
  }

  std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace quorvel::edges::http1

namespace quorvel::edges {

std::shared_ptr<http::Client> make_http_client(http::ClientSettings settings) {
  return std::make_shared<http1::Client>(settings);
}

}  // namespace quorvel::edges
