#include "app/session/sync.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/runtime/blocking.hpp"
#include "app/runtime/race.hpp"
#include "app/session/constants.hpp"
#include "app/session/exec.hpp"
#include "app/session/files.hpp"
#include "app/session/removal_script.hpp"
#include "app/session/transfer.hpp"
#include "domain/result.hpp"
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
  auto running = exec_run(session, std::move(options), timeout + kRemovalWaitGrace);
  QV_CO_TRY(ran, co_await running);
  Removal removal;
  const std::optional<exec::ExecOutcome>& outcome = ran.outcome;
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
    QV_CO_TRY(removed, co_await removing);
    total.refused += removed.refused;
    if (removed.failure) {
      total.failure = std::move(removed.failure);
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

// The guest's manifest, read and parsed as a task of its own; none when
// there is none to compare against.
rt::Task<Result<std::unique_ptr<Manifest>>> read_old_manifest(Session session) {
  auto reading = read_file(std::move(session), std::string(kManifestPath));
  auto read = co_await reading;
  QV_CO_TRY(parsed, old_manifest_of(std::move(read)));
  if (!parsed) co_return std::unique_ptr<Manifest>();
  co_return std::make_unique<Manifest>(std::move(*parsed));
}

// Local file work (a scan, the layout of an archive, the wait for the
// remembered digests to be written) as a blocking job: a slow local disk
// holds a thread of its own, never a worker the rest of the runtime needs.
template <class T, class F>
rt::Task<Result<T>> local_work(std::string what, F work) {
  auto running = rt::run_blocking_job<Result<T>>(std::move(work));
  auto ran = co_await running;
  if (!ran.ok()) co_return Error(ErrorKind::Unexpected, what + ": " + std::get<1>(ran.value));
  co_return std::move(std::get<0>(ran.value));
}

// The manifest's text, the failure that kept it from being written, or what
// writing it threw (thrown again where it is taken, as it would be had it
// been written there).
struct ManifestText {
  std::string text;
  std::optional<Error> failure;
  std::exception_ptr thrown;
  // The manifest written, handed back when the text was written from the
  // scan's digests ahead of the packing.
  std::optional<Manifest> written_from;
};

// `held` let go of by a blocking job of its own left to run to its end:
// freeing maps of many thousand paths takes a while, and an archive joins
// its packing's threads. Here, should no job be had.
template <class T>
void let_go_aside(T held) {
  try {
    rt::spawn(rt::run_blocking_job<bool>([held = std::move(held)]() mutable {
      const T gone = std::move(held);
      return true;
    }),
              /*abort_on_drop=*/false);
  } catch (const std::exception&) {
  }
}

// The archive of one pass, let go of aside however the pass ends.
struct HeldArchive {
  std::shared_ptr<MemberArchive> archive;
  HeldArchive() = default;
  HeldArchive(const HeldArchive&) = delete;
  HeldArchive& operator=(const HeldArchive&) = delete;
  ~HeldArchive() {
    if (archive) let_go_aside(std::move(archive));
  }
};

// The new manifest with the digest of each file as it was packed, not as
// the scan read it: both in path order (component order for the packing),
// so one pass over the two, or a look-up for each when only a few files
// were packed.
Result<void> take_packed_digests(MemberArchive& archive, Manifest& now) {
  PathTable& files = now.files;
  const bool few = archive.members() < files.size() / 16;
  std::size_t at = 0;
  const bool whole = archive.take_digests([&](const std::string& path, std::string digest) {
    if (few) {
      at = files.lower_bound(path);
    } else {
      while (at < files.size() && files[at].path < path) ++at;
    }
    if (at < files.size() && files[at].path == path) {
      files.set_text(at, digest);
    } else {
      files.insert_or_assign(path, digest);
      at = files.lower_bound(path);
    }
  });
  if (!whole) return Error(ErrorKind::Unexpected, "the sync archive went up before it was packed whole");
  return {};
}

// The manifest's text, written by a blocking job of its own, with the
// digests of what the archive packed. Without a scan that hashed, every
// file's digest is the packing's. The job owns both manifests, and hands
// them on to be freed aside once the text is written; `hand_back` keeps
// the new one for the caller instead (with the packing's digests in it).
rt::JoinHandle<rt::BlockingOutcome<ManifestText>> write_manifest_text(Manifest now, std::optional<Manifest> old,
                                                                      std::shared_ptr<MemberArchive> archive,
                                                                      bool hashed, bool hand_back = false) {
  return rt::spawn(rt::run_blocking_job<ManifestText>(
      [now = std::move(now), old = std::move(old), archive = std::move(archive), hashed, hand_back]() mutable {
        ManifestText written;
        try {
          if (archive) {
            if (auto taken = take_packed_digests(*archive, now); !taken.ok()) written.failure = std::move(taken).error();
            archive.reset();  // its threads are done
          }
          if (!hashed && !written.failure) {
            for (const auto& [path, digest] : now.files)
              if (digest.empty()) {
                written.failure =
                    Error(ErrorKind::Unexpected, "packing left " + std::string(path) + " without its digest");
                break;
              }
          }
          if (!written.failure) written.text = manifest_json(now);
        } catch (...) {
          written.thrown = std::current_exception();
        }
        if (hand_back) written.written_from = std::move(now);
        let_go_aside(std::make_pair(std::move(now), std::move(old)));
        return written;
      }));
}

// The manifest's text from the digests the scan took, written by a blocking
// job of its own while the archive is packed and sent; the job hands the
// manifest back with it.
rt::JoinHandle<rt::BlockingOutcome<ManifestText>> write_scanned_manifest_text(Manifest now) {
  return rt::spawn(rt::run_blocking_job<ManifestText>([now = std::move(now)]() mutable {
    ManifestText written;
    try {
      written.text = manifest_json(now);
    } catch (...) {
      written.thrown = std::current_exception();
    }
    written.written_from = std::move(now);
    return written;
  }));
}

// Whether every file the archive packed went in with the digest `now`
// holds for it (the scan's), so a text written from `now` stands.
bool packed_as_scanned(MemberArchive& archive, const Manifest& now) {
  bool same = true;
  const bool whole = archive.take_digests([&](const std::string& path, std::string digest) {
    if (!same) return;
    const std::optional<std::size_t> at = now.files.find(path);
    same = at && now.files[*at].text == digest;
  });
  return whole && same;
}

// What the job wrote: its text, and the manifest when it hands one back.
rt::Task<Result<ManifestText>> manifest_written(rt::JoinHandle<rt::BlockingOutcome<ManifestText>>& writing) {
  auto joining = rt::join(writing);
  auto joined = co_await joining;
  rt::BlockingOutcome<ManifestText> outcome = joined.take();
  if (!outcome.ok()) co_return Error(ErrorKind::Unexpected, "writing the sync manifest: " + std::get<1>(outcome.value));
  ManifestText& written = std::get<0>(outcome.value);
  if (written.thrown) std::rethrow_exception(written.thrown);
  if (written.failure) co_return std::move(*written.failure);
  co_return std::move(written);
}

}  // namespace

