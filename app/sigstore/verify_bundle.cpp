/*
 * Decides whether a bundle proves that the identity in the policy signed an artifact, and hands
 * back the envelope's payload when there is one. verify_bundle parses the bundle and passes one
 * Context through the checks in a fixed order: the certificate check fills in the leaf, its facts
 * and its authority; the content check adds the signature and the signed digest; log entries and
 * timestamps are compared with those and add the times they vouch for. The certificate is then
 * judged at each of those times, and the identity last. The first check to fail ends the run with
 * its error.
 */
#include "app/sigstore/verify_bundle.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "domain/base64.hpp"
#include "domain/civil_time.hpp"
#include "domain/hex.hpp"
#include "domain/result.hpp"
#include "domain/sigstore/bundle.hpp"
#include "domain/sigstore/canonical_json.hpp"
#include "domain/sigstore/checkpoint.hpp"
#include "domain/sigstore/dsse.hpp"
#include "domain/sigstore/log_body.hpp"
#include "domain/sigstore/merkle.hpp"
#include "domain/sigstore/statement.hpp"

namespace quorvel::sigstore {
namespace {

// A log's integrated time may run ahead of our clock by this much.
constexpr Micros kClockSkew = 60 * Micros{1'000'000};

Error refuse(std::string_view check, std::string what) {
  return Error(ErrorKind::Platform, std::string(check) + ": " + what);
}

// Shows whole seconds, the fraction dropped: 90'061'000'000 gives 1970-01-02 01:01:01 UTC. A
// negative time, or one with no civil date, is shown as raw seconds, so -1'500'000 gives -1s.
std::string time_text(Micros t) {
  if (t < 0) return std::to_string(t / 1'000'000) + "s";
  auto civil = civil_from_unix(static_cast<std::uint64_t>(t / 1'000'000));
  if (!civil) return std::to_string(t / 1'000'000) + "s";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02u:%02u:%02u UTC", civil->date.iso().c_str(), civil->hour, civil->minute,
                civil->second);
  return buf;
}

// Everything one pass of verification learns along the way.
struct Context {
  SignatureChecks& crypto;
  const TrustedRoot& root;
  const Bundle& bundle;
  std::string_view artifact;
  std::string artifact_sha256;  // 32 bytes
  Micros now;
  std::string leaf;  // DER
  CertificateFacts facts;
  std::string signature;      // the one signature over the content
  std::string signed_digest;  // what a hashedrekord entry must name: SHA-256 of the artifact or of the envelope's PAE
  std::vector<Micros> vouched;
  // Set by an entry that adds no time to `vouched`, and never cleared, so a single such entry is
  // enough to require a timestamp.
  bool needs_timestamp = false;
  // Points into `root`, so the list there must not change during the run; set once
  // check_certificate succeeds.
  const TrustedAuthority* authority = nullptr;  // the one the signing certificate chains to
};

Result<void> check_certificate(Context& c) {
  const Bundle& b = c.bundle;
  if (b.certificates.empty()) {
    if (b.has_public_key)
      return refuse("certificate", "the bundle is signed with a managed key, not a signing certificate; only certificates issued to a workflow identity are accepted");
    return refuse("certificate", "the bundle carries no signing certificate");
  }
  c.leaf = b.certificates.front();
  auto facts = c.crypto.certificate(c.leaf);
  if (!facts) return refuse("certificate", "the signing certificate: " + facts.error().message());
  c.facts = std::move(facts).value();
  // The leaf is included, its facts reused at index 0 instead of parsed again, so a self-signed
  // leaf is refused too.
  for (std::size_t i = 0; i < b.certificates.size(); ++i) {
    auto f = i == 0 ? Result<CertificateFacts>(c.facts) : c.crypto.certificate(b.certificates[i]);
    if (!f) return refuse("certificate", "a certificate of the bundle's chain: " + f.error().message());
    if (f->self_signed)
      return refuse("certificate", "the bundle carries a self-signed certificate; roots come only from the trusted root");
  }
  if (c.facts.is_ca) return refuse("certificate", "the signing certificate is a CA certificate");

  // Chains are built only from the trusted root's authorities.
  std::string last_reason = "no certificate authority in the trusted root";
  bool chained_outside_validity = false;
  for (const auto& ca : c.root.certificate_authorities) {
    // No signing time is known yet, so the chain is judged at the leaf's not_before; verify_bundle
    // builds it again at each vouched time.
    auto issuer = c.crypto.chain(c.leaf, ca.chain, c.facts.not_before);
    if (!issuer) {
      last_reason = issuer.error().message();
      continue;
    }
    // Passed over, not refused at once: a later authority in the list may chain as well and be
    // valid at that time.
    if (!ca.valid.contains(c.facts.not_before)) {
      chained_outside_validity = true;
      continue;
    }
    // The embedded timestamp is checked against the issuer just found, and a failure here ends the
    // whole check without trying another authority.
    if (!c.root.ctlogs.empty()) {
      auto sct = c.crypto.embedded_sct(c.leaf, *issuer, c.root.ctlogs, c.now);
      if (!sct) return refuse("sct", sct.error().message());
    }
    c.authority = &ca;
    return {};
  }
  if (chained_outside_validity)
    return refuse("certificate", "the signing certificate was issued at " + time_text(c.facts.not_before) +
                                     ", outside the validity of the certificate authority it chains to");
  return refuse("certificate", "the signing certificate does not chain to a trusted certificate authority (" +
                                   last_reason + ")");
}

Result<void> check_content(Context& c) {
  const Bundle& b = c.bundle;
  if (b.message) {
    const auto& m = *b.message;
    const std::string& artifact_digest = c.artifact_sha256;
    if (m.digest_algorithm && *m.digest_algorithm != "SHA2_256")
      return refuse("digest", "unsupported message digest algorithm " + *m.digest_algorithm);
    // Without an algorithm name the digest is not compared, and the artifact is bound by the
    // signature over its bytes alone.
    if (m.digest_algorithm && m.digest != artifact_digest)
      return refuse("digest", "the artifact's SHA-256 " + hex::encode(artifact_digest) +
                                  " is not the bundle's message digest " + hex::encode(m.digest));
    auto ok = c.crypto.verify(c.facts.public_key, m.signature, c.artifact);
    if (!ok) return refuse("signature", "the message signature does not verify over the artifact");
    c.signature = m.signature;
    c.signed_digest = artifact_digest;
    return {};
  }
  const auto& e = *b.envelope;
  if (e.signatures.size() != 1)
    return refuse("signature", "the envelope carries " + std::to_string(e.signatures.size()) + " signatures, one expected");
  if (e.payload_type != kInTotoPayloadType)
    return refuse("bundle", "the envelope's payload type is " + e.payload_type + ", not " + std::string(kInTotoPayloadType));
  // The signature covers the type and the payload together, each preceded by its length: type "a"
  // with payload "bc" gives "DSSEv1 1 a 2 bc".
  std::string pae = dsse_pae(e.payload_type, e.payload);
  auto ok = c.crypto.verify(c.facts.public_key, e.signatures.front(), pae);
  if (!ok) return refuse("signature", "the envelope's signature does not verify");
  c.signature = e.signatures.front();
  c.signed_digest = c.crypto.sha256(pae);

  auto statement = parse_statement(e.payload);
  if (!statement) return refuse("digest", "the envelope's statement doesn't parse: " + statement.error().message());
  std::string sha256_hex = hex::encode(c.artifact_sha256);
  // Filled on first need and kept, so a large artifact is hashed with SHA-512 at most once, and
  // not at all when an earlier subject matches by SHA-256.
  std::optional<std::string> sha512_hex;
  for (const auto& subject : statement->subjects) {
    auto d256 = subject.digest.find("sha256");
    if (d256 != subject.digest.end() && d256->second == sha256_hex) return {};
    auto d512 = subject.digest.find("sha512");
    if (d512 != subject.digest.end()) {
      if (!sha512_hex) sha512_hex = hex::encode(c.crypto.sha512(c.artifact));
      if (d512->second == *sha512_hex) return {};
    }
  }
  return refuse("digest", "no subject of the attested statement carries the artifact's digest (sha256 " + sha256_hex + ")");
}

const TrustedLog* find_log(const std::vector<TrustedLog>& logs, std::string_view id) {
  for (const auto& log : logs)
    if (log.log_id == id) return &log;
  return nullptr;
}

// The entry's body must bind the same signature, certificate and content as the bundle.
Result<void> check_body(Context& c, const LogEntry& entry) {
  QV_TRY(body, parse_entry_body(entry.body, entry.kind, entry.version));
  bool envelope = c.bundle.envelope.has_value();
  // A hashed entry names the digest of what was signed; the other form names the SHA-256 of the
  // bare payload, which exists only in an envelope, hence the envelope test before it is read.
  if (body.hashed) {
    if (body.digest_algorithm != "sha256" || body.digest != c.signed_digest)
      return refuse("digest", "the log entry is for another " + std::string(envelope ? "envelope" : "artifact") + " (" +
                                  body.digest_algorithm + " " + hex::encode(body.digest) + "), not this one (sha256 " +
                                  hex::encode(c.signed_digest) + ")");
  } else {
    if (!envelope) return refuse("tlog", "a " + entry.kind + " entry cannot log a message signature");
    if (*body.payload_sha256_hex != hex::encode(c.crypto.sha256(c.bundle.envelope->payload)))
      return refuse("tlog", "the log entry names another payload than the bundle's envelope");
  }
  // Both must match in one element: this signature beside another certificate, or the reverse,
  // does not count.
  for (const auto& s : body.signatures)
    if (s.signature == c.signature && s.certificate == c.leaf) return {};
  return refuse("tlog", "the log entry does not hold the bundle's signature and signing certificate");
}

Result<void> check_checkpoint(Context& c, const TrustedLog& log, const InclusionProof& proof) {
  if (!proof.checkpoint) return refuse("checkpoint", "the inclusion proof carries no checkpoint");
  QV_TRY(cp, parse_checkpoint(*proof.checkpoint));
  // Ties the signed checkpoint to this proof; a checkpoint of size 8 does not back a proof
  // computed for size 7.
  if (cp.size != static_cast<std::uint64_t>(proof.tree_size) || cp.root_hash != proof.root_hash)
    return refuse("checkpoint", "the checkpoint is for another tree than the inclusion proof (size " +
                                    std::to_string(cp.size) + ")");
  // The hint only narrows down candidates. A signature that has it and fails is passed over for
  // the next one, and `signed_by_log` then chooses which error is given.
  std::string_view hint = std::string_view(log.log_id).substr(0, 4);
  bool signed_by_log = false;
  for (const auto& sig : cp.signatures) {
    if (sig.key_hint != hint) continue;
    signed_by_log = true;
    if (c.crypto.verify(log.public_key, sig.signature, cp.signed_text)) return {};
  }
  if (!signed_by_log) return refuse("checkpoint", "the checkpoint carries no signature by the log");
  return refuse("checkpoint", "the log's signature on the checkpoint does not verify");
}

Result<void> check_entry(Context& c, const LogEntry& entry) {
  const TrustedLog* log = find_log(c.root.tlogs, entry.log_id);
  if (log == nullptr) return refuse("tlog", "the entry is from a log the trusted root does not list (" + base64::encode(entry.log_id) + ")");
  QV_CHECK(check_body(c, entry));
  bool rekor_v2 = entry.kind == "hashedrekord" && entry.version == "0.0.2";

  if (entry.signed_entry_timestamp) {
    // From here a signed entry timestamp implies an integrated time, which the dereference further
    // down depends on.
    if (!entry.integrated_time) return refuse("tlog", "the entry has a signed entry timestamp but no integrated time");
    std::string payload = set_payload(entry.body_base64, *entry.integrated_time, hex::encode(entry.log_id), entry.log_index);
    if (!c.crypto.verify(log->public_key, *entry.signed_entry_timestamp, payload))
      return refuse("tlog", "the signed entry timestamp does not verify");
  } else if (c.bundle.version == BundleVersion::V01) {
    return refuse("tlog", "the entry has no signed entry timestamp");
  }
  if (!entry.proof) {
    // A missing proof is accepted only in a V01 bundle whose entry is not hashedrekord 0.0.2; such
    // an entry has passed the signed entry timestamp check above, which V01 requires.
    if (c.bundle.version != BundleVersion::V01 || rekor_v2) return refuse("tlog", "the entry has no inclusion proof");
  } else {
    const auto& proof = *entry.proof;
    // Hashes the entry's body as a leaf and climbs with the proof's hashes: for index 0 in a tree
    // of 2, the single proof hash is the sibling, and hashing the pair gives the root.
    auto computed = root_from_inclusion_proof(
        [&](std::string_view bytes) { return c.crypto.sha256(bytes); }, static_cast<std::uint64_t>(proof.log_index),
        static_cast<std::uint64_t>(proof.tree_size), leaf_hash([&](std::string_view b) { return c.crypto.sha256(b); }, entry.body),
        proof.hashes);
    if (!computed || *computed != proof.root_hash)
      return refuse("tlog", "the inclusion proof does not lead from the entry to the root hash");
    // The root so far is only the proof's own claim; the log's signature on the checkpoint is what
    // backs it.
    QV_CHECK(check_checkpoint(c, *log, proof));
  }

  // Only the log's signed entry timestamp vouches for the integrated time:
  // without one (allowed beside an inclusion proof from version 0.2 on) the
  // field is the bundle's word alone, and a signed timestamp must give the time.
  if (rekor_v2 || !entry.signed_entry_timestamp) {
    c.needs_timestamp = true;
    return {};
  }
  // Seconds since 1970 that fit in microseconds: the time is compared and
  // shown as such, and a log could sign any number.
  const std::int64_t secs = *entry.integrated_time;
  // Tested before the multiplication, which could otherwise overflow: a 64-bit Micros holds at
  // most 9'223'372'036'854 whole seconds.
  if (secs < 0 || secs > std::numeric_limits<Micros>::max() / 1'000'000)
    return refuse("tlog", "the entry's integrated time " + std::to_string(secs) + " is out of range");
  const Micros t = secs * 1'000'000;
  // The limit is inclusive: 60 s ahead of `now` passes, 61 s is refused.
  if (t > c.now + kClockSkew) return refuse("tlog", "the entry's integrated time " + time_text(t) + " lies in the future");
  if (!log->valid.contains(t)) return refuse("tlog", "the entry was integrated at " + time_text(t) + ", outside its log key's validity");
  c.vouched.push_back(t);
  return {};
}

// Every timestamp in the bundle has to verify under some authority, even when a log entry already
// vouched for a time; one that does not refuses the bundle.
Result<void> check_timestamps(Context& c) {
  for (const auto& ts : c.bundle.timestamps) {
    std::string reason = "no timestamp authority in the trusted root";
    bool verified = false;
    for (const auto& tsa : c.root.timestamp_authorities) {
      // The timestamp is checked over the signature, not the artifact, so it shows when the
      // signature already existed.
      auto when = c.crypto.timestamp(ts, c.signature, tsa);
      if (!when) {
        reason = when.error().message();
        continue;
      }
      if (!tsa.valid.contains(*when)) {
        reason = "the timestamp " + time_text(*when) + " lies outside its authority's validity";
        continue;
      }
      c.vouched.push_back(*when);
      verified = true;
      break;
    }
    if (!verified) return refuse("timestamp", reason);
  }
  // A non-empty list has added at least one time by now, since each of its timestamps verified.
  if (c.needs_timestamp && c.bundle.timestamps.empty())
    return refuse("timestamp", "the log entry carries no signed time of its own and the bundle has no signed timestamp");
  return {};
}

Result<void> check_identity(const Context& c, const IdentityPolicy& policy) {
  bool named = false;
  // One URI that equals the policy's identity in full is enough; there is no prefix or pattern
  // matching.
  for (const auto& san : c.facts.san_uris) named = named || san == policy.identity;
  if (!named) {
    std::string found = c.facts.san_uris.empty() ? std::string("none") : c.facts.san_uris.front();
    return refuse("identity", "the signing certificate is for " + found + ", not " + policy.identity);
  }
  if (!c.facts.issuer || *c.facts.issuer != policy.issuer)
    return refuse("identity", "the signing certificate's issuer is " + c.facts.issuer.value_or("missing") + ", not " +
                                  policy.issuer);
  return {};
}

}  // namespace

