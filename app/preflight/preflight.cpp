/*
 * Works out which region to check, then runs the region, credentials and service checks in that
 * order and collects their outcomes in one report. Each step uses the result of the one before:
 * the client is built for the resolved region, and the listing goes over that client's transport.
 * When a step stops the run, the later ones are entered as not run, so every return carries three
 * entries in the same order. Failures are never thrown from here; they arrive as Result values and
 * become report entries.
 */
#include "app/preflight/preflight.hpp"

#include "app/control/retry.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/text.hpp"

namespace quorvel::preflight {

Result<Region> resolve_region(const std::optional<Region>& given, const EnvLookup& env) {
  if (given) return *given;
  // A variable that is set but empty still counts as found, so an empty AWS_REGION goes to the
  // parser and AWS_DEFAULT_REGION is not asked.
  std::optional<std::string> value = env("AWS_REGION");
  if (!value) value = env("AWS_DEFAULT_REGION");
  if (!value) return Region::us_east_1();
  auto parsed = Region::parse(*value);
  if (parsed) return parsed;
  const std::string q = quote(*value);
  // The parser's text is kept and the origin added, because a caller who passed no flag could not
  // tell where the value came from. Both variables are named, as the one that supplied it is not
  // remembered.
  return Error::invalid_arg(parsed.error().message() +
                            " It arrived from $AWS_REGION or $AWS_DEFAULT_REGION rather than from a flag; pass "
                            "--unlisted-region " +
                            q + " (CLI) or Region.unlisted(" + q + ") (bindings) to opt in explicitly.");
}

rt::Task<PreflightReport> run_checks(std::optional<Region> given, EnvLookup env, ControlClientFactory build) {
  PreflightReport report;
  const std::string known(Region::supported_names_joined());
  auto region = resolve_region(given, env);
  if (!region) {
    report.checks.push_back(PreflightCheck::failed("region", region.error().message(), "known: " + known));
    report.checks.push_back(PreflightCheck::not_run("credentials", "no region resolved"));
    report.checks.push_back(PreflightCheck::not_run("service", "no region resolved"));
    co_return report;
  }
  report.region = *region;
  const std::string name(region->name());
  if (region->is_supported()) {
    report.checks.push_back(PreflightCheck::passed("region", name + " is a known DazodUVe region"));
  } else {
    // An unlisted region does not end the run: the credentials and service checks still follow,
    // and the listing shows whether the region answers.
    report.checks.push_back(PreflightCheck{"region", false, false, true,
                                           name + " is not in this client's list of DazodUVe regions",
                                           "known: " + known + "; the service check below says whether it runs "
                                                               "DazodUVe"});
  }

  const std::string credentials_remedy = "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID";
  auto building = build(*region);
  auto client = co_await building;
  if (!client) {
    // A client that cannot be built is reported under credentials, with the same remedy as a chain
    // that yields none.
    report.checks.push_back(PreflightCheck::failed("credentials", client.error().message(), credentials_remedy));
    report.checks.push_back(PreflightCheck::not_run("service", "credentials did not resolve"));
    co_return report;
  }
  auto resolving = (*client)->transport->resolve_credentials();
  auto creds = co_await resolving;
  if (!creds) {
    report.checks.push_back(PreflightCheck::failed("credentials", creds.error().message(), credentials_remedy));
    report.checks.push_back(PreflightCheck::not_run("service", "credentials did not resolve"));
    co_return report;
  }
  report.checks.push_back(
      PreflightCheck::passed("credentials", "the default chain resolved credentials for " + name));

  constexpr std::string_view kOperation = "ListManagedZarizovImages";
  control::ControlRequest request{"/" + std::string(control::kServiceModelDate) + "/managed-zarizov-images",
                                  kOperation, control::Method::Get, std::nullopt};
  auto sending = control::send_with_retry(*(*client)->transport, request, *(*client)->clock);
  auto body = co_await sending;
  // A failed send and a reply that does not decode are folded into one result, so both end as the
  // failed service check below.
  Result<control::ListManagedImagesResponseWire> page =
      body ? control::decode_reply<control::ListManagedImagesResponseWire>(*body, kOperation)
           : Result<control::ListManagedImagesResponseWire>(std::move(body).error());
  if (!page) {
    report.checks.push_back(PreflightCheck::failed(
        "service", "ListManagedZarizovImages in " + name + " failed: " + page.error().message(),
        "an AccessDeniedException with no message is also what a region without DazodUVe answers; otherwise allow "
        "lambda-dazoduve:ListManagedZarizovImages"));
    co_return report;
  }
  report.checks.push_back(PreflightCheck::passed(
      "service", "ListManagedZarizovImages answered in " + name + " (" + std::to_string(page->items.size()) +
                     " managed base(s)); API version " + std::string(control::kServiceModelDate)));
  co_return report;
}

}  // namespace quorvel::preflight
