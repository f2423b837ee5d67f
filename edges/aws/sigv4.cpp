/*
 * Computes AWS Signature Version 4 for a request, either as headers to add or as a presigned query
 * string. Both signers check their inputs, then share one routine that builds the canonical
 * request, hashes it into the string to sign and signs that with a derived key. The texts are
 * built in per-thread buffers, and the signers read the scope and the signed header list from
 * there afterwards, so no other signing may run on the thread in between. A small per-thread cache
 * spares the key derivation when secret, day, region and service repeat.
 */
#include "edges/aws/sigv4.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "domain/hex.hpp"
#include "domain/http_field.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "edges/crypto/sha256.hpp"

namespace quorvel::aws {
namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
constexpr std::string_view kScopeTerminator = "aws4_request";
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr std::size_t kDigestLen = edges::kSha256Bytes;

// ---------------------------------------------------------------------------
// Percent-encoding

// Appends `text` encoded exactly once: valid %XX escapes are decoded first, so
// a value that arrives encoded and one that arrives raw give the same result.
void append_reencoded(std::string& out, std::string_view text, bool keep_slash) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Both digits must be present and valid, otherwise the percent sign is taken literally. "%41"
    // becomes "A", but in "a%2" the escape is cut short, so the result is "a%252".
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex::digit_value(text[i + 1]);
      int lo = hex::digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        c = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
      }
    }
    // The test runs on the decoded byte, so with keep_slash a "%2F" comes out as a plain slash.
    if (is_unreserved(static_cast<char>(c)) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      append_percent_escape(out, c);
    }
  }
}

// Writes the path with empty, "." and ".." segments resolved. A trailing slash
// of the original survives; an empty result is "/".
void normalize_path_into(std::string& out, std::string_view path) {
  out.clear();
  std::size_t i = 0;
  // The bound is inclusive so that the piece after a last slash is visited too; it is empty and
  // adds nothing. "/a/./b/../c/" grows as "/a", "/a/b", back to "/a", then "/a/c", and gets its
  // trailing slash at the end.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg.empty() || seg == ".") {
      // nothing
    } else if (seg == "..") {
      // Each kept segment was written with its slash in front, so cutting at the last slash
      // removes exactly one segment. A ".." at the root finds nothing to cut and leaves the text
      // empty.
      auto slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else {
      out.push_back('/');
      out.append(seg);
    }
    i = j + 1;
  }
  // Testing for an empty result first also keeps `path.back()` from being called on an empty path.
  if (out.empty()) {
    out.push_back('/');
  } else if (path.back() == '/') {
    out.push_back('/');
  }
}

void append_canonical_path(std::string& out, std::string_view path, const SignerSettings& settings,
                           std::string& scratch) {
  if (path.empty()) {
    out.push_back('/');
    return;
  }
  std::string_view source = path;
  if (settings.normalize_path) {
    normalize_path_into(scratch, path);
    // `source` now views the scratch buffer, which must stay unchanged until the path has been
    // appended.
    source = scratch;
  }
  // Double encoding treats the path as raw text, so an escape already in it is escaped again and
  // "%20" becomes "%2520". The other branch, which suits S3, encodes just once.
  if (settings.double_encode_path) {
    append_percent_encoded(out, source, true);
  } else {
    append_reencoded(out, source, true);
  }
}

// ---------------------------------------------------------------------------
// Time

