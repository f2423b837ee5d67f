// Bundle verification over every case folder of the reference data: each
// case's own expected.json says the outcome, the trusted root, the artifact
// (none when it names none) and the policy. Refusals must come from a check
// the case's reason speaks of; bundles that verify must be refused on
// identity under another signer; every spelling of the bytes fields that the
// JSON form allows gives the same outcome. Added case folders run without a
// change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/sigstore/verify_bundle.hpp"
#include "domain/base64.hpp"
#include "domain/json/reader.hpp"
#include "domain/sigstore/bundle.hpp"
#include "domain/sigstore/statement.hpp"
#include "edges/crypto/openssl_signature_checks.hpp"
#include "scratch_dir.hpp"
#include "testdata.hpp"

namespace quorvel::sigstore {
namespace {

namespace fs = std::filesystem;

struct PolicyW {
  std::optional<std::string> certificate_identity_san;
  std::optional<std::string> certificate_oidc_issuer;
  static constexpr std::string_view kJsonName = "Policy";
  static constexpr auto json_members() {
    return std::tuple{json::member("certificate_identity_san", &PolicyW::certificate_identity_san),
                      json::member("certificate_oidc_issuer", &PolicyW::certificate_oidc_issuer)};
  }
};

struct VerifyWithW {
  std::string bundle;
  std::optional<std::string> artifact;
  std::string trusted_root;
  std::optional<std::string> public_key;
  std::optional<PolicyW> policy;
  static constexpr std::string_view kJsonName = "VerifyWith";
  static constexpr auto json_members() {
    return std::tuple{json::member("bundle", &VerifyWithW::bundle), json::member("artifact", &VerifyWithW::artifact),
                      json::member("trusted_root", &VerifyWithW::trusted_root),
                      json::member("public_key", &VerifyWithW::public_key), json::member("policy", &VerifyWithW::policy)};
  }
};

struct ExpectedW {
  std::string expected;
  std::string reason;
  VerifyWithW verify_with;
  static constexpr std::string_view kJsonName = "Expected";
  static constexpr auto json_members() {
    return std::tuple{json::member("expected", &ExpectedW::expected), json::member("reason", &ExpectedW::reason),
                      json::member("verify_with", &ExpectedW::verify_with)};
  }
};

// The words by which a case's reason speaks of each check.
const std::map<std::string, std::vector<std::string>>& check_words() {
  static const std::map<std::string, std::vector<std::string>> words = {
      {"bundle", {"base64", "negative", "malformed", "media type"}},
      {"certificate", {"certificate", "chain", "key is provided", "validity"}},
      {"sct", {"sct", "certificate transparency"}},
      {"tlog", {"inclusion proof", "hashrekord entry", "log entry", "integrated time", "rekor entry", "tlog"}},
      {"checkpoint", {"checkpoint"}},
      {"timestamp", {"timestamp", "tsa"}},
      {"signature", {"signature"}},
      {"digest", {"digest", "artifact", "hash"}},
      {"identity", {"identity", "san", "issuer"}},
  };
  return words;
}

std::set<std::string> checks_named(std::string reason) {
  std::transform(reason.begin(), reason.end(), reason.begin(), [](unsigned char c) { return std::tolower(c); });
  std::set<std::string> named;
  for (const auto& [check, words] : check_words())
    for (const auto& w : words)
      if (reason.find(w) != std::string::npos) named.insert(check);
  return named;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string check_of(const std::string& failure) { return failure.substr(0, failure.find(':')); }

struct Case {
  fs::path dir;
  ExpectedW expected;
};

Result<Case> read_case(const fs::path& expected_json) {
  auto expected = json::decode<ExpectedW>(read_file(expected_json));
  if (!expected) return std::move(expected).error();
  return Case{expected_json.parent_path(), std::move(expected).value()};
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  fs::path root = quorvel::testing::testdata_dir() / "sigstore";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "expected.json") continue;
    auto c = read_case(entry.path());
    EXPECT_TRUE(c.ok()) << entry.path() << ": " << (c ? "" : c.error().message());
    if (c) cases.push_back(std::move(c).value());
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.dir < b.dir; });
  return cases;
}

Micros wall_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rewrites the texts of a case's files before they are verified.
using Respell = std::function<std::string(const std::string&)>;

