// One directory sync pass: the guest's /workspace made to hold a local
// tree, sending only what changed since the manifest the last pass left in
// the guest.
//
// Passes into one session queue on its sync lock, so two manifests never
// interleave. The pass, in order: the old manifest read (none with `full`,
// when absent, or when it does not parse); the local tree scanned; the
// archive of the changed members sized from the scan (refused, before
// anything is sent, when it would exceed the daemon's body limit); paths
// whose kind changed removed; the archive packed while it goes up to
// /workspace; the stale paths removed; the new manifest, with the digests
// of the bytes packed, written. Removals go through the removal script,
// which refuses any path that meets a link or leaves /workspace. The local
// file work runs on blocking jobs and the packing's own threads, never on
// a runtime worker that other operations need.
#pragma once

#include <filesystem>
#include <optional>

#include "app/ports/entropy.hpp"
#include "app/ports/workspace.hpp"
#include "app/runtime/task.hpp"
#include "app/session/held.hpp"
#include "app/session/session.hpp"
#include "domain/duration.hpp"
#include "domain/result.hpp"
#include "domain/session/sync_report.hpp"

namespace quorvel::session {

rt::Task<Result<SyncReport>> sync_dir(Session session, Workspace& workspace, Entropy& entropy,
                                      std::filesystem::path local_dir, bool full, Duration delete_timeout);

// `delete_timeout` in seconds (60 when none), checked before anything is sent.
rt::Task<Result<SyncReport>> sync_dir_call(HeldSession holder, Workspace& workspace, Entropy& entropy,
                                           std::filesystem::path local_dir, bool full,
                                           std::optional<double> delete_timeout);

}  // namespace quorvel::session