// "YYYYMMDDTHHMMSSZ" into out[16].
void format_amz_date(UnixTime time, char out[16]) {
  std::uint64_t secs = time.secs;
  auto days = static_cast<std::int64_t>(secs / 86400);
  auto rem = static_cast<unsigned>(secs % 86400);
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  std::int64_t z = days + 719468;
  // Years are counted from March, which puts the leap day last, in eras of 400 years or 146097
  // days. Day 16677 gives z = 736145, era 5 and doe 5660; then yoe = 15, year = 2015, doy = 182,
  // mp = 5, day = 30 and month = 8, so the text is "20150830T123600Z".
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  if (month <= 2) ++year;
  // Fills the field from its last digit to its first, which pads with zeros: 8 in width 2 gives
  // "08".
  auto put = [](char* p, unsigned v, int width) {
    for (int k = width - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(out, static_cast<unsigned>(year % 10000), 4);
  put(out + 4, month, 2);
  put(out + 6, day, 2);
  out[8] = 'T';
  put(out + 9, rem / 3600, 2);
  put(out + 11, rem / 60 % 60, 2);
  put(out + 13, rem % 60, 2);
  out[15] = 'Z';
}

// ---------------------------------------------------------------------------
// Per-thread state: scratch buffers reused by every signing on the thread, and
// the derived signing keys.

struct SigningKeyEntry {
  // False while the slot is empty or being refilled, so that a lookup skips it.
  bool used = false;
  // Identifies the secret by its SHA-256, so the cache need not hold the secret itself.
  unsigned char secret_digest[kDigestLen] = {};
  char date[8] = {};
  std::string region;
  std::string service;
  edges::HmacSha256 key;  // under kSigning
};

// Names are kept as offsets because the buffer they lie in grows and may move. Values are views
// into the request, the credentials or the caller's Stamp, all of which must outlive the signing.
struct HeaderEntry {
  std::uint32_t name_at, name_len;  // the lower-cased name, in ThreadState::names
  std::string_view value;
  // Position in the input, which breaks ties between equal names since std::sort is not stable.
  std::uint32_t order;
};

// Offsets again, for the same reason: adding a parameter may move query_text.
struct QueryEntry {
  std::uint32_t key_at, key_len, value_at, value_len;  // encoded, in ThreadState::query_text
};

constexpr std::size_t kKeyCacheSize = 4;

struct ThreadState {
  edges::Sha256 work;
  edges::HmacSha256 derive;  // under the intermediate keys while deriving
  std::array<SigningKeyEntry, kKeyCacheSize> keys;
  // The slot that the next cache miss overwrites, taken in turn whether or not it was used lately.
  std::size_t next_victim = 0;

  // These buffers are cleared and refilled rather than freed, so a thread that has signed before
  // rarely allocates. Their contents last until the next use on the thread.
  std::string canonical;
  std::string string_to_sign;
  std::string scope;
  std::string signed_headers;
  std::string names;
  std::string query_text;
  std::string path_scratch;
  // After a signing the entries still hold views into that request; collect_headers clears them
  // before anything reads them again.
  std::vector<HeaderEntry> headers;
  std::vector<QueryEntry> query;

  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
};

// Out of line, so that the compiler cannot carry the thread-local's address
// into the helpers it specialises: each of them would look it up again (a
// call in a shared library) at every use.
[[gnu::noinline]] ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

Error crypto_failure() { return Error(ErrorKind::Unexpected, "the SHA-256 digest of the crypto library failed"); }

// Finds or derives the signing key for (secret, date, region, service).
Result<edges::HmacSha256*> signing_key(ThreadState& st, std::string_view secret, const char date[8],
                                   std::string_view region, std::string_view service) {
  // The digest is taken on each lookup, hit or miss, as it is the part of the cache key that
  // stands for the secret. The pointer returned refers to a cache slot and holds until that slot
  // is refilled.
  std::uint8_t secret_digest[kDigestLen];
  if (!st.work.digest(secret, secret_digest)) return crypto_failure();
  for (auto& e : st.keys) {
    // The public fields are compared first; the digest goes through CRYPTO_memcmp, whose running
    // time does not depend on where the bytes differ.
    if (e.used && std::memcmp(e.date, date, 8) == 0 && e.region == region && e.service == service &&
        CRYPTO_memcmp(e.secret_digest, secret_digest, kDigestLen) == 0) {
      return &e.key;
    }
  }
  // With four slots, the fifth distinct combination replaces the first.
  SigningKeyEntry& e = st.keys[st.next_victim];
  st.next_victim = (st.next_victim + 1) % kKeyCacheSize;
  // Marked unused before the key is touched: if the derivation fails halfway, the old labels must
  // not match a slot whose key may have changed.
  e.used = false;

  // kSecret = "AWS4" + secret; kDate, kRegion, kService, kSigning follow.
  std::string k_secret;
  // Reserving the full length first keeps the appends from moving the string, which would leave a
  // copy of the secret in freed memory that the wipe below cannot reach.
  k_secret.reserve(4 + secret.size());
  k_secret.append("AWS4").append(secret);
  std::uint8_t k[kDigestLen];
  // A view of `k`, so each set_key(k_text) below takes whatever the mac before it wrote there.
  const std::string_view k_text(reinterpret_cast<const char*>(k), kDigestLen);
  // Each result becomes the key of the next HMAC, over date, region, service and "aws4_request" in
  // that order. The chain stops at the first failure, and its outcome is looked at only after both
  // wipes, so they run in either case.
  bool ok = st.derive.set_key(k_secret) && st.derive.mac({date, 8}, k) && st.derive.set_key(k_text) &&
            st.derive.mac(region, k) && st.derive.set_key(k_text) && st.derive.mac(service, k) &&
            st.derive.set_key(k_text) && st.derive.mac(kScopeTerminator, k) && e.key.set_key(k_text);
  OPENSSL_cleanse(k_secret.data(), k_secret.size());
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) return crypto_failure();
  // The labels are stored only once the key is complete, and `used` is set last.
  std::memcpy(e.secret_digest, secret_digest, kDigestLen);
  std::memcpy(e.date, date, 8);
  e.region.assign(region);
  e.service.assign(service);
  e.used = true;
  return &e.key;
}

// ---------------------------------------------------------------------------
// Canonical request pieces

constexpr std::array<std::string_view, 12> kUnsignedHeaders = {
    "authorization", "connection", "expect",           "keep-alive", "proxy-authenticate", "proxy-authorization",
    "te",            "trailer",    "transfer-encoding", "upgrade",   "user-agent",         "x-amzn-trace-id",
};

// Appends the value with surrounding blanks removed and inner runs of blanks
// collapsed to one space.
void append_trimmed_value(std::string& out, std::string_view value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const std::size_t n = value.size();
  // Most values (tokens, dates, hashes, host names) hold no blank at all.
  if (!std::memchr(value.data(), ' ', n) && !std::memchr(value.data(), '\t', n)) {
    out.append(value);
    return;
  }
  std::size_t i = 0;
  while (i < n && blank(value[i])) ++i;
  // Puts one space between words and none at the ends: "  a   b " gives "a b", and a value of
  // blanks alone gives nothing.
  bool first = true;
  while (i < n) {
    // One word, copied whole, then the blanks after it.
    std::size_t j = i;
    while (j < n && !blank(value[j])) ++j;
    if (!first) out.push_back(' ');
    out.append(value.data() + i, j - i);
    first = false;
    while (j < n && blank(value[j])) ++j;
    i = j;
  }
}

enum class Mode { Headers, Query };

// Marks the names for which a caller's own header is dropped, since the signer supplies the value.
// In query mode all stay false, and such headers are signed like the others.
struct Owned {
  // Header names the signer sets itself in header mode.
  bool date = false;
  bool token = false;
  bool content_sha = false;
};

// Starts the header list afresh with the caller's headers, lower-cased, and makes sure that a host
// is among them. The signer's own headers may be added only after this, because it clears both
// buffers.
Result<Unit> collect_headers(ThreadState& st, const SignableRequest& request, const Owned& owned) {
  st.names.clear();
  st.headers.clear();
  bool has_host = false;
  std::uint32_t order = 0;
  for (const HeaderView& h : request.headers) {
    if (h.name.empty()) return Error::invalid_arg("a request header has an empty name");
    if (!http::is_field_name(h.name))
      return Error::invalid_arg("the request header name " + quote(h.name) + " is not an HTTP token");
    // A line break in a value would add a line to the canonical request, where lines separate the
    // parts.
    if (!http::is_field_value(h.value))
      return Error::invalid_arg("the value of the request header " + quote(h.name) +
                                " holds a line break or a NUL byte");
    auto at = static_cast<std::uint32_t>(st.names.size());
    for (char c : h.name) st.names.push_back(ascii_lower(c));
    // Holds only until `names` grows again, so it is used within this round of the loop.
    std::string_view lower(st.names.data() + at, h.name.size());
    // Leaves out headers that concern one connection or that may change on the way, as well as
    // those the signer sets; a second x-amz-date would otherwise be joined to the signer's with a
    // comma.
    bool skip = std::find(kUnsignedHeaders.begin(), kUnsignedHeaders.end(), lower) != kUnsignedHeaders.end() ||
                (owned.date && lower == "x-amz-date") || (owned.token && lower == "x-amz-security-token") ||
                (owned.content_sha && lower == "x-amz-content-sha256");
    if (skip) {
      st.names.resize(at);
      continue;
    }
    if (lower == "host") has_host = true;
    st.headers.push_back({at, static_cast<std::uint32_t>(h.name.size()), h.value, order++});
  }
  // SigV4 requires a signed host. A host header from the caller takes precedence, and request.host
  // fills in when there is none.
  if (!has_host) {
    if (request.host.empty()) return Error::invalid_arg("the request has no host header and no host to sign");
    auto at = static_cast<std::uint32_t>(st.names.size());
    st.names.append("host");
    st.headers.push_back({at, 4, request.host, order++});
  }
  return Unit{};
}

// The name must already be lower-case, as it is appended unchanged, and the value must outlive the
// signing because only a view is kept.
void add_header(ThreadState& st, std::string_view name, std::string_view value) {
  auto at = static_cast<std::uint32_t>(st.names.size());
  st.names.append(name);
  st.headers.push_back(
      {at, static_cast<std::uint32_t>(name.size()), value, static_cast<std::uint32_t>(st.headers.size())});
}

std::string_view header_name(const ThreadState& st, const HeaderEntry& e) {
  return {st.names.data() + e.name_at, e.name_len};
}

// Has to run after the last add_header, since it also writes the list of signed names, for example
// "host;x-amz-date". A repeated name is listed once.
void sort_headers(ThreadState& st) {
  std::sort(st.headers.begin(), st.headers.end(), [&st](const HeaderEntry& a, const HeaderEntry& b) {
    int c = header_name(st, a).compare(header_name(st, b));
    return c != 0 ? c < 0 : a.order < b.order;
  });
  st.signed_headers.clear();
  for (std::size_t i = 0; i < st.headers.size(); ++i) {
    std::string_view name = header_name(st, st.headers[i]);
    if (i > 0 && name == header_name(st, st.headers[i - 1])) continue;
    if (!st.signed_headers.empty()) st.signed_headers.push_back(';');
    st.signed_headers.append(name);
  }
}

// Relies on the sorted order, which puts equal names side by side: x-a with 1 and then x-a with 2
// become the single line "x-a:1,2". Each line, the last included, ends in a line break.
void append_canonical_headers(std::string& out, const ThreadState& st) {
  for (std::size_t i = 0; i < st.headers.size(); ++i) {
    const HeaderEntry& e = st.headers[i];
    std::string_view name = header_name(st, e);
    if (i > 0 && name == header_name(st, st.headers[i - 1])) {
      out.push_back(',');
    } else {
      if (i > 0) out.push_back('\n');
      out.append(name);
      out.push_back(':');
    }
    append_trimmed_value(out, e.value);
  }
  if (!st.headers.empty()) out.push_back('\n');
}

// The caller's query may arrive encoded or raw and is passed with `reencode` set. The signer's own
// values are raw, so a percent sign in them must be escaped and not read as the start of an
// escape.
void add_query_param(ThreadState& st, std::string_view key, std::string_view value, bool reencode) {
  QueryEntry e{};
  e.key_at = static_cast<std::uint32_t>(st.query_text.size());
  if (reencode) {
    append_reencoded(st.query_text, key, false);
  } else {
    append_percent_encoded(st.query_text, key, false);
  }
  e.key_len = static_cast<std::uint32_t>(st.query_text.size() - e.key_at);
  e.value_at = static_cast<std::uint32_t>(st.query_text.size());
  if (reencode) {
    append_reencoded(st.query_text, value, false);
  } else {
    append_percent_encoded(st.query_text, value, false);
  }
  e.value_len = static_cast<std::uint32_t>(st.query_text.size() - e.value_at);
  st.query.push_back(e);
}

void collect_query(ThreadState& st, std::string_view query) {
  st.query_text.clear();
  st.query.clear();
  std::size_t i = 0;
  while (i < query.size()) {
    std::size_t amp = query.find('&', i);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(i, amp - i);
    // Empty pieces are dropped and a key without '=' gets an empty value, so "a=1&&b" yields "a=1"
    // and "b=". Only the first '=' splits: "k=a=b" has the value "a=b".
    if (!param.empty()) {
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) {
        add_query_param(st, param, {}, true);
      } else {
        add_query_param(st, param.substr(0, eq), param.substr(eq + 1), true);
      }
    }
    i = amp + 1;
  }
}

