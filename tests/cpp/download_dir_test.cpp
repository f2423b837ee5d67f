// download_dir on the runtime: a slow local disk holds threads of its own,
// never the workers every other operation of the process needs.
#include "app/session/download_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/session/transport.hpp"
#include "edges/runtime/asio_runtime.hpp"
#include "session_test_support.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A reply body of a few pieces, all there at once.
class Pieces final : public RozovuChunks {
 public:
  explicit Pieces(int n) : left_(n) {}
  rt::Task<Result<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    --left_;
    co_return std::optional<std::string>(std::string(4096, 't'));
  }

 private:
  int left_;
};

// A daemon that answers every request at once: a tar read with its pieces,
// anything else with an empty JSON object.
class PromptDaemon final : public SessionBackend {
 public:
  const std::string& base_url() const override { return base_; }
  std::optional<Duration> request_timeout() const override { return Duration::from_secs(60); }
  rt::Task<Result<RozovuResponse>> send(RozovuRequest) override {
    RozovuResponse r;
    r.status = 200;
    r.body = "{}";
    co_return r;
  }
  rt::Task<Result<RozovuStream>> send_streaming(RozovuRequest, Duration) override {
    RozovuStream s;
    s.status = 200;
    s.chunks = std::make_unique<Pieces>(4);
    co_return s;
  }

 private:
  std::string base_ = "https://daemon.test";
};

// Counts what waits and lets it all go at once.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool wait_for_waiting(int n, std::chrono::seconds within) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, within, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// An unpacker on a disk that takes nothing until the gate opens: its first
// feed waits there, as a feed waits while earlier pieces are written.
class SlowDiskSink final : public ArchiveSink {
 public:
  explicit SlowDiskSink(Gate& gate) : gate_(gate) {}
  Result<void> feed(std::string) override {
    if (!passed_) gate_.pass();
    passed_ = true;
    return {};
  }
  Result<std::vector<session::DownloadedFile>> finish() override {
    return std::vector<session::DownloadedFile>{{"f", 1}};
  }
  std::size_t stop() override { return 0; }

 private:
  Gate& gate_;
  bool passed_ = false;
};

class SlowDisk final : public Workspace {
 public:
  explicit SlowDisk(Gate& gate) : gate_(gate) {}
  Result<ScannedTree> scan(const std::filesystem::path&, bool) override { return unused(); }
  bool remembers(const std::filesystem::path&) override { return false; }
  void settle() override {}
  Result<std::shared_ptr<MemberArchive>> pack_members(const std::filesystem::path&, std::vector<std::string>,
                                                      const session::TreeShape&) override {
    return unused();
  }
  Result<std::unique_ptr<ArchiveSink>> unpack_selected(std::filesystem::path, std::vector<session::Glob>) override {
    return std::unique_ptr<ArchiveSink>(std::make_unique<SlowDiskSink>(gate_));
  }

 private:
  static Error unused() { return Error(ErrorKind::Unexpected, "a download only unpacks"); }
  Gate& gate_;
};

session::Session prompt_session() {
  session::Builder b("daemon.test", "agent-secret");
  b.with_backend(std::make_shared<PromptDaemon>()).with_clock(std::make_shared<testing::ManualClock>());
  auto s = b.build(nullptr, nullptr);
  if (!s.ok()) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

// 64 downloads all wait on the disk at once on a runtime of two workers, and
// 1,000 daemon requests made meanwhile complete; then the disk catches up
// and every download ends with its file.
TEST(DownloadDir, ASlowDiskLeavesTheRuntimesWorkersToEverythingElse) {
  edges::AsioRuntime pool(2);
  Gate gate;
  SlowDisk disk(gate);
  const session::Session session = prompt_session();
  std::vector<rt::JoinHandle<Result<std::vector<session::DownloadedFile>>>> downloads;
  for (int i = 0; i < 64; ++i)
    downloads.push_back(rt::spawn(pool, session::download_dir(session, disk, "/workspace", "/nowhere", {"**"})));
  // Bounds only the failure: were each wait to hold a worker, two would
  // wait and the other downloads would never run.
  const bool all_waiting = gate.wait_for_waiting(64, 30s);
  EXPECT_TRUE(all_waiting) << "the downloads waiting on the disk hold the runtime's workers";
  if (all_waiting) {
    std::vector<rt::JoinHandle<Result<RozovuResponse>>> requests;
    for (int i = 0; i < 1000; ++i)
      requests.push_back(
          rt::spawn(pool, session::rozovu_request(session, RozovuRequest::new_("GET", "/v1/exec/x" + std::to_string(i)))));
    for (auto& request : requests) {
      request.wait();
      auto answered = request.take().take();
      EXPECT_TRUE(answered.ok());
    }
  }
  gate.open();
  for (auto& download : downloads) {
    download.wait();
    auto downloaded = download.take().take();
    ASSERT_TRUE(downloaded.ok()) << downloaded.error().message();
    EXPECT_EQ(downloaded->size(), 1u);
  }
}

}  // namespace
}  // namespace quorvel