Result<VerifiedContent> verify_case(const Case& c, const IdentityPolicy& policy, const Respell& respell = nullptr) {
  auto checks = edges::make_openssl_signature_checks();
  const auto& w = c.expected.verify_with;
  std::string root_text = read_file(c.dir / w.trusted_root);
  std::string bundle_text = read_file(c.dir / w.bundle);
  if (respell) {
    root_text = respell(root_text);
    bundle_text = respell(bundle_text);
  }
  auto root = parse_trusted_root(root_text);
  EXPECT_TRUE(root.ok()) << c.dir << ": " << (root ? "" : root.error().message());
  if (!root) return std::move(root).error();
  // A case that names no artifact is verified against none.
  const std::string artifact = w.artifact ? read_file(c.dir / *w.artifact) : std::string();
  return verify_bundle(*checks, *root, bundle_text, artifact, policy, wall_now());
}

IdentityPolicy policy_of(const Case& c) {
  const auto& p = c.expected.verify_with.policy.value_or(PolicyW{});
  return {p.certificate_identity_san.value_or(""), p.certificate_oidc_issuer.value_or("")};
}

// Whether the case's bundle gives the outcome its expected.json states.
void judge(const Case& c) {
  auto result = verify_case(c, policy_of(c));
  // Bundles signed with a managed key verify with that key; such a bundle
  // is no workflow's proof, so it is refused at the certificate check.
  bool managed_key = c.expected.verify_with.public_key.has_value();
  if (c.expected.expected == "pass" && !managed_key) {
    EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message());
    return;
  }
  ASSERT_FALSE(result.ok());
  std::string failure = result.error().message();
  if (managed_key && c.expected.expected == "pass") {
    EXPECT_EQ(check_of(failure), "certificate") << failure;
    return;
  }
  auto named = checks_named(c.expected.reason);
  ASSERT_FALSE(named.empty()) << "the reason names no check: " << c.expected.reason;
  EXPECT_TRUE(named.contains(check_of(failure))) << failure << "\nreason: " << c.expected.reason;
}

TEST(SigstoreCases, EveryCaseGivesItsExpectedOutcome) {
  auto cases = all_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    judge(c);
  }
}

// The artifact is optional in a case: null reads as absent, and the case is
// judged against no artifact rather than skipped.
TEST(SigstoreCases, ACaseThatNamesNoArtifactIsReadAndJudged) {
  const fs::path from = quorvel::testing::testdata_dir() / "sigstore" / "conformance" / "bundle-empty-certificate-chain_fail";
  const std::string expected = read_file(from / "expected.json");
  const std::string named = R"("artifact": "artifact",)";
  ASSERT_NE(expected.find(named), std::string::npos);
  const struct {
    const char* name;
    std::string member;
  } rows[] = {
      {"a file", named},
      {"null", R"("artifact": null,)"},
      {"absent", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    quorvel::testing::Scratch scratch;
    std::string text = expected;
    text.replace(text.find(named), named.size(), r.member);
    const fs::path copy = fs::path(scratch.path()) / "expected.json";
    std::ofstream(copy, std::ios::binary) << text;
    auto c = read_case(copy);
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->expected.verify_with.artifact.has_value(), r.member == named);
    c->dir = from;  // the bundle and the trusted root it names
    judge(*c);
  }
}

TEST(SigstoreCases, PassingCasesAreRefusedUnderAnotherSigner) {
  for (const auto& c : all_cases()) {
    if (c.expected.expected != "pass" || c.expected.verify_with.public_key) continue;
    SCOPED_TRACE(c.dir.string());
    IdentityPolicy good = policy_of(c);
    const IdentityPolicy others[] = {
        {good.identity + "x", good.issuer},
        {good.identity.substr(0, good.identity.size() - 1), good.issuer},
        {good.identity, good.issuer + "/"},
        {good.identity, "https://accounts.example"},
    };
    for (const auto& other : others) {
      auto result = verify_case(c, other);
      ASSERT_FALSE(result.ok()) << other.identity << " " << other.issuer;
      EXPECT_EQ(check_of(result.error().message()), "identity") << result.error().message();
    }
  }
}