void append_canonical_query(std::string& out, ThreadState& st) {
  // The pointer stays valid because nothing is added to query_text while this function runs.
  const char* base = st.query_text.data();
  // Orders by the encoded text, key first and then value, as SigV4 prescribes; sorting before
  // encoding could give another order.
  std::sort(st.query.begin(), st.query.end(), [base](const QueryEntry& a, const QueryEntry& b) {
    int c = std::string_view(base + a.key_at, a.key_len).compare(std::string_view(base + b.key_at, b.key_len));
    if (c != 0) return c < 0;
    return std::string_view(base + a.value_at, a.value_len) < std::string_view(base + b.value_at, b.value_len);
  });
  for (std::size_t i = 0; i < st.query.size(); ++i) {
    const QueryEntry& e = st.query[i];
    if (i > 0) out.push_back('&');
    out.append(base + e.key_at, e.key_len);
    out.push_back('=');
    out.append(base + e.value_at, e.value_len);
  }
}

Result<Unit> check_inputs(const SignableRequest& request, const SigningKeys& credentials,
                          const SigningParams& params) {
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty())
    return Error(ErrorKind::Credentials, "the credentials have an empty access key id or secret access key");
  // Region and service go into the credential scope, which '/' separates.
  auto scope_part = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_unreserved(c); });
  };
  if (!scope_part(params.region))
    return Error::invalid_arg("the signing region " + quote(params.region) + " is not a region name");
  if (!scope_part(params.service))
    return Error::invalid_arg("the signing name " + quote(params.service) + " is not a service name");
  if (!http::is_field_name(request.method))
    return Error::invalid_arg("the request method " + quote(request.method) + " is not an HTTP method");
  // A caller may give the hash, or a marker such as "UNSIGNED-PAYLOAD", which is signed as it
  // stands. A line break would add a line to the canonical request.
  if (request.payload_hash && (request.payload_hash->empty() ||
                               request.payload_hash->find_first_of("\r\n") != std::string_view::npos))
    return Error::invalid_arg("the payload hash is empty or holds a line break");
  // This is the first second of the year 10000, which the four-digit year of the timestamp cannot
  // express.
  if (params.time.secs >= 253402300800ULL)
    return Error::invalid_arg("the signing time lies beyond the year 9999");
  return Unit{};
}

