// File and tar transfers: requests whose bodies may be hundreds of MiB, so
// their bodies stream both ways and no single deadline covers the whole
// transfer. Connecting, sending each piece of the body and waiting for the
// reply's head are each bounded by the session's request timeout, and so is
// each wait for a piece of the reply's body.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/ports/adapters.hpp"
#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

// Bytes a caller lends a request: a view and whatever keeps it alive (a
// Python bytes object, a buffer), so the body is sent from the caller's
// memory without a copy.
struct LentBytes {
  std::string_view data;
  std::shared_ptr<const void> keep;

  static LentBytes owning(std::string bytes);
};

// A body source over lent bytes, sent in pieces of at most 1 MiB.
std::shared_ptr<http::BodySource> lent_body(LentBytes bytes);

// Sends one transfer request with the session's credentials and returns its
// reply once the head has arrived: a 2xx reply whose body is still to be
// read from `chunks`, or the status's error (the error body read under its
// cap). The request's time limits are as above.
rt::Task<Result<RozovuStream>> open_transfer(Session session, RozovuRequest request);

// Reads a reply's body whole, refusing one over `cap` bytes (TooLarge).
rt::Task<Result<std::string>> read_whole_body(RozovuStream reply, std::string_view method, std::string_view path,
                                              std::size_t cap);

// open_transfer, then its body read whole (512 MiB at most).
rt::Task<Result<std::string>> transfer_and_read(Session session, RozovuRequest request);

// open_transfer, then what is left of the reply's body dropped (an upload's
// reply carries nothing the client reads).
rt::Task<Result<void>> transfer_and_drop(Session session, RozovuRequest request);

}  // namespace quorvel::session
