/*
 * Runs daemon provisioning with this process's real dependencies. It reads the environment into a
 * value, builds the file and signature helpers, and passes them on with callbacks for the release
 * source, state directory and progress lines. The outcome is then turned from a variant into a
 * Result.
 */
#include "core/provision.hpp"

#include <cstdio>
#include <cstdlib>

#include "domain/result.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"
#include "edges/names/process_state_dir.hpp"
#include "edges/rozovu/code_host.hpp"
#include "edges/rozovu/local_provision_files.hpp"
#include "edges/rozovu/local_release_dir.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::core {
namespace {

// With `empty_counts` false, a variable set to nothing reads as unset. So an empty GITHUB_TOKEN
// gives no value, while an empty QUORVEL_ROZOVU gives an empty string, distinct from an absent
// one.
std::optional<std::string> env_value(const char* name, bool empty_counts) {
  const char* v = std::getenv(name);
  if (v == nullptr || (!empty_counts && *v == '\0')) return std::nullopt;
  return std::string(v);
}

Result<std::unique_ptr<rozovu::ReleaseSource>> source_for(const rozovu::ProvisionEnv& env) {
  // A local release directory wins outright: the code host settings are then not read and the
  // token is not used.
  if (env.release_dir) return rozovu::make_local_release_dir(*env.release_dir);
  QV_TRY(host, rozovu::code_host_from_env());
  return rozovu::make_github_release(rozovu::release_client_factory(), std::move(host), env.github_token);
}

}  // namespace

rt::Task<Result<rozovu::ProvisionedRozovu>> provision_from_args(rozovu::ProvisionRequest request,
                                                                std::optional<rozovu::ReleaseTrust> trust) {
  rozovu::ProvisionEnv env{env_value("GITHUB_TOKEN", false), env_value("QUORVEL_RELEASE_DIR", false),
                           env_value("QUORVEL_ROZOVU", true)};
  auto files = rozovu::make_local_provision_files();
  auto crypto = edges::make_openssl_signature_checks();
  // Converted below to whole microseconds: 2 s and 5,000,000 ns become 2,000,000 + 5,000 =
  // 2,005,000. The seconds are cast before the multiplication, so the product is computed in the
  // wider expression's type.
  UnixTime now = edges::system_unix_now();
  // `files` and `crypto` stay owned by this coroutine's frame, which lasts until the await below
  // has finished with them.
  rozovu::ProvisionDeps deps{*files,
                             *crypto,
                             source_for,
                             [] { return names::process_state_dir(); },
                             static_cast<sigstore::Micros>(now.secs) * 1'000'000 + now.nanos / 1000,
                             [](const std::string& line) {
                               // The newline is joined on first so that text and line end go out
                               // in one write, and other output to stderr cannot land between
                               // them.
                               std::string out = line + "\n";
                               std::fwrite(out.data(), 1, out.size(), stderr);
                               std::fflush(stderr);
                             },
                             std::move(trust)};
  auto provisioning = rozovu::provision_rozovu_binary(std::move(request), std::move(env), std::move(deps));
  auto outcome = co_await provisioning;
  // A refusal is converted to an Error here; otherwise the variant is read as the provisioned
  // daemon and moved out.
  if (auto* refused = std::get_if<rozovu::ProvisionError>(&outcome)) co_return refused->to_error();
  co_return std::move(std::get<rozovu::ProvisionedRozovu>(outcome));
}

}  // namespace quorvel::core