// Whether the bundle binds the artifact by its SHA-256: a message signature
// always does; a statement does through a subject's sha256 (a statement that
// names only sha512 is checked against the bytes themselves).
bool binds_sha256(const std::string& bundle_text) {
  auto bundle = parse_bundle(bundle_text);
  if (!bundle || bundle->message) return true;
  auto statement = parse_statement(bundle->envelope->payload);
  if (!statement) return true;
  for (const auto& subject : statement->subjects)
    if (subject.digest.contains("sha256")) return true;
  return false;
}

// A digest the caller took as the artifact arrived stands in for hashing the
// artifact again: its own digest changes no outcome, and a digest of other
// bytes is what the bundle is then held to.
TEST(SigstoreCases, ADigestGivenWithTheArtifactIsTheOneChecked) {
  auto checks = edges::make_openssl_signature_checks();
  int judged = 0;
  for (const auto& c : all_cases()) {
    const auto& w = c.expected.verify_with;
    if (c.expected.expected != "pass" || w.public_key || !w.artifact) continue;
    SCOPED_TRACE(c.dir.string());
    auto root = parse_trusted_root(read_file(c.dir / w.trusted_root));
    ASSERT_TRUE(root.ok()) << root.error().message();
    const std::string bundle = read_file(c.dir / w.bundle);
    const std::string artifact = read_file(c.dir / *w.artifact);
    const struct {
      const char* digest_of;
      std::string digest;
      bool verifies;
    } rows[] = {
        {"the artifact", checks->sha256(artifact), true},
        {"other bytes", checks->sha256(artifact + "x"), !binds_sha256(bundle)},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(row.digest_of);
      auto result = verify_bundle(*checks, *root, bundle, Artifact{artifact, row.digest}, policy_of(c), wall_now());
      if (row.verifies) {
        EXPECT_TRUE(result.ok()) << result.error().message();
      } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(check_of(result.error().message()), "digest") << result.error().message();
      }
    }
    ++judged;
  }
  EXPECT_GT(judged, 0);
}

// The members that hold bytes in a bundle or a trusted root, each written as
// base64 in their JSON form.
const std::set<std::string> kBytesMembers = {"rawBytes",        "keyId",  "signedEntryTimestamp", "rootHash",
                                             "hashes",          "digest", "signature",            "payload",
                                             "sig",             "canonicalizedBody", "signedTimestamp"};

// Every base64 text of a bytes member (a string value, or a string in the
// array value, of one of kBytesMembers) respelled by `spell`; texts that are
// not standard base64 (a tampered case's) and everything else stay as they are.
std::string respell_bytes(const std::string& json_text, const std::function<std::string(const std::string&)>& spell) {
  std::string out;
  std::string last_key;
  std::size_t i = 0;
  while (i < json_text.size()) {
    if (json_text[i] != '"') {
      out += json_text[i++];
      continue;
    }
    std::size_t end = i + 1;
    while (json_text[end] != '"') end += json_text[end] == '\\' ? 2 : 1;
    std::string content = json_text.substr(i + 1, end - i - 1);
    std::size_t next = json_text.find_first_not_of(" \t\r\n", end + 1);
    bool is_key = next != std::string::npos && json_text[next] == ':';
    std::string decoded;
    if (is_key) {
      last_key = content;
    } else if (kBytesMembers.contains(last_key) && !content.empty() && base64::decode_into(content, decoded)) {
      content = spell(content);
    }
    out += '"' + content + '"';
    i = end + 1;
  }
  return out;
}

std::string url_safe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::string unpadded(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Lines of `width` characters, each ended by `brk` (as a JSON escape).
std::string wrapped(const std::string& text, std::size_t width, const std::string& brk) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) out += text.substr(at, width) + brk;
  return out;
}

std::string without_position(const std::string& message) {
  return std::regex_replace(message, std::regex(" at line [0-9]+ column [0-9]+$"), "");
}

