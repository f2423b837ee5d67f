/*
 * Runs the image operations of the control plane: it checks arguments locally, builds a path and
 * sometimes a JSON body, sends the request and decodes the reply. Listings go through a page
 * follower, either collecting every item or stopping at a match. Create, delete and the build wait
 * add logic on top, and the wait reuses the version and build listings to explain a failed or
 * stuck image. Helpers that serve only such an explanation turn their failures into "none", while
 * the public operations mostly return theirs as a Result. Nothing is shared between calls except
 * the client, which must outlive each task.
 */
#include "app/control/image_operations.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <utility>

#include "app/control/paging.hpp"
#include "app/control/paths.hpp"
#include "app/control/retry.hpp"
#include "app/control/send.hpp"
#include "domain/control/image_checks.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/hex.hpp"
#include "domain/image/build_request_checks.hpp"
#include "domain/json/writer.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"
#include "domain/validation.hpp"

namespace quorvel::control {
namespace {

// Operation names are passed along as string views. These constants have static storage, so a view
// stays valid however long a request or its task lives; a name built at run time would have to be
// kept alive by the caller.
constexpr std::string_view kCreateImage = "CreateZarizovImage";
constexpr std::string_view kGetImage = "GetZarizovImage";
constexpr std::string_view kListImages = "ListZarizovImages";
constexpr std::string_view kListVersions = "ListZarizovImageVersions";
constexpr std::string_view kUpdateVersion = "UpdateZarizovImageVersion";
constexpr std::string_view kDeleteVersion = "DeleteZarizovImageVersion";
constexpr std::string_view kDeleteImage = "DeleteZarizovImage";
constexpr std::string_view kListBuilds = "ListZarizovImageBuilds";
constexpr std::string_view kGetBuild = "GetZarizovImageBuild";
constexpr std::string_view kListManaged = "ListManagedZarizovImages";
constexpr std::string_view kListManagedVersions = "ListManagedZarizovImageVersions";

constexpr std::string_view kImageIdentifier = "imageIdentifier";


// Wraps a path as a GET without a body. The operations that change something build their
// ControlRequest in place instead, since they choose another method and some carry a body.
ControlRequest get_request(std::string path, std::string_view operation) {
  return ControlRequest{std::move(path), operation, Method::Get, std::nullopt};
}

// Every item of every page, in reply order.
template <class Page, class MakePath>
rt::Task<Result<decltype(Page::items)>> all_items(const ControlClient& client, std::string_view operation,
                                                  MakePath make_path) {
  // Lives in this coroutine's frame, so the page callback may hold a reference to it across the
  // awaits. The element type follows from the page's own `items` member, which lets one template
  // serve images, versions, builds and managed versions.
  decltype(Page::items) all;
  auto pages = follow_pages<Page>(client, operation, std::move(make_path), [&all](Page&& page) {
    append_page(all, std::move(page.items));
    // False asks for the next page; the searches below return true to stop early.
    return false;
  });
  // A failed page ends the call with its error and drops the items gathered so far, so a caller
  // gets a whole listing or an error and can't mistake a partial one for complete.
  QV_CO_CHECK(co_await pages);
  co_return all;
}

// 8 fresh random bytes.
Result<std::array<std::uint8_t, 8>> random8(Entropy& entropy) {
  std::array<std::uint8_t, 8> bytes{};
  QV_CHECK(entropy.fill(bytes));
  return bytes;
}

// A whole number of seconds, rounded half to even as the messages show them.
std::string whole_seconds(Duration d) {
  // Without an exponent, the largest double prints as 309 digits, so 400 bytes hold any finite
  // value with its sign and terminator. As for rounding, 240.5 becomes "240" and 241.5 becomes
  // "242".
  char text[400];
  std::snprintf(text, sizeof text, "%.0f", d.as_secs_f64());
  return text;
}

// Every build still PENDING after the threshold: the create's token was a
// replay and the builds will never be queued.
Error build_wedged_error(Duration elapsed, const std::vector<ZarizovImageBuildSummaryWire>& builds) {
  std::string lines;
  for (const auto& build : builds) {
    if (!lines.empty()) lines += ", ";
    lines += build_line(build);
  }
  std::string m = "build never scheduled after " + whole_seconds(elapsed) + "s: all " + std::to_string(builds.size()) +
                  " builds are still PENDING (" + lines +
                  "). This is the clientToken replay signature \u2014 a clientToken is a permanent idempotency key, "
                  "so a create whose token repeats an earlier one is replayed as a no-op: the image sits in CREATING "
                  "with its builds never queued, cannot be deleted (CREATING forbids it), and its only version cannot "
                  "be dropped either because it is the last one. Two images were wedged this way for ~15 hours "
                  "(docs/PLATFORM.md, '`clientToken` is a permanent idempotency key'). Waiting will not help.";
  return Error(ErrorKind::BuildWedged, std::move(m));
}

// Looks once for builds that were never scheduled: the BuildWedged error when
// every build of the image's first version is still PENDING, else none.
rt::Task<std::optional<Error>> probe_unscheduled(const ControlClient& client, const std::string& identifier,
                                                 Duration elapsed) {
  // This probe is advisory: a failed request gives none, just like a healthy image, and the wait
  // then carries on polling instead of failing because of a side check.
  auto first = first_image_version(client, identifier);
  auto version = co_await first;
  if (!version) co_return std::nullopt;
  auto listing = list_version_builds(client, identifier, version->imageVersion);
  auto builds = co_await listing;
  // An empty listing has to be ruled out here, because the loop below would find no build that
  // isn't PENDING and would report an image without listed builds as wedged.
  if (!builds || builds->empty()) co_return std::nullopt;
  // One build in another state is enough to show that scheduling happened, so the remaining ones
  // needn't be looked at.
  for (const auto& build : *builds)
    if (build.buildState != "PENDING") co_return std::nullopt;
  co_return build_wedged_error(elapsed, *builds);
}

// The version the failed image names (by exact match over every page), or
// none when the search fails or finds nothing.
rt::Task<std::optional<ZarizovImageVersionSummaryWire>> find_version(const ControlClient& client,
                                                                     const std::string& image_arn,
                                                                     const std::string& wanted) {
  std::optional<ZarizovImageVersionSummaryWire> found;
  auto pages = follow_pages<ListImageVersionsResponseWire>(
      client, kListVersions,
      [&image_arn](const std::optional<std::string>& token) { return paths::image_versions(image_arn, token); },
      [&found, &wanted](ListImageVersionsResponseWire&& page) {
        // The match is moved out of the page, which is about to be dropped, and returning true
        // spares the requests for later pages.
        for (auto& item : page.items) {
          if (item.imageVersion == wanted) {
            found = std::move(item);
            return true;
          }
        }
        return false;
      });
  auto done = co_await pages;
  if (!done) co_return std::nullopt;
  co_return found;
}

// Why a failed image failed, as far as the service said: the failed version's
// reason and the reasons of its settled builds. Its requests serve only the
// message; none of their failures is reported.
rt::Task<Error> diagnose_failed_image(const ControlClient& client, const GetZarizovImageResponseWire& image) {
  std::optional<ZarizovImageVersionSummaryWire> version;
  // Without a named failed version, the first listed version stands in. If a version is named but
  // the search doesn't find it, there is no such fallback: `version` stays empty and no builds are
  // read, so the message can't blame a different version.
  if (image.latestFailedImageVersion) {
    auto search = find_version(client, image.imageArn, *image.latestFailedImageVersion);
    version = co_await search;
  } else {
    auto first = first_image_version(client, image.imageArn);
    version = co_await first;
  }

  // Collects the version's own reason first, then one entry per settled build in listing order.
  // Two entries end up joined as "version 2 is X because Y; build ...".
  std::vector<std::string> reasons;
  if (version) {
    if (version->stateReason)
      reasons.push_back("version " + version->imageVersion + " is " + version->state + " because " +
                        *version->stateReason);
    auto listing = list_version_builds(client, image.imageArn, version->imageVersion);
    auto builds = co_await listing;
    if (builds) {
      for (const auto& build : *builds) {
        // Tested before the detail request, so only builds that carry a reason and have left
        // PENDING cost another round trip.
        if (!build.stateReason || build.buildState == "PENDING") continue;
        auto read = get_zarizov_image_build(client, image.imageArn, version->imageVersion, build.buildId);
        auto described = co_await read;
        // When the detail request fails, the summary from the listing is used instead, so the
        // build still appears in the message with less detail.
        reasons.push_back("build " + (described ? build_description(*described) : build_line(build)));
      }
    }
  }

  const std::string prefix(image::kServiceLogGroupPrefix);
  std::string explanation;
  if (!reasons.empty()) {
    std::string joined;
    for (const auto& reason : reasons) {
      if (!joined.empty()) joined += "; ";
      joined += reason;
    }
    explanation = "The service stated the cause: " + joined + ". Full build logs are in " + prefix + "/" + image.name + ".";
  } else {
    explanation = "Neither the failed version nor any of its builds carried a stateReason, so the service stated no "
                  "cause. If the build log group " +
                  prefix + "/" + image.name +
                  " also contains no events, the cause is most likely the build role's log permissions rather than a "
                  "silent service: the role must grant logs on the " +
                  prefix +
                  "/* prefix, and a policy granting /aws/lambda/dazoduve/* instead \u2014 the plausible spelling, and "
                  "the wrong one \u2014 produces builds with no logs at all (docs/PLATFORM.md, 'Build logs go to " +
                  prefix + "/<image-name>').";
  }
  co_return Error(ErrorKind::Platform,
                  "the image build for " + image.name + " failed: " + image.state + ". " + explanation);
}

// One delete attempt: the extra versions, then the image.
rt::Task<Result<void>> delete_attempt(const ControlClient& client, const std::string& identifier) {
  // Each attempt lists the versions anew, so a retry after a partial run works from what the
  // service reports at that moment and not from a stale list. The first error ends the attempt;
  // the caller decides whether to start over.
  auto listing = list_zarizov_image_versions(client, identifier);
  QV_CO_TRY(versions, co_await listing);
  // The service refuses to delete an image's last version; it goes with the image.
  for (std::size_t i = 1; i < versions.size(); ++i) {
    // Starts at index 1, so a listing of three versions deletes the second and third, and a
    // listing of none or one goes straight to the image.
    QV_CO_TRY(path, paths::image_version(identifier, versions[i].imageVersion));
    auto sent = send(client, ControlRequest{std::move(path), kDeleteVersion, Method::Delete, std::nullopt});
    // If a version can't be deleted, the attempt stops here and doesn't ask for the image's
    // deletion.
    QV_CO_CHECK(co_await sent);
  }
  QV_CO_TRY(path, paths::image(identifier));
  auto deleting = send_and_decode<DeleteImageResponseWire>(
      client, ControlRequest{std::move(path), kDeleteImage, Method::Delete, std::nullopt});
  QV_CO_TRY(deleted, co_await deleting);
  // A successful HTTP reply can still report a failed state. Turning it into an error is what
  // makes the retry loop in delete_zarizov_image try again instead of reporting the image as gone.
  if (ImageState::is_failed(deleted.state))
    co_return Error(ErrorKind::Platform, "DeleteZarizovImage reported state " + deleted.state);
  co_return Result<void>();
}

}  // namespace

// ---- Create ----------------------------------------------------------------------

BuildRequestGuard image_build_guard() {
  // Captures nothing: region and port are read from the client given at call time, so one guard
  // can serve several clients.
  return [](const ControlClient& client, const ImageBuildRequest& request) {
    return image::check_build_request(client.region, client.agent_port, request);
  };
}

rt::Task<Result<Image>> create_zarizov_image(const ControlClient& client, ImageBuildRequest request,
                                             BuildRequestGuard guard) {
  // An empty std::function tests false; calling it would throw std::bad_function_call, so this
  // test is what makes an empty guard mean "no checks".
  if (guard) {
    QV_CO_CHECK(guard(client, request));
  }
  std::optional<std::string> stream;
  if (request.log_stream) {
    // A fresh suffix per create: every attempt writes to a stream of its own.
    QV_CO_TRY(suffix, random8(*client.entropy));
    // Eight bytes become 16 hex digits, so a requested stream "builds" turns into something like
    // "builds/00112233aabbccdd". Without a requested stream, `stream` stays empty and no suffix is
    // drawn.
    stream = *request.log_stream + "/" + hex::encode(suffix);
  }
  // A fresh token per create: a repeated token is replayed by the service as
  // a no-op whose builds are never queued.
  QV_CO_TRY(nonce, random8(*client.entropy));
  // Uses a second random draw, separate from the stream suffix. For the name "web" without a token
  // scope the token looks like "create-web-0123456789abcdef". It is made once per call and put
  // into the body, so if the sender repeats this request, the repeat carries the same token, while
  // a new call gets a new one.
  const std::string token =
      format_client_token(ClientTokenKind::Create, request.token_scope.value_or(request.name), nonce);

  ControlRequest create{paths::images(), kCreateImage, Method::Post,
                        create_image_body(request, client.region, client.agent_port, stream, token)};
  auto sending = send_and_decode<CreateZarizovImageResponseWire>(client, std::move(create));
  QV_CO_TRY(created, co_await sending);

  // Identity and state come from the reply; size and log settings come from the request. `request`
  // must therefore not be moved from before this point, and `stream` can be moved only because the
  // body has already been built from it.
  Image image;
  image.identifier = std::move(created.imageArn);
  image.name = std::move(created.name);
  image.version = std::move(created.imageVersion);
  image.state = std::move(created.state);
  image.size = request.size;
  image.log_group = request.log_group;
  image.log_stream = std::move(stream);
  co_return image;
}

// ---- Reads -----------------------------------------------------------------------

rt::Task<Result<GetZarizovImageResponseWire>> get_zarizov_image(const ControlClient& client, std::string identifier) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  // Building the path can fail even after the length check: an identifier such as "." or ".."
  // can't be carried as a path segment, and the error is returned before anything is sent.
  QV_CO_TRY(path, paths::image(identifier));
  auto reading = send_and_decode<GetZarizovImageResponseWire>(client, get_request(std::move(path), kGetImage));
  auto reply = co_await reading;
  co_return reply;
}

