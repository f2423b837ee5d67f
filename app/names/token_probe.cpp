#include "app/names/token_probe.hpp"

#include <utility>

#include "app/session/files.hpp"

namespace quorvel::names {

rt::Task<Result<void>> probe_token(session::Session session) {
  // file_exists answers true or false for any reply about the file, and the
  // request's error for a refused token or a silent VM.
  auto asking = session::file_exists(std::move(session), std::string(kProbeFile));
  auto answer = co_await asking;
  if (answer.ok()) co_return Result<void>{};
  co_return std::move(answer).error();
}

}  // namespace quorvel::names
