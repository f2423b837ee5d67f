/*
 * Decides which URL each AWS service is reached at. make_endpoint_resolver reads the environment
 * and the profile once and stores at most one override per service in a map. The resolver it
 * returns answers from that map, checking the override's URL on each call, or else builds a host
 * name from the region. The map is keyed by the ids of the service table, so a requested id is
 * first looked up there, whatever its spelling.
 */
#include "edges/aws/endpoints.hpp"

#include <array>

#include "domain/host_name.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/url.hpp"

namespace quorvel::aws {
namespace {

struct KnownService {
  std::string_view id;
  std::string_view host_prefix;
};

// The ids must already be in the form canonical_id returns: known() compares them with a canonical
// argument, and an entry in another form would never match.
constexpr std::array<KnownService, 6> kServices = {{
    {service_id::kLambda, "lambda"},
    {service_id::kS3, "s3"},
    {service_id::kSts, "sts"},
    {service_id::kSso, "portal.sso"},
    {service_id::kBedrock, "bedrock"},
    {service_id::kBedrockRuntime, "bedrock-runtime"},
}};

// Lower case with '-' and ' ' as '_': the services-section key.
std::string canonical_id(std::string_view id) {
  std::string out;
  for (char c : id) out.push_back(c == '-' || c == ' ' ? '_' : ascii_lower(c));
  return out;
}

const KnownService* known(std::string_view id) {
  std::string canon = canonical_id(id);
  for (const auto& s : kServices)
    if (s.id == canon) return &s;
  return nullptr;
}

// The DNS suffix of the partition a region belongs to.
std::string_view dns_suffix(std::string_view region) {
  // Each prefix ends in '-', so the tests don't overlap and their order is free: "us-isob-east-1"
  // fails "us-iso-" at its seventh character.
  if (region.starts_with("cn-")) return "amazonaws.com.cn";
  if (region.starts_with("us-isob-")) return "sc2s.sgov.gov";
  if (region.starts_with("us-isof-")) return "csp.hci.ic.gov";
  if (region.starts_with("us-iso-")) return "c2s.ic.gov";
  if (region.starts_with("eu-isoe-")) return "cloud.adc-e.uk";
  return "amazonaws.com";
}

// Only "true", in upper or lower case, counts; "1" and "yes" read as false.
bool truthy(std::string_view v) { return ascii_iequals(trim_whitespace(v), "true"); }

struct Override {
  std::string url;
  std::string source;
};

class ConfiguredEndpoints final : public EndpointResolver {
 public:
  ConfiguredEndpoints(std::map<std::string, Override> overrides, std::optional<Error> profile_error)
      : overrides_(std::move(overrides)), profile_error_(std::move(profile_error)) {}

  Result<ResolvedEndpoint> resolve(std::string_view id, const Region& region) const override {
    // Comes before the map lookup, so a profile error fails every service, even one whose override
    // came from the environment.
    if (profile_error_) return *profile_error_;
    const KnownService* service = known(id);
    if (service == nullptr)
      return Error(ErrorKind::Unexpected, "no endpoint is known for the service id " + quote(id));
    auto it = overrides_.find(std::string(service->id));
    if (it != overrides_.end()) {
      // Checked here and not at construction, so a malformed URL fails only the services it
      // applies to.
      QV_TRY(endpoint, normalize_endpoint_url(it->second.url, it->second.source));
      return ResolvedEndpoint{std::move(endpoint), true};
    }
    QV_TRY(endpoint, regional_endpoint(service->id, region));
    return ResolvedEndpoint{std::move(endpoint), false};
  }

 private:
  std::map<std::string, Override> overrides_;
  std::optional<Error> profile_error_;
};

std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  // A blank variable counts as unset, so an empty AWS_ENDPOINT_URL_S3 lets AWS_ENDPOINT_URL apply.
  if (!v || trim_whitespace(*v).empty()) return std::nullopt;
  return std::string(trim_whitespace(*v));
}

}  // namespace

