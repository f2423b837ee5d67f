/*
 * Delivers agent access to a VM through its session and reads back the agents recorded there. An
 * install passes through token check, file building, uploads and a root ownership change, and the
 * first step that fails ends it. The session is passed along until the exec, which takes it over.
 */
#include "app/agents/access.hpp"

#include <utility>

#include "app/agents/prompt.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_calls.hpp"
#include "app/session/files.hpp"
#include "app/session/transfer.hpp"
#include "domain/agents/access_files.hpp"
#include "domain/agents/constants.hpp"
#include "domain/result.hpp"

namespace quorvel::agents {

rt::Task<Result<void>> install_access(session::Session session, std::vector<AgentSpec> agents, BearerToken token,
                                      std::string codex_base_url, Entropy& entropy, const Clock& clock) {
  QV_CO_CHECK(check_token_fresh(token, clock.unix_now()));
  QV_CO_TRY(files, access_files(agents, token, codex_base_url));
  for (auto& file : files) {
    auto body = session::lent_body(session::LentBytes::owning(std::move(file.content)));
    auto uploading = session::upload_file(session, entropy, std::move(file.path), std::move(body), std::move(file.mode));
    QV_CO_CHECK(co_await uploading);
  }
  exec::ExecOptions options(session::new_exec_id(clock.unix_now(), entropy), {chown_command()});
  options.shell = ShellArg{true};
  options.user = Principal{std::uint32_t{0}};
  // The same budget limits the command in the VM and, lengthened by budget_wait, the wait here.
  options.timeout_sec = static_cast<double>(kChownBudgetSecs);
  auto running = session::exec_run(std::move(session), std::move(options),
                                   budget_wait(Duration::from_secs(kChownBudgetSecs)));
  auto converting = session::as_result(std::move(running));
  QV_CO_TRY(ran, co_await converting);
  // An absent exit code compares unequal to 0, so it counts as a failure, and so does a timeout
  // that reports exit code 0.
  if (ran.exit_code != 0 || ran.timed_out) {
    std::optional<std::int64_t> code;
    if (ran.exit_code) code = *ran.exit_code;
    co_return chown_failure(code, ran.stderr_text);
  }
  co_return Result<void>{};
}

rt::Task<Result<std::vector<AgentSpec>>> installed_agents(session::Session session) {
  auto reading = session::read_file(std::move(session), std::string(kMarkerFile));
  auto read = co_await reading;
  if (!read) {
    // Only NotFound means an unprovisioned VM; other errors pass through unchanged.
    if (read.error().wire_kind() == WireKind::NotFound) co_return marker_missing();
    co_return std::move(read).error();
  }
  co_return parse_marker(*read);
}

}  // namespace quorvel::agents