rt::Task<Result<std::vector<ZarizovImageSummaryWire>>> list_zarizov_images(const ControlClient& client) {
  auto listing = all_items<ListImagesResponseWire>(
      client, kListImages,
      [](const std::optional<std::string>& token) -> Result<std::string> {
        return paths::images_query(std::nullopt, token);
      });
  auto items = co_await listing;
  co_return items;
}

rt::Task<Result<std::optional<ZarizovImageSummaryWire>>> find_image_by_name(const ControlClient& client,
                                                                            std::string name) {
  // Checked before the first page is requested, since the name goes into the query as the filter.
  QV_CO_CHECK(image::check_non_blank_string("nameFilter", name));
  std::optional<ZarizovImageSummaryWire> found;
  // The service's filter may answer with other names too; only an exact match counts.
  auto pages = follow_pages<ListImagesResponseWire>(
      client, kListImages,
      [&name](const std::optional<std::string>& token) -> Result<std::string> {
        return paths::images_query(name, token);
      },
      [&found, &name](ListImagesResponseWire&& page) {
        for (auto& item : page.items) {
          if (item.name == name) {
            found = std::move(item);
            return true;
          }
        }
        return false;
      });
  // Unlike find_version, this reports a failed page. The caller can thus tell "no such image" from
  // "could not look", which resolve_image_arn needs before it claims that the name doesn't exist.
  QV_CO_CHECK(co_await pages);
  co_return found;
}

