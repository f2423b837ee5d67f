// Bundle verification over every case folder of the reference data: each
// case's own expected.json says the outcome, the trusted root, the artifact
// and the policy. Refusals must come from a check the case's reason speaks
// of; bundles that verify must be refused on identity under another signer.
// Added case folders run without a change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/sigstore/verify_bundle.hpp"
#include "domain/json/reader.hpp"
#include "edges/crypto/signature_checks.hpp"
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
  std::string artifact;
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

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  fs::path root = quorvel::testing::testdata_dir() / "sigstore";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename() != "expected.json") continue;
    auto expected = json::decode<ExpectedW>(read_file(entry.path()));
    EXPECT_TRUE(expected.ok()) << entry.path() << ": " << (expected ? "" : expected.error().message());
    if (expected) cases.push_back({entry.path().parent_path(), std::move(expected).value()});
  }
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.dir < b.dir; });
  return cases;
}

Micros wall_now() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Run {
  std::string trusted_root;
  std::string bundle;
  std::string artifact;
};

Result<VerifiedContent> verify_case(const Case& c, const IdentityPolicy& policy) {
  auto checks = edges::make_openssl_signature_checks();
  const auto& w = c.expected.verify_with;
  auto root = parse_trusted_root(read_file(c.dir / w.trusted_root));
  EXPECT_TRUE(root.ok()) << c.dir;
  if (!root) return std::move(root).error();
  return verify_bundle(*checks, *root, read_file(c.dir / w.bundle), read_file(c.dir / w.artifact), policy, wall_now());
}

IdentityPolicy policy_of(const Case& c) {
  const auto& p = c.expected.verify_with.policy.value_or(PolicyW{});
  return {p.certificate_identity_san.value_or(""), p.certificate_oidc_issuer.value_or("")};
}

TEST(SigstoreCases, EveryCaseGivesItsExpectedOutcome) {
  auto cases = all_cases();
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto result = verify_case(c, policy_of(c));
    // Bundles signed with a managed key verify with that key; such a bundle
    // is no workflow's proof, so it is refused at the certificate check.
    bool managed_key = c.expected.verify_with.public_key.has_value();
    if (c.expected.expected == "pass" && !managed_key) {
      EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message());
      continue;
    }
    ASSERT_FALSE(result.ok());
    std::string failure = result.error().message();
    if (managed_key && c.expected.expected == "pass") {
      EXPECT_EQ(check_of(failure), "certificate") << failure;
      continue;
    }
    auto named = checks_named(c.expected.reason);
    ASSERT_FALSE(named.empty()) << "the reason names no check: " << c.expected.reason;
    EXPECT_TRUE(named.contains(check_of(failure))) << failure << "\nreason: " << c.expected.reason;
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

}  // namespace
}  // namespace quorvel::sigstore
