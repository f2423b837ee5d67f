/*
 * Moves files and tar trees between client and guest over the daemon's HTTP routes, and makes
 * uploads belong to the guest's default user. Reads and plain PUTs build one request and pass it
 * to the transfer helpers. An upload first asks default_user, whose answer is kept on the session
 * under a lock; root gets a plain PUT, while another user goes through script runs around a PUT
 * into a staging directory. Those script runs use exec and must follow the order prepare, payload,
 * handoff, install. A failure after prepare triggers a cleanup attempt, and the caller still
 * receives the step's own error.
 */
#include "app/session/files.hpp"

#include <utility>

#include "app/session/exec.hpp"
#include "app/session/transfer.hpp"
#include "app/session/transport.hpp"
#include "app/session/upload_script.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::session {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kPut = "PUT";
constexpr std::string_view kDefaultUserHeader = "quorvel-default-user-configured";
// The daemon's budget of one upload-script run, and the client's wait for it.
constexpr double kScriptBudgetSeconds = 60.0;
// Twice the daemon's 60 s budget, so a run the daemon stops for time can still report its outcome
// before the client gives up waiting.
constexpr Duration kScriptWait = Duration::from_secs(120);

RozovuRequest put_request(std::string path, std::string_view content_type, std::shared_ptr<http::BodySource> body) {
  RozovuRequest request = RozovuRequest::new_(kPut, std::move(path));
  request.headers.emplace_back("content-type", std::string(content_type));
  request.body_source = std::move(body);
  return request;
}

// Runs `argv` through exec as uid 0 or the default user; its standard
// output when it exited 0.
rt::Task<Result<std::string>> run_privileged_step(Session session, Entropy& entropy, std::vector<std::string> argv,
                                                  bool as_root) {
  exec::ExecOptions options(new_exec_id(session.clock()->unix_now(), entropy), std::move(argv));
  options.cwd = "/";
  options.env = script_environment();
  options.timeout_sec = kScriptBudgetSeconds;
  // With no user set, exec runs the command as the default user. look_up_default_user depends on
  // this, since running "id" as uid 0 would report root.
  if (as_root) options.user = Principal{std::uint32_t{0}};
  auto running = exec_run(session, std::move(options), kScriptWait);
  QV_CO_TRY(ran, co_await running);
  const std::optional<exec::ExecOutcome>& outcome = ran.outcome;
  // Success needs an outcome, exit code 0 and no timeout together. With no outcome at all, the
  // error below carries an empty stderr text.
  if (outcome && outcome->exit_code == 0 && !outcome->timed_out) co_return outcome->stdout_text;
  const std::string stderr_text = outcome ? std::string(trim_whitespace(outcome->stderr_text)) : std::string();
  co_return Error(ErrorKind::ExecFailed, "upload ownership handoff failed: " + stderr_text);
}

// The health probe: whether the guest says a default user other than root
// is configured.
rt::Task<Result<bool>> default_user_is_configured(Session session) {
  auto probing =
      rozovu_request(session, RozovuRequest::without_agent_token(RozovuRequest::new_(kGet, "/v1/health")));
  QV_CO_TRY(probe, co_await probing);
  co_return default_user_configured(probe.header(kDefaultUserHeader));
}

// An empty GuestUser stands for root and is returned without running anything in the guest.
// Otherwise the shell prints the uid and then the gid, and parse_guest_user reads them in that
// order.
rt::Task<Result<GuestUser>> look_up_default_user(Session session, Entropy& entropy) {
  auto probing = default_user_is_configured(session);
  QV_CO_TRY(configured, co_await probing);
  if (!configured) co_return GuestUser{};
  auto asking = run_privileged_step(session, entropy, {"/bin/sh", "-c", "id -u; id -g"}, false);
  QV_CO_TRY(asked, co_await asking);
  co_return parse_guest_user(asked);
}

// A tar PUT takes no mode, so upload.mode is used only in the file branch.
rt::Task<Result<void>> plain_put(Session session, std::string destination, Upload upload) {
  if (upload.kind == UploadKind::Tar) {
    auto putting = put_tar(std::move(session), std::move(destination), std::move(upload.body));
    auto put = co_await putting;
    co_return put;
  }
  auto putting = put_file(std::move(session), std::move(destination), std::move(upload.body), std::move(upload.mode));
  auto put = co_await putting;
  co_return put;
}