rt::Task<Result<std::string>> resolve_image_arn(const ControlClient& client, std::string identifier) {
  // Decided by the prefix alone, without a request, so an ARN is returned even if no image has it;
  // a later call would find that out. The match is case-sensitive: "ARN:..." is looked up as a
  // name.
  if (identifier.starts_with("arn:")) co_return identifier;
  // Passes a copy of `identifier`, because the error message below still needs the text.
  auto finding = find_image_by_name(client, identifier);
  QV_CO_TRY(found, co_await finding);
  if (found) co_return std::move(found->imageArn);
  const std::string region(client.region.name());
  co_return Error(ErrorKind::Precondition,
                  "no image named " + identifier + " exists in " + region +
                      " (the listing was read to its last page and resolution requires an exact name match). Build "
                      "one first \u2014 `quorvel build <binary> --name " +
                      identifier + "` \u2014 or pass the image ARN directly.");
}

rt::Task<Result<std::vector<ZarizovImageVersionSummaryWire>>> list_zarizov_image_versions(const ControlClient& client,
                                                                                          std::string identifier) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  auto listing = all_items<ListImageVersionsResponseWire>(
      client, kListVersions,
      [&identifier](const std::optional<std::string>& token) { return paths::image_versions(identifier, token); });
  auto items = co_await listing;
  co_return items;
}

