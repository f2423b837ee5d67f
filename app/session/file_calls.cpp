/*
 * Each call here waits for the held session to resolve, returns that error if it fails, and
 * otherwise hands the session by move to the matching request and returns its result unchanged.
 * Uploads wrap the lent bytes as a body source only after the session has resolved, and downloads
 * pass the caller's memory maker through. The tasks run strictly in that order, and no state is
 * kept between calls.
 */
#include "app/session/file_calls.hpp"

#include <utility>

#include "app/session/files.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

rt::Task<Result<void>> upload_file_call(HeldSession holder, Entropy& entropy, std::string path, LentBytes data,
                                        std::optional<std::string> mode) {
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto uploading = upload_file(std::move(session), entropy, std::move(path), lent_body(std::move(data)),
                               std::move(mode));
  auto uploaded = co_await uploading;
  co_return uploaded;
}

rt::Task<Result<void>> upload_tar_call(HeldSession holder, Entropy& entropy, std::string remote, LentBytes archive) {
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto uploading = upload_tar(std::move(session), entropy, std::move(remote), lent_body(std::move(archive)));
  auto uploaded = co_await uploading;
  co_return uploaded;
}

rt::Task<Result<WholeBody>> download_file_call(HeldSession holder, std::string path,
                                               std::optional<std::uint64_t> start_line,
                                               std::optional<std::uint64_t> end_line, BodyMemoryMaker make) {
  // Checked ahead of resolve, so a bad line range is refused without waiting for the session.
  // download_file makes the same check again for callers that reach it directly.
  QV_CO_CHECK(check_line_range(start_line, end_line));
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto reading = download_file(std::move(session), std::move(path), start_line, end_line, std::move(make));
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<WholeBody>> download_tar_call(HeldSession holder, std::string remote, BodyMemoryMaker make) {
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto reading = download_tar(std::move(session), std::move(remote), std::move(make));
  auto read = co_await reading;
  co_return read;
}

rt::Task<Result<bool>> file_exists_call(HeldSession holder, std::string path) {
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto asking = file_exists(std::move(session), std::move(path));
  auto answer = co_await asking;
  co_return answer;
}

}  // namespace quorvel::session
