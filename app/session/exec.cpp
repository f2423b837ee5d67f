/*
 * Speaks the daemon's exec protocol: start, read, acknowledge, kill, feed stdin and list process
 * groups. The single-request calls build a request and pass it to send_and_decode, which sends it
 * and decodes the reply. On top of them, exec_wait polls exec_get until the command has left the
 * running phase, exec_wait_and_ack adds the acknowledgment, and exec_run puts a start in front.
 * The sequence counter and the salt behind new exec ids are shared by the whole process.
 */
#include "app/session/exec.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>

#include "app/session/transport.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"

namespace quorvel::session {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPost = "POST";
constexpr Duration kWaitPollInterval = Duration::from_secs(1);

std::atomic<std::uint64_t> g_exec_sequence{0};

std::uint64_t process_salt(Entropy& entropy) {
  static std::once_flag once;
  static std::uint64_t salt = 0;
  // Filled once per process; later callers get the same salt and their entropy source is not read.
  // Concurrent first callers wait until it is set.
  std::call_once(once, [&entropy] {
    std::array<std::uint8_t, 8> bytes{};
    if (entropy.fill(bytes)) {
      // The first byte ends up highest: after bytes 0x01 and 0x02 the salt is 0x0102.
      for (std::uint8_t b : bytes) salt = (salt << 8) | b;
    } else {
      // No randomness: the monotonic clock's reading still differs between processes.
      salt = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
             0x9E3779B97F4A7C15ULL;
    }
  });
  return salt;
}

RozovuRequest json_post(std::string path, std::string body) {
  RozovuRequest request = RozovuRequest::new_(kPost, std::move(path));
  request.headers.emplace_back("content-type", "application/json");
  request.body = std::move(body);
  return request;
}

template <class T, class Decode>
rt::Task<Result<T>> send_and_decode(Session session, RozovuRequest request, Decode decode) {
  // Method and path are taken out before the request is moved away, because a reply that does not
  // decode is reported with both.
  const std::string_view method = request.method;
  const std::string path = request.path;
  auto sending = rozovu_request(std::move(session), std::move(request));
  QV_CO_TRY(reply, co_await sending);
  Result<T> decoded = decode(reply.body);
  if (!decoded.ok()) co_return undecodable_reply(method, path, std::move(decoded).error());
  co_return decoded;
}

}  // namespace

std::string new_exec_id(UnixTime now, Entropy& entropy) {
  const std::uint64_t salt = process_salt(entropy);
  // Relaxed order is enough: the counter has to hand out distinct numbers, and no other data is
  // published through it. The salt tells apart processes that are at the same sequence number.
  const std::uint64_t sequence = g_exec_sequence.fetch_add(1, std::memory_order_relaxed);
  return exec::format_exec_id(now, sequence, salt);
}

std::string exec_path(std::string_view exec_id, std::string_view suffix) {
  std::string path = "/v1/exec/";
  path += percent_encode(exec_id);
  path += suffix;
  return path;
}

Duration request_window(const Session& session, Duration deadline) {
  const Duration left = time_left(*session.clock(), deadline);
  // With a 60 s request timeout and 90 s left this gives 60 s. With nothing left it gives
  // kMinimumRequestWindow, or the request timeout if that is shorter, so a request sent at the
  // deadline may end after it.
  return std::min(session.request_timeout(), std::max(left, kMinimumRequestWindow));
}

rt::Task<Result<exec::StartResponse>> exec_start(Session session, exec::ExecOptions options) {
  if (options.poweroff_on_exit) {
    // The daemon is asked before anything is started, so a missing capability header, or a value
    // other than exactly "1", refuses the call with no command running.
    auto checking = rozovu_request(session, RozovuRequest::without_agent_token(RozovuRequest::new_(kGet, "/v1/health")));
    QV_CO_TRY(health, co_await checking);
    const std::string* capability = health.header("quorvel-poweroff-on-exit");
    if (capability == nullptr || *capability != "1")
      co_return Error::invalid_arg("poweroff_on_exit requires a supporting daemon with CAP_SYS_BOOT");
  }
  auto starting = send_and_decode<exec::StartResponse>(
      std::move(session), json_post("/v1/exec/start", exec::start_request_body(options)), exec::decode_start_response);
  auto started = co_await starting;
  co_return started;
}

