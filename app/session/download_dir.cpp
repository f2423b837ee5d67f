/*
 * Streams the tar of a guest directory into a local unpacker and returns the files it reports.
 * download_dir compiles the globs, opens the stream, creates the sink, then alternates between
 * reading a piece and feeding it until the stream ends and finish yields the list. A failed read
 * goes to stop instead, whose count of landed files is added to the error. download_dir_call is
 * the same path for a caller that holds a session indirectly.
 */
#include "app/session/download_dir.hpp"

#include <utility>
#include <variant>

#include "app/runtime/blocking.hpp"
#include "app/session/files.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::session {
namespace {

// A call of the sink, which waits on its writer (a feed while earlier pieces
// are written, the end until the last file is), run as a blocking job: a
// slow local disk holds a thread of its own, never a worker the rest of the
// runtime needs.
template <class T, class F>
rt::Task<Result<T>> sink_call(F call) {
  auto running = rt::run_blocking_job<Result<T>>(std::move(call));
  auto ran = co_await running;
  // Failure has two layers. If the job itself gave no result, its text becomes an Unexpected
  // error; an error the sink reported sits inside the Result and passes through unchanged.
  if (!ran.ok()) co_return Error(ErrorKind::Unexpected, "unpacking the archive: " + std::get<1>(ran.value));
  co_return std::move(std::get<0>(ran.value));
}

// The request's own failure, with how many files had landed.
Error stopped_after(Error cause, std::size_t landed) {
  // Kind and wire kind are carried over so that callers deciding whether to retry see the same
  // failure as before. The cause is moved last, after its fields have been read.
  Error e(cause.kind(), cause.message() + "; " + files_landed_text(landed));
  if (auto wire = cause.wire_kind()) e.with_wire_kind(*wire);
  e.with_source(std::move(cause));
  return e;
}

}  // namespace

Result<std::vector<Glob>> compile_globs(const std::vector<std::string>& globs) {
  std::vector<Glob> compiled;
  compiled.reserve(globs.size());
  for (const std::string& text : globs) {
    auto glob = Glob::compile(text);
    if (!glob.ok())
      return Error(ErrorKind::InvalidArg,
                   "artifacts glob " + quote(text) + " does not compile: " + glob.error().message());
    compiled.push_back(std::move(glob).value());
  }
  return compiled;
}

rt::Task<Result<std::vector<DownloadedFile>>> download_dir(Session session, Workspace& workspace, std::string remote,
                                                           std::filesystem::path local_dir,
                                                           std::vector<std::string> globs) {
  QV_CO_TRY(compiled, compile_globs(globs));
  auto opening = get_tar(std::move(session), std::move(remote));
  QV_CO_TRY(opened, co_await opening);
  RozovuStream reply = std::move(opened);
  // The sink is requested after the guest has answered, so a refused tar request returns without
  // creating an unpacker.
  QV_CO_TRY(made, workspace.unpack_selected(std::move(local_dir), std::move(compiled)));
  std::unique_ptr<ArchiveSink> sink = std::move(made);
  for (;;) {
    auto reading = reply.chunks->next();
    auto piece = co_await reading;
    if (!piece.ok()) {
      // The jobs borrow sink and piece from this coroutine by reference, so each must be awaited
      // before the loop moves on.
      auto stopping = sink_call<std::size_t>([&] { return Result<std::size_t>(sink->stop()); });
      QV_CO_TRY(landed, co_await stopping);
      co_return stopped_after(std::move(piece).error(), landed);
    }
    // A successful read without a piece marks the end of the body.
    if (!piece.value()) break;
    auto feeding = sink_call<void>([&] { return sink->feed(std::move(*piece.value())); });
    QV_CO_CHECK(co_await feeding);
  }
  auto finishing = sink_call<std::vector<DownloadedFile>>([&] { return sink->finish(); });
  auto finished = co_await finishing;
  co_return finished;
}

rt::Task<Result<std::vector<DownloadedFile>>> download_dir_call(HeldSession holder, Workspace& workspace,
                                                                std::string remote, std::filesystem::path local_dir,
                                                                std::vector<std::string> globs) {
  // The workspace is held by reference for the whole download and must outlive the returned task.
  auto resolving = resolve(holder);
  QV_CO_TRY(session, co_await resolving);
  auto downloading =
      download_dir(std::move(session), workspace, std::move(remote), std::move(local_dir), std::move(globs));
  auto downloaded = co_await downloading;
  co_return downloaded;
}

}  // namespace quorvel::session