// The work shared by both modes. On return st.canonical and st.string_to_sign
// hold the texts, `signature` the hex signature.
struct SignInputs {
  Mode mode;
  std::uint32_t expires = 0;
};

// `payload_hash` may point into the array beside it, and the header list views `date_time`, so a
// Stamp must stay in place, uncopied, until its signer is done.
struct Stamp {
  char date_time[16];
  char payload_hash_hex[64];
  std::string_view payload_hash;
};

Result<Unit> build_and_sign(ThreadState& st, const SignableRequest& request, const SigningKeys& credentials,
                            const SigningParams& params, const SignInputs& in, Stamp& stamp, char signature[64]) {
  // Expects inputs that check_inputs has accepted. Headers come before the query, because the
  // presigned query names the signed headers.
  const SignerSettings& settings = params.settings;
  format_amz_date(params.time, stamp.date_time);
  std::string_view date_time(stamp.date_time, 16);

  // Payload hash.
  if (request.payload_hash) {
    stamp.payload_hash = *request.payload_hash;
  } else if (request.body.empty()) {
    stamp.payload_hash = kEmptySha256;
  } else {
    std::uint8_t d[kDigestLen];
    if (!st.work.digest(request.body, d)) return crypto_failure();
    hex::encode_into(d, stamp.payload_hash_hex);
    stamp.payload_hash = {stamp.payload_hash_hex, 64};
  }

  // An empty session token counts as none.
  const bool has_token = credentials.session_token.has_value() && !credentials.session_token->empty();
  const bool sign_token = has_token && settings.sign_session_token;

  // Headers.
  Owned owned;
  if (in.mode == Mode::Headers) {
    owned.date = true;
    // Depends on whether a token exists, not on whether it is signed: the signer sends its own in
    // both cases, so the caller's copy is left out.
    owned.token = has_token;
    owned.content_sha = settings.payload_hash_header;
  }
  QV_CHECK(collect_headers(st, request, owned));
  if (in.mode == Mode::Headers) {
    add_header(st, "x-amz-date", date_time);
    if (sign_token) add_header(st, "x-amz-security-token", *credentials.session_token);
    if (settings.payload_hash_header) add_header(st, "x-amz-content-sha256", stamp.payload_hash);
  }
  sort_headers(st);

  // Scope: date/region/service/aws4_request.
  st.scope.clear();
  // The first eight characters are the day, which gives a scope such as
  // "20150830/us-east-1/iam/aws4_request".
  st.scope.append(stamp.date_time, 8).push_back('/');
  st.scope.append(params.region).push_back('/');
  st.scope.append(params.service).push_back('/');
  st.scope.append(kScopeTerminator);

  // Query.
  std::string_view target = request.target;
  std::string_view path = target;
  std::string_view query;
  if (auto q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
  collect_query(st, query);
  // In query mode the parameters are themselves signed, so they join the caller's before sorting.
  // This must follow collect_query, which empties the list. X-Amz-Signature cannot be among them,
  // as it does not exist yet.
  if (in.mode == Mode::Query) {
    // The largest 32-bit value has ten digits, so twelve bytes hold it with its NUL.
    char expires[12];
    int n = std::snprintf(expires, sizeof expires, "%u", in.expires);
    std::string credential;
    credential.reserve(credentials.access_key_id.size() + 1 + st.scope.size());
    credential.append(credentials.access_key_id).push_back('/');
    credential.append(st.scope);
    add_query_param(st, "X-Amz-Algorithm", kAlgorithm, false);
    add_query_param(st, "X-Amz-Credential", credential, false);
    add_query_param(st, "X-Amz-Date", date_time, false);
    add_query_param(st, "X-Amz-Expires", {expires, static_cast<std::size_t>(n)}, false);
    if (sign_token) add_query_param(st, "X-Amz-Security-Token", *credentials.session_token, false);
    add_query_param(st, "X-Amz-SignedHeaders", st.signed_headers, false);
  }

  // Canonical request.
  std::string& c = st.canonical;
  c.clear();
  c.append(request.method).push_back('\n');
  append_canonical_path(c, path, settings, st.path_scratch);
  c.push_back('\n');
  append_canonical_query(c, st);
  c.push_back('\n');
  append_canonical_headers(c, st);
  // The header block already ends with a line break, so this one makes the blank line that the
  // format puts before the signed header names.
  c.push_back('\n');
  c.append(st.signed_headers).push_back('\n');
  c.append(stamp.payload_hash);

  // String to sign.
  std::uint8_t d[kDigestLen];
  if (!st.work.digest(c, d)) return crypto_failure();
  std::string& s = st.string_to_sign;
  s.clear();
  s.append(kAlgorithm).push_back('\n');
  s.append(date_time).push_back('\n');
  s.append(st.scope).push_back('\n');
  // Makes room for 64 hex digits, two per digest byte, and encodes straight into the string.
  std::size_t at = s.size();
  s.resize(at + 64);
  hex::encode_into(d, s.data() + at);

  // Signature.
  QV_TRY(key, signing_key(st, credentials.secret_access_key, stamp.date_time, params.region, params.service));
  std::uint8_t mac[kDigestLen];
  if (!key->mac(s, mac)) return crypto_failure();
  hex::encode_into(mac, signature);
  return Unit{};
}

void fill_trace(const ThreadState& st, SigningTrace* trace) {
  // Copies the texts, since the next signing on this thread overwrites the buffers.
  if (!trace) return;
  trace->canonical_request = st.canonical;
  trace->string_to_sign = st.string_to_sign;
}

}  // namespace