// The steps after prepare: the payload into the stage, handoff and install;
// the first failure.
rt::Task<Result<void>> staged_steps(Session session, Entropy& entropy, std::string stage, std::string destination,
                                    Upload upload, GuestUser user) {
  // Noted before upload is moved into plain_put, because the install operation is chosen from it
  // afterwards.
  const bool tar = upload.kind == UploadKind::Tar;
  // The session is copied here because the two script runs still need it. A stage of "/s/1"
  // receives its payload at "/s/1/payload": the file itself, or the directory the archive is
  // unpacked under.
  auto putting = plain_put(session, stage + "/payload", std::move(upload));
  QV_CO_CHECK(co_await putting);
  // Runs as uid 0, because the stage is still root's and is to be given to the default user. It
  // must come after the payload is written, so that the handoff covers it.
  auto handing = run_upload_script(session, entropy,
                                   {"handoff", stage, std::to_string(user.uid), std::to_string(user.gid)}, true);
  QV_CO_CHECK(co_await handing);
  // Runs as the default user, so the destination is written with that user's own rights rather
  // than root's. It therefore has to wait for the handoff.
  auto installing = run_upload_script(session, entropy, {tar ? "install-tar" : "install-file", stage, destination},
                                      false);
  QV_CO_CHECK(co_await installing);
  co_return Result<void>{};
}

}  // namespace

std::map<std::string, std::string> script_environment() {
  return {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
          {"ENV", ""},
          {"BASH_ENV", ""},
          {"CDPATH", ""},
          {"SHELLOPTS", ""},
          {"BASHOPTS", ""},
          {"GLOBIGNORE", ""}};
}

// Encoding keeps a value inside its own parameter: the path "a&b" with mode "644" gives
// "/v1/fs/file?path=a%26b&mode=644", where a bare "&" would have started another parameter.
std::string fs_file_path(std::string_view path, const std::optional<std::string>& mode) {
  std::string out = "/v1/fs/file?path=" + percent_encode(path);
  if (mode) out += "&mode=" + percent_encode(*mode);
  return out;
}

std::string fs_tar_path(std::string_view path) { return "/v1/fs/tar?path=" + percent_encode(path); }

rt::Task<Result<void>> put_file(Session session, std::string path, std::shared_ptr<http::BodySource> body,
                                std::optional<std::string> mode) {
  auto sending = transfer_and_drop(std::move(session),
                                   put_request(fs_file_path(path, mode), "application/octet-stream", std::move(body)));
  auto sent = co_await sending;
  co_return sent;
}

rt::Task<Result<void>> put_tar(Session session, std::string directory, std::shared_ptr<http::BodySource> body) {
  auto sending =
      transfer_and_drop(std::move(session), put_request(fs_tar_path(directory), "application/x-tar", std::move(body)));
  auto sent = co_await sending;
  co_return sent;
}

rt::Task<Result<RozovuStream>> get_file(Session session, std::string path) {
  auto opening = open_transfer(std::move(session), RozovuRequest::new_(kGet, fs_file_path(path, std::nullopt)));
  auto opened = co_await opening;
  co_return opened;
}

rt::Task<Result<RozovuStream>> get_tar(Session session, std::string directory) {
  auto opening = open_transfer(std::move(session), RozovuRequest::new_(kGet, fs_tar_path(directory)));
  auto opened = co_await opening;
  co_return opened;
}

