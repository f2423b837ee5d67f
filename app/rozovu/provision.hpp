// Which bytes are the guest daemon for a release version, and how they were
// proven: a caller's file, a verified cache entry under the state directory,
// or a fresh fetch from the release, verified and then cached.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/ports/provision_files.hpp"
#include "app/ports/release_source.hpp"
#include "app/ports/signature_checks.hpp"
#include "app/rozovu/release_trust.hpp"
#include "app/rozovu/verify_release.hpp"
#include "app/runtime/task.hpp"
#include "domain/error.hpp"

namespace quorvel::rozovu {

inline constexpr std::string_view kOwnVersion = "1.1.1";

struct ProvisionRequest {
  std::optional<std::string> version;
  std::optional<std::string> state_dir;
  std::optional<std::string> binary;
};

// The environment, read once at the start of a call.
struct ProvisionEnv {
  std::optional<std::string> github_token;  // set and not empty
  std::optional<std::string> release_dir;   // set and not empty
  std::optional<std::string> rozovu;        // set, even to an empty text
};

enum class RozovuSource { CallerSupplied, Cache, Fetched };
enum class SuppliedBy { Argument, Env };
std::string_view source_name(RozovuSource s);    // "caller-supplied", "cache", "fetched"
std::string_view supplied_by_name(SuppliedBy s);  // "argument", "env"

struct ProvisionedRozovu {
  std::string data;
  std::string path;
  std::string version;
  std::string sha256;
  RozovuSource source = RozovuSource::Fetched;
  std::optional<SuppliedBy> supplied_by;
  std::optional<Verification> verification;
};

// A refusal: the message, its hints, and whether it refuses an argument.
struct ProvisionError {
  std::string message;
  std::vector<std::string> hints;
  bool invalid_arg = false;
  // The message, then "\n  - {hint}" per hint; InvalidArg or Precondition.
  Error to_error() const;
};

// What a provisioning call works with besides the request.
struct ProvisionDeps {
  ProvisionFiles& files;
  SignatureChecks& crypto;
  // The source for the environment (a local release directory, else the code host).
  std::function<Result<std::unique_ptr<ReleaseSource>>(const ProvisionEnv&)> make_source;
  // The default state directory, asked only when the request names none.
  std::function<Result<std::string>()> default_state_dir;
  sigstore::Micros now = 0;
  // One line for standard error (the checksum fall-back's warning).
  std::function<void(const std::string&)> warn;
  // The trust seam of the tests; the built-in trust when absent.
  std::optional<ReleaseTrust> trust;
};

// The release version asked for, without its one leading "v"; or the refusal.
std::variant<std::string, ProvisionError> release_version(const std::optional<std::string>& version);

rt::Task<std::variant<ProvisionedRozovu, ProvisionError>> provision_rozovu_binary(ProvisionRequest request,
                                                                                  ProvisionEnv env,
                                                                                  ProvisionDeps deps);

}  // namespace quorvel::rozovu
