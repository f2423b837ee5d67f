// The sync manifest read from the guest (where untrusted work runs): any
// bytes either fail to parse or give a manifest that writes back to a
// document reading as the same manifest; a pass planned against itself
// changes and removes nothing; the removal filter never admits a path that
// could leave or wedge the workspace.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/session/manifest.hpp"
#include "domain/session/sync_plan.hpp"

namespace {

// The rule for a path the plan may delete, stated apart from the library's
// own check so the two can disagree: wrapped in slashes, a plain relative
// path holds no empty, "." or ".." component.
bool admissible(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  const std::string wrapped = "/" + std::string(path) + "/";
  return wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
         wrapped.find("/../") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel::session;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_manifest(input);
  if (!parsed) return 0;
  auto again = parse_manifest(manifest_json(*parsed));
  if (!again || !(*again == *parsed)) std::abort();
  const SyncPlan same = plan_sync(*parsed, *parsed);
  if (!same.changed.empty() || !same.replaced.empty() || !same.deletions.empty() || same.stale != 0) std::abort();
  const SyncPlan emptied = plan_sync(*parsed, Manifest{});
  for (const auto& path : emptied.deletions)
    if (!admissible(path) || !sync_can_carry(path)) std::abort();
  return 0;
}