rt::Task<Result<std::string>> read_file(Session session, std::string path) {
  auto reading = transfer_and_read(std::move(session), RozovuRequest::new_(kGet, fs_file_path(path, std::nullopt)));
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<WholeBody>> download_file(Session session, std::string path, std::optional<std::uint64_t> start_line,
                                          std::optional<std::uint64_t> end_line, BodyMemoryMaker make) {
  QV_CO_CHECK(check_line_range(start_line, end_line));
  // The range goes after the path because the target already has its query begun by fs_file_path.
  std::string target = fs_file_path(path, std::nullopt) + line_range_query(start_line, end_line);
  auto reading =
      transfer_and_read_into(std::move(session), RozovuRequest::new_(kGet, std::move(target)), std::move(make));
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<WholeBody>> download_tar(Session session, std::string remote, BodyMemoryMaker make) {
  auto reading =
      transfer_and_read_into(std::move(session), RozovuRequest::new_(kGet, fs_tar_path(remote)), std::move(make));
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<bool>> file_exists(Session session, std::string path) {
  auto opening = get_file(std::move(session), std::move(path));
  auto opened = co_await opening;
  if (opened.ok()) co_return true;  // the reply (and its unread body) is dropped here
  // A missing path is a valid answer to the question, so this one kind of error becomes a value;
  // others reach the caller as errors.
  if (opened.error().wire_kind() == WireKind::NotFound) co_return false;
  co_return std::move(opened).error();
}

rt::Task<Result<GuestUser>> default_user(Session session, Entropy& entropy) {
  // The quick way out, without the lock, once an earlier lookup has been remembered.
  if (auto known = session.default_user()) co_return *known;
  auto locking = session.default_user_lock().lock();
  rt::Mutex::Guard guard = co_await locking;
  // Asked again under the lock, since another task may have finished the lookup while this one
  // waited. Without it, uploads started together would each run the probe and the "id" command in
  // turn.
  if (auto known = session.default_user()) co_return *known;
  auto looking = look_up_default_user(session, entropy);
  auto found = co_await looking;
  // Stored while the guard is still held, so the next task to take the lock sees it. A failure is
  // returned but not stored, which lets a later upload try again.
  if (found.ok()) session.remember_default_user(found.value());
  co_return found;
}

rt::Task<void> probe_default_user(Session session) {
  if (session.default_user()) co_return;
  // The same lock as default_user, so an upload that starts during the probe waits for it and then
  // finds root already remembered, instead of sending a second probe.
  auto locking = session.default_user_lock().lock();
  rt::Mutex::Guard guard = co_await locking;
  if (session.default_user()) co_return;
  auto probing = default_user_is_configured(session);
  const Result<bool> configured = co_await probing;
  if (configured.ok() && !configured.value()) session.remember_default_user(GuestUser{});
}

rt::Task<Result<std::string>> run_upload_script(Session session, Entropy& entropy, std::vector<std::string> args,
                                                bool as_root) {
  // With "sh -c", the word after the script becomes $0, so the caller's arguments start at $1. For
  // {"cleanup", stage} the script sees $1 as "cleanup" and $2 as the stage. Dropping the name
  // would shift each argument down by one.
  std::vector<std::string> argv{"/bin/sh", "-c", std::string(kUploadScript), "quorvel-upload"};
  for (auto& arg : args) argv.push_back(std::move(arg));
  auto running = run_privileged_step(std::move(session), entropy, std::move(argv), as_root);
  auto ran = co_await running;
  co_return ran;
}

rt::Task<Result<void>> upload_staged(Session session, Entropy& entropy, std::string destination, Upload upload) {
  auto finding = default_user(session, entropy);
  QV_CO_TRY(found, co_await finding);
  const GuestUser user = found;
  // Files written by the plain PUT need no change of owner when the default user is root, so
  // staging and the destination check below are skipped.
  if (user.is_root()) {
    auto putting = plain_put(std::move(session), std::move(destination), std::move(upload));
    auto put = co_await putting;
    co_return put;
  }
  // Refuses an unsuitable destination before any script has touched the guest.
  QV_CO_CHECK(check_staged_destination(destination));

  auto preparing = run_upload_script(
      session, entropy, {"prepare", destination, std::to_string(user.uid), std::to_string(user.gid)}, true);
  QV_CO_TRY(prepared, co_await preparing);
  // The stage's path is known only from what prepare printed. Failures up to this point return
  // directly, because the cleanup operations need that path.
  QV_CO_TRY(stage, staging_dir(prepared));

  // The stage is copied since cleanup may need it below, while destination and upload are given
  // away for good.
  auto stepping = staged_steps(session, entropy, stage, std::move(destination), std::move(upload), user);
  auto stepped = co_await stepping;
  if (stepped.ok()) co_return stepped;
  // A stage left behind is removed by its owner: the default user once it
  // was handed over, else root (cleanup-private checks the stage is still
  // root's and private before it removes anything).
  auto cleaning = run_upload_script(session, entropy, {"cleanup", stage}, false);
  // Tried first as the default user, which fits a failure in install, after the handoff. When the
  // payload PUT or the handoff itself failed, the stage may still be root's, and the second
  // attempt covers that.
  auto cleaned = co_await cleaning;
  if (!cleaned.ok()) {
    auto scrubbing = run_upload_script(session, entropy, {"cleanup-private", stage}, true);
    auto scrubbed = co_await scrubbing;
    (void)scrubbed;
  }
  // The result of either cleanup is dropped, so the caller learns why the upload failed and not
  // how the tidying went.
  co_return stepped;
}

rt::Task<Result<void>> upload_file(Session session, Entropy& entropy, std::string path,
                                   std::shared_ptr<http::BodySource> body, std::optional<std::string> mode) {
  auto uploading = upload_staged(std::move(session), entropy, std::move(path),
                                 Upload{UploadKind::File, std::move(body), std::move(mode)});
  auto uploaded = co_await uploading;
  co_return uploaded;
}

rt::Task<Result<void>> upload_tar(Session session, Entropy& entropy, std::string remote,
                                  std::shared_ptr<http::BodySource> body) {
  auto uploading =
      upload_staged(std::move(session), entropy, std::move(remote), Upload{UploadKind::Tar, std::move(body), std::nullopt});
  auto uploaded = co_await uploading;
  co_return uploaded;
}

}  // namespace quorvel::session
