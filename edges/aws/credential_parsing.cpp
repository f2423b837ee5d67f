/*
 * Turns what credential sources return, JSON or XML text, into AwsCredentials or a cached SSO
 * token, or into a refusal that says what is wrong. JSON passes through parse_object, which reads
 * the entire text into a Value tree, and small member helpers then pick out and check the fields;
 * the STS XML is searched by tag name instead. The JSON helpers take a `what` phrase that opens
 * their messages, so the reader learns which document was at fault. Written dates from every
 * format go through parse_aws_timestamp. No state is kept between calls.
 */
#include "edges/aws/credential_parsing.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "domain/civil_time.hpp"
#include "domain/hex.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"
#include "domain/json/writer.hpp"
#include "domain/result.hpp"

namespace quorvel::aws {
namespace {

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

// Reads exactly n digits starting at `at`. The length is tested first, so callers may ask past the
// end, and `out` is written only on success. With the two and four digit fields used here the sum
// cannot overflow.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The month must already be known to lie in 1 to 12, because it indexes the table. The century
// rule makes 2000 a leap year and 1900 not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A credential document read whole into a small tree first, so that a
// document is refused for any fault wherever it lies, and its members are
// then judged in a fixed order whatever order they came in.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;  // a string's content; a scalar (or a top member) as written
  // An object's members in document order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<Value> values;

