#include "edges/aws/credential_parsing.hpp"

#include "domain/json/utf8.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "domain/civil_time.hpp"

namespace quorvel::aws {
namespace json = boost::json;
namespace {

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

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

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The parsed JSON object, or a refusal naming `what`.
Result<json::object> parse_object(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return refusal(std::string(what) + " is not JSON: " + ec.message());
  if (!v.is_object()) return refusal(std::string(what) + " is not a JSON object");
  return std::move(v.as_object());
}

// A string member; none when absent or null. A member of another type is refused.
Result<std::optional<std::string>> string_member(const json::object& o, std::string_view name, std::string_view what) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>{};
  if (!it->value().is_string())
    return refusal(std::string(what) + ": " + std::string(name) + " is not a string");
  return std::optional<std::string>(std::string(it->value().as_string()));
}

Result<std::string> required_string(const json::object& o, std::string_view name, std::string_view what) {
  auto v = string_member(o, name, what);
  if (!v) return std::move(v).error();
  if (!v.value() || v.value()->empty()) return refusal(std::string(what) + " has no " + std::string(name));
  return std::move(*v.value());
}

Result<std::optional<UnixTime>> optional_timestamp(const json::object& o, std::string_view name,
                                                   std::string_view what) {
  auto v = string_member(o, name, what);
  if (!v) return std::move(v).error();
  if (!v.value() || v.value()->empty()) return std::optional<UnixTime>{};
  auto t = parse_aws_timestamp(*v.value());
  if (!t) return refusal(std::string(what) + ": " + std::string(name) + " " + t.error().message());
  return std::optional<UnixTime>(*t);
}

// Key id, secret, token and expiry under the given member names.
Result<AwsCredentials> credentials_from(const json::object& o, std::string_view what, std::string_view key_name,
                                        std::string_view secret_name, std::string_view token_name,
                                        std::string_view expiry_name) {
  AwsCredentials c;
  auto key = required_string(o, key_name, what);
  if (!key) return std::move(key).error();
  auto secret = required_string(o, secret_name, what);
  if (!secret) return std::move(secret).error();
  auto token = string_member(o, token_name, what);
  if (!token) return std::move(token).error();
  auto expiry = optional_timestamp(o, expiry_name, what);
  if (!expiry) return std::move(expiry).error();
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  if (token.value() && !token.value()->empty()) c.session_token = std::move(*token.value());
  c.expiry = *expiry;
  return c;
}


std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    std::size_t semi = s.find(';', i);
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
    i = semi;
  }
  return out;
}

}  // namespace

Result<UnixTime> parse_aws_timestamp(std::string_view s) {
  auto bad = [&] { return refusal("\"" + std::string(s.substr(0, 64)) + "\" is not an RFC 3339 timestamp"); };
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return bad();
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return bad();
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    std::size_t start = ++i;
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
  if (zone == "Z" || zone == "z" || zone == "UTC" || zone == "+00:00" || zone == "-00:00") {
  } else if (zone.size() == 6 || zone.size() == 5) {
    int oh, om;
    bool colon = zone.size() == 6;
    if ((zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || (colon && zone[3] != ':') ||
        !digits(zone, colon ? 4 : 3, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (zone[0] == '+' ? 1 : -1);
  } else {
    return bad();
  }
  if (second == 60) second = 59;  // a leap second counts as the second before it
  std::int64_t days = days_from_civil(CivilDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)});
  std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  if (secs < 0) return bad();
  return UnixTime{static_cast<std::uint64_t>(secs), nanos};
}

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
  auto o = parse_object(text, what);
  if (!o) return std::move(o).error();
  auto it = o->find("Version");
  if (it == o->end()) return refusal(std::string(what) + " has no Version");
  if (!it->value().is_int64() || it->value().as_int64() != 1) {
    return refusal(std::string(what) + " has Version " + json::serialize(it->value()) +
                   "; only Version 1 is understood");
  }
  return credentials_from(*o, what, "AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration");
}

Result<AwsCredentials> parse_metadata_credentials(std::string_view text) {
  constexpr std::string_view what = "the credentials document";
  auto o = parse_object(text, what);
  if (!o) return std::move(o).error();
  auto code = string_member(*o, "Code", what);
  if (!code) return std::move(code).error();
  if (code.value() && *code.value() != "Success") {
    std::string message = std::string(what) + " reports Code " + *code.value();
    auto m = string_member(*o, "Message", what);
    if (m && m.value() && !m.value()->empty()) message += ": " + *m.value();
    return refusal(std::move(message));
  }
  return credentials_from(*o, what, "AccessKeyId", "SecretAccessKey", "Token", "Expiration");
}