std::string endpoint_env_var(std::string_view service_id) {
  std::string out = "AWS_ENDPOINT_URL_";
  for (char c : service_id) out.push_back(c == '-' || c == ' ' ? '_' : ascii_upper(c));
  return out;
}

Result<Endpoint> regional_endpoint(std::string_view id, const Region& region) {
  const KnownService* service = known(id);
  if (service == nullptr) return Error(ErrorKind::Unexpected, "no endpoint is known for the service id " + quote(id));
  // The name goes straight into the host, so it is checked before the host is built. For
  // "cn-north-1" the host then ends in "cn-north-1.amazonaws.com.cn".
  QV_CHECK(check_host_labels("region", region.name()));
  Endpoint out;
  out.host = std::string(service->host_prefix) + "." + std::string(region.name()) + "." +
             std::string(dns_suffix(region.name()));
  return out;
}

Result<Endpoint> normalize_endpoint_url(std::string_view url, std::string_view source) {
  auto refuse = [&](std::string_view why) {
    return Error::invalid_arg("the endpoint URL " + quote(redact_url(url)) + " from " + std::string(source) + " " +
                              std::string(why));
  };
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("is not an absolute URL (it needs http:// or https://)");
  if (!has_http_scheme(url)) return refuse("has a scheme other than http or https");
  std::string_view rest = url.substr(sep + 3);
  if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?')
    return refuse("has no host");
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '#' || c == '?' || c == '\\')
      return refuse("holds a blank, a control character, a query or a fragment");
  }
  Endpoint out;
  if (auto why = take_apart_endpoint_url(url, out)) return refuse(*why);
  return out;
}

std::shared_ptr<const EndpointResolver> make_endpoint_resolver(const EnvLookup& env, const ProfileSet* profiles,
                                                               std::string_view profile_name,
                                                               std::optional<Error> profile_error) {
  const Properties* profile = profiles ? profiles->profile(profile_name) : nullptr;
  bool ignore = false;
  // Once the variable is set, its value settles the matter even when it is false: the profile's
  // setting is not consulted then.
  if (auto v = non_empty(env, "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")) {
    ignore = truthy(*v);
  } else if (profile) {
    if (auto p = profile->get("ignore_configured_endpoint_urls")) ignore = truthy(*p);
  }
  std::map<std::string, Override> overrides;
  if (!ignore) {
    auto global_env = non_empty(env, "AWS_ENDPOINT_URL");
    std::optional<std::string> global_profile;
    if (profile) {
      if (auto p = profile->get(profile_key::kEndpointUrl); p && !trim_whitespace(*p).empty())
        global_profile = std::string(trim_whitespace(*p));
    }
    const std::string profile_label = "the profile " + quote(profile_name);
    // The first match wins for each service separately. With only AWS_ENDPOINT_URL_S3 and
    // AWS_ENDPOINT_URL set, S3 takes the first and the other services the second, and neither the
    // services section nor the profile's endpoint_url is reached.
    for (const auto& s : kServices) {
      std::string var = endpoint_env_var(s.id);
      if (auto v = non_empty(env, var)) {
        overrides[std::string(s.id)] = {*v, var};
      } else if (global_env) {
        overrides[std::string(s.id)] = {*global_env, "AWS_ENDPOINT_URL"};
      } else if (auto sv = profiles ? profiles->service_endpoint_url(profile_name, s.id) : std::nullopt;
                 sv && !trim_whitespace(*sv).empty()) {
        overrides[std::string(s.id)] = {std::string(trim_whitespace(*sv)),
                                        "the services section of " + profile_label};
      } else if (global_profile) {
        // Also reached when the services section holds a blank URL, which counts as no override.
        overrides[std::string(s.id)] = {*global_profile, profile_label};
      }
    }
  }
  return std::make_shared<ConfiguredEndpoints>(std::move(overrides), std::move(profile_error));
}

}  // namespace quorvel::aws
