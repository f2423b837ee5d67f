// Where a TLS client finds the platform's trusted certificates when OpenSSL's
// compiled-in locations are not the platform's: a module built with one
// system's OpenSSL linked in looks where that system keeps them, which on
// another system holds nothing.
#pragma once

#include <optional>
#include <string>

namespace quorvel::edges::net {

// A bundle of certificates in one PEM file, or a directory of them named by
// their subject hash.
struct TrustLocation {
  std::string path;
  bool directory = false;
  friend bool operator==(const TrustLocation&, const TrustLocation&) = default;
};

// Whether the environment names the trusted certificates (SSL_CERT_FILE or
// SSL_CERT_DIR set, even to nothing): OpenSSL then reads those and nothing
// else is added.
bool trust_named_by_environment();

// The first of the places the common Linux systems keep their bundle that
// exists below `root` ("" for the real root): the files
// /etc/ssl/certs/ca-certificates.crt (Debian, Ubuntu, Alpine, Arch),
// /etc/pki/tls/certs/ca-bundle.crt (Fedora, RHEL), /etc/ssl/ca-bundle.pem
// (SUSE), /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, /etc/ssl/cert.pem,
// then the directory /etc/ssl/certs. None when none exists, or when the first
// that exists is `loaded`, the file OpenSSL's defaults already read (the same
// file, through links or not).
std::optional<TrustLocation> well_known_trust_location(const std::string& root, const std::string& loaded);

}  // namespace quorvel::edges::net
