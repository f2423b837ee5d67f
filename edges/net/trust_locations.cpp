/*
 * Looks for one extra place to load certificates from, using file system queries only; no
 * certificate is opened here. The order of the table decides, and the directory is tried only when
 * no bundle file exists.
 */
#include "edges/net/trust_locations.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvel::edges::net {
namespace {

constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr const char* kCertificateDirectory = "/etc/ssl/certs";

}  // namespace

bool trust_named_by_environment() {
  return std::getenv("SSL_CERT_FILE") != nullptr || std::getenv("SSL_CERT_DIR") != nullptr;
}

std::optional<TrustLocation> well_known_trust_location(const std::string& root, const std::string& loaded) {
  namespace fs = std::filesystem;
  // Taking an error code keeps the queries from throwing: a path that cannot be examined counts as
  // absent.
  std::error_code ec;
  for (const char* file : kBundleFiles) {
    const std::string path = root + file;
    if (!fs::is_regular_file(path, ec)) continue;
    // A match ends the whole search, not just this candidate.
    if (!loaded.empty() && fs::equivalent(path, loaded, ec)) return std::nullopt;
    return TrustLocation{path, false};
  }
  const std::string directory = root + kCertificateDirectory;
  if (fs::is_directory(directory, ec)) return TrustLocation{directory, true};
  return std::nullopt;
}

}  // namespace quorvel::edges::net