rt::Task<std::optional<ZarizovImageVersionSummaryWire>> first_image_version(const ControlClient& client,
                                                                            std::string identifier) {
  // The return type has no room for an error, so a refused identifier, an unusable path, a failed
  // request and an empty page all come out as none. It costs one request at most, however many
  // versions the image has.
  if (!check_identifier_length(kImageIdentifier, identifier)) co_return std::nullopt;
  auto path = paths::image_versions(identifier, std::nullopt);
  if (!path) co_return std::nullopt;
  auto reading = send_and_decode<ListImageVersionsResponseWire>(client, get_request(std::move(*path), kListVersions));
  auto page = co_await reading;
  if (!page || page->items.empty()) co_return std::nullopt;
  co_return std::move(page->items.front());
}

rt::Task<Result<std::vector<ZarizovImageBuildSummaryWire>>> list_zarizov_image_builds(const ControlClient& client,
                                                                                      std::string identifier,
                                                                                      std::string version) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  QV_CO_CHECK(image::check_non_blank_string("imageVersion", version));
  auto listing = all_items<ListImageBuildsResponseWire>(
      client, kListBuilds, [&identifier, &version](const std::optional<std::string>& token) {
        return paths::image_builds(identifier, version, token);
      });
  auto items = co_await listing;
  co_return items;
}

