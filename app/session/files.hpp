// File and tar requests against the guest daemon (/v1/fs/file, /v1/fs/tar),
// the default user they are written for, and the staged upload that makes a
// non-root default user own what it uploads.
//
// Every request is a transfer (transfer.hpp): bodies stream both ways and
// each stall, not the whole transfer, is bounded by the request timeout.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/adapters.hpp"
#include "app/ports/entropy.hpp"
#include "app/ports/http.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "app/session/transfer.hpp"
#include "domain/result.hpp"
#include "domain/session/file_requests.hpp"

namespace quorvel::session {

// "/v1/fs/file?path={}" and "&mode={}" when given; "/v1/fs/tar?path={}".
// Every value is percent-encoded (a "/" too).
std::string fs_file_path(std::string_view path, const std::optional<std::string>& mode);
std::string fs_tar_path(std::string_view path);

// PUT of one file (application/octet-stream) or one archive to unpack under
// a directory (application/x-tar); the body streams from `body`.
rt::Task<Result<void>> put_file(Session session, std::string path, std::shared_ptr<http::BodySource> body,
                                std::optional<std::string> mode);
rt::Task<Result<void>> put_tar(Session session, std::string directory, std::shared_ptr<http::BodySource> body);

// GET of one file or one tree: the reply with its body still to read.
rt::Task<Result<RozovuStream>> get_file(Session session, std::string path);
rt::Task<Result<RozovuStream>> get_tar(Session session, std::string directory);

// One whole file (no range).
rt::Task<Result<std::string>> read_file(Session session, std::string path);
// The range checks, then the file or its lines (only the bounds given are
// sent), read into memory from `make` when the reply declares its length.
rt::Task<Result<WholeBody>> download_file(Session session, std::string path, std::optional<std::uint64_t> start_line,
                                          std::optional<std::uint64_t> end_line, BodyMemoryMaker make);
// The raw tar stream of a guest tree, read as above.
rt::Task<Result<WholeBody>> download_tar(Session session, std::string remote, BodyMemoryMaker make);
// Whether the guest path exists: the read's status decides and its body is
// never read. NotFound is false; every other refusal is returned.
rt::Task<Result<bool>> file_exists(Session session, std::string path);

// The guest's default user, found once per session: root unless the health
// reply carries "quorvel-default-user-configured: 1", then "id -u; id -g"
// run as that user. A failed lookup is not remembered.
rt::Task<Result<GuestUser>> default_user(Session session, Entropy& entropy);
// Ahead of an upload that is likely to follow: the health probe of that
// lookup alone, its answer remembered only when it is root. A default user
// that is not root is left to the upload's own lookup, as is a failure.
rt::Task<void> probe_default_user(Session session);

// The environment of every script the session runs in the guest: PATH, and
// empty values for what a shell reads at start-up (ENV, BASH_ENV, CDPATH,
// SHELLOPTS, BASHOPTS, GLOBIGNORE).
std::map<std::string, std::string> script_environment();

// One run of the upload script with `args` (operation first), as uid 0 or
// as the default user; its standard output, or "upload ownership handoff
// failed: {stderr}" (ExecFailed) unless it exited 0.
rt::Task<Result<std::string>> run_upload_script(Session session, Entropy& entropy, std::vector<std::string> args,
                                                bool as_root);

enum class UploadKind { File, Tar };

struct Upload {
  UploadKind kind = UploadKind::File;
  std::shared_ptr<http::BodySource> body;
  std::optional<std::string> mode;  // files only
};

// A root default user: the plain PUT. Otherwise prepare, the PUT into the
// stage, handoff and install, with cleanup (and cleanup-private when that
// fails) after a failed step.
rt::Task<Result<void>> upload_staged(Session session, Entropy& entropy, std::string destination, Upload upload);

rt::Task<Result<void>> upload_file(Session session, Entropy& entropy, std::string path,
                                   std::shared_ptr<http::BodySource> body, std::optional<std::string> mode);
rt::Task<Result<void>> upload_tar(Session session, Entropy& entropy, std::string remote,
                                  std::shared_ptr<http::BodySource> body);

}  // namespace quorvel::session
