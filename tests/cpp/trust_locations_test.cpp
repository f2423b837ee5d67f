// Where the TLS client looks for trusted certificates beyond OpenSSL's
// compiled-in locations: the first bundle of the common Linux layouts that
// exists, given a fake root, and nothing beyond what SSL_CERT_FILE or
// SSL_CERT_DIR name when either is set.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "edges/net/tls_client_context.hpp"
#include "edges/net/trust_locations.hpp"
#include "scratch_dir.hpp"

namespace quorvel {
namespace {

namespace fs = std::filesystem;
using edges::net::TrustLocation;
using edges::net::well_known_trust_location;

void make_file(const std::string& path, const std::string& text = "") {
  fs::create_directories(fs::path(path).parent_path());
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr) << path;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

struct Layout {
  const char* name;
  std::vector<std::string> files;
  std::vector<std::string> dirs;
  std::optional<TrustLocation> want;  // path relative to the root
};

TEST(TrustLocations, TheFirstBundleOfTheKnownLayoutsThatExists) {
  const std::vector<Layout> layouts = {
      {"nothing at all", {}, {}, std::nullopt},
      {"Debian", {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"}, {}, TrustLocation{"/etc/ssl/certs/ca-certificates.crt", false}},
      {"Fedora",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/etc/ssl/certs"},
       TrustLocation{"/etc/pki/tls/certs/ca-bundle.crt", false}},
      {"SUSE", {"/etc/ssl/ca-bundle.pem"}, {"/etc/ssl/certs"}, TrustLocation{"/etc/ssl/ca-bundle.pem", false}},
      {"extracted only", {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {},
       TrustLocation{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false}},
      {"cert.pem only", {"/etc/ssl/cert.pem"}, {"/etc/ssl/certs"}, TrustLocation{"/etc/ssl/cert.pem", false}},
      {"a hashed directory only", {}, {"/etc/ssl/certs"}, TrustLocation{"/etc/ssl/certs", true}},
      {"a directory where a bundle file would be", {}, {"/etc/ssl/cert.pem", "/etc/ssl/certs"},
       TrustLocation{"/etc/ssl/certs", true}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    testing::Scratch root;
    for (const auto& file : layout.files) make_file(root.path() + file, "x");
    for (const auto& dir : layout.dirs) fs::create_directories(root.path() + dir);
    std::optional<TrustLocation> want = layout.want;
    if (want) want->path = root.path() + want->path;
    EXPECT_EQ(well_known_trust_location(root.path(), "/nonexistent/cert.pem"), want);
  }
}

TEST(TrustLocations, EachInTurnWhenThoseBeforeItAreMissing) {
  const std::vector<std::string> order = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                          "/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                          "/etc/ssl/cert.pem"};
  for (std::size_t first = 0; first <= order.size(); ++first) {
    SCOPED_TRACE("from " + std::to_string(first));
    testing::Scratch root;
    fs::create_directories(root / "etc/ssl/certs");
    for (std::size_t i = first; i < order.size(); ++i) make_file(root.path() + order[i], "x");
    const TrustLocation want = first < order.size() ? TrustLocation{root.path() + order[first], false}
                                                    : TrustLocation{root / "etc/ssl/certs", true};
    EXPECT_EQ(well_known_trust_location(root.path(), ""), want);
  }
}

TEST(TrustLocations, NoneWhenTheFirstBundleIsTheOneTheDefaultsRead) {
  testing::Scratch root;
  make_file(root / "etc/ssl/certs/ca-certificates.crt", "x");
  make_file(root / "etc/ssl/cert.pem", "x");
  // The compiled-in default file is a link to the system's bundle.
  fs::create_directories(root / "usr/lib/ssl");
  fs::create_symlink(root / "etc/ssl/certs/ca-certificates.crt", root / "usr/lib/ssl/cert.pem");
  EXPECT_EQ(well_known_trust_location(root.path(), root / "usr/lib/ssl/cert.pem"), std::nullopt);
  // Any other default file leaves the bundle to be read.
  EXPECT_EQ(well_known_trust_location(root.path(), root / "etc/ssl/cert.pem"),
            (TrustLocation{root / "etc/ssl/certs/ca-certificates.crt", false}));
}

// ---- what the client context loads ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CertPtr = std::unique_ptr<X509, CertFree>;

// A self-signed certificate named `cn`, in PEM.
std::string self_signed(const char* cn) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  CertPtr cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key.get(), EVP_sha256());
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(out, x);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return pem;
}

// The common names of the certificates the context's store holds now.
std::vector<std::string> names_in_store(SSL_CTX* ctx) {
  std::vector<std::string> names;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
  }
  return names;
}

// Sets or unsets the two variables for the life of the test.
class TrustEnvironment {
 public:
  TrustEnvironment(std::optional<std::string> file, std::optional<std::string> dir) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    }
    set("SSL_CERT_FILE", file);
    set("SSL_CERT_DIR", dir);
  }
  ~TrustEnvironment() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

std::vector<std::string> loaded_with(const std::string& root) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  edges::net::load_trusted_certificates(ctx.get(), root);
  return names_in_store(ctx.get());
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(TrustLocations, TheSystemBundleIsReadWhenTheEnvironmentNamesNone) {
  testing::Scratch root;
  make_file(root / "etc/pki/tls/certs/ca-bundle.crt", self_signed("the system bundle's root"));
  TrustEnvironment unset(std::nullopt, std::nullopt);
  EXPECT_TRUE(holds(loaded_with(root.path()), "the system bundle's root"));
}

TEST(TrustLocations, SslCertFileOrDirIsAllThatIsTrusted) {
  testing::Scratch root;
  make_file(root / "etc/pki/tls/certs/ca-bundle.crt", self_signed("the system bundle's root"));
  make_file(root / "named.pem", self_signed("the named root"));
  {
    SCOPED_TRACE("SSL_CERT_FILE");
    TrustEnvironment named(root / "named.pem", std::nullopt);
    EXPECT_EQ(loaded_with(root.path()), std::vector<std::string>{"the named root"});
  }
  {
    SCOPED_TRACE("SSL_CERT_DIR");
    fs::create_directories(root / "empty");
    TrustEnvironment named(std::nullopt, root / "empty");
    // The directory is read as certificates are looked up: nothing yet, and
    // not the system bundle.
    const auto names = loaded_with(root.path());
    EXPECT_FALSE(holds(names, "the system bundle's root"));
  }
}

}  // namespace
}  // namespace quorvel