Result<void> sign_headers_into(const SignableRequest& request, const SigningKeys& credentials,
                               const SigningParams& params, SigningOutput& out, SigningTrace* trace) {
  // Both checks return before `out` is written, so a failed signing leaves its old contents in
  // place.
  QV_CHECK(check_inputs(request, credentials, params));
  ThreadState& st = thread_state();
  Stamp stamp;
  char signature[64];
  QV_CHECK(build_and_sign(st, request, credentials, params, {Mode::Headers}, stamp, signature));
  fill_trace(st, trace);

  // Each header is written over the one the last signing left in its place,
  // so a warm `out` keeps its room.
  std::size_t count = 0;
  // The reference returned lasts only until the next call, which may grow the vector; that is why
  // authorization is fetched last.
  auto header = [&out, &count](std::string_view name) -> std::string& {
    if (out.headers.size() == count) out.headers.emplace_back();
    Header& h = out.headers[count++];
    h.name.assign(name);
    return h.value;
  };
  out.signature.assign(signature, 64);
  header("x-amz-date").assign(stamp.date_time, 16);
  if (credentials.session_token && !credentials.session_token->empty())
    header("x-amz-security-token").assign(*credentials.session_token);
  if (params.settings.payload_hash_header) header("x-amz-content-sha256").assign(stamp.payload_hash);
  std::string& auth = header("authorization");
  // The string may still hold the authorization of the last signing, and what follows only
  // appends.
  auth.clear();
  auth.reserve(kAlgorithm.size() + 40 + credentials.access_key_id.size() + st.scope.size() +
               st.signed_headers.size() + 64);
  auth.append(kAlgorithm).append(" Credential=").append(credentials.access_key_id).push_back('/');
  auth.append(st.scope).append(", SignedHeaders=").append(st.signed_headers).append(", Signature=");
  auth.append(signature, 64);
  // Cuts off what a longer signing left behind: after four headers with a token and a payload
  // hash, a signing without a token writes three, and the fourth has to go.
  out.headers.resize(count);
  return {};
}

