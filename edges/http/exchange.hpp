// One exchange of the HTTP/1.1 client: a request sent and its response read.
//
// Every request is one Exchange: its state lives in a shared_ptr and all of
// its work (connect, TLS handshake, send, read, timers, cancellation) runs on
// one strand of the runtime's io_context, as an Asio coroutine. The calling
// task waits on a single rt::suspend per operation (a whole request, or one
// body read of a stream): the operation's Op is finished exactly once, on the
// strand, by whichever comes first of the coroutine, a timer or the cancel
// hook, and only then is the task woken. A failure of any kind closes the
// connection, so a connection goes back to the pool only after a complete
// keep-alive response read by an operation that was still running.
//
// An Exchange and the Core its client shares are opaque here: exchange.cpp
// holds them with the Asio and Beast code that drives them. Internal to the
// HTTP client: include it only from its .cpp files.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"

namespace quorvel::edges::http1 {

using http::Failure;
using Kind = http::Failure::Kind;

// What every request of one client shares: its TLS context and its pool.
struct Core;
class Exchange;

// One waiting operation of a task: a whole request, or one body read.
struct Op {
  rt::Waker waker;
  bool done = false;  // set once, on the strand, before the task is woken
  std::optional<Failure> failure;
  http::Response response;          // the request's response (the body too unless streaming)
  std::optional<std::string> piece;  // a stream's next piece; empty at the end of the body
  std::size_t got = 0;               // or its length, when read into the caller's memory
  std::shared_ptr<const void> keep;  // keeps that memory alive while the read may write to it
};

using ExchangePtr = std::shared_ptr<Exchange>;
using OpPtr = std::shared_ptr<Op>;

// The shared state of a client with `settings`. Throws std::runtime_error
// with the cause when the TLS context cannot be set up.
std::shared_ptr<Core> make_core(const http::ClientSettings& settings);

// The exchange that sends `request` (its body moved out of it) over `core`'s
// connections, within `timeout`; or why the request cannot be sent. A
// streaming exchange reads only the head of the response; `max_body` bounds
// the body of one that does not.
std::variant<ExchangePtr, Failure> new_exchange(const std::shared_ptr<Core>& core, http::Request& request,
                                                Duration timeout, bool streaming,
                                                std::optional<std::size_t> max_body);

// Starts, on the exchange's strand, sending the request and reading the
// response (only its head when streaming); `op` is finished when done.
void start_exchange(const ExchangePtr& x, const OpPtr& op);

// Starts reading the next piece of a streamed body: what has arrived, at
// least one byte and at most a few hundred KiB, in a buffer handed over
// whole; or, given `into`, at most its size written there (past the parser
// when the body's length is declared, and from then on). `spare` is a buffer
// the reader gave back: filling it again spares a fresh block's zero-fill and
// page faults on every read. The wait is bounded by `idle` when given.
void start_read(const ExchangePtr& x, const OpPtr& op, std::optional<Duration> idle, std::string spare,
                std::span<char> into = {});

// Finishes `op` as cancelled, on the strand; the connection is closed.
void cancel_op(const ExchangePtr& x, const OpPtr& op);

// For a read `op` started earlier: wakes `waker` when it is finished, and
// from now on bounds its wait by `idle`.
void await_read(const ExchangePtr& x, const OpPtr& op, Duration idle, rt::Waker waker);

// Closes the exchange's connection, on the strand: it is never used again.
void close_exchange(ExchangePtr x);

}  // namespace quorvel::edges::http1
