/*
 * Reads a trusted root document from JSON into the TrustedRoot that verification works from.
 * parse_trusted_root checks size and media type, then hands two lists to logs_of and two to
 * authorities_of, which check each entry and decode its base64 fields and validity times. The wire
 * records make many members optional, so that these functions decide what an absence means: some
 * become an empty string or list, others a refusal. One bad entry fails the whole document; none
 * is skipped.
 */
#include "domain/sigstore/trusted_root.hpp"

#include <set>

#include "domain/base64.hpp"
#include "domain/json/reader.hpp"
#include "domain/sigstore/common_wire.hpp"

namespace quorvel::sigstore {
namespace {

using wire::ChainW;
using wire::LogIdW;
using wire::RawBytesW;

// Both ends are optional on the wire, but range_of insists on a start.
struct ValidForW {
  std::optional<std::string> start;
  std::optional<std::string> end;
  static constexpr std::string_view kJsonName = "TimeRange";
  static constexpr auto json_members() {
    return std::tuple{json::member("start", &ValidForW::start), json::member("end", &ValidForW::end)};
  }
};

struct PublicKeyW {
  // Optional here, yet logs_of refuses a log without it, naming the list the log came from.
  std::optional<std::string> rawBytes;
  std::optional<std::string> keyDetails;
  std::optional<ValidForW> validFor;
  static constexpr std::string_view kJsonName = "PublicKey";
  static constexpr auto json_members() {
    return std::tuple{json::member("rawBytes", &PublicKeyW::rawBytes), json::member("keyDetails", &PublicKeyW::keyDetails),
                      json::member("validFor", &PublicKeyW::validFor)};
  }
};

// Serves both the tlogs and the ctlogs list, so a change here affects how both are read.
struct LogW {
  std::optional<std::string> baseUrl;
  std::optional<std::string> hashAlgorithm;
  PublicKeyW publicKey;
  LogIdW logId;
  static constexpr std::string_view kJsonName = "TransparencyLogInstance";
  static constexpr auto json_members() {
    return std::tuple{json::member("baseUrl", &LogW::baseUrl), json::member("hashAlgorithm", &LogW::hashAlgorithm),
                      json::member("publicKey", &LogW::publicKey), json::member("logId", &LogW::logId)};
  }
};

// Serves certificate and timestamp authorities alike. A missing uri becomes an empty string,
// whereas a missing chain or validity start is refused.
struct AuthorityW {
  std::optional<std::string> uri;
  std::optional<ChainW> certChain;
  std::optional<ValidForW> validFor;
  static constexpr std::string_view kJsonName = "CertificateAuthority";
  static constexpr auto json_members() {
    return std::tuple{json::member("uri", &AuthorityW::uri), json::member("certChain", &AuthorityW::certChain),
                      json::member("validFor", &AuthorityW::validFor)};
  }
};

// Only mediaType is required; each list may be left out and then reads as empty.
struct RootW {
  std::string mediaType;
  std::optional<std::vector<LogW>> tlogs;
  std::optional<std::vector<AuthorityW>> certificateAuthorities;
  std::optional<std::vector<LogW>> ctlogs;
  std::optional<std::vector<AuthorityW>> timestampAuthorities;
  static constexpr std::string_view kJsonName = "TrustedRoot";
  static constexpr auto json_members() {
    return std::tuple{json::member("mediaType", &RootW::mediaType), json::member("tlogs", &RootW::tlogs),
                      json::member("certificateAuthorities", &RootW::certificateAuthorities),
                      json::member("ctlogs", &RootW::ctlogs),
                      json::member("timestampAuthorities", &RootW::timestampAuthorities)};
  }
};

Error refuse(std::string what) { return Error(ErrorKind::Platform, std::move(what)); }

// Bytes fields take every spelling the document's JSON form allows.
Result<std::string> bytes_of(std::string_view what, std::string_view text) {
  std::string out;
  if (!base64::decode_relaxed_into(text, out)) return refuse(std::string(what) + " is not valid base64");
  return out;
}

// Used for log keys and authorities; what names the owner in the error text. A missing range and a
// range without a start give the same error.
Result<TimeRange> range_of(std::string_view what, const std::optional<ValidForW>& w) {
  TimeRange out;
  if (!w || !w->start) return refuse(std::string(what) + " has no validity start");
  auto start = parse_rfc3339(*w->start);
  if (!start) return refuse(std::string(what) + " has an invalid validity start: " + *w->start);
  out.start = *start;
  // Without an end, out.end keeps its default. An end that is present but unreadable is an error
  // and is not treated as open-ended.
  if (w->end) {
    auto end = parse_rfc3339(*w->end);
    if (!end) return refuse(std::string(what) + " has an invalid validity end: " + *w->end);
    out.end = *end;
  }
  return out;
}

// Validates and converts one list of logs, keeping the document's order. An absent list gives an
// empty result, not an error. duplicate_text is the start of the message for a repeated ID, since
// the two callers word it differently.
Result<std::vector<TrustedLog>> logs_of(std::string_view what, const std::optional<std::vector<LogW>>& list,
                                        std::string_view duplicate_text) {
  std::vector<TrustedLog> out;
  if (!list) return out;
  if (list->size() > kMaxTrustedRootEntries)
    return refuse("more than " + std::to_string(kMaxTrustedRootEntries) + " " + std::string(what));
  // Holds decoded IDs, so two base64 spellings of the same bytes count as duplicates. The set is
  // local to the call, so one ID may stand in both tlogs and ctlogs.
  std::set<std::string> seen;
  for (const auto& w : *list) {
    TrustedLog log;
    log.base_url = w.baseUrl.value_or("");
    log.key_details = w.publicKey.keyDetails.value_or("");
    if (!w.publicKey.rawBytes) return refuse("a log of " + std::string(what) + " has no public key");
    QV_TRY(key, bytes_of("a log's public key", *w.publicKey.rawBytes));
    QV_TRY(id, bytes_of("a log ID", w.logId.keyId));
    QV_TRY(valid, range_of("a log's key", w.publicKey.validFor));
    // insert copies id, which leaves it intact for the message here and for the move into
    // log.log_id below.
    if (!seen.insert(id).second) return refuse(std::string(duplicate_text) + base64::encode(id));
    log.public_key = std::move(key);
    log.log_id = std::move(id);
    log.valid = valid;
    out.push_back(std::move(log));
  }
  return out;
}

// Works like logs_of but makes no check for duplicates, so two authorities with the same uri are
// both kept, for example with different validity ranges.
Result<std::vector<TrustedAuthority>> authorities_of(std::string_view what,
                                                     const std::optional<std::vector<AuthorityW>>& list) {
  std::vector<TrustedAuthority> out;
  if (!list) return out;
  if (list->size() > kMaxTrustedRootEntries)
    return refuse("more than " + std::to_string(kMaxTrustedRootEntries) + " " + std::string(what));
  for (const auto& w : *list) {
    TrustedAuthority authority;
    authority.uri = w.uri.value_or("");
    // Covers both an absent chain and one with no certificates, so each authority returned has at
    // least one certificate in its chain.
    if (!w.certChain || w.certChain->certificates.empty()) return refuse("trusted authority has an empty certificate chain");
    // The cap on list entries is reused for the length of each chain.
    if (w.certChain->certificates.size() > kMaxTrustedRootEntries)
      return refuse("a trusted authority's chain holds more than " + std::to_string(kMaxTrustedRootEntries) + " certificates");
    // Certificates keep the order of the document. They are only decoded from base64 here; their
    // DER is not parsed.
    for (const auto& c : w.certChain->certificates) {
      QV_TRY(der, bytes_of("a certificate", c.rawBytes));
      authority.chain.push_back(std::move(der));
    }
    QV_TRY(valid, range_of("a trusted authority", w.validFor));
    authority.valid = valid;
    out.push_back(std::move(authority));
  }
  return out;
}

}  // namespace

Result<TrustedRoot> parse_trusted_root(std::string_view document) {
  // Comes before decoding, so an oversized document is refused without any JSON work.
  if (document.size() > kMaxTrustedRootBytes)
    return refuse("the document is over " + std::to_string(kMaxTrustedRootBytes) + " bytes");
  auto wire = json::decode<RootW>(document);
  if (!wire) return refuse(wire.error().message());
  // Compared exactly. The wire records describe one document format, so another media type is
  // refused before any list is converted.
  if (wire->mediaType != kTrustedRootMediaType) return refuse("unsupported media type: " + wire->mediaType);
  TrustedRoot root;
  // The lists are converted in this order, so a document with several faults reports the first one
  // met, with transparency logs ahead of the rest.
  QV_TRY(tlogs, logs_of("transparency logs", wire->tlogs, "duplicate Rekor log ID: "));
  QV_TRY(ctlogs, logs_of("certificate-transparency logs", wire->ctlogs, "duplicate trusted log ID: "));
  QV_TRY(cas, authorities_of("certificate authorities", wire->certificateAuthorities));
  QV_TRY(tsas, authorities_of("timestamp authorities", wire->timestampAuthorities));
  // root is filled only after all four lists have been converted successfully.
  root.tlogs = std::move(tlogs);
  root.ctlogs = std::move(ctlogs);
  root.certificate_authorities = std::move(cas);
  root.timestamp_authorities = std::move(tsas);
  return root;
}

}  // namespace quorvel::sigstore
