// The AWS shared config and credentials files: parsing (text in, sections
// out) and merging the two files into one set of profiles, as the AWS SDKs
// and the AWS CLI read them. No I/O here; config_files.hpp finds and reads the
// files.
//
// Format, in short: "[section]" lines open sections; "name = value" lines set
// properties; a line that starts with a blank continues the property above it
// (a property whose value is empty on its own line holds indented
// "key = value" sub-properties); lines starting with '#' or ';' are comments,
// and so is the rest of a property line from a '#' or ';' that follows a blank.
// In the config file profiles are written "[profile NAME]" (plus a bare
// "[default]"), and "[sso-session NAME]" and "[services NAME]" sections sit
// beside them; in the credentials file every section "[NAME]" is a profile.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/result.hpp"

namespace quorvel::aws {

enum class ProfileFileKind : std::uint8_t { Config, Credentials };

// Property names the credential chain and the region and endpoint lookups
// read from a profile (and, for the sso_* names, from an sso-session section).
namespace profile_key {
inline constexpr std::string_view kAccessKeyId = "aws_access_key_id";
inline constexpr std::string_view kSecretAccessKey = "aws_secret_access_key";
inline constexpr std::string_view kSessionToken = "aws_session_token";
inline constexpr std::string_view kCredentialProcess = "credential_process";
inline constexpr std::string_view kRoleArn = "role_arn";
inline constexpr std::string_view kSourceProfile = "source_profile";
inline constexpr std::string_view kCredentialSource = "credential_source";
inline constexpr std::string_view kExternalId = "external_id";
inline constexpr std::string_view kRoleSessionName = "role_session_name";
inline constexpr std::string_view kWebIdentityTokenFile = "web_identity_token_file";
inline constexpr std::string_view kSsoSession = "sso_session";
inline constexpr std::string_view kSsoStartUrl = "sso_start_url";
inline constexpr std::string_view kSsoRegion = "sso_region";
inline constexpr std::string_view kSsoAccountId = "sso_account_id";
inline constexpr std::string_view kSsoRoleName = "sso_role_name";
inline constexpr std::string_view kRegion = "region";
inline constexpr std::string_view kEndpointUrl = "endpoint_url";
inline constexpr std::string_view kServices = "services";
}  // namespace profile_key

// The properties of one section. Names are lower case; values are trimmed
// text, continuation lines joined with "\n".
class Properties {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  std::optional<std::string_view> get(std::string_view name) const;
  // The sub-properties of `name` ("name =" followed by indented "key = value"
  // lines), keys lower case; empty when there are none.
  Map sub_properties(std::string_view name) const;
  std::optional<std::string> sub_property(std::string_view name, std::string_view key) const;

  const Map& all() const { return values_; }
  bool empty() const { return values_.empty(); }
  void set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }

  friend bool operator==(const Properties&, const Properties&) = default;

 private:
  Map values_;
};

using SectionMap = std::map<std::string, Properties, std::less<>>;

// Both files merged. A profile's properties from the credentials file win
// over the same names from the config file.
struct ProfileSet {
  SectionMap profiles;
  SectionMap sso_sessions;
  SectionMap services;

  const Properties* profile(std::string_view name) const;
  const Properties* sso_session(std::string_view name) const;
  const Properties* services_section(std::string_view name) const;
  // The endpoint_url the profile's services section gives the service
  // ("lambda", "s3", "sts", "bedrock_runtime", ...): the `services` property
  // names the section, whose property named by the service id holds
  // endpoint_url as a sub-property. None when any link is missing.
  std::optional<std::string> service_endpoint_url(std::string_view profile_name, std::string_view service_id) const;
};

// One section as written.
struct ProfileSection {
  enum class Kind : std::uint8_t { Profile, SsoSession, Services };
  Kind kind = Kind::Profile;
  std::string name;
  // "[default]" in a config file: ignored when "[profile default]" exists.
  bool bare_default = false;
  // In file order; a later duplicate wins.
  std::vector<std::pair<std::string, std::string>> properties;
};

struct ParsedProfileFile {
  std::vector<ProfileSection> sections;
  // Sections and properties skipped for invalid names, for diagnostics.
  std::vector<std::string> warnings;
};

// Parses one file. `source` names it in messages (a path, or "the config
// file"). A malformed line is a Credentials error naming the line number.
Result<ParsedProfileFile> parse_profile_file(std::string_view text, ProfileFileKind kind, std::string_view source);

ProfileSet merge_profile_files(const ParsedProfileFile& config, const ParsedProfileFile& credentials);

// Parses and merges the texts of both files (either may be empty).
Result<ProfileSet> parse_profile_files(std::string_view config_text, std::string_view credentials_text,
                                       std::string_view config_source = "the AWS config file",
                                       std::string_view credentials_source = "the AWS credentials file");

// Profile, sso-session and services names: ASCII letters and digits and
// _ - / . % @ : +
bool is_valid_profile_identifier(std::string_view name);

}  // namespace quorvel::aws