rt::Task<Result<SyncReport>> sync_dir(Session session, Workspace& workspace, Entropy& entropy,
                                      std::filesystem::path local_dir, bool full, Duration delete_timeout) {
  auto locking = session.sync_lock().lock();
  rt::Mutex::Guard guard = co_await locking;
  const std::string scanning_what = "scanning " + local_dir.string();

  // The old manifest is read while the local tree is scanned, when the
  // workspace remembers digests for the tree (then hashing costs little
  // even if there turns out to be nothing to compare against). Otherwise
  // the scan waits for the read: with nothing to compare against, every
  // file is packed, and its digest is taken from the packing rather than
  // from a read of its own.
  //
  // A pass with nothing to compare against sends everything: whether the
  // guest's default user is root is asked while it scans, rather than
  // before its first upload.
  std::optional<rt::JoinHandle<void>> probing;
  std::optional<rt::JoinHandle<Result<std::unique_ptr<Manifest>>>> reading;
  if (!full) reading.emplace(rt::spawn(read_old_manifest(session)));
  if (full) probing.emplace(rt::spawn(probe_default_user(session)));
  std::optional<ScannedTree> tree;
  if (reading) {
    auto scanning = local_work<std::optional<ScannedTree>>(
        scanning_what, [&]() -> Result<std::optional<ScannedTree>> {
          if (!workspace.remembers(local_dir)) return std::optional<ScannedTree>();
          QV_TRY(scanned, workspace.scan(local_dir, true));
          return std::optional<ScannedTree>(std::move(scanned));
        });
    QV_CO_TRY(scanned, co_await scanning);
    tree = std::move(scanned);
  }
  std::optional<Manifest> old;
  if (reading) {
    auto joining = rt::join(*reading);
    auto read = co_await joining;
    QV_CO_TRY(parsed, read.take());
    if (parsed) old = std::move(*parsed);
    if (!old) probing.emplace(rt::spawn(probe_default_user(session)));
  }
  const bool hashed = tree.has_value() || old.has_value();
  if (!tree) {
    auto scanning =
        local_work<ScannedTree>(scanning_what, [&] { return workspace.scan(local_dir, old.has_value()); });
    QV_CO_TRY(scanned, co_await scanning);
    tree = std::move(scanned);
  }
  Manifest now = std::move(tree->manifest);
  SyncPlan plan = plan_sync(old, now);

  SyncReport report;
  report.full = !old.has_value();
  report.refused_deletions = plan.refused;
  if (plan.changed.empty() && plan.stale == 0 && old) {
    report.unchanged = true;
    co_return report;
  }

  // With every digest known from the scan and few members to send, the
  // manifest's text is written while the archive goes up, and written again
  // afterwards only should the packing have read other bytes than the scan.
  std::optional<rt::JoinHandle<rt::BlockingOutcome<ManifestText>>> early;
  if (hashed && plan.changed.size() <= now.files.size() / 16) early.emplace(write_scanned_manifest_text(std::move(now)));

  // The archive's size is known from the scan, before anything is packed
  // or sent; it is packed while it goes up.
  HeldArchive held;
  std::shared_ptr<MemberArchive>& archive = held.archive;
  if (!plan.changed.empty()) {
    auto laying_out = local_work<std::shared_ptr<MemberArchive>>("packing the sync archive", [&] {
      return workspace.pack_members(local_dir, std::move(plan.changed), tree->shape);
    });
    QV_CO_TRY(laid_out, co_await laying_out);
    archive = std::move(laid_out);
    if (archive->size() > kSuccessBodyCap)
      co_return Error(ErrorKind::InvalidArg,
                      "the sync archive is " + std::to_string(archive->size()) + " bytes, over the daemon's " +
                          std::to_string(kSuccessBodyCap) +
                          "-byte body limit; nothing was sent. Move build output aside, or sync a smaller directory");
  }
  tree.reset();

  if (!plan.replaced.empty()) {
    auto clearing = remove_paths(session, entropy, plan.replaced, delete_timeout);
    QV_CO_TRY(cleared, co_await clearing);
    report.refused_deletions += cleared.refused;
    if (cleared.failure)
      co_return Error(ErrorKind::ExecFailed,
                      "the in-guest removal of " + std::to_string(plan.replaced.size()) +
                          " path(s) whose kind changed failed: " + *cleared.failure +
                          ". Nothing was uploaded; the guest manifest was left as it was, so the next sync will try "
                          "again.");
  }

  // Without a text written early, it is written from the packing's digests
  // while the daemon unpacks the archive: they are all known once the
  // packing has ended whole, before the body is all sent.
  std::optional<rt::JoinHandle<rt::BlockingOutcome<ManifestText>>> writing_text;
  std::shared_ptr<rt::Signal> packed;
  if (archive) {
    report.uploaded_bytes = archive->size();
    report.uploaded_members = archive->members();
    rt::JoinHandle<Result<void>> sending = rt::spawn(upload_tar(session, entropy, "/workspace", archive));
    if (!early) {
      packed = archive->packed_whole();
      rt::JoinHandle<void> packing = rt::spawn(rt::any_raised({packed}));
      auto either = rt::either_ended(sending, packing);
      co_await either;
      if (packed->raised())
        writing_text.emplace(write_manifest_text(std::move(now), std::move(old), archive, hashed, /*hand_back=*/true));
    }
    auto joining = rt::join(sending);
    Result<void> uploaded = (co_await joining).take();
    if (!uploaded.ok()) {
      // A member gone, of another kind or of another size since the scan
      // stopped the body: that is the failure, not what the request made of
      // it.
      if (auto stopped = archive->failure()) co_return std::move(*stopped);
      co_return std::move(uploaded).error();
    }
  }
  std::optional<std::string> text;
  if (early) {
    auto joining = manifest_written(*early);
    QV_CO_TRY(written, co_await joining);
    now = std::move(*written.written_from);
    if (!archive || packed_as_scanned(*archive, now)) {
      text = std::move(written.text);
      let_go_aside(std::make_pair(std::move(now), std::move(old)));
    }
  }
  // Packed again after the text was begun (the body was sent again): its
  // digests are taken once more, from the packing that went up.
  if (writing_text && archive->packed_whole() != packed) {
    auto joining = rt::join(*writing_text);
    rt::BlockingOutcome<ManifestText> outcome = (co_await joining).take();
    writing_text.reset();
    if (!outcome.ok()) co_return Error(ErrorKind::Unexpected, "writing the sync manifest: " + std::get<1>(outcome.value));
    ManifestText& begun = std::get<0>(outcome.value);
    if (begun.thrown) std::rethrow_exception(begun.thrown);
    now = std::move(*begun.written_from);
  }
  // Neither manifest is touched after this.
  if (!text && !writing_text)
    writing_text.emplace(write_manifest_text(std::move(now), std::move(old), std::move(archive), hashed));

  if (!plan.deletions.empty()) {
    auto removing = remove_paths(session, entropy, plan.deletions, delete_timeout);
    QV_CO_TRY(removed, co_await removing);
    if (removed.failure)
      co_return Error(ErrorKind::ExecFailed,
                      "the in-guest removal of " + std::to_string(plan.deletions.size()) +
                          " deleted path(s) failed: " + *removed.failure +
                          ". The uploaded members landed; the guest manifest was left as it was, so the next sync "
                          "will order these deletions again.");
    report.refused_deletions += removed.refused;
    report.deleted = plan.deletions.size() - removed.refused;
  }

  if (!text) {
    auto taking = manifest_written(*writing_text);
    QV_CO_TRY(written, co_await taking);
    text = std::move(written.text);
    if (written.written_from) let_go_aside(std::move(*written.written_from));
  }
  auto writing = upload_file(session, entropy, std::string(kManifestPath), lent_body(LentBytes::owning(std::move(*text))),
                             std::nullopt);
  QV_CO_CHECK(co_await writing);
  co_return report;
}

rt::Task<Result<SyncReport>> sync_dir_call(HeldSession holder, Workspace& workspace, Entropy& entropy,
                                           std::filesystem::path local_dir, bool full,
                                           std::optional<double> delete_timeout) {
  QV_CO_TRY(timeout, seconds_to_duration(delete_timeout.value_or(kDefaultDeleteTimeoutSeconds)));
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto syncing = sync_dir(std::move(session), workspace, entropy, std::move(local_dir), full, timeout);
  auto synced = co_await syncing;
  // The digests it remembered are written by now, whatever became of it.
  auto settling = local_work<Unit>("writing the remembered digests", [&] {
    workspace.settle();
    return Result<Unit>(Unit{});
  });
  auto settled = co_await settling;
  if (!settled.ok() && synced.ok()) co_return std::move(settled).error();
  co_return synced;
}

}  // namespace quorvel::session