  // The member's value, the last one where a key repeats; none when absent.
  const Value* find(std::string_view key) const {
    // The test comes before the decrement, so index 0 is visited and the unsigned counter does not
    // wrap inside the body. A value that is not an object has no keys and yields none.
    for (std::size_t i = keys.size(); i-- > 0;)
      if (keys[i] == key) return &values[i];
    return nullptr;
  }
  bool is_null() const { return kind == Kind::Null; }
};

// Containers nested deeper than this refuse the document.
constexpr int kMaxDepth = 32;

// Reads one value and, by recursion, those inside it. `out` must be a fresh Value, and the top
// value has depth 0. On false the reader holds the error, which parse_object turns into text.
bool read_tree(json::Reader& r, std::string_view doc, Value& out, int depth) {
  const int c = r.peek_token();
  if (c == '{' || c == '[') {
    // Depths 0 to 31 pass, so 32 nested containers are accepted and the next one is refused. This
    // bounds the recursion, and with it the stack a document can use.
    if (depth == kMaxDepth) return r.fail_here("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    const std::size_t start = r.index();
    if (!r.enter()) return false;
    bool first = true;
    if (c == '{') {
      out.kind = Value::Kind::Object;
      for (;;) {
        std::string_view key;
        const int step = r.next_key(first, key);
        if (step < 0) return false;
        if (step == 0) break;
        // The key is only a view, so it is copied before reading goes on. Both vectors grow
        // together to keep keys[i] paired with values[i]. The nested call changes only the child's
        // own vectors, so the reference to back() stays valid.
        out.keys.emplace_back(key);
        out.values.emplace_back();
        if (!r.object_colon() || !read_tree(r, doc, out.values.back(), depth + 1)) return false;
      }
    } else {
      out.kind = Value::Kind::Array;
      for (;;) {
        const int step = r.next_element(first);
        if (step < 0) return false;
        if (step == 0) break;
        Value element;  // read for its faults; the documents use no array
        if (!read_tree(r, doc, element, depth + 1)) return false;
      }
    }
    r.advance();  // the closing bracket
    r.leave();
    // A member of the top object keeps its text for messages that show it.
    if (depth == 1) out.text = std::string(doc.substr(start, r.index() - start));
    return true;
  }
  if (c == '"') {
    out.kind = Value::Kind::String;
    return r.read_string(out.text);
  }
  if (c == 'n') {
    bool is_null = false;
    // `kind` is Null from the start, so a null needs no assignment.
    return r.read_null(is_null);
  }
  if (c == 't' || c == 'f') {
    out.kind = Value::Kind::Bool;
    bool b = false;
    if (!r.read_bool(b)) return false;
    out.text = b ? "true" : "false";
    return true;
  }
  // A number (or a fault skip_value reports): kept as written. An exponent
  // past what 32 bits count is refused wherever it stands.
  const std::size_t start = r.index();
  if (!r.skip_value()) return false;
  out.kind = Value::Kind::Number;
  out.text = std::string(doc.substr(start, r.index() - start));
  if (const std::size_t e = out.text.find_first_of("eE"); e != std::string::npos) {
    std::string_view exponent = std::string_view(out.text).substr(e + 1);
    if (exponent.front() == '+' || exponent.front() == '-') exponent.remove_prefix(1);
    // Drops leading zeros so that the length shows the size. For an exponent of zeros alone the
    // search finds nothing, and the minimum turns that into removing everything.
    exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
    // Ten-digit strings compare as text just as their numbers do, so no conversion that could
    // overflow is needed. "1e2147483647" passes and "1e2147483648" is refused.
    if (exponent.size() > 10 || (exponent.size() == 10 && exponent > "2147483647"))
      return r.fail_here("exponent overflow");
  }
  return true;
}

// The document's top-level object, or a refusal naming `what`.
Result<Value> parse_object(std::string_view text, std::string_view what) {
  json::Reader r(text);
  Value v;
  // Besides a readable value, the end of the text must follow, so a second value after the object
  // is refused.
  if (!read_tree(r, text, v, 0) || !r.end()) return refusal(std::string(what) + " is not JSON: " + r.error_text());
  if (v.kind != Value::Kind::Object) return refusal(std::string(what) + " is not a JSON object");
  return v;
}

// A string member; none when absent or null. A member of another type is refused.
Result<std::optional<std::string>> string_member(const Value& o, std::string_view name, std::string_view what) {
  const Value* v = o.find(name);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (v->kind != Value::Kind::String) return refusal(std::string(what) + ": " + std::string(name) + " is not a string");
  return std::optional<std::string>(v->text);
}

// Absent, null and empty all give the same "has no" message; a value of another type is refused by
// string_member before that.
Result<std::string> required_string(const Value& o, std::string_view name, std::string_view what) {
  QV_TRY(v, string_member(o, name, what));
  if (!v || v->empty()) return refusal(std::string(what) + " has no " + std::string(name));
  return std::move(*v);
}

// An absent, null or empty time means no expiry, but one that cannot be read refuses the document.
// The inner message starts with the quoted text, so it follows on from the member's name.
Result<std::optional<UnixTime>> optional_timestamp(const Value& o, std::string_view name, std::string_view what) {
  QV_TRY(v, string_member(o, name, what));
  if (!v || v->empty()) return std::optional<UnixTime>{};
  auto t = parse_aws_timestamp(*v);
  if (!t) return refusal(std::string(what) + ": " + std::string(name) + " " + t.error().message());
  return std::optional<UnixTime>(*t);
}

// Milliseconds since the epoch from a number as written: whole numbers are
// exact; anything else (a fraction, an exponent, digits past 64 bits) is
// the nearest double, truncated. Too large for an int64 is "out of range",
// below zero "negative".
Result<std::int64_t> epoch_millis(std::string_view number, std::string_view what) {
  auto out_of_range = [&] { return refusal(std::string(what) + ": expiration is out of range"); };
  auto negative = [&] { return refusal(std::string(what) + ": expiration is negative"); };
  const bool minus = !number.empty() && number.front() == '-';
  const std::string_view digits = number.substr(minus ? 1 : 0);
  if (digits.find_first_of(".eE") == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    bool fits = true;
    for (char d : digits) {
      const auto digit = static_cast<std::uint64_t>(d - '0');
      // Tests for overflow before multiplying. With magnitude 1844674407370955161 a next digit 5
      // gives exactly UINT64_MAX and fits; for digit 6 the bound drops to 1844674407370955160 and
      // the number does not.
      if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
      if (!fits) break;
      magnitude = magnitude * 10 + digit;
    }
    if (minus) {
      if (!fits || magnitude != 0) return negative();  // -0 is zero
      return std::int64_t{0};
    }
    // Numbers written without a point or exponent are settled in this branch and do not reach the
    // double conversion, so large values lose no digits.
    if (!fits || magnitude > static_cast<std::uint64_t>(INT64_MAX)) return out_of_range();
    return static_cast<std::int64_t>(magnitude);
  }
  // A zero scaled past the doubles' range ("0e400") is refused as out of
  // range, as a magnitude that large would be: it is no time a clock means.
  const std::size_t e = digits.find_first_of("eE");
  if (e != std::string_view::npos && digits.substr(0, e).find_first_not_of("0.") == std::string_view::npos) {
    const std::size_t dot = digits.find('.');
    // Counts the digits after the point, since each lowers the power of ten by one. "0.00e310" has
    // two, giving 308, which is let through as zero; "0.00e311" gives 309 and is refused.
    const auto fraction = static_cast<std::int64_t>(dot == std::string_view::npos || dot > e ? 0 : e - dot - 1);
    std::string_view exponent = digits.substr(e + 1);
    const bool below = !exponent.empty() && exponent.front() == '-';
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
    std::int64_t scale = 0;
    // The cap keeps a long exponent from overflowing: ten times 2^40 plus a digit still fits an
    // int64, and the cap is far above the 308 tested next.
    for (char d : exponent) scale = std::min<std::int64_t>(scale * 10 + (d - '0'), std::int64_t{1} << 40);
    if (!below && scale - fraction > 308) return out_of_range();
  }
  // strtod gives infinity past the largest double and zero below the
  // smallest, as the number's value would be.
  const std::string copy(number);
  const double d = std::strtod(copy.c_str(), nullptr);
  // INT64_MAX has no exact double, so the test is against 2^63, the first value the cast cannot
  // hold. The range is tested before the sign, so "-1e999" is reported as out of range. "1.5e3"
  // gives 1500, and "-0.0" gives zero.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(d) || d >= kLimit) return out_of_range();
  if (d < 0) return negative();
  return static_cast<std::int64_t>(d);
}

// Key id, secret, token and expiry under the given member names.
Result<AwsCredentials> credentials_from(const Value& o, std::string_view what, std::string_view key_name,
                                        std::string_view secret_name, std::string_view token_name,
                                        std::string_view expiry_name) {
  // The members are checked in this order, so a document with several faults gives the same
  // message however its members are arranged. An empty token is treated as none.
  AwsCredentials c;
  QV_TRY(key, required_string(o, key_name, what));
  QV_TRY(secret, required_string(o, secret_name, what));
  QV_TRY(token, string_member(o, token_name, what));
  QV_TRY(expiry, optional_timestamp(o, expiry_name, what));
  c.access_key_id = std::move(key);
  c.secret_access_key = std::move(secret);
  if (token && !token->empty()) c.session_token = std::move(*token);
  c.expiry = expiry;
  return c;
}


// Decodes in a single pass and does not look again at what it wrote, so "&amp;lt;" becomes "&lt;"
// and not "<". An entity it does not know stays as written: the ampersand is copied and the scan
// goes on behind it.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t semi = s.find(';', i);
    // Without a semicolon at most 12 characters on, the ampersand is plain text. The longest
    // decimal code point, "&#1114111;", needs 9.
    if (semi == std::string_view::npos || semi - i > 12) {
      out.push_back('&');
      continue;
    }
    std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = true;
    if (name == "amp") out.push_back('&');
    else if (name == "lt") out.push_back('<');
    else if (name == "gt") out.push_back('>');
    else if (name == "quot") out.push_back('"');
    else if (name == "apos") out.push_back('\'');
    else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits_text(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      // `end` is set only when there are digits, so the test below checks for an empty string
      // before it reads *end. "&#x26;" is read as base 16 and gives an ampersand. Zero and values
      // above 0x10FFFF are left undecoded.
      unsigned long cp = digits_text.empty() ? 0 : std::strtoul(digits_text.c_str(), &end, hex ? 16 : 10);
      if (digits_text.empty() || *end != '\0' || cp == 0 || cp > 0x10FFFF) done = false;
      else quorvel::json::append_utf8(out, static_cast<std::uint32_t>(cp));
    } else {
      done = false;
    }
    if (!done) {
      out.push_back('&');
      continue;
    }
    // Moves to the semicolon; the loop's own step then goes past it.
    i = semi;
  }
  return out;
}

}  // namespace