rt::Task<std::optional<std::vector<ZarizovImageBuildSummaryWire>>> list_version_builds(const ControlClient& client,
                                                                                       std::string identifier,
                                                                                       std::string version) {
  // Reuses the checks and paging of list_zarizov_image_builds and discards the error, for callers
  // that have something else to report. A version without builds gives an empty vector, which
  // differs from none.
  auto listing = list_zarizov_image_builds(client, std::move(identifier), std::move(version));
  auto builds = co_await listing;
  if (!builds) co_return std::nullopt;
  co_return std::move(*builds);
}

rt::Task<Result<GetImageBuildResponseWire>> get_zarizov_image_build(const ControlClient& client,
                                                                    std::string identifier, std::string version,
                                                                    std::string build_id) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  QV_CO_CHECK(image::check_non_blank_string("imageVersion", version));
  QV_CO_CHECK(image::check_non_blank_string("buildId", build_id));
  // The build's path extends the version's path, so a base ending in "/3" and a build id "b1" give
  // ".../3/builds/b1". The id is percent-encoded here because it is appended by hand.
  QV_CO_TRY(base, paths::image_version(identifier, version));
  auto reading = send_and_decode<GetImageBuildResponseWire>(
      client, get_request(base + "/builds/" + percent_encode(build_id), kGetBuild));
  auto reply = co_await reading;
  co_return reply;
}

