// Where a daemon release's files come from: a local release directory or the
// code host. A source only gets bytes, under size caps, with exact failure
// texts; what the bytes prove is decided by the release verification.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/task.hpp"
#include "domain/result.hpp"

namespace quorvel::rozovu {

inline constexpr std::string_view kAssetName = "rozovu";
inline constexpr std::string_view kChecksumsName = "SHA256SUMS";
inline constexpr std::string_view kBundleName = "rozovu.sigstore.json";

// Caps: a body or file of exactly the cap is accepted, one byte more refused.
inline constexpr std::size_t kAssetCap = 67'108'864;
inline constexpr std::size_t kChecksumsCap = 1'048'576;
inline constexpr std::size_t kBundleCap = 1'048'576;
inline constexpr std::size_t kApiCap = 8'388'608;

struct AttestationLookup {
  enum class Kind {
    Bundles,      // the bundles found (possibly none), in the order found
    Absent,       // the place answered, and there is no usable attestation
    Unreachable,  // the place could not be asked
  };
  Kind kind = Kind::Absent;
  std::vector<std::string> bundles;
  std::string reason;
};

// A release file's bytes and their SHA-256 (lowercase hex), taken as the
// bytes arrived, so that a large file is not read a second time for it.
struct ReleaseFile {
  std::string bytes;
  std::string sha256;
};

// Where a file's bytes also go, piece by piece, as they arrive.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Failures are Errors whose message is the source's text.
class ReleaseSource {
 public:
  virtual ~ReleaseSource() = default;
  // `copy_to`, when given, may be handed every byte of the file as it
  // arrives (all of them, in order, once each), or none.
  virtual rt::Task<Result<ReleaseFile>> asset(std::string tag, std::string name, ByteSink* copy_to) = 0;
  // The text of SHA256SUMS; "SHA256SUMS is not UTF-8" for other bytes.
  virtual rt::Task<Result<std::string>> checksums(std::string tag) = 0;
  // `digest`: lowercase hex SHA-256 of the asset.
  virtual rt::Task<AttestationLookup> attestations(std::string tag, std::string digest) = 0;
};

}  // namespace quorvel::rozovu