TEST(SigstoreCases, EverySpellingOfTheBytesFieldsGivesTheSameOutcome) {
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> spell;
  } spellings[] = {
      {"URL-safe alphabet", [](const std::string& t) { return url_safe(t); }},
      {"no padding", [](const std::string& t) { return unpadded(t); }},
      {"URL-safe without padding", [](const std::string& t) { return unpadded(url_safe(t)); }},
      {"lines of 64 ended by LF", [](const std::string& t) { return wrapped(t, 64, "\\n"); }},
      {"lines of 76 ended by CRLF", [](const std::string& t) { return wrapped(t, 76, "\\r\\n"); }},
      {"a break before the text", [](const std::string& t) { return "\\n" + t; }},
      {"URL-safe, no padding, lines of 64",
       [](const std::string& t) { return wrapped(unpadded(url_safe(t)), 64, "\\n"); }},
  };
  auto cases = all_cases();
  ASSERT_FALSE(cases.empty());
  int respelled = 0;
  for (const auto& c : cases) {
    const std::string bundle = read_file(c.dir / c.expected.verify_with.bundle);
    auto original = verify_case(c, policy_of(c));
    for (const auto& s : spellings) {
      SCOPED_TRACE(c.dir.string() + ", " + s.name);
      Respell respell = [&](const std::string& text) { return respell_bytes(text, s.spell); };
      if (respell(bundle) != bundle) ++respelled;
      auto result = verify_case(c, policy_of(c), respell);
      ASSERT_EQ(result.ok(), original.ok()) << (result ? "" : result.error().message());
      // The same refusal; a parse error's position may move with the text.
      if (!original) {
        EXPECT_EQ(without_position(result.error().message()), without_position(original.error().message()));
      }
    }
  }
  // The spellings did change the bundles they were applied to.
  EXPECT_GE(respelled, static_cast<int>(cases.size()));
}

// A bundle's text without its member `name` (a value holding no nested
// object).
std::string without_member(const std::string& text, const std::string& name) {
  const std::string value = "\"" + name + "\"\\s*:\\s*(\\{[^{}]*\\}|\"[^\"]*\"|[0-9]+)";
  std::string out = std::regex_replace(text, std::regex(value + "\\s*,"), "");
  return out != text ? out : std::regex_replace(text, std::regex(",\\s*" + value), "");
}

// The integrated time of every log entry a second later than logged.
std::string integrated_later(const std::string& text) {
  std::smatch m;
  std::string out = text;
  const std::regex time("\"integratedTime\"\\s*:\\s*\"?([0-9]+)");
  if (!std::regex_search(out, m, time)) return out;
  const auto at = static_cast<std::size_t>(m.position(1));
  return out.replace(at, static_cast<std::size_t>(m.length(1)), std::to_string(std::stoll(m.str(1)) + 1));
}

// From version 0.2 on, a log entry may leave out its signed entry timestamp
// when it carries an inclusion proof; its integrated time is then the
// bundle's word alone and vouches for nothing, so the time of signing must
// come from a signed timestamp. The message digest only names the artifact
// and may be left out.
TEST(SigstoreCases, OnlyASignedEntryTimestampVouchesForTheIntegratedTime) {
  const fs::path data = quorvel::testing::testdata_dir() / "sigstore";
  const char* dirs[] = {"conformance/happy-path-v0.3", "conformance/happy-path-intoto-in-dsse-v3",
                        "github-actions/gha-rfc8785-wheel-release-v0.2"};
  const struct {
    const char* name;
    Respell edit;
    const char* refused_by;  // nullptr: verifies
  } rows[] = {
      {"as logged", [](const std::string& t) { return t; }, nullptr},
      {"signed entry timestamp left out", [](const std::string& t) { return without_member(t, "inclusionPromise"); },
       "timestamp"},
      {"integrated time moved and its signed entry timestamp left out",
       [](const std::string& t) { return integrated_later(without_member(t, "inclusionPromise")); }, "timestamp"},
      {"integrated time moved", [](const std::string& t) { return integrated_later(t); }, "tlog"},
      {"message digest left out", [](const std::string& t) { return without_member(t, "messageDigest"); }, nullptr},
  };
  for (const char* dir : dirs) {
    auto c = read_case(data / dir / "expected.json");
    ASSERT_TRUE(c.ok()) << c.error().message();
    const std::string bundle = read_file(c->dir / c->expected.verify_with.bundle);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(dir) + ", " + r.name);
      Respell edit = [&](const std::string& text) { return text == bundle ? r.edit(text) : text; };
      auto result = verify_case(*c, policy_of(*c), edit);
      if (r.refused_by == nullptr) {
        EXPECT_TRUE(result.ok()) << result.error().message();
      } else {
        ASSERT_NE(r.edit(bundle), bundle) << "the edit changed nothing";
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(check_of(result.error().message()), r.refused_by) << result.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace quorvel::sigstore