Result<VerifiedContent> verify_bundle(SignatureChecks& crypto, const TrustedRoot& root, std::string_view bundle_text,
                                      std::string_view artifact, const IdentityPolicy& policy, Micros now) {
  return verify_bundle(crypto, root, bundle_text, Artifact{artifact, {}}, policy, now);
}

Result<VerifiedContent> verify_bundle(SignatureChecks& crypto, const TrustedRoot& root, std::string_view bundle_text,
                                      const Artifact& artifact, const IdentityPolicy& policy, Micros now) {
  QV_TRY(bundle, parse_bundle(bundle_text));
  // A digest from the caller is taken as it is, so it must belong to `artifact.bytes`, over which
  // message signatures and SHA-512 are computed.
  std::string artifact_sha256 = artifact.sha256.empty() ? crypto.sha256(artifact.bytes) : artifact.sha256;
  // Filled by position, so the values follow the order of Context's fields; `authority` keeps its
  // null default. The Context refers to `bundle` and the arguments and must not outlive this call.
  Context c{crypto, root, bundle, artifact.bytes, std::move(artifact_sha256), now, {}, {}, {}, {}, {}, false};

  QV_CHECK(check_certificate(c));
  QV_CHECK(check_content(c));
  if (bundle.entries.empty()) return refuse("tlog", "the bundle has no transparency log entry");
  for (const auto& entry : bundle.entries) {
    QV_CHECK(check_entry(c, entry));
  }
  QV_CHECK(check_timestamps(c));
  // Without this an empty list would skip the loop below and the certificate would not be judged
  // at any signing time.
  if (c.vouched.empty()) return refuse("timestamp", "nothing vouches for the time of signing");
  for (Micros t : c.vouched) {
    // Both ends count as valid: with a range of 100 s to 700 s, 700 s passes and 701 s does not.
    if (t < c.facts.not_before || t > c.facts.not_after)
      return refuse("certificate", "the signing certificate was not valid at " + time_text(t) + " (valid from " +
                                       time_text(c.facts.not_before) + " to " + time_text(c.facts.not_after) + ")");
    // The whole chain, judged at the vouched time.
    auto chained = crypto.chain(c.leaf, c.authority->chain, t);
    if (!chained)
      return refuse("certificate", "the certificate chain was not valid at " + time_text(t) + " (" +
                                       chained.error().message() + ")");
  }
  QV_CHECK(check_identity(c, policy));

  VerifiedContent out;
  if (bundle.envelope) {
    out.is_envelope = true;
    out.payload_type = bundle.envelope->payload_type;
    out.payload = bundle.envelope->payload;
  }
  return out;
}

}  // namespace quorvel::sigstore
