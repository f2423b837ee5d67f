/*
 * Carries a request to the session's daemon and deals with the reply body. Each transfer first
 * obtains credentials within the session's time limit, then opens a stream on the current backend
 * and checks its status before any caller sees the body. The body is then gathered into a string,
 * read into memory the caller provides, or drained and dropped. LentSource serves the other
 * direction, handing out an upload body in pieces without copying it.
 */
#include "app/session/transfer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "app/runtime/race.hpp"
#include "app/session/constants.hpp"
#include "app/session/transport.hpp"
#include "domain/result.hpp"

namespace quorvel::session {
namespace {

constexpr std::size_t kLentPiece = 1 << 20;
// How long what is left of an upload's reply body may take to drain so its
// connection can serve the next request.
constexpr Duration kDrainWait = Duration::from_millis(200);

// Pieces are views into the lent bytes, so a 2.5 MiB body goes out as 1 MiB, 1 MiB and 0.5 MiB,
// and after that next() returns an empty piece. at_ never passes the size, so the subtraction
// can't wrap.
class LentSource final : public http::BodySource {
 public:
  explicit LentSource(LentBytes bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.data.size(); }
  Result<std::string_view> next() override {
    const std::size_t n = std::min(kLentPiece, bytes_.data.size() - at_);
    std::string_view piece = bytes_.data.substr(at_, n);
    at_ += n;
    return piece;
  }
  // Always possible, since the bytes stay in memory until the source is gone; sending the body
  // again just starts over at 0.
  bool rewind() override {
    at_ = 0;
    return true;
  }

 private:
  LentBytes bytes_;
  std::size_t at_ = 0;
};

// Both parameters are taken by value so that they live in this task's frame for as long as
// auth_headers works on them.
rt::Task<Result<HeaderList>> credentials(Session session, RozovuRequest request) {
  auto authenticating = auth_headers(session, request);
  auto auth = co_await authenticating;
  co_return auth;
}

std::optional<std::uint64_t> content_length(const RozovuHeaders& headers) {
  auto it = headers.find("content-length");
  if (it == headers.end()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), n);
  // The number must fill the whole value: "12a", an empty value or one too large for 64 bits
  // counts as no length, and the body is then gathered under the cap alone.
  if (ec != std::errc() || end != it->second.data() + it->second.size()) return std::nullopt;
  return n;
}

}  // namespace

LentBytes LentBytes::owning(std::string bytes) {
  // The string is moved to its final place before the view is taken. A view of the argument could
  // dangle after the move, as short strings are stored inside the object itself.
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  return LentBytes{std::string_view(*kept), kept};
}

std::shared_ptr<http::BodySource> lent_body(LentBytes bytes) { return std::make_shared<LentSource>(std::move(bytes)); }

// The request with its credentials and its transfer limits. Minting a proxy
// credential is one more exchange: bounded like the rest.
rt::Task<Result<RozovuRequest>> ready_for_transfer(Session session, RozovuRequest request) {
  // Copied now because the request is moved away below, while the timeout error still needs both.
  const std::string method(request.method);
  const std::string path = request.path;
  const Duration limit = session.request_timeout();
  std::shared_ptr<Clock> clock = session.clock();
  auto work = credentials(session, request);
  auto timer = clock->sleep(limit);
  auto racing = rt::race_timer(std::move(work), std::move(timer));
  auto finished = co_await racing;
  if (!finished) co_return request_deadline_passed(method, path);
  QV_CO_TRY(auth, std::move(*finished));
  RozovuRequest ready = with_auth_headers(std::move(request), std::move(auth), limit);
  // The credentials and the reply's head are each allowed the full limit; time spent on the first
  // isn't taken off the second.
  ready.head_timeout = limit;
  co_return ready;
}

rt::Task<Result<RozovuStream>> open_transfer(Session session, RozovuRequest request) {
  const std::string method(request.method);
  const std::string path = request.path;
  const Duration limit = session.request_timeout();
  auto preparing = ready_for_transfer(session, std::move(request));
  QV_CO_TRY(prepared, co_await preparing);
  RozovuRequest ready = std::move(prepared);
  // Fetched after the credentials, so a resume during that wait is followed, and held here so the
  // backend outlives the send.
  std::shared_ptr<SessionBackend> backend = session.backend();
  auto opening = backend->send_streaming(std::move(ready), limit);
  QV_CO_TRY(opened, co_await opening);
  QV_CO_CHECK(check_status(opened.status, opened.body, method, path));
  co_return std::move(opened);
}

