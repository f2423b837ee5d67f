#include "app/session/sync.hpp"

#include <limits>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "app/runtime/blocking.hpp"
#include "app/session/constants.hpp"
#include "app/session/exec.hpp"
#include "app/session/files.hpp"
#include "app/session/removal_script.hpp"
#include "app/session/transfer.hpp"
#include "domain/session/manifest.hpp"
#include "domain/session/sync_plan.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::session {
namespace {

constexpr double kDefaultDeleteTimeoutSeconds = 60.0;
constexpr Duration kRemovalWaitGrace = Duration::from_secs(30);
// Paths handed to one run of the removal script, at most (bytes of argv).
constexpr std::size_t kRemovalBatchBytes = 128 * 1024;

// How one removal run ended: the paths the script refused, or why it failed.
struct Removal {
  std::uint64_t refused = 0;
  std::optional<std::string> failure;  // the reason, for the caller's sentence
};

Duration saturating_add(Duration a, Duration b) {
  if (a.secs > std::numeric_limits<std::uint64_t>::max() / 2 || b.secs > std::numeric_limits<std::uint64_t>::max() / 2)
    return Duration::from_secs(std::numeric_limits<std::uint64_t>::max() / 2);
  Duration sum{a.secs + b.secs, a.nanos + b.nanos};
  if (sum.nanos >= 1'000'000'000U) {
    sum.secs += 1;
    sum.nanos -= 1'000'000'000U;
  }
  return sum;
}

std::uint64_t count_refused(std::string_view out) {
  std::uint64_t n = 0;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string_view::npos) end = out.size();
    if (out.substr(start, end - start) == "refused") ++n;
    start = end + 1;
  }
  return n;
}

// One run of the removal script over `paths`.
rt::Task<Result<Removal>> run_removal(Session session, Entropy& entropy, std::vector<std::string> paths,
                                      Duration timeout) {
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(kRemovalScript), "quorvel-sync-remove"};
  for (auto& path : paths) argv.push_back(std::move(path));
  exec::ExecOptions options(new_exec_id(session.clock()->unix_now(), entropy), std::move(argv));
  options.cwd = "/workspace";
  options.env = script_environment();
  options.timeout_sec = timeout.as_secs_f64();
  auto running = exec_run(session, std::move(options), saturating_add(timeout, kRemovalWaitGrace));
  auto ran = co_await running;
  if (!ran.ok()) co_return std::move(ran).error();
  Removal removal;
  const std::optional<exec::ExecOutcome>& outcome = ran->outcome;
  if (!outcome) {
    removal.failure = "still running at the deadline";
    co_return removal;
  }
  removal.refused = count_refused(outcome->stdout_text);
  if (outcome->exit_code == 0 && !outcome->timed_out) co_return removal;
  const std::string_view err = trim_whitespace(outcome->stderr_text);
  if (!err.empty()) {
    removal.failure = std::string(err);
  } else {
    removal.failure = outcome->exit_code ? "exit Some(" + std::to_string(*outcome->exit_code) + ")" : "exit None";
  }
  co_return removal;
}

// The removal script over every path, in runs of bounded argv.
rt::Task<Result<Removal>> remove_paths(Session session, Entropy& entropy, const std::vector<std::string>& paths,
                                       Duration timeout) {
  Removal total;
  std::size_t i = 0;
  while (i < paths.size()) {
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    while (i < paths.size() && (batch.empty() || bytes + paths[i].size() + 1 <= kRemovalBatchBytes)) {
      bytes += paths[i].size() + 1;
      batch.push_back(paths[i++]);
    }
    auto removing = run_removal(session, entropy, std::move(batch), timeout);
    auto removed = co_await removing;
    if (!removed.ok()) co_return std::move(removed).error();
    total.refused += removed->refused;
    if (removed->failure) {
      total.failure = std::move(removed->failure);
      co_return total;
    }
  }
  co_return total;
}

