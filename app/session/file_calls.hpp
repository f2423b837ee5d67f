// The file calls a caller makes on a held session: each resolves the
// session (a sandbox's lock is let go before anything is sent), then runs
// its file or tar request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/ports/entropy.hpp"
#include "app/runtime/task.hpp"
#include "app/session/held.hpp"
#include "app/session/transfer.hpp"
#include "domain/result.hpp"

namespace quorvel::session {

rt::Task<Result<void>> upload_file_call(HeldSession holder, Entropy& entropy, std::string path, LentBytes data,
                                        std::optional<std::string> mode);
rt::Task<Result<void>> upload_tar_call(HeldSession holder, Entropy& entropy, std::string remote, LentBytes archive);
rt::Task<Result<WholeBody>> download_file_call(HeldSession holder, std::string path,
                                               std::optional<std::uint64_t> start_line,
                                               std::optional<std::uint64_t> end_line, BodyMemoryMaker make);
rt::Task<Result<WholeBody>> download_tar_call(HeldSession holder, std::string remote, BodyMemoryMaker make);
rt::Task<Result<bool>> file_exists_call(HeldSession holder, std::string path);

}  // namespace quorvel::session