// Reads the date and time at fixed positions, as in 2024-05-01T12:30:45, then an optional fraction
// and a required zone. The result is in UTC.
Result<UnixTime> parse_aws_timestamp(std::string_view s) {
  // Quotes at most 64 bytes of the input, to keep the message short when the text is something
  // else entirely.
  auto bad = [&] { return refusal("\"" + std::string(s.substr(0, 64)) + "\" is not an RFC 3339 timestamp"); };
  int year, month, day, hour, minute, second;
  // The size test has to stand before the first s[4], because the separators are read by index
  // without a check of their own.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  // The month is tested before days_in_month uses it as an index. Second 60 is let through here
  // for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return bad();
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    std::size_t start = ++i;
    // The scale is the worth of the next digit in nanoseconds: ".5" adds 500,000,000. After nine
    // digits it has fallen to zero, so further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  std::int64_t offset = 0;
  std::string_view zone = s.substr(i);
  // An empty zone matches neither this branch nor the next, so a time without a zone is refused
  // instead of being taken for UTC.
  if (zone == "Z" || zone == "z" || zone == "UTC" || zone == "+00:00" || zone == "-00:00") {
  } else if (zone.size() == 6 || zone.size() == 5) {
    int oh, om;
    bool colon = zone.size() == 6;
    if ((zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || (colon && zone[3] != ':') ||
        !digits(zone, colon ? 4 : 3, 2, om) || oh > 23 || om > 59)
      return bad();
    // The offset is how far local time runs ahead of UTC and is subtracted below: 12:00 at
    // "+02:00" gives 7200 seconds and becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return bad();
  }
  if (second == 60) second = 59;  // a leap second counts as the second before it
  std::int64_t days = days_from_civil(CivilDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)});
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // UnixTime counts unsigned seconds, so times before 1970 are refused. The offset can cause this
  // too: 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800.
  if (secs < 0) return bad();
  return UnixTime{static_cast<std::uint64_t>(secs), nanos};
}