Result<std::optional<Manifest>> old_manifest_of(Result<std::string> read) {
  if (!read.ok()) {
    if (read.error().wire_kind() == WireKind::NotFound) return std::optional<Manifest>{};
    return std::move(read).error();
  }
  return parse_manifest(read.value());
}

// The guest's manifest, read and parsed as a task of its own.
rt::Task<Result<std::optional<Manifest>>> read_old_manifest(Session session) {
  auto reading = read_file(std::move(session), std::string(kManifestPath));
  auto read = co_await reading;
  co_return old_manifest_of(std::move(read));
}

// The manifest's text, written on a thread of its own while the archive
// goes up; here, when no thread is to be had. Once the text is written,
// that thread also empties both manifests (freeing maps of many thousand
// paths takes a while): neither is to be touched after this is made, and
// both are to outlive it. Dropped on the way out, it waits for the thread.
class ManifestText {
 public:
  ManifestText(Manifest& now, std::optional<Manifest>& old) : now_(now), old_(old) {
    try {
      worker_ = std::thread([this] {
        try {
          text_.set_value(manifest_json(now_));
        } catch (...) {
          text_.set_exception(std::current_exception());  // thrown where the text is taken, as it would be here
        }
        auto empty = [](Manifest& m) {
          Manifest dropped;
          dropped.files.swap(m.files);
          dropped.symlinks.swap(m.symlinks);
          dropped.dirs.swap(m.dirs);
        };
        empty(now_);
        if (old_) empty(*old_);
      });
    } catch (const std::system_error&) {
      text_.set_value(manifest_json(now_));
    }
  }
  ManifestText(const ManifestText&) = delete;
  ManifestText& operator=(const ManifestText&) = delete;
  ~ManifestText() {
    if (worker_.joinable()) worker_.join();
  }
  std::string take() { return written_.get(); }

 private:
  Manifest& now_;
  std::optional<Manifest>& old_;
  std::promise<std::string> text_;
  std::future<std::string> written_ = text_.get_future();
  std::thread worker_;
};

}  // namespace

