// Following an exec's output stream against a raw local server that writes
// the event stream byte by byte: resuming after cuts, the reconnect limits,
// gaps, refusals, a reply head that never comes, a body that goes quiet; the
// capacity-1 channel; the event pump and the split pump of spawn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "app/runtime/channel.hpp"
#include "app/session/exec_stream.hpp"
#include "core/session.hpp"
#include "core/shared_runtime.hpp"
#include "domain/base64.hpp"
#include "session_test_support.hpp"

namespace quorvel::session {
namespace {

using exec::ExecEvent;
using exec::ExitEvent;
using exec::GapEvent;
using exec::OutputEvent;
using exec::StreamKind;
using testing::RawHttpServer;

// The reply is chunked and has no Content-Length, so its normal end is the zero-size chunk. A
// server that closes without sending one has cut the stream, and the servers below rely on that
// difference.
constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";

// Writes one HTTP chunk: the size in hex, the data, and a CRLF after each, so 50 bytes go out
// behind "32". `data` must not be empty: that would write "0", CRLF, CRLF, which is the chunk that
// ends the body.
bool chunk(int fd, std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return RawHttpServer::write_all(fd, std::string(size) + std::string(data) + "\r\n");
}

// `offset` is the position of the first byte in one count shared by stdout and stderr: two bytes
// of stdout at 0 put the next stderr frame at 2. The count is of decoded bytes, not of the base64
// text, and the blank line ends the event.
std::string output_frame(std::uint64_t offset, std::string_view stream, std::string_view bytes) {
  return "event: output\ndata: {\"offset\":" + std::to_string(offset) + ",\"stream\":\"" + std::string(stream) +
         "\",\"output\":\"" + base64::encode(bytes) + "\"}\n\n";
}

// The range is half-open: a gap from 10 to 20 loses bytes 10 to 19, and the next output starts at
// 20.
std::string gap_frame(std::uint64_t from, std::uint64_t to) {
  return "event: gap\ndata: {\"from\":" + std::to_string(from) + ",\"to\":" + std::to_string(to) + "}\n\n";
}

// `total` is the offset just past the last byte, with lost bytes counted: ten bytes, a gap up to
// 20 and two more bytes make 22.
std::string exit_frame(int code, std::uint64_t total) {
  return "event: exit\ndata: {\"exit_code\":" + std::to_string(code) +
         ",\"signal\":null,\"timed_out\":false,\"truncated\":false,\"writers_may_be_alive\":false,\"offset\":" +
         std::to_string(total) + "}\n\n";
}

// Reads the resume offset out of the request head. The request must carry one: without a match
// m[1] is empty and std::stoull throws.
std::uint64_t offset_of(const RawHttpServer::Request& r) {
  std::smatch m;
  static const std::regex re("offset=([0-9]+)");
  std::regex_search(r.head, m, re);
  return std::stoull(m[1]);
}

// Takes what stands between the first two spaces of the request line, so the query string is
// included and percent escapes stay as they were sent.
std::string path_of(const RawHttpServer::Request& r) {
  auto sp = r.head.find(' ');
  return r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
}

// The command's whole output: 150 bytes, each chunk of it at most 50.
const std::string kOutput = [] {
  std::string s;
  // The letters repeat every 26 bytes, which doesn't divide the chunk size of 50, so neighbouring
  // chunks differ: byte 0 is 'a' and byte 50 is 'y'. A lost or repeated chunk therefore changes
  // the text.
  for (int i = 0; i < 150; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}();

// Serves kOutput from the asked offset in chunks of 50 bytes (clipped at the
// offset), then the exit; connection number n (0-based) is cut after
// `cut_after[n]` bytes of output when that entry exists and is not npos.
struct OutputServer {
  std::vector<std::size_t> cut_after;
  std::atomic<int> connections{0};
  // Declared last, so it is built after the members its handler reads and destroyed before them.
  RawHttpServer server{[this](int fd, const RawHttpServer::Request& r) { serve(fd, r); }};

  void serve(int fd, const RawHttpServer::Request& r) {
    // The atomic increment gives each connection its own number, which picks its entry in the cut
    // plan.
    const std::size_t n = static_cast<std::size_t>(connections++);
    const std::size_t cut = n < cut_after.size() ? cut_after[n] : std::string::npos;
    RawHttpServer::write_all(fd, kStreamHead);
    std::size_t at = offset_of(r);
    std::size_t sent = 0;
    while (at < kOutput.size()) {
      // Runs to the next multiple of 50, not 50 bytes on: a resume at 75 first sends 75 to 99,
      // then 100 to 149.
      std::size_t end = std::min(kOutput.size(), (at / 50 + 1) * 50);
      // `sent` can't pass `cut`, because each piece is clipped to what is left of it. With a cut
      // of 75 from offset 0, the first piece ends at 50 and the second at 75 instead of 100.
      if (cut != std::string::npos) end = std::min(end, at + (cut - sent));
      if (end == at) return;  // cut: close without the last chunk
      chunk(fd, output_frame(at, "stdout", std::string_view(kOutput).substr(at, end - at)));
      sent += end - at;
      at = end;
    }
    // Handles a cut that falls exactly on the last byte, where the loop ends by itself. From
    // offset 100 with a cut of 50, all output has gone out but the exit is withheld.
    if (cut != std::string::npos && sent >= cut && cut < kOutput.size()) return;
    chunk(fd, exit_frame(0, kOutput.size()));
    RawHttpServer::write_all(fd, "0\r\n\r\n");
  }
};

// Throws when the session can't be built, which fails the calling test. The token "tok" is the one
// the refusal test looks for in the Authorization header.
Session session_for(const std::string& endpoint) {
  auto built = core::SessionBuilder::build(Builder(endpoint, "tok"));
  if (!built.ok()) throw std::runtime_error(built.error().message());
  return std::move(built).value();
}

using Item = Result<ExecEvent>;

// Takes the follower by value, so it lives in the coroutine frame and goes away with it. An error
// is stored like an event and doesn't stop the loop; an empty item from next() does. Tests can
// thus also check that nothing came after an error.
rt::Task<std::vector<Item>> drain(ExecFollower follower) {
  std::vector<Item> items;
  for (;;) {
    auto stepping = follower.next();
    auto item = co_await stepping;
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// Blocks the calling thread until the stream has ended. The items it returns outlive the follower
// and its connection, which the pooled output test depends on.
std::vector<Item> follow(Session s, std::string id, ExecStreamOptions options) {
  return core::block_on(drain(ExecFollower(std::move(s), std::move(id), options))).take();
}

// Joins stdout and stderr data in order of arrival and passes over errors and other events, so a
// caller that cares about errors has to check for them itself.
std::string output_bytes(const std::vector<Item>& items) {
  std::string out;
  for (const auto& i : items)
    if (i.ok())
      if (auto* o = std::get_if<OutputEvent>(&i.value())) out += o->data;
  return out;
}

// The exit must be the very last item: an error or a further event after it makes this false.
bool ends_with_exit(const std::vector<Item>& items) {
  return !items.empty() && items.back().ok() && std::holds_alternative<ExitEvent>(items.back().value());
}

TEST(ExecStream, CutsAtAnyOffsetResumeWithoutLosingOrRepeatingBytes) {
  // Each case: where the successive connections are cut, in bytes of output.
  const std::vector<std::vector<std::size_t>> cuts = {
      {},        {0},          {1},          {49},       {50},       {100},
      {149},     {10, 10, 10}, {0, 0, 0, 0}, {75, 1, 1}, {120, 29}, {50, 50},
  };
  for (const auto& plan : cuts) {
    // A new server for each plan starts the connection count at 0 again, so cut_after[0] applies
    // to the plan's first connection.
    OutputServer server;
    server.cut_after = plan;
    auto items = follow(session_for(server.server.endpoint()), "e", {});
    std::string context = "cuts:";
    for (auto c : plan) context += " " + std::to_string(c);
    EXPECT_EQ(output_bytes(items), kOutput) << context;
    EXPECT_TRUE(ends_with_exit(items)) << context;
    // Every reconnection asks for the last good offset.
    std::vector<std::uint64_t> asked;
    for (const auto& r : server.server.requests()) asked.push_back(offset_of(r));
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      EXPECT_EQ(asked[i], expected) << context << " connection " << i;
      // Follows the plan to find the next offset: {120, 29} gives requests at 0, 120 and 149, and
      // {75, 1, 1} at 0, 75, 76 and 77. A cut of 0 sends just the head, so the next request
      // repeats the same offset. The connection after the last entry isn't cut.
      if (i < plan.size()) expected = std::min<std::uint64_t>(kOutput.size(), expected + plan[i]);
    }
  }
}

TEST(ExecStream, ReconnectLimitAndQuietEnd) {
  {
    OutputServer server;
    server.cut_after = {100};
    ExecStreamOptions once;
    // With no reconnects allowed, the first drop already ends the stream in an error. The 100
    // bytes read before it are still delivered as items.
    once.max_reconnects = 0;
    auto items = follow(session_for(server.server.endpoint()), "e", once);
    ASSERT_FALSE(items.empty());
    ASSERT_FALSE(items.back().ok());
    EXPECT_EQ(items.back().error().kind(), ErrorKind::Retryable);
    EXPECT_EQ(items.back().error().message(),
              "the stream of e dropped 1 times without an exit event; last good offset 100");
    EXPECT_EQ(output_bytes(items), kOutput.substr(0, 100));
  }
  {
    OutputServer server;
    server.cut_after = {100};
    ExecStreamOptions no_reconnect;
    // Unlike a limit of 0, this makes a drop end the stream without an error. The missing exit
    // event is then the sign that the output may be incomplete.
    no_reconnect.reconnect = false;
    auto items = follow(session_for(server.server.endpoint()), "e", no_reconnect);
    for (const auto& i : items) EXPECT_TRUE(i.ok());
    EXPECT_FALSE(ends_with_exit(items));
    EXPECT_EQ(output_bytes(items), kOutput.substr(0, 100));
    EXPECT_EQ(server.server.requests().size(), 1u);
  }
}

// The wait starts at 250 ms and doubles with each attempt until it reaches 4 s at the fifth.
// Attempt 21 checks that it stays there for large counts.
TEST(ExecStream, BackoffGrowsBetweenReconnects) {
  EXPECT_EQ(reconnect_backoff(1), Duration::from_millis(250));
  EXPECT_EQ(reconnect_backoff(2), Duration::from_millis(500));
  EXPECT_EQ(reconnect_backoff(3), Duration::from_secs(1));
  EXPECT_EQ(reconnect_backoff(4), Duration::from_secs(2));
  EXPECT_EQ(reconnect_backoff(5), Duration::from_secs(4));
  EXPECT_EQ(reconnect_backoff(21), Duration::from_secs(4));
}

// One connection's script: the frames to send, and whether to end cleanly.
struct FrameServer {
  // Must be filled before the first request and must not be empty, since the handler computes
  // size() - 1 to pick a script.
  std::vector<std::pair<std::vector<std::string>, bool>> connections;
  std::atomic<std::size_t> served{0};
  RawHttpServer server{[this](int fd, const RawHttpServer::Request&) {
    const std::size_t n = served++;
    // Connections beyond the last script replay the last one, so an unexpected reconnect gets an
    // answer, and tests check the number of requests to notice it.
    const auto& [frames, clean] = connections[std::min(n, connections.size() - 1)];
    RawHttpServer::write_all(fd, kStreamHead);
    for (const auto& f : frames) chunk(fd, f);
    if (clean) RawHttpServer::write_all(fd, "0\r\n\r\n");
  }};
};

// Output decoded into pooled buffers for a reader that copies it out: frames
// that arrive many to a piece and frames of a few bytes each, decoded into
// buffers that held other, longer bytes, hold exactly their own bytes after
// the follower (and its connection) is gone, cuts included.
TEST(ExecStream, PooledOutputHoldsEachEventsBytesAfterTheFollowerIsGone) {
  // 48 frames of 16 KiB in one chunk (pieces full of frames), then small
  // frames one chunk each, then a cut; the second connection finishes.
  std::string big;
  // The bytes run from 'A' to 'u', so a '#' left over from the recycled buffers can't pass for
  // event data.
  for (int i = 0; i < 16 * 1024; ++i) big.push_back(static_cast<char>('A' + i % 53));
  std::string expected;
  std::string bulk;
  for (int i = 0; i < 48; ++i) {
    // Taking the offset from the bytes collected so far keeps the frames contiguous: 0, 16384,
    // 32768 and so on, up to 786432 after the 48th. The small stderr frames go on from there in
    // the same count.
    bulk += output_frame(expected.size(), "stdout", big);
    expected += big;
  }
  std::vector<std::string> first{bulk};
  for (const char* small : {"x", "yz", "tail\n"}) {
    first.push_back(output_frame(expected.size(), "stderr", small));
    expected += small;
  }
  // Buffers given back holding other bytes, longer than any event: their old
  // bytes must never show through.
  for (int i = 0; i < 8; ++i) session::output_buffers().give(std::string(40 * 1024, '#'));
  FrameServer server;
  // The first connection ends without its last chunk, so the follower has to reconnect for the
  // exit event.
  server.connections = {{first, false}, {{exit_frame(0, expected.size())}, true}};
  ExecStreamOptions options;
  options.pooled_output = true;
  auto items = follow(session_for(server.server.endpoint()), "e", options);
  ASSERT_TRUE(ends_with_exit(items));
  std::string got;
  for (const auto& item : items) {
    ASSERT_TRUE(item.ok());
    const auto* output = std::get_if<OutputEvent>(&item.value());
    if (output == nullptr) continue;
    EXPECT_FALSE(output->encoded);
    // Holds across both streams: each event must start exactly where the bytes gathered so far
    // end, so an overlap or a hole shows at the event that causes it.
    EXPECT_EQ(output->offset, got.size());
    got += output->data;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(server.server.requests().size(), 2u);
}

TEST(ExecStream, GapsAreItemsOrErrors) {
  FrameServer server;
  server.connections = {{{output_frame(0, "stdout", "0123456789"), gap_frame(10, 20)}, false},
                        {{output_frame(20, "stderr", "xy"), exit_frame(0, 22)}, true}};
  auto items = follow(session_for(server.server.endpoint()), "e", {});
  // Output, gap, output and exit. The cut between the two connections adds no item.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<GapEvent>(items[1].value()).from, 10u);
  auto asked = server.server.requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(offset_of(asked[1]), 20u);  // past the gap

  FrameServer strict;
  // Reuses the scripts on a new server, whose count starts at 0, so the strict run meets the same
  // gap on its first connection.
  strict.connections = server.connections;
  ExecStreamOptions options;
  options.error_on_gap = true;
  auto failed = follow(session_for(strict.server.endpoint()), "e", options);
  // The output before the gap is kept, the gap arrives as an error, and nothing follows: the
  // second script is never delivered.
  ASSERT_EQ(failed.size(), 2u);
  ASSERT_FALSE(failed[1].ok());
  EXPECT_EQ(failed[1].error().message(), "output bytes [10, 20) are unrecoverable");
  EXPECT_EQ(failed[1].error().kind(), ErrorKind::Platform);
  EXPECT_EQ(failed[1].error().wire_kind(), WireKind::OutputGap);
}

TEST(ExecStream, RefusalsEndOrReconnectByTheirKind) {
  std::atomic<int> served{0};
  RawHttpServer server([&](int fd, const RawHttpServer::Request&) {
    if (served++ == 0) {
      RawHttpServer::write_all(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
      return;
    }
    const std::string body = "{\"error\":\"unknown_exec\"}";
    RawHttpServer::write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) +
                                     "\r\n\r\n" + body);
  });
  // The space and the slash in the id must be escaped as %20 and %2F, or the slash would split the
  // id into two path segments.
  auto items = follow(session_for(server.endpoint()), "a b/c", {});
  ASSERT_EQ(items.size(), 1u);
  ASSERT_FALSE(items[0].ok());
  EXPECT_EQ(items[0].error().wire_kind(), WireKind::NotFound);
  EXPECT_EQ(items[0].error().message(),
            "GET /v1/exec/a%20b%2Fc/stream?offset=0 -> 404: {\"error\":\"unknown_exec\"}");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);  // the 503 was a drop, the 404 the end
  EXPECT_EQ(path_of(seen[0]), "/v1/exec/a%20b%2Fc/stream?offset=0");
  EXPECT_NE(seen[0].head.find("accept: text/event-stream"), std::string::npos);
  EXPECT_NE(seen[0].head.find("Authorization: Bearer tok"), std::string::npos);
}

TEST(ExecStream, AHeadThatNeverComesAndABodyThatGoesQuietAreCuts) {
  std::atomic<int> served{0};
  RawHttpServer server([&](int fd, const RawHttpServer::Request&) {
    const int n = served++;
    // Holds the connection without writing a head. The loop watches stopping() so that this
    // handler returns when the server shuts down.
    if (n == 0) {  // never answers
      while (!server.stopping()) server.pause(50);
      return;
    }
    RawHttpServer::write_all(fd, kStreamHead);
    if (n == 1) {  // one chunk, then silence
      chunk(fd, output_frame(0, "stdout", "abc"));
      while (!server.stopping()) server.pause(50);
      return;
    }
    chunk(fd, output_frame(3, "stdout", "de"));
    chunk(fd, exit_frame(0, 5));
    RawHttpServer::write_all(fd, "0\r\n\r\n");
  });
  ExecStreamOptions options;
  // The one timeout has to cover both waits: the missing head on connection 0 and the quiet body
  // on connection 1. The second leaves "abc" received, so connection 2 is asked for offset 3.
  options.idle_timeout = Duration::from_millis(300);
  const auto began = std::chrono::steady_clock::now();
  auto items = follow(session_for(server.endpoint()), "e", options);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(output_bytes(items), "abcde");
  EXPECT_TRUE(ends_with_exit(items));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(offset_of(seen[2]), 3u);
  EXPECT_LT(took, std::chrono::seconds(30));  // the silent head did not hold the stream for good
}

TEST(ExecChannel, HoldsOneItemAndReportsEitherSideGoing) {
  // Without an argument the channel holds one item.
  auto [tx, rx] = rt::channel<int>();
  auto scenario = [](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    std::vector<int> got;
    auto first = tx.send(1);
    EXPECT_TRUE(co_await first);
    // The slot is full: a second send waits until the receiver takes the first.
    rt::JoinHandle<bool> second = rt::spawn(tx.send(2));
    auto one = rx.recv();
    got.push_back((co_await one).value());
    auto joining = rt::join(second);
    // The waiting send finishes with true once recv() has freed the slot.
    rt::Outcome<bool> sent = co_await joining;
    EXPECT_TRUE(sent.take());
    auto two = rx.recv();
    got.push_back((co_await two).value());
    tx.close();
    auto end = rx.recv();
    // After close() and with the queue empty, recv() gives an empty item instead of waiting.
    EXPECT_FALSE(co_await end);
    co_return got;
  };
  auto got = core::block_on(scenario(std::move(tx), std::move(rx))).take();
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  auto [tx2, rx2] = rt::channel<int>();
  // With the receiver closed, a send comes back false at once, although the slot is free.
  rx2.close();
  auto refused = core::block_on(tx2.send(3)).take();
  EXPECT_FALSE(refused);
}

TEST(ExecChannel, ABoundedQueueTakesItsCapacityWithoutAReceiver) {
  auto [tx, rx] = rt::channel<int>(4);
  auto scenario = [](rt::Sender<int> tx, rt::Receiver<int> rx) -> rt::Task<std::vector<int>> {
    for (int i = 1; i <= 4; ++i) {
      auto sending = tx.send(i);
      EXPECT_TRUE(co_await sending);  // room for four without a receiver
    }
    rt::JoinHandle<bool> fifth = rt::spawn(tx.send(5));
    std::vector<int> got;
    bool closed = false;
    got.push_back(rx.try_recv(closed).value());
    got.push_back(rx.try_recv(closed).value());  // two left: half, so a waiting sender is woken
    auto joining = rt::join(fifth);
    // Waits for the fifth value to be queued before the sender closes; otherwise close() could
    // come before it.
    EXPECT_TRUE((co_await joining).take());
    tx.close();
    // Closing doesn't discard what is queued: 3, 4 and 5 are still received before the empty item.
    for (;;) {
      auto receiving = rx.recv();
      auto item = co_await receiving;
      if (!item) break;
      got.push_back(*item);
    }
    co_return got;
  };
  auto got = core::block_on(scenario(std::move(tx), std::move(rx))).take();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
}

// A thread outside the runtime receiving: the notify it leaves on an empty
// queue is called once by what the sender does next, or never once forgotten.
TEST(ExecChannel, AThreadWaitingOnAnEmptyQueueIsNotifiedBySendOrClose) {
  enum class Then { Send, SendAll, Close, Forget };
  struct Case {
    const char* name;
    Then then;
    // Calls expected after the action and before the queue is drained. A batch of two values
    // counts as one call.
    int notified;
    std::vector<int> received;  // after the notify
    bool closed;
  };
  const Case cases[] = {
      {"one value sent", Then::Send, 1, {7}, false},
      {"a batch sent", Then::SendAll, 1, {7, 8}, false},
      {"the sender dropped", Then::Close, 1, {}, true},
      {"the notify forgotten, then a value sent", Then::Forget, 0, {7}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = rt::channel<int>(4);
    std::atomic<int> notified{0};
    bool closed = false;
    // On an empty open queue this returns nothing, leaves `closed` false and keeps the callback
    // for the sender's next step.
    EXPECT_FALSE(rx.try_recv_or_notify(closed, [&] { ++notified; }));
    EXPECT_FALSE(closed);
    if (c.then == Then::Forget) rx.forget_notify();
    switch (c.then) {
      case Then::Send:
      case Then::Forget:
        EXPECT_TRUE(core::block_on(tx.send(7)).take());
        break;
      case Then::SendAll:
        EXPECT_TRUE(core::block_on(tx.send_all({7, 8})).take());
        break;
      case Then::Close:
        tx.close();
        break;
    }
    EXPECT_EQ(notified.load(), c.notified);
    std::vector<int> got;
    for (;;) {
      // The last call of this loop finds the queue empty. While the sender is still open it leaves
      // a new callback behind, which the close below must call.
      auto item = rx.try_recv_or_notify(closed, [&] { ++notified; });
      if (!item) break;
      got.push_back(*item);
    }
    EXPECT_EQ(got, c.received);
    EXPECT_EQ(closed, c.closed);
    tx.close();  // a notify left on the empty queue is called by the sender going
    // One more call than before where the queue was open: a sent value goes from 1 to 2, the
    // forgotten notify from 0 to 1. In the closed case no callback was left, so the count stays at
    // 1.
    EXPECT_EQ(notified.load(), c.notified + (c.closed ? 0 : 1));
  }
}

// A value sent from a runtime worker reaches a thread blocked outside the
// runtime, item after item, without a task carrying it there.
TEST(ExecChannel, AThreadOutsideTheRuntimeReceivesWhatAWorkerSends) {
  constexpr int kValues = 2000;
  auto [tx, rx] = rt::channel<int>(8);
  // The lambda captures nothing and takes the sender as a parameter, which the coroutine frame
  // owns. Captures would live in the closure, a temporary that is gone after this statement while
  // the task still runs.
  rt::JoinHandle<void> sending = rt::spawn(
      core::shared_runtime(),
      [](rt::Sender<int> tx) -> rt::Task<void> {
        for (int i = 0; i < kValues; ++i) {
          auto one = tx.send(i);
          if (!co_await one) co_return;
        }
      }(std::move(tx)),
      /*abort_on_drop=*/true);
  std::vector<int> got;
  for (;;) {
    std::mutex mutex;
    std::condition_variable cv;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    bool closed = false;
    auto item = rx.try_recv_or_notify(closed, [flag, &mutex, &cv] {
      // Notifying under the mutex keeps the waiting thread from leaving wait_for, and so from
      // destroying `cv`, until notify_all() has returned.
      std::lock_guard lock(mutex);
      flag->store(true);
      cv.notify_all();
    });
    if (item) {
      got.push_back(*item);
      continue;
    }
    // Reached when the sending task has finished and its Sender has gone with the coroutine frame.
    if (closed) break;
    std::unique_lock lock(mutex);
    // The flag covers a callback that ran before this wait began: the predicate is already true
    // and the thread doesn't sleep.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return flag->load(); }));
  }
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(got[i], i);
}

TEST(ExecPump, EventPumpStopsWhenTheReaderIsGone) {
  FrameServer server;
  server.connections = {{{output_frame(0, "stdout", "a"), output_frame(1, "stdout", "b"), exit_frame(0, 2)}, true}};
  auto [tx, rx] = rt::channel<EventItem>();
  // The receiver belongs to this coroutine, so it is dropped when the coroutine ends after one
  // item, while the pump still has events to pass on.
  auto take_one_then_leave = [](rt::Receiver<EventItem> rx) -> rt::Task<bool> {
    auto receiving = rx.recv();
    auto first = co_await receiving;
    co_return first.has_value();
  };
  auto pump = rt::spawn(core::shared_runtime(),
                        pump_events(ExecFollower(session_for(server.server.endpoint()), "e", {}), std::move(tx)));
  EXPECT_TRUE(core::block_on(take_one_then_leave(std::move(rx))).take());
  pump.wait();  // ends at its next send instead of blocking for good
  EXPECT_TRUE(pump.ready());
}

struct SplitResult {
  std::string out;
  std::string err;
  std::vector<std::string> out_errors;
  std::vector<std::string> err_errors;
};

// The two pointers must stay valid until the task ends, so the caller has to wait for it. Errors
// count towards `keep_chunks` as data does, and the receiver is dropped when the coroutine
// returns.
rt::Task<void> read_side(rt::Receiver<ChunkItem> rx, std::string* bytes, std::vector<std::string>* errors,
                         std::size_t keep_chunks) {
  for (std::size_t n = 0; n < keep_chunks; ++n) {
    auto receiving = rx.recv();
    auto item = co_await receiving;
    if (!item) co_return;
    if (item->ok()) {
      *bytes += item->value();
    } else {
      errors->push_back(item->error().message());
    }
  }
}

// Runs the split pump over `frames` and reads both sides; a side reads at
// most `keep` chunks and then drops its receiver.
SplitResult split(const std::vector<std::string>& frames, GapPolicy policy, std::shared_ptr<GapLog> gaps,
                  std::size_t keep_out = SIZE_MAX, std::size_t keep_err = SIZE_MAX) {
  FrameServer server;
  server.connections = {{frames, true}};
  auto [out_tx, out_rx] = rt::channel<ChunkItem>();
  auto [err_tx, err_rx] = rt::channel<ChunkItem>();
  SplitResult r;
  auto pump = rt::spawn(core::shared_runtime(), pump_split(ExecFollower(session_for(server.server.endpoint()), "e", {}),
                                                           policy, gaps, std::move(out_tx), std::move(err_tx)));
  // Both sides are read at the same time. Each channel holds one item, so reading stdout to its
  // end first could block the pump on a full stderr channel.
  auto out = rt::spawn(core::shared_runtime(), read_side(std::move(out_rx), &r.out, &r.out_errors, keep_out));
  auto err = rt::spawn(core::shared_runtime(), read_side(std::move(err_rx), &r.err, &r.err_errors, keep_err));
  // All three tasks are waited for before `r` is returned, because the readers write into it.
  out.wait();
  err.wait();
  pump.wait();
  return r;
}

TEST(ExecPump, SplitPumpFeedsEachSideAndRecordsGaps) {
  const std::vector<std::string> frames = {output_frame(0, "stdout", "o1"), output_frame(2, "stderr", "e1"),
                                           gap_frame(4, 8),                 output_frame(8, "stderr", "e2"),
                                           output_frame(10, "stdout", "o2"), gap_frame(12, 14),
                                           exit_frame(0, 14)};
  auto gaps = std::make_shared<GapLog>();
  auto r = split(frames, GapPolicy::Event, gaps);
  EXPECT_EQ(r.out, "o1o2");
  EXPECT_EQ(r.err, "e1e2");
  EXPECT_TRUE(r.out_errors.empty());
  EXPECT_TRUE(r.err_errors.empty());
  // The first gap has stderr output on both sides and is logged as Stderr. The second comes after
  // stdout output but is followed by the exit, and its stream is left empty.
  EXPECT_EQ(gaps->snapshot(), (std::vector<exec::OutputGap>{{4, 8, StreamKind::Stderr}, {12, 14, std::nullopt}}));

  auto none = std::make_shared<GapLog>();
  // Under the error policy the first gap ends both sides with the same message. What came before
  // it is kept, "o2" and "e2" are not delivered, and the log stays empty.
  auto failed = split(frames, GapPolicy::Error, none);
  EXPECT_EQ(failed.out, "o1");
  EXPECT_EQ(failed.err, "e1");
  const std::string message =
      "output bytes [4, 8) are unrecoverable: the daemon evicted them before this client read them. Resume from "
      "offset 8, or read with the event gap policy to keep the surviving bytes instead.";
  EXPECT_EQ(failed.out_errors, std::vector<std::string>{message});
  EXPECT_EQ(failed.err_errors, std::vector<std::string>{message});
  EXPECT_TRUE(none->snapshot().empty());
}

TEST(ExecPump, DroppingOneSideLeavesTheOtherReadingToTheEnd) {
  std::vector<std::string> frames;
  std::string out, err;
  for (int i = 0; i < 20; ++i) {
    const std::string o = "o" + std::to_string(i), e = "e" + std::to_string(i);
    // The offsets can all stay 0 because the script runs over one connection and nothing resumes
    // from them.
    frames.push_back(output_frame(0, "stdout", o));
    frames.push_back(output_frame(0, "stderr", e));
    out += o;
    err += e;
  }
  frames.push_back(exit_frame(0, 0));
  // The stdout reader leaves after "o0" with 19 stdout frames still to come. The pump has to get
  // past them to deliver "e1" to "e19".
  auto r = split(frames, GapPolicy::Error, std::make_shared<GapLog>(), /*keep_out=*/1);
  EXPECT_EQ(r.out, "o0");
  EXPECT_EQ(r.err, err);  // every stderr chunk, though stdout stopped reading after one
}

}  // namespace
}  // namespace quorvel::session
