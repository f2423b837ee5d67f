/*
 * Obtains the daemon binary for a release version from the first place that applies: the caller's
 * file, the environment's file, the cache, or a fetch. The version is checked first because it
 * becomes both the release tag and a directory name. A caller's file only has to be an aarch64
 * ELF, while a cache entry must also match the record written beside it. Fetched bytes are staged
 * on disk, verified and checked before they get a name, then the binary is installed and its
 * record after it. Refusals are returned as ProvisionError values that carry hints.
 */
#include "app/rozovu/provision.hpp"

#include <cctype>
#include <cerrno>

#include "domain/json/reader.hpp"
#include "domain/json/writer.hpp"
#include "domain/rozovu/aarch64_elf.hpp"
#include "domain/text.hpp"

namespace quorvel::rozovu {
namespace {

constexpr std::string_view kRozovuVariable = "QUORVEL_ROZOVU";
constexpr std::string_view kWrongArch =
    "DazodUVe are ARM64-only, and a wrong-architecture daemon fails as a run-hook timeout 45 minutes into a build.";
constexpr std::string_view kBuildOne = "build one: cargo build --release -p rozovu --target aarch64-unknown-linux-musl";
constexpr std::string_view kFilesystemHint = "the failure is on this machine's filesystem; the platform was not involved";
constexpr std::string_view kRecordName = "rozovu.verified.json";

using Outcome = std::variant<ProvisionedRozovu, ProvisionError>;

// `op` is a bare verb that completes "could not ...", such as "read" or "discard". The result is
// never an argument refusal, so to_error makes it a Precondition.
ProvisionError filesystem(ProvisionDeps& deps, std::string_view op, const std::string& path, int err) {
  return {"could not " + std::string(op) + " " + path + ": " + deps.files.error_text(err), {std::string(kFilesystemHint)}, false};
}

// Adds a slash only when `dir` does not end in one: "/s/" and "/s" both give "/s/rozovu".
std::string join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string manual_download_hint(const std::string& tag) {
  std::string repo(kReleaseRepository);
  return "manual download: `gh release download " + tag + " --repo " + repo + " --pattern rozovu` (then `gh attestation verify rozovu --repo " +
         repo + " --cert-identity " + release_identity(kCodeHostWeb, repo, tag) + "`), and pass its path as the binary or $" +
         std::string(kRozovuVariable);
}

// The record, compact, keys in byte order.
std::string record_text(const std::string& sha256, Verification v, const std::string& version) {
  std::string out = "{\"sha256\":";
  json::append_string(out, sha256);
  out += ",\"verification\":";
  // The name written here must be one of the two texts valid_entry compares against, "attestation"
  // or "checksum"; with another, each later call would discard the entry and fetch again.
  json::append_string(out, verification_name(v));
  out += ",\"version\":";
  json::append_string(out, version);
  out += '}';
  return out;
}

struct RecordW {
  std::optional<std::string> sha256;
  std::optional<std::string> verification;
  std::optional<std::string> version;
  static constexpr std::string_view kJsonName = "VerifiedRecord";
  static constexpr auto json_members() {
    return std::tuple{json::member("sha256", &RecordW::sha256), json::member("verification", &RecordW::verification),
                      json::member("version", &RecordW::version)};
  }
};

// Gives how a cached binary was proven, or none when the entry must not be used. `digest` is that
// of the bytes just read, so a binary changed since its record was written no longer matches. A
// record lacking its version or digest fails too, since an empty optional differs from every
// string.
std::optional<Verification> valid_entry(const std::string& record, const std::string& bytes, const std::string& version,
                                        const std::string& digest) {
  auto parsed = json::decode<RecordW>(record);
  if (!parsed || parsed->version != version || parsed->sha256 != digest) return std::nullopt;
  // check_aarch64_elf gives a description of the problem, so a value here means the bytes are not
  // acceptable.
  if (check_aarch64_elf(bytes)) return std::nullopt;
  if (parsed->verification == "attestation") return Verification::Attestation;
  if (parsed->verification == "checksum") return Verification::Checksum;
  return std::nullopt;
}

Outcome caller_supplied(ProvisionDeps& deps, const std::string& path, SuppliedBy by, const std::string& version) {
  // The subject is worded so that one predicate fits both origins: "the rozovu binary /x does not
  // exist" or "$QUORVEL_ROZOVU names /x, which does not exist".
  std::string subject = by == SuppliedBy::Argument ? "the rozovu binary " + path
                                                   : "$" + std::string(kRozovuVariable) + " names " + path + ", which";
  auto refuse = [&](std::string problem, bool elf) {
    ProvisionError e{subject + " " + problem, {}, false};
    // Hints go only with the environment's path, which may be left over from an earlier setup; an
    // argument was named in this very call.
    if (by == SuppliedBy::Env) {
      e.hints.push_back("unset " + std::string(kRozovuVariable) + " to provision the release asset instead");
      e.hints.push_back("or point it at a real aarch64 rozovu binary");
      if (elf) e.hints.push_back(std::string(kBuildOne));
    }
    return e;
  };
  SuppliedFile file = deps.files.read_supplied(path);
  // Absence is tested before `err`, so a missing file gets the stale-path text and not a bare
  // system error.
  if (!file.exists)
    return refuse("does not exist. A caller-supplied binary short-circuits provisioning, so a stale path blocks the fetch "
                  "that would otherwise have worked.",
                  false);
  if (file.err != 0) return refuse("could not be read: " + deps.files.error_text(file.err), false);
  if (auto problem = check_aarch64_elf(file.bytes)) return refuse("is " + *problem + ". " + std::string(kWrongArch), true);
  // The version is the one requested, not one read from the file, and `verification` stays unset
  // because nothing proved where these bytes came from.
  ProvisionedRozovu out;
  out.sha256 = std::move(file.sha256);
  out.data = std::move(file.bytes);
  out.path = path;
  out.version = version;
  out.source = RozovuSource::CallerSupplied;
  out.supplied_by = by;
  return out;
}

}  // namespace

std::string_view source_name(RozovuSource s) {
  switch (s) {
    case RozovuSource::CallerSupplied: return "caller-supplied";
    case RozovuSource::Cache: return "cache";
    case RozovuSource::Fetched: return "fetched";
  }
  return "fetched";
}

std::string_view supplied_by_name(SuppliedBy s) { return s == SuppliedBy::Argument ? "argument" : "env"; }

Error ProvisionError::to_error() const {
  std::string text = message;
  for (const auto& hint : hints) text += "\n  - " + hint;
  return Error(invalid_arg ? ErrorKind::InvalidArg : ErrorKind::Precondition, std::move(text));
}

std::variant<std::string, ProvisionError> release_version(const std::optional<std::string>& version) {
  // This copy owns the characters that `v` views, so the result must be copied out again at the
  // end.
  std::string given = version.value_or(std::string(kOwnVersion));
  std::string_view v = given;
  if (v.starts_with("v")) v.remove_prefix(1);
  // The limits apply after one leading "v" is dropped: "v1.1.1" gives "1.1.1". Refusing ".." here
  // and "/" in the loop keeps the version a single path component. The cast matters because
  // isalnum is undefined for negative char values.
  bool ok = !v.empty() && v.size() <= 64 && std::isalnum(static_cast<unsigned char>(v.front())) &&
            v.find("..") == std::string_view::npos;
  for (char c : v) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
    ok = ok && allowed;
  }
  if (!ok)
    return ProvisionError{quote(given) + " is not a release version: expected a tag such as 1.1.1 or v1.1.1, made of letters, "
                                         "digits, `.`, `+`, and `-`",
                          {"omit the version to provision the core's own, which is the one it is proven against"},
                          true};
  return std::string(v);
}

