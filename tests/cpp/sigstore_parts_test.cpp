// The pure pieces of bundle verification: Merkle inclusion proofs, the
// checkpoint note, the canonical text a log signs, DSSE's signed bytes,
// times, and the caps and refusals of the trust-root and bundle parsers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/sigstore/bundle.hpp"
#include "domain/sigstore/canonical_json.hpp"
#include "domain/sigstore/checkpoint.hpp"
#include "domain/sigstore/dsse.hpp"
#include "domain/sigstore/merkle.hpp"
#include "domain/sigstore/time_text.hpp"
#include "domain/sigstore/trusted_root.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"

namespace quorvel::sigstore {
namespace {

// The closure holds the shared pointer by value, so the checks object lives as long as any copy of
// the returned hash function does.
Sha256 openssl_sha256() {
  auto checks = std::shared_ptr<SignatureChecks>(edges::make_openssl_signature_checks());
  return [checks](std::string_view bytes) { return checks->sha256(bytes); };
}

// The tree hash and audit path as RFC 6962 defines them, written the
// recursive way, to check the iterative proof walk against.
std::string tree_hash(const Sha256& h, const std::vector<std::string>& leaves, std::size_t lo, std::size_t hi) {
  // A range of one leaf ends the recursion. Callers pass hi above lo, since an empty range has no
  // case here.
  if (hi - lo == 1) return leaf_hash(h, leaves[lo]);
  // k becomes the largest power of two strictly below the width: width 5 splits as 4 and 1, width
  // 4 as 2 and 2. The left subtree is therefore always a full one.
  std::size_t k = 1;
  while (k * 2 < hi - lo) k *= 2;
  return node_hash(h, tree_hash(h, leaves, lo, lo + k), tree_hash(h, leaves, lo + k, hi));
}

// Collects the sibling hashes for leaf m, where m counts from lo and not from the start of the
// list. Each level pushes its sibling after the recursion returns, so the hashes come out from the
// leaf upwards, the order the proof walk consumes them in. With three leaves, m = 0 gives the hash
// of leaf 1 and then that of leaf 2, while m = 2 gives just the node over leaves 0 and 1.
void audit_path(const Sha256& h, const std::vector<std::string>& leaves, std::size_t m, std::size_t lo, std::size_t hi,
                std::vector<std::string>& out) {
  if (hi - lo == 1) return;
  std::size_t k = 1;
  while (k * 2 < hi - lo) k *= 2;
  // The sibling is the half that does not hold m. Going right takes k off m, because the right
  // half starts at lo + k.
  if (m < k) {
    audit_path(h, leaves, m, lo, lo + k, out);
    out.push_back(tree_hash(h, leaves, lo + k, hi));
  } else {
    audit_path(h, leaves, m - k, lo + k, hi, out);
    out.push_back(tree_hash(h, leaves, lo, lo + k));
  }
}

TEST(SigstoreMerkle, EveryLeafOfTreesUpToSeventeenLeadsToTheRoot) {
  Sha256 h = openssl_sha256();
  // The sizes take in full trees (1, 2, 4, 8, 16) and lopsided ones. At 17 the last leaf hangs
  // directly under the root, so its proof is a single hash while the other leaves need five.
  for (std::size_t n = 1; n <= 17; ++n) {
    std::vector<std::string> leaves;
    for (std::size_t i = 0; i < n; ++i) leaves.push_back("entry " + std::to_string(i));
    std::string root = tree_hash(h, leaves, 0, n);
    for (std::size_t m = 0; m < n; ++m) {
      SCOPED_TRACE("size " + std::to_string(n) + " index " + std::to_string(m));
      std::vector<std::string> proof;
      audit_path(h, leaves, m, 0, n, proof);
      std::string leaf = leaf_hash(h, leaves[m]);
      EXPECT_EQ(root_from_inclusion_proof(h, m, n, leaf, proof), root);
      // Another index, a flipped bit, a hash too many or too few.
      if (n > 1) {
        // The modulo keeps the wrong index inside the tree, so the walk itself is tested and not
        // just the range check. With one leaf, (m + 1) % n is m again, hence the guard on n.
        EXPECT_NE(root_from_inclusion_proof(h, (m + 1) % n, n, leaf, proof), root);
      }
      // A one-leaf tree has an empty proof, which leaves nothing to bend or shorten.
      if (!proof.empty()) {
        auto bent = proof;
        bent.front()[0] ^= 1;
        EXPECT_NE(root_from_inclusion_proof(h, m, n, leaf, bent), root);
        auto shorter = proof;
        shorter.pop_back();
        // A missing hash may end in a refusal or in some other root; either one differs from the
        // root and passes. The surplus hash below is held to more: it has to be refused outright.
        EXPECT_NE(root_from_inclusion_proof(h, m, n, leaf, shorter), root);
      }
      auto longer = proof;
      longer.push_back(root);
      EXPECT_EQ(root_from_inclusion_proof(h, m, n, leaf, longer), std::nullopt);
    }
  }
  // An index must be below the tree size, so 5 of 5 is refused, and so is index 0 of an empty
  // tree.
  EXPECT_EQ(root_from_inclusion_proof(h, 5, 5, leaf_hash(h, "x"), {}), std::nullopt);
  EXPECT_EQ(root_from_inclusion_proof(h, 0, 0, leaf_hash(h, "x"), {}), std::nullopt);
  // One hash is the right count for a tree of two, so it is the length of 31 bytes that gets this
  // proof refused.
  EXPECT_EQ(root_from_inclusion_proof(h, 0, 2, leaf_hash(h, "x"), {std::string(31, 'a')}), std::nullopt);
  EXPECT_EQ(root_from_inclusion_proof(h, 0, 2, leaf_hash(h, "x"), std::vector<std::string>(65, std::string(32, 'a'))),
            std::nullopt);
}

TEST(SigstoreCheckpoint, NotesAndTheirRefusals) {
  const std::string root = "dauhleYK4YyAdxwwDtR0l0KnSOWZdG2bwqHftlanvcI=";
  const std::string sig = "wNI9ajBFAiBxaGyEtxkz";  // hint wNI9ag== and bytes
  // Three text lines, an extra line that is also part of the text, a blank line, then one
  // signature line. The em dash is spelled as its three UTF-8 bytes.
  const std::string good = "rekor.sigstore.dev - 2605736670972794746\n23083062\n" + root +
                           "\nTimestamp: 1689177396617352539\n\n\xE2\x80\x94 rekor.sigstore.dev " + sig + "\n";
  auto cp = parse_checkpoint(good);
  ASSERT_TRUE(cp.ok()) << cp.error().message();
  EXPECT_EQ(cp->origin, "rekor.sigstore.dev - 2605736670972794746");
  EXPECT_EQ(cp->size, 23083062u);
  EXPECT_EQ(cp->root_hash.size(), 32u);
  // The signed text runs through the newline that ends the Timestamp line and leaves out the blank
  // line after it. One byte more or less would make every signature over the note fail.
  EXPECT_EQ(cp->signed_text, good.substr(0, good.find("\n\n") + 1));
  ASSERT_EQ(cp->signatures.size(), 1u);
  EXPECT_EQ(cp->signatures[0].name, "rekor.sigstore.dev");
  // The hint is the first four decoded bytes of sig: "wNI9" gives C0 D2 3D, and the next
  // characters start with 6A.
  EXPECT_EQ(cp->signatures[0].key_hint, std::string("\xC0\xD2\x3D\x6A", 4));

  // Tree sizes are plain decimal: a sign, a leading zero and a value too big for 64 bits are
  // refused with the same text. A note without its origin fails on that text too, because its root
  // hash then sits on the second line. "AAAA" decodes to three bytes, too short even for the
  // four-byte key hint.
  const struct {
    std::string note;
    std::string text;
  } refusals[] = {
      {"origin\n5\n" + root + "\n", "checkpoint: the note has no signature block"},
      {"5\n" + root + "\n\n\xE2\x80\x94 a " + sig + "\n", "checkpoint: the second line is not a tree size (is the origin missing?)"},
      {"o\n-5\n" + root + "\n\n\xE2\x80\x94 a " + sig + "\n", "checkpoint: the second line is not a tree size (is the origin missing?)"},
      {"o\n05\n" + root + "\n\n\xE2\x80\x94 a " + sig + "\n", "checkpoint: the second line is not a tree size (is the origin missing?)"},
      {"o\n99999999999999999999\n" + root + "\n\n\xE2\x80\x94 a " + sig + "\n",
       "checkpoint: the second line is not a tree size (is the origin missing?)"},
      {"o\n5\nAAAA\n\n\xE2\x80\x94 a " + sig + "\n", "checkpoint: the third line is not a base64 SHA-256 root hash"},
      {"o\n5\n" + root + "\n\n", "checkpoint: the note carries no signature"},
      {"o\n5\n" + root + "\n\n- a " + sig + "\n", "checkpoint: a signature line does not start with an em dash"},
      {"o\n5\n" + root + "\n\n\xE2\x80\x94 a " + sig, "checkpoint: a signature line has no newline"},
      {"o\n5\n" + root + "\n\n\xE2\x80\x94 a AAAA\n", "checkpoint: a signature of a is not base64 of a key hint and a signature"},
      {"o\n5\n" + root + "\n\n\xE2\x80\x94 " + sig + "\n", "checkpoint: a signature line has no signer name"},
  };
  for (const auto& r : refusals) {
    auto got = parse_checkpoint(r.note);
    ASSERT_FALSE(got.ok()) << r.note;
    EXPECT_EQ(got.error().message(), r.text) << r.note;
  }
  // 33 signatures, one more than the cap.
  std::string many = "o\n5\n" + root + "\n\n";
  for (int i = 0; i < 33; ++i) many += "\xE2\x80\x94 a " + sig + "\n";
  EXPECT_EQ(parse_checkpoint(many).error().message(), "checkpoint: more than 32 signatures");
}

TEST(SigstoreCanonicalText, SignedEntryTimestampPayloadAndDssePae) {
  // The log signs these exact bytes, so keys stand in alphabetical order, there is no white space,
  // and both numbers are bare integers.
  EXPECT_EQ(set_payload("eyJh", 1689177396, "c0d23d6a", 27246492),
            R"({"body":"eyJh","integratedTime":1689177396,"logID":"c0d23d6a","logIndex":27246492})");
  std::string escaped;
  append_canonical_string(escaped, std::string("a\"\\\b\f\n\r\t\x01\x1f\x7f\xC3\xA9/", 14));
  EXPECT_EQ(escaped, "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9/\"");
  // Each field is preceded by its byte length, here 28 and 2, so the boundary between type and
  // payload cannot shift. Empty fields keep their separators, which is why the next case has two
  // blanks in a row and one at the end.
  EXPECT_EQ(dsse_pae("application/vnd.in-toto+json", "{}"), "DSSEv1 28 application/vnd.in-toto+json 2 {}");
  EXPECT_EQ(dsse_pae("", ""), "DSSEv1 0  0 ");
}

TEST(SigstoreTimes, Rfc3339AndGeneralizedTime) {
  // Expected values are microseconds since 1970. Digits past the sixth are cut off, not rounded:
  // .9999999 gives 999999. An offset is taken off the local time, so 12:53:27+01:00 and
  // 10:53:27-01:00 are both 11:53:27Z. A missing zone, a blank in place of T, a bare point and
  // trailing text are refused.
  const struct {
    const char* text;
    std::optional<Micros> rfc3339;
  } rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2021-01-12T11:53:27Z", 1610452407LL * 1'000'000},
      {"2022-12-31T23:59:59.999Z", 1672531199LL * 1'000'000 + 999'000},
      {"2022-12-31T23:59:59.9999999Z", 1672531199LL * 1'000'000 + 999'999},
      {"2021-01-12T12:53:27+01:00", 1610452407LL * 1'000'000},
      {"2021-01-12T10:53:27-01:00", 1610452407LL * 1'000'000},
      {"2024-02-29T00:00:00Z", 1709164800LL * 1'000'000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2021-13-01T00:00:00Z", std::nullopt},
      {"2021-01-12T11:53:27", std::nullopt},
      {"2021-01-12 11:53:27Z", std::nullopt},
      {"2021-01-12T11:53:27.Z", std::nullopt},
      {"2021-01-12T11:53:27Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(parse_rfc3339(r.text), r.rfc3339) << r.text;
  EXPECT_EQ(parse_generalized_time("20250612120220Z"), 1749729740LL * 1'000'000);
  EXPECT_EQ(parse_generalized_time("20250612120220.25Z"), 1749729740LL * 1'000'000 + 250'000);
  EXPECT_EQ(parse_generalized_time("20250612120220"), std::nullopt);
  // Thirteen digits, so the seconds are one digit short.
  EXPECT_EQ(parse_generalized_time("2025061212022Z"), std::nullopt);
}

// The lists are spliced in straight after the media type, so a non-empty argument has to bring its
// own leading comma.
std::string root_with(const std::string& lists) {
  return R"({"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.1")" + lists + "}";
}

TEST(SigstoreTrustedRoot, Refusals) {
  const std::string log = R"({"publicKey":{"rawBytes":"AAAA","validFor":{"start":"2021-01-12T11:53:27Z"}},"logId":{"keyId":"AQID"}})";
  const std::string ca = R"({"certChain":{"certificates":[{"rawBytes":"AAAA"}]},"validFor":{"start":"2021-01-12T11:53:27Z"}})";
  // Repeated log IDs are refused within one list, with a different text for each kind of log. A
  // chain that is empty and one that is absent end in the same refusal.
  const struct {
    std::string document;
    std::string text;
  } rows[] = {
      {root_with(R"(,"tlogs":[)" + log + "," + log + "]"), "duplicate Rekor log ID: AQID"},
      {root_with(R"(,"ctlogs":[)" + log + "," + log + "]"), "duplicate trusted log ID: AQID"},
      {root_with(R"(,"certificateAuthorities":[{"certChain":{"certificates":[]},"validFor":{"start":"2021-01-12T11:53:27Z"}}])"),
       "trusted authority has an empty certificate chain"},
      {root_with(R"(,"timestampAuthorities":[{"validFor":{"start":"2021-01-12T11:53:27Z"}}])"),
       "trusted authority has an empty certificate chain"},
      {R"({"mediaType":"application/vnd.dev.sigstore.trustedroot+json;version=0.2"})",
       "unsupported media type: application/vnd.dev.sigstore.trustedroot+json;version=0.2"},
      {root_with(R"(,"tlogs":[{"publicKey":{"rawBytes":"AA?A"},"logId":{"keyId":"AQID"}}])"), "a log's public key is not valid base64"},
      {root_with(R"(,"tlogs":[{"publicKey":{"rawBytes":"AAAA"},"logId":{"keyId":"AQID"}}])"), "a log's key has no validity start"},
      {root_with(R"(,"certificateAuthorities":[{"certChain":{"certificates":[{"rawBytes":"AAAA"}]},"validFor":{"start":"yesterday"}}])"),
       "a trusted authority has an invalid validity start: yesterday"},
      {"{", "EOF while parsing an object at line 1 column 1"},
  };
  for (const auto& r : rows) {
    auto got = parse_trusted_root(r.document);
    ASSERT_FALSE(got.ok()) << r.document;
    EXPECT_EQ(got.error().message(), r.text) << r.document;
  }
  // The string starts with one authority and the loop adds 32, which makes 33.
  std::string many = R"(,"certificateAuthorities":[)" + ca;
  for (int i = 0; i < 32; ++i) many += "," + ca;
  EXPECT_EQ(parse_trusted_root(root_with(many + "]")).error().message(), "more than 32 certificate authorities");
  // The input is nothing but blanks and still yields the size text, so the cap is applied before
  // the JSON is parsed.
  EXPECT_EQ(parse_trusted_root(std::string(kMaxTrustedRootBytes + 1, ' ')).error().message(),
            "the document is over 1048576 bytes");
}

TEST(SigstoreBundle, CapsAndRefusals) {
  // head leaves two objects open. Each row closes the verification material itself, then either
  // adds msg, which starts with a comma and closes the bundle, or closes the bundle by hand.
  const std::string head = R"({"mediaType":"application/vnd.dev.sigstore.bundle.v0.3+json","verificationMaterial":{)";
  const std::string msg = R"(,"messageSignature":{"signature":"AAAA"}})";
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
  };
  const std::string entry =
      R"({"logIndex":"1","logId":{"keyId":"AQID"},"kindVersion":{"kind":"hashedrekord","version":"0.0.1"},"canonicalizedBody":"e30="})";
  // The lists hold one item more than their cap, 33 or 65. The log index 9223372036854775808 is
  // 2^63, the first value that needs a 64th bit. Column 133 is the closing quote of that number,
  // so any change to head or to the keys before it moves the expected column.
  const struct {
    std::string bundle;
    std::string text;
  } rows[] = {
      {R"({"mediaType":"application/vnd.dev.sigstore.bundle+json;version=0.4","verificationMaterial":{}})" + std::string(),
       "bundle: unsupported media type: application/vnd.dev.sigstore.bundle+json;version=0.4"},
      {head + "}}", "bundle: the bundle must hold exactly one of a message signature and a DSSE envelope"},
      {head + R"(},"messageSignature":{"signature":"AAAA"},"dsseEnvelope":{"payload":"","payloadType":"","signatures":[]}})",
       "bundle: the bundle must hold exactly one of a message signature and a DSSE envelope"},
      {head + R"("x509CertificateChain":{"certificates":[)" + repeat(R"({"rawBytes":"AAAA"})", 33) + "]}}" + msg,
       "bundle: more than 32 certificates"},
      {head + R"("tlogEntries":[)" + repeat(entry, 33) + "]}" + msg, "bundle: more than 32 log entries"},
      {head + R"("timestampVerificationData":{"rfc3161Timestamps":[)" + repeat(R"({"signedTimestamp":"AAAA"})", 33) + "]}}" + msg,
       "bundle: more than 32 timestamps"},
      {head + R"("tlogEntries":[{"logIndex":"1","logId":{"keyId":"AQID"},"kindVersion":{"kind":"k","version":"v"},"canonicalizedBody":"e30=","inclusionProof":{"logIndex":"1","treeSize":"2","rootHash":"","hashes":[)" +
           repeat(R"("AAAA")", 65) + "]}}]}" + msg,
       "bundle: an inclusion proof holds more than 64 hashes"},
      {head + R"("tlogEntries":[{"logIndex":"9223372036854775808","logId":{"keyId":"AQID"},"kindVersion":{"kind":"k","version":"v"},"canonicalizedBody":"e30="}]})" + msg,
       "bundle: invalid value: the integer is over 63 bits at line 1 column 133"},
      {head + R"("certificate":{"rawBytes":"not base64"}})" + msg, "bundle: the certificate is not valid base64"},
  };
  for (const auto& r : rows) {
    auto got = parse_bundle(r.bundle);
    ASSERT_FALSE(got.ok()) << r.bundle.substr(0, 300);
    EXPECT_EQ(got.error().message(), r.text);
  }
  EXPECT_EQ(parse_bundle(std::string(kMaxBundleBytes + 1, ' ')).error().message(), "bundle: the bundle is over 1048576 bytes");
  // Exactly 32 entries are accepted, so the cap is inclusive. The log index is a string in the
  // JSON and an integer once parsed.
  auto ok = parse_bundle(head + R"("tlogEntries":[)" + repeat(entry, 32) + "]}" + msg);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->entries.size(), 32u);
  EXPECT_EQ(ok->entries[0].log_index, 1);
}

}  // namespace
}  // namespace quorvel::sigstore