namespace {

rt::Task<Result<WholeBody>> read_gathered(RozovuStream reply, std::string method, std::string path, std::size_t cap,
                                          std::optional<std::uint64_t> length) {
  std::string body;
  // read_whole_body has already refused a length above the cap, so a reply can't make this reserve
  // more than that.
  if (length) body.reserve(static_cast<std::size_t>(*length));
  for (;;) {
    auto reading = reply.chunks->next();
    QV_CO_TRY(piece, co_await reading);
    if (!piece) break;
    // The body never exceeds cap, so the difference can't wrap. With a cap of 10 and 7 bytes held,
    // a piece of 3 fits and one of 4 is refused before it is appended.
    if (piece->size() > cap - body.size()) co_return response_too_large(method, path, cap);
    body += *piece;
  }
  co_return WholeBody{nullptr, std::move(body)};
}

rt::Task<Result<WholeBody>> read_sized(RozovuStream reply, std::string method, std::string path,
                                       std::shared_ptr<BodyMemory> memory) {
  // The size of this memory stands for the declared length from here on, so the maker has to
  // return exactly as many bytes as it was asked for.
  const std::span<char> room = memory->bytes();
  std::size_t got = 0;
  while (got < room.size()) {
    auto reading = reply.chunks->next_into(room.subspan(got), memory);
    QV_CO_TRY(piece, co_await reading);
    // A read of 0 bytes means the stream has ended. A declared length of 0 skips the loop and goes
    // straight to the check for the end.
    if (piece == 0)
      co_return wire_failure(method, path, "the body ended after " + std::to_string(got) + " of its declared " +
                                               std::to_string(room.size()) + " bytes");
    got += piece;
  }
  // Then the end, through the same reads (a chunk may have been handed over in part).
  auto probe = std::make_shared<std::array<char, 1>>();
  // Passed along as its own owner, so the one-byte buffer lives as long as the read might write to
  // it.
  auto ending = reply.chunks->next_into(*probe, probe);
  QV_CO_TRY(end, co_await ending);
  if (end != 0)
    co_return wire_failure(method, path, "the body runs past its declared " + std::to_string(room.size()) + " bytes");
  co_return WholeBody{std::move(memory), {}};
}

}  // namespace

rt::Task<Result<WholeBody>> read_whole_body(RozovuStream reply, std::string_view method, std::string_view path,
                                            std::size_t cap, BodyMemoryMaker make) {
  // The views need to hold only until this task first runs; after that it works from its own
  // copies.
  std::string method_text(method);
  std::string path_text(path);
  const std::optional<std::uint64_t> length = content_length(reply.headers);
  if (length && *length > cap) co_return response_too_large(method_text, path_text, cap);
  std::shared_ptr<BodyMemory> memory;
  // A maker may return null to decline, and the body is then gathered as if no maker had been
  // given.
  if (length && make) memory = make(static_cast<std::size_t>(*length));
  if (memory) {
    auto reading = read_sized(std::move(reply), std::move(method_text), std::move(path_text), std::move(memory));
    auto read = co_await reading;
    co_return read;
  }
  auto reading = read_gathered(std::move(reply), std::move(method_text), std::move(path_text), cap, length);
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<WholeBody>> transfer_and_read_into(Session session, RozovuRequest request, BodyMemoryMaker make) {
  const std::string method(request.method);
  const std::string path = request.path;
  auto opening = open_transfer(std::move(session), std::move(request));
  QV_CO_TRY(opened, co_await opening);
  auto reading = read_whole_body(std::move(opened), method, path, kSuccessBodyCap, std::move(make));
  auto body = co_await reading;
  co_return body;
}

rt::Task<Result<std::string>> transfer_and_read(Session session, RozovuRequest request) {
  // With an empty maker the body always ends up in `gathered`, the only part returned here.
  auto reading = transfer_and_read_into(std::move(session), std::move(request), {});
  QV_CO_TRY(read, co_await reading);
  co_return std::move(read.gathered);
}

rt::Task<Result<void>> transfer_and_drop(Session session, RozovuRequest request) {
  auto opening = open_transfer(std::move(session), std::move(request));
  QV_CO_TRY(opened, co_await opening);
  // The outcome is ignored on purpose: open_transfer has already checked the status, so a slow or
  // broken remainder doesn't turn a successful upload into a failure.
  auto draining = opened.chunks->finish(kDrainWait);
  co_await draining;
  co_return Result<void>{};
}

}  // namespace quorvel::session
