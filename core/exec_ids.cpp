/*
 * Mints an exec id from the current wall-clock time and one entropy source kept between calls.
 */
#include "core/exec_ids.hpp"

#include "app/session/exec.hpp"
#include "edges/system/os_entropy.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::core {

std::string mint_exec_id() {
  static edges::OsEntropy entropy;
  return session::new_exec_id(edges::system_unix_now(), entropy);
}

}  // namespace quorvel::core