Result<SigningOutput> sign_headers(const SignableRequest& request, const SigningKeys& credentials,
                                   const SigningParams& params, SigningTrace* trace) {
  SigningOutput out;
  // Four is the most that can be written: date, token, payload hash and authorization.
  out.headers.reserve(4);
  QV_CHECK(sign_headers_into(request, credentials, params, out, trace));
  return out;
}

Result<PresignOutput> presign(const SignableRequest& request, const SigningKeys& credentials,
                              const SigningParams& params, std::uint32_t expires_secs, SigningTrace* trace) {
  if (expires_secs == 0 || expires_secs > kMaxPresignSeconds)
    return Error::invalid_arg("a presigned request is valid for 1 to " + std::to_string(kMaxPresignSeconds) +
                              " seconds; " + std::to_string(expires_secs) + " was asked for");
  QV_CHECK(check_inputs(request, credentials, params));
  ThreadState& st = thread_state();
  Stamp stamp;
  char signature[64];
  QV_CHECK(build_and_sign(st, request, credentials, params, {Mode::Query, expires_secs}, stamp, signature));
  fill_trace(st, trace);

  // The caller's query as given, then the X-Amz-* parameters in canonical
  // order, the signature last.
  std::string_view query;
  if (auto q = request.target.find('?'); q != std::string_view::npos) query = request.target.substr(q + 1);
  PresignOutput out;
  out.signature.assign(signature, 64);
  std::string& qs = out.query;
  // Only an estimate to spare reallocations; the string grows if encoding needs more.
  qs.reserve(query.size() + 300 + (credentials.session_token ? credentials.session_token->size() * 2 : 0));
  qs.append(query);
  auto param = [&qs](std::string_view key, std::string_view value) {
    if (!qs.empty()) qs.push_back('&');
    qs.append(key).push_back('=');
    append_percent_encoded(qs, value, false);
  };
  std::string_view date_time(stamp.date_time, 16);
  const bool has_token = credentials.session_token && !credentials.session_token->empty();
  param("X-Amz-Algorithm", kAlgorithm);
  // Written in two parts to avoid building the joined text; "%2F" is the encoded slash between key
  // id and scope, so the value equals the one that was signed.
  if (!qs.empty()) qs.push_back('&');
  qs.append("X-Amz-Credential=");
  append_percent_encoded(qs, credentials.access_key_id, false);
  qs.append("%2F");
  append_percent_encoded(qs, st.scope, false);
  param("X-Amz-Date", date_time);
  param("X-Amz-Expires", std::to_string(expires_secs));
  if (has_token && params.settings.sign_session_token) param("X-Amz-Security-Token", *credentials.session_token);
  param("X-Amz-SignedHeaders", st.signed_headers);
  param("X-Amz-Signature", {signature, 64});
  // With sign_session_token off, the token was not part of the signed query but still has to
  // travel with the request, so it is added after the signature.
  if (has_token && !params.settings.sign_session_token) param("X-Amz-Security-Token", *credentials.session_token);
  return out;
}

std::string canonical_path(std::string_view path, const SignerSettings& settings) {
  std::string out;
  // Uses a scratch string of its own, so the thread's signing buffers stay untouched.
  std::string scratch;
  append_canonical_path(out, path, settings, scratch);
  return out;
}

std::string canonical_query(std::string_view query) {
  // Refills the thread's query buffers. "b=2&a=1&a" comes back as "a=&a=1&b=2".
  ThreadState& st = thread_state();
  collect_query(st, query);
  std::string out;
  append_canonical_query(out, st);
  return out;
}

std::string amz_date(UnixTime time) {
  char buf[16];
  format_amz_date(time, buf);
  // The buffer has no NUL, hence the explicit length.
  return std::string(buf, 16);
}

}  // namespace quorvel::aws
