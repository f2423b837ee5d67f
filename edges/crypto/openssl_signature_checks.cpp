/*
 * Answers questions about certificates, signatures, transparency-log stamps and timestamps by
 * parsing DER inputs with OpenSSL and turning failures into Platform errors with a short text. The
 * class at the end holds no state: a call parses its inputs afresh, and small owning pointers
 * release what was parsed on whichever return is taken. The issuer that chain returns is in the
 * DER form embedded_sct takes for rebuilding the bytes a log signed. Signature checks for plain
 * messages and for SCTs share one helper, which picks the digest from the key. Times cross the
 * interface as microseconds and are cut to seconds for OpenSSL.
 */
#include "edges/crypto/openssl_signature_checks.hpp"

#include <openssl/ct.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

#include "edges/crypto/sha256.hpp"

namespace quorvel::edges {
namespace {

using sigstore::Micros;

struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct MdCtxFree { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct StoreFree { void operator()(X509_STORE* p) const { X509_STORE_free(p); } };
struct StoreCtxFree { void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); } };
// Frees the certificates in the stack along with the stack, so a certificate pushed onto it must
// have no other owner.
struct StackFree { void operator()(STACK_OF(X509)* p) const { sk_X509_pop_free(p, X509_free); } };
struct SctListFree { void operator()(STACK_OF(SCT)* p) const { SCT_LIST_free(p); } };
struct TsRespFree { void operator()(TS_RESP* p) const { TS_RESP_free(p); } };
struct TsCtxFree { void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); } };
struct NamesFree { void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); } };

using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

Error fail(std::string text) { return Error(ErrorKind::Platform, std::move(text)); }

// DER parsed with its explicit length; trailing bytes refused.
X509Ptr parse_cert(std::string_view der) {
  // d2i_X509 takes its length as a long, so a larger size is refused before the cast could change
  // it.
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it consumed. For a 900-byte certificate in a 905-byte input, p
  // stops 5 bytes short of the end and the input is refused.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return cert;
}

