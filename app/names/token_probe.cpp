#include "app/names/token_probe.hpp"

#include <utility>

#include "app/session/files.hpp"
#include "domain/result.hpp"

namespace quorvel::names {

rt::Task<Result<void>> probe_token(session::Session session) {
  // file_exists answers true or false for any reply about the file, and the
  // request's error for a refused token or a silent VM.
  auto asking = session::file_exists(std::move(session), std::string(kProbeFile));
  QV_CO_CHECK(co_await asking);
  co_return Result<void>{};
}

}  // namespace quorvel::names