// The fraction of a second is dropped. A time that has no civil date is written as its plain count
// of seconds.
std::string format_aws_timestamp(UnixTime time) {
  auto civil = civil_from_unix(time.secs);
  if (!civil) return std::to_string(time.secs);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02uZ", static_cast<int>(civil->date.year),
                unsigned{civil->date.month}, unsigned{civil->date.day}, unsigned{civil->hour},
                unsigned{civil->minute}, unsigned{civil->second});
  return buf;
}

Result<AwsCredentials> parse_process_credentials(std::string_view text) {
  constexpr std::string_view what = "the credential_process output";
  QV_TRY(o, parse_object(text, what));
  const Value* version = o.find("Version");
  if (!version) return refusal(std::string(what) + " has no Version");
  // The version is compared as written, so 1 passes, while 1.0, 1e0 and the string "1" are
  // refused.
  if (version->kind != Value::Kind::Number || version->text != "1") {
    // A string is shown with its quotes, so that "1" can be told from the number 1. A null has no
    // text in the tree and must be spelled out; an object or array shows the source text that
    // read_tree kept.
    const std::string shown = version->kind == Value::Kind::String ? json::string_literal(version->text)
                              : version->kind == Value::Kind::Null ? "null"
                                                                   : version->text;
    return refusal(std::string(what) + " has Version " + reply_excerpt(shown, 64) + "; only Version 1 is understood");
  }
  return credentials_from(o, what, "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration");
}

Result<AwsCredentials> parse_metadata_credentials(std::string_view text) {
  constexpr std::string_view what = "the credentials document";
  QV_TRY(o, parse_object(text, what));
  QV_TRY(code, string_member(o, "Code", what));
  // Tested before the keys, so that a reply reporting a failure gives its own reason instead of a
  // missing key. A reply without a Code goes on to the keys.
  if (code && *code != "Success") {
    std::string message = std::string(what) + " reports Code " + *code;
    // A Message of the wrong type is passed over rather than refused, because the Code is the more
    // useful error to report.
    auto m = string_member(o, "Message", what);
    if (m && m.value() && !m.value()->empty()) message += ": " + *m.value();
    return refusal(std::move(message));
  }
  return credentials_from(o, what, "AccessKeyId", "SecretAccessKey", "Token", "Expiration");
}