rt::Task<Result<exec::PollResponse>> exec_get(ExecRef ref, std::optional<Duration> timeout) {
  RozovuRequest request = RozovuRequest::new_(kGet, exec_path(ref.exec_id));
  request.timeout = timeout;
  auto reading = send_and_decode<exec::PollResponse>(std::move(ref.session), std::move(request),
                                                     exec::decode_poll_response);
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<exec::PollResponse>> exec_ack(ExecRef ref, std::optional<Duration> timeout) {
  RozovuRequest request = RozovuRequest::new_(kPost, exec_path(ref.exec_id, "/ack"));
  request.timeout = timeout;
  auto acking = send_and_decode<exec::PollResponse>(std::move(ref.session), std::move(request),
                                                    exec::decode_poll_response);
  auto acked = co_await acking;
  co_return acked;
}

// False means the group had already exited, which is how the completion drive reads it; it is not
// a failure.
rt::Task<Result<bool>> exec_kill(ExecRef ref, std::optional<Duration> timeout) {
  RozovuRequest request = RozovuRequest::new_(kPost, exec_path(ref.exec_id, "/kill"));
  request.timeout = timeout;
  auto killing = send_and_decode<bool>(std::move(ref.session), std::move(request), exec::decode_kill_response);
  auto killed = co_await killing;
  co_return killed;
}

rt::Task<Result<exec::StdinAck>> exec_stdin(ExecRef ref, std::string data, bool eof) {
  auto writing = send_and_decode<exec::StdinAck>(
      std::move(ref.session), json_post(exec_path(ref.exec_id, "/stdin"), exec::stdin_request_body(data, eof)),
      exec::decode_stdin_response);
  auto written = co_await writing;
  co_return written;
}

rt::Task<Result<exec::PollResponse>> exec_wait(ExecRef ref, Duration timeout) {
  std::shared_ptr<Clock> clock = ref.session.clock();
  const Duration deadline = deadline_after(*clock, timeout);
  // Stays "unknown" if no read succeeds, so the timeout message does not claim a phase that was
  // never seen.
  std::string_view last_phase = "unknown";
  for (;;) {
    auto reading = exec_get(ref, request_window(ref.session, deadline));
    auto read = co_await reading;
    if (read.ok()) {
      if (read.value().phase != exec::ExecPhase::Running) co_return read;
      last_phase = "running";
    } else if (read.error().kind() != ErrorKind::Retryable) {
      // Retryable read failures fall through to the pause and the next poll; others end the wait
      // at once.
      co_return read;
    }
    // The deadline is checked after the read, so a zero timeout still reads once. The last pause
    // is cut to the time left: with instant replies, a 2.5 s timeout reads at about 0, 1, 2 and
    // 2.5 s.
    const Duration left = time_left(*clock, deadline);
    if (left == Duration{}) break;
    auto pausing = clock->sleep(std::min(left, kWaitPollInterval));
    co_await pausing;
  }
  Error e(ErrorKind::Timeout, "exec " + ref.exec_id + " was still " + std::string(last_phase) + " after " +
                                  std::to_string(timeout.secs) +
                                  "s; the record and its output are untouched and can be re-polled");
  // The completion drive looks for this wire kind to tell an expired wait, after which it kills
  // the command, from a failure it returns.
  e.with_wire_kind(WireKind::ExecTimeout);
  co_return e;
}

rt::Task<Result<exec::PollResponse>> exec_wait_and_ack(ExecRef ref, Duration timeout) {
  auto waiting = exec_wait(ref, timeout);
  auto waited = co_await waiting;
  // A record that is already acknowledged is returned as read, without a second acknowledgment.
  if (!waited.ok() || waited.value().phase == exec::ExecPhase::Acked) co_return waited;
  auto acking = exec_ack(std::move(ref));
  auto acked = co_await acking;
  co_return acked;
}

// wait_timeout bounds the polling, not the start or the acknowledgment. When it expires the error
// is returned and no kill is sent, so the command may still be running.
rt::Task<Result<exec::PollResponse>> exec_run(Session session, exec::ExecOptions options, Duration wait_timeout) {
  auto starting = exec_start(session, std::move(options));
  QV_CO_TRY(started, co_await starting);
  auto running = exec_wait_and_ack(ExecRef{std::move(session), std::move(started.exec_id)}, wait_timeout);
  auto ran = co_await running;
  co_return ran;
}

rt::Task<Result<std::vector<exec::ProcGroup>>> procs(Session session) {
  auto listing = send_and_decode<std::vector<exec::ProcGroup>>(std::move(session), RozovuRequest::new_(kGet, "/v1/procs"),
                                                              exec::decode_procs_response);
  auto listed = co_await listing;
  co_return listed;
}

}  // namespace quorvel::session
