/*
 * Turns a bundle's JSON text into a Bundle in two stages. json::decode first fills the structs
 * whose names end in W, which mirror the JSON members; parse_bundle, with entry_of for log
 * entries, then copies them over, decoding base64 fields and capping the lists. The first failure
 * ends the parse, and its text is built by refuse. Signatures, certificates and proofs are decoded
 * here, not verified.
 */
#include "domain/sigstore/bundle.hpp"

#include "domain/base64.hpp"
#include "domain/json/reader.hpp"
#include "domain/result.hpp"
#include "domain/sigstore/common_wire.hpp"
#include "domain/sigstore/json_int.hpp"
#include "domain/sigstore/merkle.hpp"

namespace quorvel::sigstore {
namespace {

using wire::ChainW;
using wire::LogIdW;
using wire::RawBytesW;

// Only the presence of this object reaches the Bundle, as has_public_key; the hint itself is not
// copied.
struct KeyHintW {
  std::optional<std::string> hint;
  static constexpr std::string_view kJsonName = "PublicKeyIdentifier";
  static constexpr auto json_members() { return std::tuple{json::member("hint", &KeyHintW::hint)}; }
};

struct KindVersionW {
  std::string kind;
  std::string version;
  static constexpr std::string_view kJsonName = "KindVersion";
  static constexpr auto json_members() {
    return std::tuple{json::member("kind", &KindVersionW::kind), json::member("version", &KindVersionW::version)};
  }
};

struct PromiseW {
  std::string signedEntryTimestamp;
  static constexpr std::string_view kJsonName = "InclusionPromise";
  static constexpr auto json_members() {
    return std::tuple{json::member("signedEntryTimestamp", &PromiseW::signedEntryTimestamp)};
  }
};

struct CheckpointW {
  std::string envelope;
  static constexpr std::string_view kJsonName = "Checkpoint";
  static constexpr auto json_members() { return std::tuple{json::member("envelope", &CheckpointW::envelope)}; }
};

// The hashes stay base64 text at this stage, so entry_of can check their count before it decodes
// one.
struct ProofW {
  JsonInt logIndex;
  std::string rootHash;
  JsonInt treeSize;
  std::vector<std::string> hashes;
  std::optional<CheckpointW> checkpoint;
  static constexpr std::string_view kJsonName = "InclusionProof";
  static constexpr auto json_members() {
    return std::tuple{json::member("logIndex", &ProofW::logIndex), json::member("rootHash", &ProofW::rootHash),
                      json::member("treeSize", &ProofW::treeSize), json::member("hashes", &ProofW::hashes),
                      json::member("checkpoint", &ProofW::checkpoint)};
  }
};

// entry_of copies the optional members only when they are present, so a LogEntry keeps an absent
// time, promise or proof apart from a zero or empty one.
struct EntryW {
  JsonInt logIndex;
  LogIdW logId;
  KindVersionW kindVersion;
  std::optional<JsonInt> integratedTime;
  std::optional<PromiseW> inclusionPromise;
  std::optional<ProofW> inclusionProof;
  std::string canonicalizedBody;
  static constexpr std::string_view kJsonName = "TransparencyLogEntry";
  static constexpr auto json_members() {
    return std::tuple{json::member("logIndex", &EntryW::logIndex), json::member("logId", &EntryW::logId),
                      json::member("kindVersion", &EntryW::kindVersion),
                      json::member("integratedTime", &EntryW::integratedTime),
                      json::member("inclusionPromise", &EntryW::inclusionPromise),
                      json::member("inclusionProof", &EntryW::inclusionProof),
                      json::member("canonicalizedBody", &EntryW::canonicalizedBody)};
  }
};

struct SignedTimestampW {
  std::string signedTimestamp;
  static constexpr std::string_view kJsonName = "RFC3161SignedTimestamp";
  static constexpr auto json_members() {
    return std::tuple{json::member("signedTimestamp", &SignedTimestampW::signedTimestamp)};
  }
};

// The list is optional inside an object that is itself optional, so parse_bundle tests both before
// reading it.
struct TimestampDataW {
  std::optional<std::vector<SignedTimestampW>> rfc3161Timestamps;
  static constexpr std::string_view kJsonName = "TimestampVerificationData";
  static constexpr auto json_members() {
    return std::tuple{json::member("rfc3161Timestamps", &TimestampDataW::rfc3161Timestamps)};
  }
};

// A single certificate and a chain are independent members. parse_bundle gathers both into one
// list and does not insist on either.
struct MaterialW {
  std::optional<RawBytesW> certificate;
  std::optional<ChainW> x509CertificateChain;
  std::optional<KeyHintW> publicKey;
  std::optional<std::vector<EntryW>> tlogEntries;
  std::optional<TimestampDataW> timestampVerificationData;
  static constexpr std::string_view kJsonName = "VerificationMaterial";
  static constexpr auto json_members() {
    return std::tuple{json::member("certificate", &MaterialW::certificate),
                      json::member("x509CertificateChain", &MaterialW::x509CertificateChain),
                      json::member("publicKey", &MaterialW::publicKey),
                      json::member("tlogEntries", &MaterialW::tlogEntries),
                      json::member("timestampVerificationData", &MaterialW::timestampVerificationData)};
  }
};

struct DigestW {
  std::optional<std::string> algorithm;
  std::string digest;
  static constexpr std::string_view kJsonName = "HashOutput";
  static constexpr auto json_members() {
    return std::tuple{json::member("algorithm", &DigestW::algorithm), json::member("digest", &DigestW::digest)};
  }
};

// The digest may be left out, while the signature is a plain member that is decoded in either
// case.
struct MessageSignatureW {
  std::optional<DigestW> messageDigest;
  std::string signature;
  static constexpr std::string_view kJsonName = "MessageSignature";
  static constexpr auto json_members() {
    return std::tuple{json::member("messageDigest", &MessageSignatureW::messageDigest),
                      json::member("signature", &MessageSignatureW::signature)};
  }
};

// Only sig is carried into the Envelope; keyid is read and dropped.
struct DsseSignatureW {
  std::string sig;
  std::optional<std::string> keyid;
  static constexpr std::string_view kJsonName = "Signature";
  static constexpr auto json_members() {
    return std::tuple{json::member("sig", &DsseSignatureW::sig), json::member("keyid", &DsseSignatureW::keyid)};
  }
};

// payload is base64 and gets decoded, while payloadType is plain text and is copied as it stands.
struct EnvelopeW {
  std::string payload;
  std::string payloadType;
  std::vector<DsseSignatureW> signatures;
  static constexpr std::string_view kJsonName = "Envelope";
  static constexpr auto json_members() {
    return std::tuple{json::member("payload", &EnvelopeW::payload), json::member("payloadType", &EnvelopeW::payloadType),
                      json::member("signatures", &EnvelopeW::signatures)};
  }
};

// Both kinds of content are optional here so that either form decodes; parse_bundle then enforces
// that exactly one is present.
struct BundleW {
  std::string mediaType;
  MaterialW verificationMaterial;
  std::optional<MessageSignatureW> messageSignature;
  std::optional<EnvelopeW> dsseEnvelope;
  static constexpr std::string_view kJsonName = "Bundle";
  static constexpr auto json_members() {
    return std::tuple{json::member("mediaType", &BundleW::mediaType),
                      json::member("verificationMaterial", &BundleW::verificationMaterial),
                      json::member("messageSignature", &BundleW::messageSignature),
                      json::member("dsseEnvelope", &BundleW::dsseEnvelope)};
  }
};

Error refuse(std::string what) { return Error(ErrorKind::Platform, "bundle: " + what); }

// Bytes fields take every spelling the bundle's JSON form allows.
Result<std::string> bytes_of(std::string_view what, std::string_view text) {
  std::string out;
  // The caller's name for the field goes into the failure, as in "bundle: a log ID is not valid
  // base64".
  if (!base64::decode_relaxed_into(text, out)) return refuse(std::string(what) + " is not valid base64");
  return out;
}

Result<void> within_cap(std::string_view what, std::size_t count) {
  // The cap is inclusive: 32 items pass and 33 are refused. Callers check it before their loop, so
  // an overlong list is turned away before its items are decoded.
  if (count > kMaxBundleItems) return refuse("more than " + std::to_string(kMaxBundleItems) + " " + std::string(what));
  return {};
}

// The match is exact, so a different spacing or an added parameter is refused. Version 0.3 has two
// accepted spellings, both giving V03.
Result<BundleVersion> version_of(std::string_view media_type) {
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.1") return BundleVersion::V01;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.2") return BundleVersion::V02;
  if (media_type == "application/vnd.dev.sigstore.bundle+json;version=0.3" ||
      media_type == "application/vnd.dev.sigstore.bundle.v0.3+json")
    return BundleVersion::V03;
  return refuse("unsupported media type: " + std::string(media_type));
}

Result<LogEntry> entry_of(const EntryW& w) {
  LogEntry e;
  // The entry's own index. The inclusion proof carries another one, which is stored separately and
  // not compared with this one here.
  e.log_index = w.logIndex.value;
  QV_TRY(id, bytes_of("a log ID", w.logId.keyId));
  e.log_id = std::move(id);
  e.kind = w.kindVersion.kind;
  e.version = w.kindVersion.version;
  if (w.integratedTime) e.integrated_time = w.integratedTime->value;
  if (w.inclusionPromise) {
    QV_TRY(set, bytes_of("a signed entry timestamp", w.inclusionPromise->signedEntryTimestamp));
    e.signed_entry_timestamp = std::move(set);
  }
  if (w.inclusionProof) {
    const auto& p = *w.inclusionProof;
    // Checked before the loop below, so the number of hashes decoded for one entry is bounded.
    if (p.hashes.size() > kMaxProofHashes)
      return refuse("an inclusion proof holds more than " + std::to_string(kMaxProofHashes) + " hashes");
    InclusionProof proof;
    proof.log_index = p.logIndex.value;
    proof.tree_size = p.treeSize.value;
    QV_TRY(root, bytes_of("a root hash", p.rootHash));
    proof.root_hash = std::move(root);
    // The order of the hashes is kept, since a Merkle path is recomputed by combining them one
    // after another.
    for (const auto& h : p.hashes) {
      QV_TRY(hash, bytes_of("a proof hash", h));
      proof.hashes.push_back(std::move(hash));
    }
    // The envelope is the note itself, not base64, and stays as text, the form parse_checkpoint
    // takes.
    if (p.checkpoint) proof.checkpoint = p.checkpoint->envelope;
    e.proof = std::move(proof);
  }
  QV_TRY(body, bytes_of("a log entry body", w.canonicalizedBody));
  e.body = std::move(body);
  // The log signed the body in standard base64 with padding, whichever
  // spelling the bundle chose.
  e.body_base64 = base64::encode(e.body);
  return e;
}

}  // namespace

