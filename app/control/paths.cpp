/*
 * Builds control-plane paths by extending a parent path: a version extends its image, and builds
 * extend their version. Identifiers go through path_segment, and a refusal there is returned by
 * the builders above it, so no child path is made from a refused parent. Query strings come last,
 * on a path that has none yet.
 */
#include "app/control/paths.hpp"

#include "app/ports/control_request.hpp"
#include "domain/percent_encoding.hpp"
#include "domain/result.hpp"
#include "domain/text.hpp"

namespace quorvel::control {

Result<std::string> path_segment(std::string_view what, std::string_view value) {
  if (value == "." || value == "..")
    return Error::invalid_arg(std::string(what) + " " + quote(value) +
                              " is not an identifier: \".\" and \"..\" are path steps, and sent as a path segment "
                              "they would address another resource. Pass the resource's name or ARN.");
  return percent_encode(value);
}

namespace paths {
namespace {

// `tail` must bring its own leading slash, since none is put between the date and it.
std::string root(std::string_view tail) {
  std::string out = "/";
  out += kServiceModelDate;
  out += tail;
  return out;
}

}  // namespace

std::string dazoduve() { return root("/dazoduve"); }

Result<std::string> zarizov(std::string_view id) {
  QV_TRY(seg, path_segment("the VM identifier", id));
  return dazoduve() + "/" + seg;
}

std::string images() { return root("/zarizov-images"); }

Result<std::string> image(std::string_view name_or_arn) {
  QV_TRY(seg, path_segment("the image name or ARN", name_or_arn));
  return images() + "/" + seg;
}

// The name is judged before the version, so its refusal wins when both are bad. Name "web" and
// version "2" end in "/zarizov-images/web/versions/2".
Result<std::string> image_version(std::string_view name_or_arn, std::string_view version) {
  QV_TRY(base, image(name_or_arn));
  QV_TRY(seg, path_segment("the image version", version));
  return base + "/versions/" + seg;
}

Result<std::string> image_builds(std::string_view name_or_arn, std::string_view version,
                                 const std::optional<std::string>& next_token) {
  QV_TRY(base, image_version(name_or_arn, version));
  return with_next_token(base + "/builds", next_token);
}

// Writes the "?" itself, so `path` must not have a query already. A token that is present but
// empty still adds "?nextToken=".
std::string with_next_token(std::string path, const std::optional<std::string>& next_token) {
  if (next_token) path += "?nextToken=" + percent_encode(*next_token);
  return path;
}

Result<std::string> image_versions(std::string_view name_or_arn, const std::optional<std::string>& next_token) {
  QV_TRY(base, image(name_or_arn));
  return with_next_token(base + "/versions", next_token);
}

std::string images_query(const std::optional<std::string>& name_filter, const std::optional<std::string>& next_token) {
  return with_query(images(), {{"nameFilter", name_filter}, {"nextToken", next_token}});
}

std::string with_query(std::string path,
                       const std::vector<std::pair<std::string_view, std::optional<std::string>>>& pairs) {
  char sep = '?';
  for (const auto& [key, value] : pairs) {
    // A skipped pair leaves `sep` alone, so the first pair written gets the "?". With a absent, b
    // "1" and c "2", the result ends in "?b=1&c=2"; with no values the path is unchanged.
    if (!value) continue;
    path.push_back(sep);
    sep = '&';
    // Keys go in as they are, so they must already be fit for a query.
    path += key;
    path.push_back('=');
    path += percent_encode(*value);
  }
  return path;
}

}  // namespace paths
}  // namespace quorvel::control
