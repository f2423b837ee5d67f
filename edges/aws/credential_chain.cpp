/*
 * Decides which single credential provider an AWS client gets and returns it with the region and
 * the endpoint resolver. The ChainBuilder constructor gathers the environment and the two shared
 * config files; build() then has choose() walk the sources and wraps the result in a cache. The
 * source methods share one convention: a null pointer means "not configured, try the next", while
 * a failing provider ends the walk and carries its message until credentials are requested. Role
 * profiles recurse between assume_role and source_profile_provider, which pass along the names
 * already visited so that a loop is noticed.
 */
#include "edges/aws/credential_chain.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "app/aws/credential_cache.hpp"
#include "domain/text.hpp"
#include "edges/aws/credential_parsing.hpp"
#include "edges/aws/endpoints.hpp"
#include "edges/system/runtime_clock.hpp"

namespace quorvel::aws {
namespace {

using ProviderPtr = std::shared_ptr<CredentialProvider>;

Error refusal(std::string message) { return Error(ErrorKind::Credentials, std::move(message)); }

// Only the word "true" counts, in any letter case; "1" and "yes" leave a setting off.
bool truthy(std::string_view v) { return ascii_iequals(v, "true"); }

// A profile property, trimmed; none when absent or blank.
std::optional<std::string> prop(const Properties* p, std::string_view name) {
  if (!p) return std::nullopt;
  auto v = p->get(name);
  if (!v) return std::nullopt;
  std::string_view t = trim_whitespace(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Either half is enough. A profile with only a key id is thus claimed by static_keys, which
// reports the missing half, instead of being passed over for a later source.
bool has_static_keys(const Properties& p) {
  return prop(&p, profile_key::kAccessKeyId) || prop(&p, profile_key::kSecretAccessKey);
}

// A role_arn beside a web_identity_token_file belongs to web identity, which reads the same
// role_arn key, so such a profile must not be taken for an assume role one.
bool is_assume_role_profile(const Properties& p) {
  return prop(&p, profile_key::kRoleArn) && !prop(&p, profile_key::kWebIdentityTokenFile);
}

class ChainBuilder {
 public:
  // The order of the steps in the body matters: the home directory is needed to locate the files,
  // the locations to load them, and the loaded profiles or the file error to make the endpoint
  // resolver. Until that last step context_.endpoints is null, so no provider may be built
  // earlier.
  ChainBuilder(Region region, std::shared_ptr<http::Client> http, EnvLookup env,
               std::optional<std::string> fallback_home, std::shared_ptr<Clock> clock)
      : env_(std::move(env)),
        platform_(current_platform()),
        context_{std::move(http), nullptr, std::move(region),
                 clock ? std::move(clock) : std::make_shared<edges::RuntimeClock>()} {
    home_ = home_directory(env_, platform_, fallback_home);
    locations_ = locate_profile_files(env_, platform_, home_);
    // Tells a profile that was asked for by name from a default one, because choose() refuses a
    // missing profile only in the first case. A blank AWS_PROFILE counts as unset here.
    profile_from_env_ = var("AWS_PROFILE").has_value();
    load_files();
    // After a file error merged_ is empty, which would look like files without settings. The
    // resolver therefore gets null together with the error.
    context_.endpoints = make_endpoint_resolver(env_, files_error_ ? nullptr : &merged_, locations_.profile,
                                                files_error_);
  }

  // When choose() finds nothing the credentials stay null. A failing provider is wrapped in the
  // cache like any other.
  AwsConfig build() {
    AwsConfig config{context_.region, nullptr, context_.endpoints};
    if (ProviderPtr chosen = choose()) config.credentials = cached(std::move(chosen));
    return config;
  }

 private:
  // An environment variable, trimmed; none when unset or blank.
  std::optional<std::string> var(std::string_view name) const {
    auto v = env_(name);
    if (!v) return std::nullopt;
    std::string_view t = trim_whitespace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }

  // The lambda holds its own shared pointer to the clock and does not refer to the builder, so the
  // provider can be used after the builder is gone.
  ProviderPtr cached(ProviderPtr inner) const {
    return std::make_shared<CachingCredentialProvider>(std::move(inner),
                                                       [clock = context_.clock] { return clock->unix_now(); });
  }

  static std::string profile_label(std::string_view name) { return "the profile " + quote(name); }

  // Stops at the first file that cannot be read or parsed and leaves both profile sets empty. A
  // file without a known path, or one whose read succeeds without giving text, counts as an empty
  // file and is no error.
  void load_files() {
    ParsedProfileFile config, credentials;
    auto read = [&](const std::optional<std::string>& path, ProfileFileKind kind, std::string_view what,
                    ParsedProfileFile& out) -> bool {
      if (!path) return true;
      auto text = read_profile_file(*path);
      if (!text) {
        files_error_ = std::move(text).error();
        return false;
      }
      if (!text.value()) return true;
      auto parsed = parse_profile_file(*text.value(), kind, std::string(what) + " " + *path);
      if (!parsed) {
        files_error_ = std::move(parsed).error();
        return false;
      }
      out = std::move(parsed).value();
      return true;
    };
    if (!read(locations_.config, ProfileFileKind::Config, "the AWS config file", config)) return;
    if (!read(locations_.credentials, ProfileFileKind::Credentials, "the AWS credentials file", credentials)) return;
    merged_ = merge_profile_files(config, credentials);
    // Merging with an empty config gives the credentials file's profiles alone. profile_sources
    // needs them because merged_ does not tell which file a key came from, and credential_process
    // ranks between the two files.
    credentials_only_ = merge_profile_files(ParsedProfileFile{}, credentials);
  }

  ProviderPtr choose() {
    if (ProviderPtr p = environment_keys()) return p;
    // Tested after the environment keys, so a broken config file does not stop a client whose keys
    // come from variables. It must come before the profile lookup, since merged_ is empty after an
    // error and a profile would wrongly be reported as missing.
    if (files_error_) return make_failing_provider(*files_error_, "the AWS shared config files");
    const std::string& name = locations_.profile;
    const Properties* profile = merged_.profile(name);
    // Without AWS_PROFILE a missing profile is normal: `profile` stays null, and web identity from
    // the variables, the container and the metadata service still get their turn.
    if (!profile && profile_from_env_) {
      std::string message = "AWS_PROFILE names the profile " + quote(name) + ", which is in neither " +
                            locations_.config.value_or("the AWS config file") + " nor " +
                            locations_.credentials.value_or("the AWS credentials file");
      return make_failing_provider(refusal(std::move(message)), profile_label(name));
    }
    // The selected profile opens the visited list, so a chain of source profiles that leads back
    // to it is recognised.
    if (profile && is_assume_role_profile(*profile)) return assume_role(name, *profile, {name});
    if (ProviderPtr p = web_identity(name, profile, /*use_env=*/true)) return p;
    if (profile) {
      if (ProviderPtr p = profile_sources(name, *profile)) return p;
    }
    if (ProviderPtr p = container()) return p;
    if (ProviderPtr p = instance_metadata(profile)) return p;
    return nullptr;
  }

  // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY; none when the key id is not set.
  ProviderPtr environment_keys() const {
    constexpr std::string_view what = "environment variables";
    auto key = var("AWS_ACCESS_KEY_ID");
    // The key id alone decides whether this source is configured. A secret without a key id lets
    // the chain go on, while a key id without a secret ends it with a failing provider.
    if (!key) return nullptr;
    auto secret = var("AWS_SECRET_ACCESS_KEY");
    if (!secret) {
      return make_failing_provider(refusal("AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"),
                                   std::string(what));
    }
    AwsCredentials c;
    c.access_key_id = *key;
    c.secret_access_key = *secret;
    // AWS_SECURITY_TOKEN is read only when AWS_SESSION_TOKEN is unset or blank.
    if (auto token = var("AWS_SESSION_TOKEN")) c.session_token = *token;
    else if (auto legacy = var("AWS_SECURITY_TOKEN")) c.session_token = *legacy;
    // An unreadable expiry fails the source. Dropping it would hide that the keys are temporary.
    if (auto expiry = var("AWS_CREDENTIAL_EXPIRATION")) {
      auto t = parse_aws_timestamp(*expiry);
      if (!t) return make_failing_provider(refusal("AWS_CREDENTIAL_EXPIRATION " + t.error().message()),
                                           std::string(what));
      c.expiry = *t;
    }
    return make_static_provider(std::move(c), std::string(what));
  }

  // The sources a profile holds itself, after assume role and web identity:
  // SSO, keys from the credentials file, credential_process, keys from the
  // config file. None when it holds none of them.
  ProviderPtr profile_sources(const std::string& name, const Properties& profile) {
    if (ProviderPtr p = sso(name, profile)) return p;
    // Both halves must come from the credentials file itself. With the key id there and the secret
    // only in the config file, static_keys gets the credentials file's profile and reports the
    // missing secret, though the merged profile may hold both.
    if (const Properties* creds = credentials_only_.profile(name); creds && has_static_keys(*creds))
      return static_keys(name, *creds, "the AWS credentials file");
    if (auto command = prop(&profile, profile_key::kCredentialProcess))
      return make_process_provider(*command, name);
    // Reached only when the credentials file has neither half for this profile, so keys found in
    // the merged profile come from the config file and the label is right.
    if (has_static_keys(profile)) return static_keys(name, profile, "the AWS config file");
    return nullptr;
  }

  // Callers have checked has_static_keys, so at least one half is present. In the failure branch
  // exactly one is, and the two conditionals name the present half first and the absent one
  // second.
  ProviderPtr static_keys(const std::string& name, const Properties& p, std::string_view file) const {
    std::string label = profile_label(name) + " (" + std::string(file) + ")";
    auto key = prop(&p, profile_key::kAccessKeyId);
    auto secret = prop(&p, profile_key::kSecretAccessKey);
    if (!key || !secret) {
      std::string message = profile_label(name) + " in " + std::string(file) + " has " +
                            std::string(key ? profile_key::kAccessKeyId : profile_key::kSecretAccessKey) +
                            " but no " +
                            std::string(key ? profile_key::kSecretAccessKey : profile_key::kAccessKeyId);
      return make_failing_provider(refusal(std::move(message)), label);
    }
    AwsCredentials c;
    c.access_key_id = *key;
    c.secret_access_key = *secret;
    if (auto token = prop(&p, profile_key::kSessionToken)) c.session_token = *token;
    return make_static_provider(std::move(c), label);
  }

  // The profile must satisfy is_assume_role_profile, since role_arn is dereferenced without a
  // test; both callers ensure this. `visited` holds the names on the path so far, this profile
  // included.
  ProviderPtr assume_role(const std::string& name, const Properties& profile, std::vector<std::string> visited) {
    const std::string label = profile_label(name);
    std::string role_arn = *prop(&profile, profile_key::kRoleArn);
    auto fail = [&](std::string message) {
      return make_failing_provider(refusal(std::move(message)), label + ": assume role " + role_arn);
    };
    auto source_profile = prop(&profile, profile_key::kSourceProfile);
    auto credential_source = prop(&profile, profile_key::kCredentialSource);
    if (source_profile && credential_source)
      return fail(label + " sets both source_profile and credential_source; a role profile takes one of them");
    if (!source_profile && !credential_source)
      return fail(label + " sets role_arn but neither source_profile nor credential_source");
    if (prop(&profile, "mfa_serial")) {
      return fail(label + " needs an MFA code (mfa_serial), which this client cannot ask for; use credentials "
                          "from `aws configure export-credentials` or a profile without mfa_serial");
    }
    AssumeRoleSettings settings;
    settings.role_arn = role_arn;
    settings.session_name = prop(&profile, profile_key::kRoleSessionName).value_or("");
    settings.external_id = prop(&profile, profile_key::kExternalId);
    settings.origin = label;
    // The whole text must be a positive 32-bit number. "3600s" stops from_chars early and fails
    // the `end` test, "-1" and values past 32 bits set `ec`, and zero is tested separately. A bad
    // value fails the role rather than falling back to a default.
    if (auto d = prop(&profile, "duration_seconds")) {
      std::uint32_t secs = 0;
      auto [end, ec] = std::from_chars(d->data(), d->data() + d->size(), secs);
      if (ec != std::errc() || end != d->data() + d->size() || secs == 0)
        return fail(label + " has duration_seconds " + quote(*d) + ", which is not a whole number of seconds");
      settings.duration_seconds = secs;
    }
    // A source that cannot work comes back as a failing provider, not as null, so the role
    // provider is built either way and has a source to ask.
    if (source_profile) {
      settings.source = source_profile_provider(name, *source_profile, std::move(visited));
    } else {
      settings.source = credential_source_provider(*credential_source);
    }
    return make_assume_role_provider(std::move(settings), context_);
  }

  // Resolves one hop of a role chain. It does not return null: a missing profile, a loop or a
  // profile without credentials each become a failing provider. Working sources get a cache of
  // their own, because the one added by build() covers only the outermost provider.
  ProviderPtr source_profile_provider(const std::string& parent, const std::string& source,
                                      std::vector<std::string> visited) {
    const std::string label = profile_label(source);
    const Properties* p = merged_.profile(source);
    if (!p) {
      return make_failing_provider(refusal("its source_profile " + quote(source) + " does not exist"), label);
    }
    // A name seen before is a loop, except when a profile names itself and holds keys, which then
    // serve to assume its own role. With `dev` naming `dev` and holding keys, source equals parent
    // and the check passes. With a -> b -> a the second `a` has parent `b`, so it is refused even
    // if `a` holds keys.
    if (std::find(visited.begin(), visited.end(), source) != visited.end() &&
        (source != parent || !has_static_keys(*p))) {
      std::string chain;
      for (const auto& v : visited) chain += quote(v) + " -> ";
      chain += quote(source);
      return make_failing_provider(refusal("its source_profile settings form a loop: " + chain), label);
    }
    // Static keys end the chain: a source profile that has keys and also a role_arn is used for
    // its own credentials, and its role is not assumed.
    if (has_static_keys(*p) || !is_assume_role_profile(*p)) {
      // The web identity variables speak for the selected profile only. Reading them here would
      // replace the settings of a different profile.
      ProviderPtr found = web_identity(source, p, /*use_env=*/false);
      if (!found) found = profile_sources(source, *p);
      if (!found)
        return make_failing_provider(refusal("its source_profile " + quote(source) + " holds no credentials"), label);
      return cached(std::move(found));
    }
    // Each recursion adds a name that is not yet in the list, so the depth cannot exceed the
    // number of profiles.
    visited.push_back(source);
    return cached(assume_role(source, *p, std::move(visited)));
  }

  // The names are matched exactly, letter case included. Environment keys are returned without a
  // cache because their provider is static or failing, with nothing to fetch again.
  ProviderPtr credential_source_provider(const std::string& source) {
    if (source == "Environment") {
      if (ProviderPtr p = environment_keys()) return p;
      return make_failing_provider(refusal("credential_source Environment finds no AWS_ACCESS_KEY_ID and "
                                           "AWS_SECRET_ACCESS_KEY in the environment"),
                                   "environment variables");
    }
    if (source == "Ec2InstanceMetadata") {
      // The metadata settings come from the selected profile, even when the role profile that
      // asked was reached through source_profile.
      if (ProviderPtr p = instance_metadata(merged_.profile(locations_.profile))) return cached(std::move(p));
      return make_failing_provider(
          refusal("credential_source Ec2InstanceMetadata names the instance metadata service, which "
                  "AWS_EC2_METADATA_DISABLED turns off"),
          "the EC2 instance metadata service");
    }
    if (source == "EcsContainer") {
      if (ProviderPtr p = container()) return cached(std::move(p));
      return make_failing_provider(
          refusal("credential_source EcsContainer finds neither AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
                  "AWS_CONTAINER_CREDENTIALS_FULL_URI in the environment"),
          "container credentials");
    }
    return make_failing_provider(refusal("its credential_source " + quote(source) +
                                         " is not one of Environment, Ec2InstanceMetadata, EcsContainer"),
                                 "credential_source " + source);
  }

  // Web identity from the profile and (for the selected profile) the
  // environment, the variables winning key by key. None when no token file is
  // configured.
  ProviderPtr web_identity(const std::string& name, const Properties* profile, bool use_env) {
    std::optional<std::string> token_file = use_env ? var("AWS_WEB_IDENTITY_TOKEN_FILE") : std::nullopt;
    // Records where the token file came from, which only affects the origin shown in messages. The
    // role can still come from the other place: a token file from the variable works with a
    // role_arn from the profile.
    bool from_env = token_file.has_value();
    if (!token_file) token_file = prop(profile, profile_key::kWebIdentityTokenFile);
    if (!token_file) return nullptr;
    auto pick = [&](std::string_view variable, std::string_view key) {
      std::optional<std::string> v = use_env ? var(variable) : std::nullopt;
      return v ? v : prop(profile, key);
    };
    WebIdentitySettings settings;
    settings.origin = from_env ? "the environment" : profile_label(name);
    // If the home directory cannot be filled in, the path is used as written and is not refused
    // here.
    settings.token_file = expand_home(*token_file, home_, platform_).value_or(*token_file);
    auto role_arn = pick("AWS_ROLE_ARN", profile_key::kRoleArn);
    // A token file without a role still counts as configured, so it ends the chain with a failing
    // provider.
    if (!role_arn) {
      return make_failing_provider(
          refusal(settings.origin + " names a web identity token file (" + settings.token_file +
                  ") but no role to assume with it (AWS_ROLE_ARN or role_arn)"),
          settings.origin + ": web identity");
    }
    settings.role_arn = *role_arn;
    settings.session_name = pick("AWS_ROLE_SESSION_NAME", profile_key::kRoleSessionName).value_or("");
    return make_web_identity_provider(std::move(settings), context_);
  }

  ProviderPtr sso(const std::string& name, const Properties& profile) {
    auto session = prop(&profile, profile_key::kSsoSession);
    // Any one of these four settings marks the profile as an SSO one, which makes an incomplete
    // setup an error. An sso_region alone does not.
    bool configured = session || prop(&profile, profile_key::kSsoStartUrl) ||
                      prop(&profile, profile_key::kSsoAccountId) || prop(&profile, profile_key::kSsoRoleName);
    if (!configured) return nullptr;
    const std::string label = profile_label(name);
    auto fail = [&](std::string message) {
      return make_failing_provider(refusal(std::move(message)), label + ": SSO");
    };
    SsoSettings settings;
    settings.profile = name;
    settings.session = session;
    std::optional<std::string> start_url, region;
    // With a session, the start URL and region are read from the session's section only, and the
    // same keys in the profile are ignored. The account and role come from the profile in both
    // cases.
    if (session) {
      const Properties* s = merged_.sso_session(*session);
      if (!s) return fail(label + " names the sso-session " + quote(*session) + ", which does not exist");
      start_url = prop(s, profile_key::kSsoStartUrl);
      region = prop(s, profile_key::kSsoRegion);
    } else {
      start_url = prop(&profile, profile_key::kSsoStartUrl);
      region = prop(&profile, profile_key::kSsoRegion);
    }
    auto account = prop(&profile, profile_key::kSsoAccountId);
    auto role = prop(&profile, profile_key::kSsoRoleName);
    // All absent settings are collected before failing, so that one message names the whole list.
    std::vector<std::string_view> missing;
    if (!start_url) missing.push_back(profile_key::kSsoStartUrl);
    if (!region) missing.push_back(profile_key::kSsoRegion);
    if (!account) missing.push_back(profile_key::kSsoAccountId);
    if (!role) missing.push_back(profile_key::kSsoRoleName);
    if (!missing.empty()) {
      std::string list;
      for (auto m : missing) list += (list.empty() ? "" : ", ") + std::string(m);
      return fail(label + " is set up for SSO but lacks " + list +
                  (session ? " (sso_start_url and sso_region belong in the sso-session " + quote(*session) + ")"
                           : std::string()));
    }
    if (!home_) return fail("the SSO token cache cannot be found: no home directory is known (HOME is not set)");
    settings.start_url = *start_url;
    settings.sso_region = *region;
    settings.account_id = *account;
    settings.role_name = *role;
    std::string dir = *home_;
    // Avoids a doubled slash: home "/" gives "/.aws/sso/cache", while "/home/me" first gets its
    // slash.
    if (!dir.empty() && dir.back() != '/') dir += '/';
    settings.cache_dir = dir + ".aws/sso/cache";
    return make_sso_provider(std::move(settings), context_);
  }

  ProviderPtr container() const {
    auto relative = var("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
    auto full = var("AWS_CONTAINER_CREDENTIALS_FULL_URI");
    if (!relative && !full) return nullptr;
    ContainerSettings settings;
    // The relative URI wins when both variables are set, and the authorization token variables are
    // then not read. A missing leading slash is added, so "v2/creds" becomes the host followed by
    // "/v2/creds". Calling front() is valid because var() does not return an empty string.
    if (relative) {
      settings.url = std::string(kContainerCredentialsHost) + (relative->front() == '/' ? "" : "/") + *relative;
    } else {
      settings.url = *full;
      settings.full_uri = true;
      settings.token_file = var("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
      settings.token = var("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    return make_container_provider(std::move(settings), context_.http, context_.clock);
  }

  // None when AWS_EC2_METADATA_DISABLED is true.
  ProviderPtr instance_metadata(const Properties* profile) const {
    // The only way to get null here. Otherwise a provider is returned without asking whether the
    // service exists, which is why this source has to be last in the chain.
    if (auto disabled = var("AWS_EC2_METADATA_DISABLED"); disabled && truthy(*disabled)) return nullptr;
    ImdsSettings settings;
    // An explicit endpoint beats the mode wherever it was set, so the profile's endpoint wins even
    // over the mode variable. A mode other than IPv6 leaves the default endpoint of ImdsSettings.
    if (auto ep = var("AWS_EC2_METADATA_SERVICE_ENDPOINT")) {
      settings.endpoint = *ep;
    } else if (auto pep = prop(profile, "ec2_metadata_service_endpoint")) {
      settings.endpoint = *pep;
    } else {
      auto mode = var("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE");
      if (!mode) mode = prop(profile, "ec2_metadata_service_endpoint_mode");
      if (mode && ascii_iequals(*mode, "IPv6")) settings.endpoint = std::string(kImdsIpv6Endpoint);
    }
    auto timeout = var("AWS_METADATA_SERVICE_TIMEOUT");
    if (!timeout) timeout = prop(profile, "metadata_service_timeout");
    if (timeout) {
      double secs = 0;
      auto [end, ec] = std::from_chars(timeout->data(), timeout->data() + timeout->size(), secs);
      // Unlike duration_seconds, an unusable value is ignored and the default stays. "2.5" gives
      // 2500 milliseconds, while "0", "5s" and "3601" change nothing. The upper limit also keeps
      // the conversion to an integer in range.
      if (ec == std::errc() && end == timeout->data() + timeout->size() && secs > 0 && secs <= 3600)
        settings.timeout = Duration::from_millis(static_cast<std::uint64_t>(secs * 1000));
    }
    auto attempts = var("AWS_METADATA_SERVICE_NUM_ATTEMPTS");
    if (!attempts) attempts = prop(profile, "metadata_service_num_attempts");
    if (attempts) {
      unsigned n = 0;
      auto [end, ec] = std::from_chars(attempts->data(), attempts->data() + attempts->size(), n);
      // Only whole numbers from 1 to 10 are taken; "0", "11" or "three" keep the default.
      if (ec == std::errc() && end == attempts->data() + attempts->size() && n >= 1 && n <= 10) settings.attempts = n;
    }
    return make_imds_provider(std::move(settings), context_.http, context_.clock);
  }

  EnvLookup env_;
  HostPlatform platform_;
  // None when neither the environment nor the fallback gives a home directory; sso() then refuses,
  // since it cannot place its token cache.
  std::optional<std::string> home_;
  ProfileFileLocations locations_;
  bool profile_from_env_ = false;
  // The first file error. While it is set, merged_ and credentials_only_ are both empty.
  std::optional<Error> files_error_;
  ProfileSet merged_;
  ProfileSet credentials_only_;
  ServiceContext context_;
};

}  // namespace

// build() returns a plain AwsConfig, so the Result made here is a success even when the provider
// inside is a failing one.
Result<AwsConfig> load_aws_config(Region region, std::shared_ptr<http::Client> http, EnvLookup env,
                                  std::optional<std::string> fallback_home, std::shared_ptr<Clock> clock) {
  ChainBuilder builder(std::move(region), std::move(http), std::move(env), std::move(fallback_home), std::move(clock));
  return builder.build();
}

Result<AwsConfig> load_aws_config_from_process(Region region, std::shared_ptr<http::Client> http) {
  EnvLookup env = [](std::string_view name) { return process_env(name); };
  std::optional<std::string> fallback;
  // The user database is asked only when the environment gives no home directory. This has to
  // happen before `env` is moved into the call below.
  if (!home_directory(env, current_platform())) fallback = user_database_home();
  return load_aws_config(std::move(region), std::move(http), std::move(env), std::move(fallback));
}

}  // namespace quorvel::aws
