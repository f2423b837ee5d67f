/*
 * Serves release files, checksums and attestation bundles from a directory tree instead of over a
 * network. Each request goes through one capped read, which turns a failed open, a failed read or
 * an oversized file into a distinct message. Asset and checksum requests return that error to the
 * caller, while an attestation request turns it into an absent result carrying the reason.
 */
#include "edges/rozovu/local_release_dir.hpp"

#include "domain/json/utf8.hpp"
#include "edges/rozovu/file_io.hpp"

namespace quorvel::rozovu {
namespace {

constexpr std::string_view kVariable = "QUORVEL_RELEASE_DIR";

Error failure(std::string text) { return Error(ErrorKind::Platform, "$" + std::string(kVariable) + ": " + text); }

class LocalReleaseDir final : public ReleaseSource {
 public:
  explicit LocalReleaseDir(std::string dir) : dir_(std::move(dir)) {}

  // A local file is read whole at once: nothing to hand over as it arrives.
  rt::Task<Result<ReleaseFile>> asset(std::string tag, std::string name, ByteSink* /*copy_to*/) override {
    // The read runs without suspending, so it holds the calling thread until it ends.
    co_return read(tag, name, kAssetCap, WithDigest::Yes);
  }

  rt::Task<Result<std::string>> checksums(std::string tag) override {
    auto file = read(tag, std::string(kChecksumsName), kChecksumsCap, WithDigest::No);
    if (!file) co_return std::move(file).error();
    // Checked before the bytes are returned as text, so invalid UTF-8 gives an error, not altered
    // checksums.
    if (!json::is_valid_utf8(file->bytes)) co_return failure(std::string(kChecksumsName) + " is not UTF-8");
    co_return std::move(file->bytes);
  }

  rt::Task<AttestationLookup> attestations(std::string tag, std::string /*digest*/) override {
    auto bundle = read(tag, std::string(kBundleName), kBundleCap, WithDigest::No);
    AttestationLookup out;
    if (!bundle) {
      out.kind = AttestationLookup::Kind::Absent;
      out.reason = bundle.error().message();
      co_return out;
    }
    out.kind = AttestationLookup::Kind::Bundles;
    // Passing the full size asks for the whole bundle, and unlike the checksums it is not refused
    // for invalid UTF-8.
    out.bundles.push_back(json::lossy_text_prefix(bundle->bytes, bundle->bytes.size()));
    co_return out;
  }

 private:
  Result<ReleaseFile> read(const std::string& tag, const std::string& name, std::size_t cap, WithDigest digest) const {
    std::string path = dir_ + "/" + tag + "/" + name;
    FileRead r = read_capped(path, cap, digest);
    // The opened flag alone separates the two messages, since the errno does not tell which step
    // failed.
    if (r.err != 0 && !r.opened) return failure("could not open " + path + ": " + os_error_text(r.err));
    if (r.err != 0) return failure("could not read " + path + ": " + os_error_text(r.err));
    if (r.over_cap) return failure(path + " is over " + std::to_string(cap) + " bytes");
    return ReleaseFile{std::move(r.bytes), std::move(r.sha256)};
  }

  std::string dir_;
};

}  // namespace

std::unique_ptr<ReleaseSource> make_local_release_dir(std::string dir) {
  return std::make_unique<LocalReleaseDir>(std::move(dir));
}

}  // namespace quorvel::rozovu