// The request, environment and deps are held by value in the coroutine, but `files` and `crypto`
// inside deps are references and must outlive the task.
rt::Task<Outcome> provision_rozovu_binary(ProvisionRequest request, ProvisionEnv env, ProvisionDeps deps) {
  auto checked = release_version(request.version);
  if (auto* refused = std::get_if<ProvisionError>(&checked)) co_return std::move(*refused);
  const std::string version = std::get<std::string>(checked);
  const std::string tag = "v" + version;

  // The argument wins over the environment, and either one skips the cache and the fetch. A
  // malformed version has been refused by now, even when a binary is given.
  if (request.binary) co_return caller_supplied(deps, *request.binary, SuppliedBy::Argument, version);
  if (env.rozovu) co_return caller_supplied(deps, *env.rozovu, SuppliedBy::Env, version);

  std::string state_dir;
  if (request.state_dir) {
    state_dir = *request.state_dir;
  } else {
    auto resolved = deps.default_state_dir();
    if (!resolved) co_return ProvisionError{resolved.error().message(), {}, false};
    state_dir = std::move(resolved).value();
  }
  // With state directory "/s" and version "1.1.1" the binary is /s/rozovu/v1.1.1/rozovu, so each
  // version has its own directory and record.
  const std::string dir = join(join(state_dir, "rozovu"), tag);
  const std::string binary_path = join(dir, "rozovu");
  const std::string record_path = join(dir, kRecordName);

  // The cache: only an entry that checks out in every respect is used.
  CacheFile cached = deps.files.read_cache(binary_path);
  // Only ENOENT means there is no entry. Another error ends the call here and does not lead to a
  // fetch.
  if (cached.err != 0 && cached.err != ENOENT) co_return filesystem(deps, "read", binary_path, cached.err);
  if (cached.err == 0) {
    if (cached.refused.empty()) {
      CacheFile record = deps.files.read_cache(record_path);
      std::string digest = std::move(cached.sha256);
      if (record.err == 0 && record.refused.empty()) {
        if (auto v = valid_entry(record.bytes, cached.bytes, version, digest)) {
          ProvisionedRozovu out;
          out.data = std::move(cached.bytes);
          out.path = binary_path;
          out.version = version;
          out.sha256 = std::move(digest);
          out.source = RozovuSource::Cache;
          out.verification = *v;
          co_return out;
        }
      }
    }
    // Reached when something was at the binary's path but did not check out. Both files go, so the
    // fetch starts without the rejected pair; one already missing is no error.
    for (const std::string* path : {&binary_path, &record_path}) {
      int err = deps.files.remove(*path);
      if (err != 0 && err != ENOENT) co_return filesystem(deps, "discard", *path, err);
    }
  }

  // Fetch, prove, check, and only then write. The download goes to disk as it
  // arrives, where no name shows it, so that the write is mostly done by the
  // time the bytes are proven; unproven, it is dropped with them.
  if (int err = deps.files.create_dirs(dir); err != 0) co_return filesystem(deps, "create", dir, err);
  // Shared by the trust, source and verification failures, so each of them offers the manual
  // download and the self-built daemon.
  auto refuse_fetch = [&](std::string reason) {
    return ProvisionError{"could not provision the rozovu daemon binary for " + tag + ": " + reason,
                          {manual_download_hint(tag),
                           "a self-built daemon works too: cargo build --release -p rozovu --target aarch64-unknown-linux-musl"},
                          false};
  };
  // Declared out here so that the built-in trust outlives the reference taken below, which is used
  // across the co_await.
  std::optional<ReleaseTrust> built_in;
  if (!deps.trust) {
    auto trust = built_in_trust();
    if (!trust) co_return refuse_fetch(trust.error().message());
    built_in = std::move(trust).value();
  }
  const ReleaseTrust& trust = deps.trust ? *deps.trust : *built_in;
  auto source = deps.make_source(env);
  if (!source) co_return refuse_fetch(source.error().message());
  // Staging needs the directory to exist, hence create_dirs above. Each return before name() drops
  // the staged bytes, so refused bytes leave no file behind.
  std::unique_ptr<StagedBytes> staged = deps.files.stage(dir);
  auto verifying = verify_release_asset(**source, deps.crypto, trust, tag, deps.now, staged.get());
  auto verified = co_await verifying;
  if (!verified) co_return refuse_fetch(verified.error().message());
  VerifiedAsset asset = std::move(verified).value();
  // A proven origin does not prove the architecture, so the verified bytes are checked as well.
  if (auto problem = check_aarch64_elf(asset.bytes))
    co_return ProvisionError{"the fetched " + tag + " asset is " + *problem +
                                 ", so it was discarded rather than cached: a wrong-architecture daemon fails as a run-hook "
                                 "timeout 45 minutes into a build.",
                             {"this is a release-asset defect worth reporting, not a local mistake"},
                             false};

  // Mode 0755 lets the daemon run and gives write permission to the owner alone, which read_cache
  // demands on the next call.
  Written partial = staged->name("rozovu", asset.bytes, 0755);
  staged.reset();
  if (partial.err != 0) co_return filesystem(deps, "install", binary_path, partial.err);
  if (int err = deps.files.install(partial.path, binary_path, dir); err != 0) {
    // The result of this removal is ignored so that the install error is the one reported.
    deps.files.remove(partial.path);
    co_return filesystem(deps, "install", binary_path, err);
  }
  std::string digest = asset.sha256;
  // The record is written only after the binary is in place. If the call stops between the two,
  // the binary has no matching record, and the next call discards it and fetches again.
  Written record = deps.files.write_partial(dir, kRecordName, record_text(digest, asset.verification, version), 0600);
  int record_err = record.err;
  if (record_err == 0) {
    record_err = deps.files.install(record.path, record_path, dir);
    if (record_err != 0) deps.files.remove(record.path);
  }
  if (record_err != 0) co_return filesystem(deps, "record", record_path, record_err);

  // The cache path gives no such warning, and a checksum-only entry is accepted there from then
  // on. The text therefore names the directory to delete for a new attempt at the attestation.
  if (asset.verification == Verification::Checksum && deps.warn)
    deps.warn("warning: rozovu " + tag + " was verified by its SHA256SUMS entry only, since its attestation could not be asked "
              "for; delete " + dir + " to verify it again");
  ProvisionedRozovu out;
  out.data = std::move(asset.bytes);
  out.path = binary_path;
  out.version = version;
  out.sha256 = std::move(digest);
  out.source = RozovuSource::Fetched;
  out.verification = asset.verification;
  co_return out;
}

}  // namespace quorvel::rozovu