// Keeps the same rules as parse_cert, for a SubjectPublicKeyInfo: null on empty input, on
// malformed DER or on bytes left over.
PkeyPtr parse_key(std::string_view der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (key && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return key;
}

// The null test matters because ASN1_TIME_to_tm reads a null time as the current one. timegm takes
// the fields as UTC, whatever the local zone; one second past the epoch becomes 1'000'000.
std::optional<Micros> micros_of(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<Micros>(timegm(&tm)) * 1'000'000;
}

// Gives the key's SubjectPublicKeyInfo, or an empty string when it can't be encoded. With out
// null, i2d_PUBKEY allocates the buffer itself, so it must go back through OPENSSL_free once
// copied.
std::string der_of_key(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  int n = i2d_PUBKEY(key, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

std::string der_of_cert(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// Copies the content of the first extension with this OID, so the result outlives the certificate.
// Nullopt stands for an absent extension as well as an OID that does not parse.
std::optional<std::string> extension_bytes(X509* cert, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (obj == nullptr) return std::nullopt;
  // Starting at -1 makes the search include the extension at index 0.
  int at = X509_get_ext_by_OBJ(cert, obj, -1);
  ASN1_OBJECT_free(obj);
  if (at < 0) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  if (data == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// The issuer extension: .1.8 holds a DER UTF8String, the older .1.1 the raw text.
std::optional<std::string> oidc_issuer(X509* cert) {
  // Once .1.8 is present it decides alone: if its content does not decode, the answer is nullopt
  // and .1.1 is not consulted.
  if (auto v2 = extension_bytes(cert, "1.3.6.1.4.1.57264.1.8")) {
    const auto* p = reinterpret_cast<const unsigned char*>(v2->data());
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(v2->size()));
    if (s == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
    ASN1_UTF8STRING_free(s);
    return out;
  }
  return extension_bytes(cert, "1.3.6.1.4.1.57264.1.1");
}

// The digest follows the curve's size: a 256-bit key takes SHA-256, a 384-bit one SHA-384, a
// 521-bit one SHA-512. Ed25519 hashes inside its own scheme, and OpenSSL requires a null digest
// for it. Other key types, RSA among them, take SHA-256.
const EVP_MD* digest_for(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return nullptr;
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(key);
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default: return EVP_sha256();
  }
}

bool verify_with(EVP_PKEY* key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, digest_for(key), nullptr, key) != 1) return false;
  // The one-shot call is needed because Ed25519 has no update-and-final form in OpenSSL.
  int rc = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch gives 0 and other failures may give a negative value, so testing for nonzero would
  // accept errors.
  return rc == 1;
}

std::string openssl_reason(int code) { return X509_verify_cert_error_string(code); }

// Appends the low `bytes` bytes of v, highest first: put_be(out, 1000, 3) adds 00 03 E8. Higher
// bits are dropped silently, so callers must bound v beforehand.
void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The bytes an SCT for a precertificate signs (RFC 6962 section 3.2): the
// leaf's TBS without its SCT list, bound to the issuer's key.
std::optional<std::string> sct_signed_data(X509* leaf, X509* issuer, SCT* sct) {
  // Works on a copy, since the extension is removed below and the caller uses the same leaf for
  // further SCTs.
  X509Ptr pre(X509_dup(leaf));
  if (!pre) return std::nullopt;
  int at = X509_get_ext_by_NID(pre.get(), NID_ct_precert_scts, -1);
  if (at < 0) return std::nullopt;
  // X509_delete_ext only detaches the extension and hands it over, so it is freed here.
  X509_EXTENSION_free(X509_delete_ext(pre.get(), at));
  unsigned char* tbs = nullptr;
  // The re_ form encodes the TBS anew. A cached encoding would still contain the removed SCT list,
  // and the signature would not match.
  int tbs_len = i2d_re_X509_tbs(pre.get(), &tbs);
  if (tbs_len <= 0) return std::nullopt;
  std::string tbs_der(reinterpret_cast<char*>(tbs), static_cast<std::size_t>(tbs_len));
  OPENSSL_free(tbs);
  std::string issuer_key = der_of_key(X509_get0_pubkey(issuer));
  unsigned char* ext = nullptr;
  std::size_t ext_len = SCT_get0_extensions(sct, &ext);
  // The lengths are written in 3 and 2 bytes below; anything larger would be truncated and
  // describe other data.
  if (tbs_der.size() >= (1u << 24) || ext_len >= (1u << 16)) return std::nullopt;

  std::string out;
  out.push_back(0);  // version v1
  out.push_back(0);  // certificate_timestamp
  put_be(out, SCT_get_timestamp(sct), 8);
  put_be(out, 1, 2);  // precert_entry
  // The issuer is bound by the SHA-256 of its DER public key, not of its whole certificate.
  out += edges::sha256(issuer_key);
  put_be(out, tbs_der.size(), 3);
  out += tbs_der;
  put_be(out, ext_len, 2);
  out.append(reinterpret_cast<const char*>(ext), ext_len);
  return out;
}

// Leaves no OpenSSL error behind for the next user of this thread's queue.
struct ClearErrors {
  // Declared first in the methods that use it, so it is destroyed last, after the OpenSSL objects
  // have been freed, and it runs on early returns too.
  ~ClearErrors() { ERR_clear_error(); }
};

class OpensslSignatureChecks final : public SignatureChecks {
 public:
  std::string sha256(std::string_view bytes) override { return edges::sha256(bytes); }
  std::string sha512(std::string_view bytes) override {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
  }

  Result<CertificateFacts> certificate(std::string_view der) override {
    ClearErrors clear;
    X509Ptr cert = parse_cert(der);
    if (!cert) return fail("not a DER X.509 certificate");
    CertificateFacts facts;
    auto nb = micros_of(X509_get0_notBefore(cert.get()));
    auto na = micros_of(X509_get0_notAfter(cert.get()));
    if (!nb || !na) return fail("the certificate's validity does not parse");
    facts.not_before = *nb;
    facts.not_after = *na;
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
    // A certificate without this extension is not an error; san_uris then stays empty.
    if (names) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        // E-mail names go into san_uris beside the URIs, in certificate order; other kinds, such
        // as DNS names, are passed over.
        if (name->type != GEN_URI && name->type != GEN_EMAIL) continue;
        const ASN1_IA5STRING* s = name->type == GEN_URI ? name->d.uniformResourceIdentifier : name->d.rfc822Name;
        facts.san_uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<std::size_t>(ASN1_STRING_length(s)));
      }
    }
    // A missing issuer extension leaves this empty and does not fail the call.
    facts.issuer = oidc_issuer(cert.get());
    // The key is borrowed from the certificate, so it must not be freed here or used after cert is
    // gone.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key == nullptr) return fail("the certificate's public key does not parse");
    facts.public_key = der_of_key(key);
    // The 0 tells OpenSSL not to verify the certificate's signature over itself; the answer rests
    // on its names and key identifiers.
    facts.self_signed = X509_self_signed(cert.get(), 0) == 1;
    // X509_check_ca returns several positive codes for different grounds of being a CA, so the
    // test is for more than 0, not for 1.
    facts.is_ca = X509_check_ca(cert.get()) > 0;
    return facts;
  }

  Result<void> verify(std::string_view public_key, std::string_view signature, std::string_view message) override {
    ClearErrors clear;
    PkeyPtr key = parse_key(public_key);
    if (!key) return fail("the public key does not parse");
    if (!verify_with(key.get(), signature, message)) return fail("the signature does not verify");
    return {};
  }

  // The order of authority matters: its last certificate becomes the trust anchor, and those
  // before it are merely candidates for building the path. With a single entry there are no
  // intermediates. Success gives the DER of the leaf's direct issuer.
  Result<std::string> chain(std::string_view leaf_der, const std::vector<std::string>& authority, Micros at) override {
    ClearErrors clear;
    X509Ptr leaf = parse_cert(leaf_der);
    if (!leaf) return fail("the signing certificate does not parse");
    if (authority.empty()) return fail("the authority has no certificates");
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
    if (!store || !untrusted) return fail("out of memory");
    for (std::size_t i = 0; i < authority.size(); ++i) {
      X509Ptr cert = parse_cert(authority[i]);
      if (!cert) return fail("an authority certificate does not parse");
      if (i + 1 == authority.size()) {
        // The store takes a reference of its own, so cert still drops its own at the end of the
        // pass.
        if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return fail("could not trust the authority");
      } else if (sk_X509_push(untrusted.get(), cert.get()) > 0) {
        // The push took no reference, so ownership moves to the stack. Without the release the
        // certificate would be freed twice; after a failed push cert still frees it.
        cert.release();
      }
    }
    std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return fail("out of memory");
    // Validity is judged at the given moment instead of now, so a short-lived certificate that has
    // since expired can still pass. Microseconds are cut to whole seconds: 1'700'000'000'999'999
    // becomes 1'700'000'000.
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(at / 1'000'000));
    if (X509_verify_cert(ctx.get()) != 1) return fail(openssl_reason(X509_STORE_CTX_get_error(ctx.get())));
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    // The built path starts with the leaf at 0 and its issuer at 1. A leaf that is itself the
    // trust anchor gives a path of one, which has no issuer to return.
    if (built == nullptr || sk_X509_num(built) < 2) return fail("the chain has no issuer");
    return der_of_cert(sk_X509_value(built, 1));
  }

  // One SCT that passes is enough. A failed one does not end the search, and the error reports the
  // last reason recorded. The issuer must be the leaf's direct one, since its key is part of the
  // signed bytes.
  Result<void> embedded_sct(std::string_view leaf_der, std::string_view issuer_der,
                            const std::vector<sigstore::TrustedLog>& logs, Micros now) override {
    ClearErrors clear;
    X509Ptr leaf = parse_cert(leaf_der);
    X509Ptr issuer = parse_cert(issuer_der);
    if (!leaf || !issuer) return fail("the certificates do not parse");
    std::unique_ptr<STACK_OF(SCT), SctListFree> scts(
        static_cast<STACK_OF(SCT)*>(X509_get_ext_d2i(leaf.get(), NID_ct_precert_scts, nullptr, nullptr)));
    if (!scts || sk_SCT_num(scts.get()) == 0) return fail("the signing certificate carries no embedded SCT");
    std::string why = "no SCT is from a trusted certificate-transparency log";
    for (int i = 0; i < sk_SCT_num(scts.get()); ++i) {
      SCT* sct = sk_SCT_value(scts.get(), i);
      unsigned char* id = nullptr;
      std::size_t id_len = SCT_get0_log_id(sct, &id);
      std::string log_id(reinterpret_cast<const char*>(id), id_len);
      for (const auto& log : logs) {
        // The scan goes on after a match that fails, so several entries may share a log id, for
        // instance with different validity periods.
        if (log.log_id != log_id) continue;
        std::uint64_t ms = SCT_get_timestamp(sct);
        // SCT times are unsigned milliseconds. Above INT64_MAX / 1000 the multiplication below
        // would overflow the signed result, so such a stamp is skipped and the reason left as it
        // was.
        if (ms > static_cast<std::uint64_t>(INT64_MAX / 1000)) continue;
        Micros when = static_cast<Micros>(ms) * 1000;
        if (when > now) {
          why = "an SCT is dated in the future";
          continue;
        }
        if (!log.valid.contains(when)) {
          why = "an SCT is dated outside its log's validity";
          continue;
        }
        PkeyPtr key = parse_key(log.public_key);
        // Built per SCT, because the stamp's own time and extensions are among the signed bytes.
        auto data = sct_signed_data(leaf.get(), issuer.get(), sct);
        unsigned char* sig = nullptr;
        std::size_t sig_len = SCT_get0_signature(sct, &sig);
        // A log key that does not parse, or data that can't be rebuilt, counts as a signature that
        // does not verify.
        if (key && data &&
            verify_with(key.get(), std::string_view(reinterpret_cast<const char*>(sig), sig_len), *data))
          return {};
        why = "an SCT's signature does not verify";
      }
    }
    return fail(why);
  }

  // The time is read from the token first, because the authority's chain is judged at that very
  // moment, but it is returned only after the whole response has verified over data.
  Result<Micros> timestamp(std::string_view response, std::string_view data,
                           const sigstore::TrustedAuthority& authority) override {
    ClearErrors clear;
    if (response.empty() || response.size() > static_cast<std::size_t>(LONG_MAX)) return fail("the timestamp is empty");
    const auto* p = reinterpret_cast<const unsigned char*>(response.data());
    std::unique_ptr<TS_RESP, TsRespFree> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response.size())));
    if (!resp || p != reinterpret_cast<const unsigned char*>(response.data()) + response.size())
      return fail("the timestamp is not a DER RFC 3161 response");
    // Borrowed from resp, as is the time taken from it, so neither is freed here.
    TS_TST_INFO* info = TS_RESP_get_tst_info(resp.get());
    if (info == nullptr) return fail("the timestamp response carries no token");
    const ASN1_GENERALIZEDTIME* gen = TS_TST_INFO_get_time(info);
    if (gen == nullptr) return fail("the timestamp carries no time");
    auto when = sigstore::parse_generalized_time(std::string_view(
        reinterpret_cast<const char*>(ASN1_STRING_get0_data(gen)), static_cast<std::size_t>(ASN1_STRING_length(gen))));
    if (!when) return fail("the timestamp's time does not parse");
    if (authority.chain.empty()) return fail("the authority has no certificates");

    X509_STORE* store = X509_STORE_new();
    std::unique_ptr<TS_VERIFY_CTX, TsCtxFree> ctx(TS_VERIFY_CTX_new());
    if (store == nullptr || !ctx) {
      // Until the context takes the store nobody else frees it; X509_STORE_free accepts null, so
      // either failed allocation may lead here.
      X509_STORE_free(store);
      return fail("out of memory");
    }
    TS_VERIFY_CTX_set_store(ctx.get(), store);  // owned by ctx from here
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (std::size_t i = 0; i < authority.chain.size(); ++i) {
      X509Ptr cert = parse_cert(authority.chain[i]);
      if (!cert) {
        // The stack is not yet the context's, so this return must free it with the certificates
        // already pushed.
        sk_X509_pop_free(untrusted, X509_free);
        return fail("an authority certificate does not parse");
      }
      // The same order as in chain: the last certificate is the anchor, the earlier ones only help
      // to build the path.
      if (i + 1 == authority.chain.size()) X509_STORE_add_cert(store, cert.get());
      else if (untrusted != nullptr && sk_X509_push(untrusted, cert.get()) > 0) cert.release();
    }
    TS_VERIFY_CTX_set_certs(ctx.get(), untrusted);  // owned by ctx
    // This is the store's own parameter object, not a copy, so the time set on it applies when the
    // response is verified.
    X509_VERIFY_PARAM* param = X509_STORE_get0_param(store);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(*when / 1'000'000));
    // The memory BIO reads data in place without copying, so data must stay alive until the
    // verification is over.
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (bio == nullptr) return fail("out of memory");
    TS_VERIFY_CTX_set_data(ctx.get(), bio);  // owned by ctx
    // The flags choose what is compared: the token's version, its signature with the signer's
    // chain, and its digest against data. Policy and nonce are not compared.
    TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1) return fail("the timestamp does not verify against the authority");
    return *when;
  }
};

}  // namespace

std::unique_ptr<SignatureChecks> make_openssl_signature_checks() { return std::make_unique<OpensslSignatureChecks>(); }

}  // namespace quorvel::edges