Result<AwsCredentials> parse_sso_role_credentials(std::string_view text) {
  constexpr std::string_view what = "the SSO portal's reply";
  auto o = parse_object(text, what);
  if (!o) return std::move(o).error();
  auto it = o->find("roleCredentials");
  if (it == o->end() || !it->value().is_object()) return refusal(std::string(what) + " has no roleCredentials");
  const json::object& rc = it->value().as_object();
  AwsCredentials c;
  auto key = required_string(rc, "accessKeyId", what);
  if (!key) return std::move(key).error();
  auto secret = required_string(rc, "secretAccessKey", what);
  if (!secret) return std::move(secret).error();
  auto token = string_member(rc, "sessionToken", what);
  if (!token) return std::move(token).error();
  c.access_key_id = std::move(*key);
  c.secret_access_key = std::move(*secret);
  if (token.value() && !token.value()->empty()) c.session_token = std::move(*token.value());
  auto exp = rc.find("expiration");
  if (exp != rc.end() && !exp->value().is_null()) {
    const json::value& v = exp->value();
    // Milliseconds since the epoch, 0 to the int64 maximum; a number beyond
    // that, or one that is no number at all (the parser reads some texts as
    // NaN or infinity), is refused before any conversion: such a double does
    // not convert to an integer.
    constexpr double kLimit = 9223372036854775808.0;  // 2^63
    std::int64_t ms;
    if (v.is_int64()) {
      ms = v.as_int64();
    } else if (v.is_uint64()) {
      if (v.as_uint64() > static_cast<std::uint64_t>(INT64_MAX))
        return refusal(std::string(what) + ": expiration is out of range");
      ms = static_cast<std::int64_t>(v.as_uint64());
    } else if (v.is_double()) {
      double d = v.as_double();
      if (!std::isfinite(d) || d >= kLimit) return refusal(std::string(what) + ": expiration is out of range");
      ms = d < 0 ? -1 : static_cast<std::int64_t>(d);
    } else {
      return refusal(std::string(what) + ": expiration is not a number");
    }
    if (ms < 0) return refusal(std::string(what) + ": expiration is negative");
    c.expiry = UnixTime{static_cast<std::uint64_t>(ms / 1000), static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
  }
  return c;
}

Result<SsoCachedToken> parse_sso_token_cache(std::string_view text) {
  constexpr std::string_view what = "the cached SSO token";
  auto o = parse_object(text, what);
  if (!o) return std::move(o).error();
  auto token = required_string(*o, "accessToken", what);
  if (!token) return std::move(token).error();
  auto expires = required_string(*o, "expiresAt", what);
  if (!expires) return std::move(expires).error();
  auto t = parse_aws_timestamp(*expires);
  if (!t) return refusal(std::string(what) + ": expiresAt " + t.error().message());
  return SsoCachedToken{std::move(*token), *t};
}

std::string sso_cache_file_name(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2 + 5);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  out += ".json";
  return out;
}

namespace {

// The undecoded content of the first <tag>...</tag>.
std::optional<std::string_view> xml_raw(std::string_view xml, std::string_view tag) {
  std::string open = "<" + std::string(tag);
  std::size_t pos = 0;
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

std::optional<std::string> xml_text(std::string_view xml, std::string_view tag) {
  auto raw = xml_raw(xml, tag);
  if (!raw) return std::nullopt;
  return decode_entities(*raw);
}

Result<AwsCredentials> parse_sts_credentials(std::string_view xml) {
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
  if (auto exp = xml_text(*block, "Expiration"); exp && !exp->empty()) {
    auto t = parse_aws_timestamp(*exp);
    if (!t) return refusal("the STS reply's Expiration " + t.error().message());
    c.expiry = *t;
  }
  return c;
}


std::string reply_excerpt(std::string_view body, std::size_t max) {
  std::size_t n = std::min(body.size(), max);
  // Do not cut a multi-byte sequence.
  while (n < body.size() && n > 0 && (static_cast<unsigned char>(body[n]) & 0xC0) == 0x80) --n;
  std::string out(body.substr(0, n));
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n' || out.back() == '\r' || out.back() == '\t'))
    out.pop_back();
  if (n < body.size()) out += "...";
  return out;
}

}  // namespace quorvel::aws