rt::Task<Result<SyncReport>> sync_dir(Session session, Workspace& workspace, Entropy& entropy,
                                      std::filesystem::path local_dir, bool full, Duration delete_timeout) {
  auto locking = session.sync_lock().lock();
  rt::Mutex::Guard guard = co_await locking;

  // The old manifest is read while the local tree is scanned, when the
  // workspace remembers digests for the tree (then hashing costs little
  // even if there turns out to be nothing to compare against). Otherwise
  // the scan waits for the read: with nothing to compare against, every
  // file is packed, and its digest is taken from the packing rather than
  // from a read of its own.
  std::optional<rt::JoinHandle<Result<std::optional<Manifest>>>> reading;
  if (!full) reading.emplace(rt::spawn(read_old_manifest(session)));
  std::optional<Result<Manifest>> scanned;
  if (reading && workspace.remembers(local_dir)) {
    auto scanning = rt::run_blocking_job<Result<Manifest>>([&] { return workspace.scan(local_dir, true); });
    auto ran = co_await scanning;
    if (!ran.ok()) co_return Error(ErrorKind::Unexpected, "scanning " + local_dir.string() + ": " + std::get<1>(ran.value));
    scanned.emplace(std::move(std::get<0>(ran.value)));
  }
  std::optional<Manifest> old;
  if (reading) {
    auto joining = rt::join(*reading);
    auto read = co_await joining;
    auto parsed = read.take();
    if (!parsed.ok()) co_return std::move(parsed).error();
    old = std::move(parsed).value();
  }
  if (!scanned) scanned.emplace(workspace.scan(local_dir, old.has_value()));
  if (!scanned->ok()) co_return std::move(*scanned).error();
  Manifest now = std::move(*scanned).value();
  const SyncPlan plan = plan_sync(old, now);

  SyncReport report;
  report.full = !old.has_value();
  report.refused_deletions = plan.refused;
  if (plan.changed.empty() && plan.stale == 0 && old) {
    report.unchanged = true;
    co_return report;
  }

  std::optional<PackedArchive> packed;
  if (!plan.changed.empty()) {
    auto packing = workspace.pack_members(local_dir, plan.changed);
    if (!packing.ok()) co_return std::move(packing).error();
    packed = std::move(packing).value();
    if (packed->size > kSuccessBodyCap)
      co_return Error(ErrorKind::InvalidArg,
                      "the sync archive is " + std::to_string(packed->size) + " bytes, over the daemon's " +
                          std::to_string(kSuccessBodyCap) +
                          "-byte body limit; nothing was sent. Move build output aside, or sync a smaller directory");
    // The digests of the bytes that went in, not of what the scan read.
    // Both in path order: one pass over the two.
    auto at = now.files.begin();
    for (auto& [path, digest] : packed->digests) {
      while (at != now.files.end() && at->first < path) ++at;
      if (at != now.files.end() && at->first == path) {
        at->second = std::move(digest);
      } else {
        at = now.files.insert_or_assign(at, path, std::move(digest));
      }
    }
  }
  for (const auto& [path, digest] : now.files)
    if (digest.empty()) co_return Error(ErrorKind::Unexpected, "packing left " + path + " without its digest");
  auto text = std::make_unique<ManifestText>(now, old);

  if (!plan.replaced.empty()) {
    auto clearing = remove_paths(session, entropy, plan.replaced, delete_timeout);
    auto cleared = co_await clearing;
    if (!cleared.ok()) co_return std::move(cleared).error();
    report.refused_deletions += cleared->refused;
    if (cleared->failure)
      co_return Error(ErrorKind::ExecFailed,
                      "the in-guest removal of " + std::to_string(plan.replaced.size()) +
                          " path(s) whose kind changed failed: " + *cleared->failure +
                          ". Nothing was uploaded; the guest manifest was left as it was, so the next sync will try "
                          "again.");
  }

  if (packed) {
    report.uploaded_bytes = packed->size;
    report.uploaded_members = packed->members;
    auto uploading = upload_tar(session, entropy, "/workspace", packed->body);
    auto uploaded = co_await uploading;
    if (!uploaded.ok()) co_return std::move(uploaded).error();
  }

  if (!plan.deletions.empty()) {
    auto removing = remove_paths(session, entropy, plan.deletions, delete_timeout);
    auto removed = co_await removing;
    if (!removed.ok()) co_return std::move(removed).error();
    if (removed->failure)
      co_return Error(ErrorKind::ExecFailed,
                      "the in-guest removal of " + std::to_string(plan.deletions.size()) +
                          " deleted path(s) failed: " + *removed->failure +
                          ". The uploaded members landed; the guest manifest was left as it was, so the next sync "
                          "will order these deletions again.");
    report.refused_deletions += removed->refused;
    report.deleted = plan.deletions.size() - removed->refused;
  }

  auto writing = upload_file(session, entropy, std::string(kManifestPath), lent_body(LentBytes::owning(text->take())),
                             std::nullopt);
  auto written = co_await writing;
  if (!written.ok()) co_return std::move(written).error();
  co_return report;
}

rt::Task<Result<SyncReport>> sync_dir_call(HeldSession holder, Workspace& workspace, Entropy& entropy,
                                           std::filesystem::path local_dir, bool full,
                                           std::optional<double> delete_timeout) {
  auto timeout = seconds_to_duration(delete_timeout.value_or(kDefaultDeleteTimeoutSeconds));
  if (!timeout.ok()) co_return std::move(timeout).error();
  auto resolving = resolve(holder);
  auto session = co_await resolving;
  if (!session.ok()) co_return std::move(session).error();
  auto syncing = sync_dir(std::move(session).value(), workspace, entropy, std::move(local_dir), full,
                          timeout.value());
  auto synced = co_await syncing;
  // The digests it remembered are written by now, whatever became of it.
  workspace.settle();
  co_return synced;
}

}  // namespace quorvel::session