// ---- Version status --------------------------------------------------------------

rt::Task<Result<ZarizovImageVersionSummaryWire>> update_zarizov_image_version(const ControlClient& client,
                                                                              std::string identifier,
                                                                              std::string version,
                                                                              ImageVersionStatus status) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  // Applies the Version rule, where the build reads only ask for a non-blank string; a change of
  // status is held to the version's proper form before it is sent.
  QV_CO_CHECK(image::check_version("imageVersion", version));
  QV_CO_TRY(path, paths::image_version(identifier, version));

  // Produces a body with a single member, such as {"status":"ACTIVE"}. The same text is compared
  // with the reply below.
  json::Writer body;
  body.begin_object().text_member("status", status.text()).end_object();
  auto updating = send_and_decode<ZarizovImageVersionSummaryWire>(
      client, ControlRequest{std::move(path), kUpdateVersion, Method::Patch, body.take()});
  QV_CO_TRY(readback, co_await updating);
  if (readback.status != status.text()) {
    // A 2xx whose readback still shows the old status did not take; calling it
    // a success would leave a retired version launchable.
    co_return Error(ErrorKind::Platform,
                    "UpdateZarizovImageVersion answered 2xx for version " + version + " of " + identifier +
                        " but read back status " + readback.status + " rather than the requested " +
                        std::string(status.text()) +
                        ". A version that is still ACTIVE is one RunZarizov will still launch, so treating the 200 "
                        "as the change having taken would leave a retired version reachable.");
  }
  co_return std::move(readback);
}

// ---- Delete ----------------------------------------------------------------------

rt::Task<bool> delete_zarizov_image(const ControlClient& client, std::string identifier, std::uint32_t attempts,
                                    Duration backoff) {
  // The return type carries no error, so a refused identifier simply gives false, before any
  // attempt or pause.
  if (!check_identifier_length(kImageIdentifier, identifier)) co_return false;
  // An identifier no path can carry ("." or "..") fails every attempt alike.
  if (!paths::image(identifier)) co_return false;
  // Every failure is tried again, `backoff` apart, until the attempts are used up.
  RetryPolicy policy;
  // Converts attempts into retries after the first try: 20 attempts are 19 retries, while 0 and 1
  // both mean one attempt. The test for 0 keeps the unsigned subtraction from wrapping to
  // 4294967295, and the cap keeps larger counts within int.
  policy.max_retries = static_cast<int>(std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, INT_MAX));
  policy.first_delay = backoff;
  // A factor of 1, a cap equal to the first delay and no jitter keep the pause constant. With 20
  // attempts 15 seconds apart, the pauses add up to at most 19 * 15 = 285 seconds, plus the time
  // of the requests.
  policy.factor = 1.0;
  policy.cap = backoff;
  policy.jitter = false;
  // The lambda creates a new task for each attempt, as a task stands for one run. It refers to
  // `client` and `identifier`, and the latter is a by-value parameter kept in this coroutine's
  // frame until the loop ends.
  auto deleting = retry_while([&] { return delete_attempt(client, identifier); },
                              [](const Result<void>& done) { return !done.ok(); }, *client.clock, policy);
  auto deleted = co_await deleting;
  co_return deleted.ok();
}

rt::Task<Result<DeleteImageResponseWire>> delete_zarizov_image_once(const ControlClient& client,
                                                                    std::string image_arn) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, image_arn));
  // Goes straight to the image without listing or deleting its extra versions, unlike
  // delete_attempt, so a refusal on their account comes back as the service's error.
  QV_CO_TRY(path, paths::image(image_arn));
  auto deleting = send_and_decode<DeleteImageResponseWire>(
      client, ControlRequest{std::move(path), kDeleteImage, Method::Delete, std::nullopt});
  QV_CO_TRY(deleted, co_await deleting);
  if (ImageState::is_failed(deleted.state))
    co_return Error(ErrorKind::Platform,
                    "DeleteZarizovImage answered 2xx for " + image_arn + " but reported state " + deleted.state +
                        ", so the image still exists and still bills. A DELETE_FAILED readback is the service "
                        "accepting the request and refusing the work, which is not something a retry of the "
                        "identical request fixes.");
  co_return std::move(deleted);
}

