// download_dir: a guest tree's tar stream written, as it arrives, under a
// local directory, keeping the regular files that match the caller's globs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/ports/workspace.hpp"
#include "app/runtime/task.hpp"
#include "app/session/held.hpp"
#include "app/session/session.hpp"
#include "domain/result.hpp"
#include "domain/session/downloaded_file.hpp"
#include "domain/session/glob.hpp"

namespace quorvel::session {

// Each glob compiled, or "artifacts glob \"{}\" does not compile: {}" (InvalidArg).
Result<std::vector<Glob>> compile_globs(const std::vector<std::string>& globs);

// The globs are compiled before anything is sent; then GET /v1/fs/tar of
// `remote`, its body fed to the workspace's unpacker piece by piece, each
// wait on the unpacker in a blocking job. A failure after the first file
// landed says how many did.
rt::Task<Result<std::vector<DownloadedFile>>> download_dir(Session session, Workspace& workspace, std::string remote,
                                                           std::filesystem::path local_dir,
                                                           std::vector<std::string> globs);

rt::Task<Result<std::vector<DownloadedFile>>> download_dir_call(HeldSession holder, Workspace& workspace,
                                                                std::string remote, std::filesystem::path local_dir,
                                                                std::vector<std::string> globs);

}  // namespace quorvel::session