Result<Bundle> parse_bundle(std::string_view text) {
  // Checked before decoding, so the JSON reader is never given more than 1,048,576 bytes.
  if (text.size() > kMaxBundleBytes) return refuse("the bundle is over " + std::to_string(kMaxBundleBytes) + " bytes");
  auto wire = json::decode<BundleW>(text);
  // The decoder's message is wrapped by refuse, so JSON faults carry the same "bundle: " prefix as
  // the rest.
  if (!wire) return refuse(wire.error().message());
  Bundle b;
  // Settled before the other members are converted, so an unsupported media type is reported ahead
  // of a base64 fault. The version is only recorded: the steps below are the same for each one.
  QV_TRY(version, version_of(wire->mediaType));
  b.version = version;
  const auto& m = wire->verificationMaterial;
  // Goes in ahead of the chain, because the signing certificate has to be the first in the list.
  if (m.certificate) {
    QV_TRY(der, bytes_of("the certificate", m.certificate->rawBytes));
    b.certificates.push_back(std::move(der));
  }
  if (m.x509CertificateChain) {
    QV_CHECK(within_cap("certificates", m.x509CertificateChain->certificates.size()));
    // Appended in the order given, so when there is no single certificate the chain's first one
    // leads the list.
    for (const auto& c : m.x509CertificateChain->certificates) {
      QV_TRY(der, bytes_of("a certificate", c.rawBytes));
      b.certificates.push_back(std::move(der));
    }
  }
  b.has_public_key = m.publicKey.has_value();
  // A missing list is no failure: entries stays empty, and a caller that needs a log entry has to
  // check for that.
  if (m.tlogEntries) {
    QV_CHECK(within_cap("log entries", m.tlogEntries->size()));
    for (const auto& w : *m.tlogEntries) {
      QV_TRY(entry, entry_of(w));
      b.entries.push_back(std::move(entry));
    }
  }
  if (m.timestampVerificationData && m.timestampVerificationData->rfc3161Timestamps) {
    const auto& list = *m.timestampVerificationData->rfc3161Timestamps;
    QV_CHECK(within_cap("timestamps", list.size()));
    for (const auto& t : list) {
      QV_TRY(der, bytes_of("a signed timestamp", t.signedTimestamp));
      b.timestamps.push_back(std::move(der));
    }
  }
  // Equal presence means both or neither, and both cases are refused. Past this point the else
  // branch may read dsseEnvelope without testing it.
  if (wire->messageSignature.has_value() == wire->dsseEnvelope.has_value())
    return refuse("the bundle must hold exactly one of a message signature and a DSSE envelope");
  if (wire->messageSignature) {
    const auto& w = *wire->messageSignature;
    MessageSignature ms;
    // Without a digest, digest_algorithm stays unset. With one that names no algorithm it is set
    // to the fallback, so the optional tells whether a digest was given at all.
    if (w.messageDigest) {
      ms.digest_algorithm = w.messageDigest->algorithm.value_or("");
      QV_TRY(digest, bytes_of("the message digest", w.messageDigest->digest));
      ms.digest = std::move(digest);
    }
    QV_TRY(sig, bytes_of("the message signature", w.signature));
    ms.signature = std::move(sig);
    b.message = std::move(ms);
  } else {
    const auto& w = *wire->dsseEnvelope;
    QV_CHECK(within_cap("envelope signatures", w.signatures.size()));
    Envelope env;
    // A DSSE signature covers the payload's decoded bytes together with its type, so both are
    // kept.
    QV_TRY(payload, bytes_of("the envelope's payload", w.payload));
    env.payload = std::move(payload);
    env.payload_type = w.payloadType;
    for (const auto& s : w.signatures) {
      QV_TRY(sig, bytes_of("an envelope signature", s.sig));
      env.signatures.push_back(std::move(sig));
    }
    b.envelope = std::move(env);
  }
  return b;
}

}  // namespace quorvel::sigstore
