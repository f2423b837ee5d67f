/*
 * Turns the JSON body of a transparency log entry into an EntryBody, whichever of four supported
 * layouts it uses. parse_entry_body picks the layout from the kind and version its caller passes;
 * decode_body reads the wire records and checks that the body names the same pair; bytes_of,
 * pem_of and hex::decode then turn text fields into bytes. A hashedrekord entry yields a digest
 * and one signature, while intoto and dsse entries yield a payload hash and a list of signatures.
 * The first failure ends the parse, so no partly filled result is returned.
 */
#include "domain/sigstore/log_body.hpp"

#include "domain/base64.hpp"
#include "domain/json/reader.hpp"
#include "domain/sigstore/bundle.hpp"
#include "domain/hex.hpp"

namespace quorvel::sigstore {
namespace {

// Shared by hashedrekord 0.0.1, intoto and dsse. For hashedrekord, parse_entry_body decodes value
// from hex; for the other two it passes the hex text on unchanged.
struct HashW {
  std::string algorithm;
  std::string value;
  static constexpr std::string_view kJsonName = "Hash";
  static constexpr auto json_members() {
    return std::tuple{json::member("algorithm", &HashW::algorithm), json::member("value", &HashW::value)};
  }
};

// hashedrekord 0.0.1
struct V1DataW {
  HashW hash;
  static constexpr std::string_view kJsonName = "Data";
  static constexpr auto json_members() { return std::tuple{json::member("hash", &V1DataW::hash)}; }
};
struct V1KeyW {
  // Base64 of a whole PEM text, so pem_of has two base64 layers to undo: this one and the one
  // between the PEM markers.
  std::string content;
  static constexpr std::string_view kJsonName = "PublicKey";
  static constexpr auto json_members() { return std::tuple{json::member("content", &V1KeyW::content)}; }
};
struct V1SignatureW {
  std::string content;
  V1KeyW publicKey;
  static constexpr std::string_view kJsonName = "Signature";
  static constexpr auto json_members() {
    return std::tuple{json::member("content", &V1SignatureW::content), json::member("publicKey", &V1SignatureW::publicKey)};
  }
};
struct HashedRekordV1W {
  V1DataW data;
  V1SignatureW signature;
  static constexpr std::string_view kJsonName = "HashedRekord";
  static constexpr auto json_members() {
    return std::tuple{json::member("data", &HashedRekordV1W::data), json::member("signature", &HashedRekordV1W::signature)};
  }
};

// hashedrekord 0.0.2
struct V2DataW {
  // Uses names such as SHA2_256, which parse_entry_body maps to the lowercase form that EntryBody
  // carries.
  std::string algorithm;
  // Base64, where version 0.0.1 writes its digest in hex.
  std::string digest;
  static constexpr std::string_view kJsonName = "HashOutput";
  static constexpr auto json_members() {
    return std::tuple{json::member("algorithm", &V2DataW::algorithm), json::member("digest", &V2DataW::digest)};
  }
};
struct RawBytesW {
  std::string rawBytes;
  static constexpr std::string_view kJsonName = "X509Certificate";
  static constexpr auto json_members() { return std::tuple{json::member("rawBytes", &RawBytesW::rawBytes)}; }
};
struct V2VerifierW {
  // Optional, so that an entry without a certificate can get through decoding and be refused by
  // parse_entry_body with a message of its own.
  std::optional<RawBytesW> x509Certificate;
  std::optional<std::string> keyDetails;
  static constexpr std::string_view kJsonName = "Verifier";
  static constexpr auto json_members() {
    return std::tuple{json::member("x509Certificate", &V2VerifierW::x509Certificate),
                      json::member("keyDetails", &V2VerifierW::keyDetails)};
  }
};
struct V2SignatureW {
  std::string content;
  V2VerifierW verifier;
  static constexpr std::string_view kJsonName = "Signature";
  static constexpr auto json_members() {
    return std::tuple{json::member("content", &V2SignatureW::content), json::member("verifier", &V2SignatureW::verifier)};
  }
};
struct HashedRekordV2W {
  V2DataW data;
  V2SignatureW signature;
  static constexpr std::string_view kJsonName = "HashedRekordV002";
  static constexpr auto json_members() {
    return std::tuple{json::member("data", &HashedRekordV2W::data), json::member("signature", &HashedRekordV2W::signature)};
  }
};
// Version 0.0.2 nests its record one level deeper than 0.0.1 does, under a member of spec.
struct V2SpecW {
  HashedRekordV2W hashedRekordV002;
  static constexpr std::string_view kJsonName = "Spec";
  static constexpr auto json_members() { return std::tuple{json::member("hashedRekordV002", &V2SpecW::hashedRekordV002)}; }
};

// intoto 0.0.2
struct IntotoSigW {
  // Base64 applied twice, unlike the signature fields of the other layouts.
  std::string sig;
  std::string publicKey;
  static constexpr std::string_view kJsonName = "Signature";
  static constexpr auto json_members() {
    return std::tuple{json::member("sig", &IntotoSigW::sig), json::member("publicKey", &IntotoSigW::publicKey)};
  }
};
struct IntotoEnvelopeW {
  std::optional<std::string> payloadType;
  std::vector<IntotoSigW> signatures;
  static constexpr std::string_view kJsonName = "Envelope";
  static constexpr auto json_members() {
    return std::tuple{json::member("payloadType", &IntotoEnvelopeW::payloadType),
                      json::member("signatures", &IntotoEnvelopeW::signatures)};
  }
};
struct IntotoContentW {
  IntotoEnvelopeW envelope;
  HashW payloadHash;
  static constexpr std::string_view kJsonName = "Content";
  static constexpr auto json_members() {
    return std::tuple{json::member("envelope", &IntotoContentW::envelope),
                      json::member("payloadHash", &IntotoContentW::payloadHash)};
  }
};
struct IntotoSpecW {
  IntotoContentW content;
  static constexpr std::string_view kJsonName = "Intoto";
  static constexpr auto json_members() { return std::tuple{json::member("content", &IntotoSpecW::content)}; }
};

// dsse 0.0.1
struct DsseSigW {
  std::string signature;
  std::string verifier;
  static constexpr std::string_view kJsonName = "Signature";
  static constexpr auto json_members() {
    return std::tuple{json::member("signature", &DsseSigW::signature), json::member("verifier", &DsseSigW::verifier)};
  }
};
struct DsseSpecW {
  HashW payloadHash;
  std::vector<DsseSigW> signatures;
  static constexpr std::string_view kJsonName = "Dsse";
  static constexpr auto json_members() {
    return std::tuple{json::member("payloadHash", &DsseSpecW::payloadHash), json::member("signatures", &DsseSpecW::signatures)};
  }
};

// The outer object is the same in all four layouts, so only the type of spec varies. The member
// names must match the JSON keys listed in json_members.
template <class Spec>
struct BodyW {
  std::string apiVersion;
  std::string kind;
  Spec spec;
  static constexpr std::string_view kJsonName = "Entry";
  static constexpr auto json_members() {
    return std::tuple{json::member("apiVersion", &BodyW::apiVersion), json::member("kind", &BodyW::kind),
                      json::member("spec", &BodyW::spec)};
  }
};

Error refuse(std::string what) { return Error(ErrorKind::Platform, "tlog: " + what); }

// The argument what goes into the error text only; it has no effect on the decoding.
Result<std::string> bytes_of(std::string_view what, std::string_view text) {
  std::string out;
  if (!base64::decode_into(text, out)) return refuse("the entry's " + std::string(what) + " is not valid base64");
  return out;
}

// Undoes the outer base64 to get PEM text, then lets pem_certificate extract the DER. A PEM block
// with other markers, such as a bare public key, is refused, because BodySignature holds a
// certificate.
Result<std::string> pem_of(std::string_view base64_pem) {
  QV_TRY(pem, bytes_of("public key", base64_pem));
  auto der = pem_certificate(pem);
  if (!der) return refuse("the entry's public key is not a PEM certificate");
  return *der;
}

// The caller chooses Spec to fit kind and version; nothing here ties the two together, so a new
// layout needs a matching pair at the call site.
template <class Spec>
Result<BodyW<Spec>> decode_body(std::string_view body, std::string_view kind, std::string_view version) {
  auto w = json::decode<BodyW<Spec>>(body);
  if (!w) return refuse("the entry body doesn't parse: " + w.error().message());
  // Runs after decoding, so a body of another kind whose spec has a different shape may already
  // have failed with a parse error. This check catches a body that fits the shape but names a
  // different kind or version.
  if (w->kind != kind || w->apiVersion != version)
    return refuse("the entry body is " + w->kind + " " + w->apiVersion + ", the bundle says " + std::string(kind) + " " +
                  std::string(version));
  return std::move(w).value();
}

// EntryBody keeps only a SHA-256 payload hash, with no field for an algorithm name, so any other
// algorithm has to be refused before the value is copied.
Result<HashW> payload_hash(const HashW& h) {
  if (h.algorithm != "sha256") return refuse("unsupported payload hash algorithm: " + h.algorithm);
  return h;
}

}  // namespace

std::optional<std::string> pem_certificate(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  auto begin = pem.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  // Searching from begin skips an END marker that stands before the first BEGIN, which keeps the
  // length computed below from going negative.
  auto end = pem.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string joined;
  // Only line breaks are dropped; anything else between the markers, spaces included, reaches the
  // base64 decoder. Text before the first block and after its END marker is ignored.
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (c != '\n' && c != '\r') joined.push_back(c);
  std::string der;
  if (!base64::decode_into(joined, der) || der.empty()) return std::nullopt;
  return der;
}

// Each supported branch decodes the wire record, fills either digest or payload_sha256_hex, and
// then adds each signature together with its own certificate. Callers can tell from hashed which
// of the two hashes was set.
Result<EntryBody> parse_entry_body(std::string_view body, std::string_view kind, std::string_view version) {
  // Checked before any JSON work, so the limit also bounds the cost of parsing.
  if (body.size() > kMaxBundleBytes) return refuse("the entry body is too large");
  EntryBody out;
  if (kind == "hashedrekord" && version == "0.0.1") {
    QV_TRY(w, decode_body<HashedRekordV1W>(body, kind, version));
    out.hashed = true;
    out.digest_algorithm = w.spec.data.hash.algorithm;
    std::string digest;
    if (!hex::decode(w.spec.data.hash.value, digest)) return refuse("the entry's digest is not hex");
    out.digest = std::move(digest);
    QV_TRY(sig, bytes_of("signature", w.spec.signature.content));
    QV_TRY(cert, pem_of(w.spec.signature.publicKey.content));
    out.signatures.push_back({std::move(sig), std::move(cert)});
  } else if (kind == "hashedrekord" && version == "0.0.2") {
    QV_TRY(w, decode_body<V2SpecW>(body, kind, version));
    const auto& h = w.spec.hashedRekordV002;
    out.hashed = true;
    // The match is exact and case-sensitive. SHA2_256 becomes sha256, so users of EntryBody
    // needn't know the spelling of this version.
    if (h.data.algorithm == "SHA2_256") out.digest_algorithm = "sha256";
    else if (h.data.algorithm == "SHA2_384") out.digest_algorithm = "sha384";
    else if (h.data.algorithm == "SHA2_512") out.digest_algorithm = "sha512";
    else return refuse("unsupported digest algorithm: " + h.data.algorithm);
    QV_TRY(digest, bytes_of("digest", h.data.digest));
    out.digest = std::move(digest);
    QV_TRY(sig, bytes_of("signature", h.signature.content));
    // Must come before the dereference on the next line, since reading an empty optional is
    // undefined behavior.
    if (!h.signature.verifier.x509Certificate) return refuse("the entry names no certificate");
    // This certificate is base64 of DER itself, with no PEM wrapping, so bytes_of is enough and
    // pem_of would refuse it.
    QV_TRY(cert, bytes_of("certificate", h.signature.verifier.x509Certificate->rawBytes));
    out.signatures.push_back({std::move(sig), std::move(cert)});
  } else if (kind == "intoto" && version == "0.0.2") {
    QV_TRY(w, decode_body<IntotoSpecW>(body, kind, version));
    QV_TRY(hash, payload_hash(w.spec.content.payloadHash));
    out.payload_sha256_hex = hash.value;
    // The cap comes before the loop, so an overlong list costs no base64 or PEM decoding.
    if (w.spec.content.envelope.signatures.size() > kMaxBundleItems) return refuse("too many signatures in the entry");
    for (const auto& s : w.spec.content.envelope.signatures) {
      // The signature is stored as base64 of its own base64 text.
      QV_TRY(inner, bytes_of("signature", s.sig));
      // The second decode gives the signature bytes. For example, the bytes "ABC" are stored as
      // "UVVKRA==", which decodes to "QUJD" and then to "ABC".
      QV_TRY(sig, bytes_of("signature", inner));
      QV_TRY(cert, pem_of(s.publicKey));
      out.signatures.push_back({std::move(sig), std::move(cert)});
    }
  } else if (kind == "dsse" && version == "0.0.1") {
    QV_TRY(w, decode_body<DsseSpecW>(body, kind, version));
    QV_TRY(hash, payload_hash(w.spec.payloadHash));
    out.payload_sha256_hex = hash.value;
    if (w.spec.signatures.size() > kMaxBundleItems) return refuse("too many signatures in the entry");
    for (const auto& s : w.spec.signatures) {
      // A single base64 layer here, in contrast to intoto; the verifier is base64 of a PEM
      // certificate in both.
      QV_TRY(sig, bytes_of("signature", s.signature));
      QV_TRY(cert, pem_of(s.verifier));
      out.signatures.push_back({std::move(sig), std::move(cert)});
    }
  } else {
    // A known kind with an unknown version also ends here, before its body is parsed at all.
    return refuse("unsupported entry kind " + std::string(kind) + " " + std::string(version));
  }
  return out;
}

}  // namespace quorvel::sigstore
