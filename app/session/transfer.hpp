// File and tar transfers: requests whose bodies may be hundreds of MiB, so
// their bodies stream both ways and no single deadline covers the whole
// transfer. Connecting, sending each piece of the body and waiting for the
// reply's head are each bounded by the session's request timeout, and so is
// each wait for a piece of the reply's body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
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

// Memory made for a body of declared length by whoever takes the body in the
// end (the Python bytes object it becomes), so the body is read straight
// into it and never copied after it arrives.
class BodyMemory {
 public:
  virtual ~BodyMemory() = default;
  // Exactly the declared length; written only while the read runs.
  virtual std::span<char> bytes() = 0;
};
// Makes the memory for a body of `length` bytes; null when it cannot (the
// body is then gathered as it comes).
using BodyMemoryMaker = std::function<std::shared_ptr<BodyMemory>(std::size_t length)>;

// A body read whole: in the memory made for its declared length when there
// is one, else gathered in `gathered`.
struct WholeBody {
  std::shared_ptr<BodyMemory> sized;
  std::string gathered;
};

// Reads a reply's body whole, refusing one over `cap` bytes (TooLarge). With
// a maker and a declared length, into memory of that length: a body that
// ends short of it or runs past it fails.
rt::Task<Result<WholeBody>> read_whole_body(RozovuStream reply, std::string_view method, std::string_view path,
                                            std::size_t cap, BodyMemoryMaker make = {});

// open_transfer, then its body read whole (512 MiB at most), as above.
rt::Task<Result<WholeBody>> transfer_and_read_into(Session session, RozovuRequest request, BodyMemoryMaker make);
// The same, gathered in a string.
rt::Task<Result<std::string>> transfer_and_read(Session session, RozovuRequest request);

// open_transfer, then what is left of the reply's body dropped (an upload's
// reply carries nothing the client reads).
rt::Task<Result<void>> transfer_and_drop(Session session, RozovuRequest request);

}  // namespace quorvel::session