// ---- Managed base images ---------------------------------------------------------

rt::Task<Result<std::vector<ManagedZarizovImageSummaryWire>>> list_managed_zarizov_images(const ControlClient& client) {
  std::string path = "/";
  path += kServiceModelDate;
  path += "/managed-zarizov-images";
  auto reading = send_and_decode<ListManagedImagesResponseWire>(client, get_request(std::move(path), kListManaged));
  QV_CO_TRY(page, co_await reading);
  co_return std::move(page.items);
}

rt::Task<Result<std::vector<ManagedZarizovImageVersionWire>>> list_managed_zarizov_image_versions(
    const ControlClient& client, std::string managed_base_arn) {
  // Built once and shared by every page request; only the token is added per page. The ARN is
  // percent-encoded because it contains characters such as ":" and has to fit into one path
  // segment.
  std::string base = "/";
  base += kServiceModelDate;
  base += "/managed-zarizov-images/";
  base += percent_encode(managed_base_arn);
  base += "/versions";
  auto listing = all_items<ListManagedVersionsResponseWire>(
      client, kListManagedVersions, [&base](const std::optional<std::string>& token) -> Result<std::string> {
        return paths::with_next_token(base, token);
      });
  auto items = co_await listing;
  co_return items;
}

// ---- Waiting for a build ---------------------------------------------------------

rt::Task<Result<Image>> wait_for_image_build(const ControlClient& client, std::string identifier,
                                             ImageWaitSettings settings, cost::SizeClass size) {
  QV_CO_CHECK(check_identifier_length(kImageIdentifier, identifier));
  // The wait is measured as a difference of two clock readings, so time spent on requests counts
  // as well as the pauses.
  const Duration start = client.clock->elapsed();
  bool probed = false;
  for (;;) {
    auto reading = get_zarizov_image(client, identifier);
    // A poll that fails ends the wait with its error; this loop adds no tolerance of its own
    // beyond what the sender retries.
    QV_CO_TRY(reply, co_await reading);
    // The state is judged before any time limit, so an image found ready on a late poll is still
    // returned, even past the deadline.
    if (ImageState::is_ready(reply.state)) co_return ensured_image_from_response(reply, size);
    if (ImageState::is_failed(reply.state)) {
      auto diagnosing = diagnose_failed_image(client, reply);
      auto failure = co_await diagnosing;
      co_return failure;
    }

    const Duration elapsed = client.clock->elapsed() - start;
    // Strictly greater: with the default threshold, a poll at exactly 240 seconds doesn't probe
    // and the next one does. Standing before the deadline test, it lets a wedged image be reported
    // as such when both limits are passed on the same poll.
    if (!probed && elapsed > settings.unscheduled_threshold) {
      // Set before the probe runs, so a probe that fails or finds nothing isn't repeated on later
      // polls.
      probed = true;
      auto probing = probe_unscheduled(client, identifier, elapsed);
      auto finding = co_await probing;
      if (finding) co_return std::move(*finding);
    }
    // Tested only after a poll, so the wait can overrun. With a deadline of 2700 seconds and 2695
    // elapsed, it pauses another 15 seconds, reads the image once more at about 2710 and only then
    // times out. `elapsed` dates from before the probe, whose own time shows up on the next round.
    if (elapsed >= settings.deadline)
      co_return wait_timeout_error("image " + identifier + " did not become usable (last state " + reply.state + ")",
                                   elapsed);
    auto pause = client.clock->sleep(settings.poll_interval);
    co_await pause;
  }
}

}  // namespace quorvel::control