// Does not use credentials_from, because the expiry here is a number of milliseconds and not a
// written date.
Result<AwsCredentials> parse_sso_role_credentials(std::string_view text) {
  constexpr std::string_view what = "the SSO portal's reply";
  QV_TRY(o, parse_object(text, what));
  const Value* role = o.find("roleCredentials");
  if (!role || role->kind != Value::Kind::Object) return refusal(std::string(what) + " has no roleCredentials");
  const Value& rc = *role;
  AwsCredentials c;
  QV_TRY(key, required_string(rc, "accessKeyId", what));
  QV_TRY(secret, required_string(rc, "secretAccessKey", what));
  QV_TRY(token, string_member(rc, "sessionToken", what));
  c.access_key_id = std::move(key);
  c.secret_access_key = std::move(secret);
  if (token && !token->empty()) c.session_token = std::move(*token);
  if (const Value* exp = rc.find("expiration"); exp && !exp->is_null()) {
    if (exp->kind != Value::Kind::Number) return refusal(std::string(what) + ": expiration is not a number");
    QV_TRY(ms, epoch_millis(exp->text, what));
    // epoch_millis gives no negative value, so both casts keep it intact: 1700000000123 becomes
    // 1700000000 seconds and 123,000,000 nanoseconds.
    c.expiry = UnixTime{static_cast<std::uint64_t>(ms / 1000), static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  return c;
}

// The expiry is required here, unlike in the key documents. It is returned as read and not
// compared with the current time.
Result<SsoCachedToken> parse_sso_token_cache(std::string_view text) {
  constexpr std::string_view what = "the cached SSO token";
  QV_TRY(o, parse_object(text, what));
  QV_TRY(token, required_string(o, "accessToken", what));
  QV_TRY(expires, required_string(o, "expiresAt", what));
  auto t = parse_aws_timestamp(expires);
  if (!t) return refusal(std::string(what) + ": expiresAt " + t.error().message());
  return SsoCachedToken{std::move(token), *t};
}

// The AWS CLI names its cached SSO tokens by the SHA-1 of the key in hex, so any other digest
// would miss the files it wrote. The buffer fits the longest digest, and `len` gives the 20 bytes
// really used.
std::string sso_cache_file_name(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
  return hex::encode(std::span<const std::uint8_t>(digest, len)) + ".json";
}

namespace {

// The undecoded content of the first <tag>...</tag>.
std::optional<std::string_view> xml_raw(std::string_view xml, std::string_view tag) {
  // The closing bracket is left out so that a tag with attributes is found as well.
  std::string open = "<" + std::string(tag);
  std::size_t pos = 0;
  // The character after the name decides whether it is the whole name. When looking for "Code",
  // "<CodeType>" matches at first, but the T sends the search on from there.
  while ((pos = xml.find(open, pos)) != std::string_view::npos) {
    std::size_t after = pos + open.size();
    if (after >= xml.size()) return std::nullopt;
    char c = xml[after];
    if (c == '/') return std::string_view();  // <Tag/>: an empty element
    if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      std::size_t gt = xml.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      if (xml[gt - 1] == '/') return std::string_view();
      std::string close = "</" + std::string(tag) + ">";
      std::size_t end = xml.find(close, gt + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return xml.substr(gt + 1, end - gt - 1);
    }
    pos = after;
  }
  return std::nullopt;
}

}  // namespace

// Decoding comes after the element is cut out, so an escaped "&lt;" in its content cannot be
// mistaken for the start of a tag.
std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  auto raw = xml_raw(xml, tag);
  if (!raw) return std::nullopt;
  return decode_entities(*raw);
}

Result<AwsCredentials> parse_sts_credentials(std::string_view xml) {
  // The fields are then searched for only inside this element. It is taken undecoded because each
  // field is decoded by xml_text, and decoding twice would change values that contain entities.
  auto block = xml_raw(xml, "Credentials");
  if (!block) return refusal("the STS reply has no Credentials element");
  AwsCredentials c;
  auto key = xml_text(*block, "AccessKeyId");
  auto secret = xml_text(*block, "SecretAccessKey");
  if (!key || key->empty()) return refusal("the STS reply has no AccessKeyId");
  if (!secret || secret->empty()) return refusal("the STS reply has no SecretAccessKey");
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  if (auto token = xml_text(*block, "SessionToken"); token && !token->empty()) c.session_token = std::move(*token);
  // A missing or empty Expiration leaves the expiry unset, while one that cannot be read refuses
  // the whole reply.
  if (auto exp = xml_text(*block, "Expiration"); exp && !exp->empty()) {
    auto t = parse_aws_timestamp(*exp);
    if (!t) return refusal("the STS reply's Expiration " + t.error().message());
    c.expiry = *t;
  }
  return c;
}


std::string reply_excerpt(std::string_view body, std::size_t max) {
  // The loop below steps back while the first byte left out is a UTF-8 continuation byte. With
  // "abc" followed by a two-byte letter and a max of 4, the cut moves from 4 to 3 and the result
  // is "abc...".
  std::size_t n = std::min(body.size(), max);
  // Do not cut a multi-byte sequence.
  while (n < body.size() && n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  std::string out(body.substr(0, n));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t'))
    out.pop_back();
  // Compares the cut with the body, not with the trimmed text, so losing only trailing blanks adds
  // no dots. The dots are not counted in `max`, so the result can be three bytes longer.
  if (n < body.size()) out += "...";
  return out;
}

}  // namespace quorvel::aws
