/*
 * Builds an agent image request and derives its name from its content. The name comes from two
 * chained SHA-256 hashes, so the same inputs give the same name.
 */
#include "core/agent_image.hpp"

#include <utility>

#include "domain/image/build_digest.hpp"
#include "domain/image/rozovu_stanza.hpp"
#include "edges/image/sha256_sink.hpp"

namespace quorvel::core {

Result<agents::AgentImage> agent_image(std::uint16_t port, std::span<const agents::AgentSpec> specs,
                                       std::vector<std::uint8_t> binary, std::string build_role_arn,
                                       std::optional<cost::SizeClass> size) {
  // Takes over `binary`, which is why the daemon's bytes are read from `request` from here on.
  QV_TRY(request, agents::agent_image_request(port, specs, std::move(binary), std::move(build_role_arn), size));
  const std::string dockerfile = dockerfile::request_dockerfile_text(port, request);
  // A view into the request's own bytes, without a copy: it must not be used once `request` is
  // moved into the result.
  const std::string_view daemon(reinterpret_cast<const char*>(request.binary.data()), request.binary.size());

  edges::Sha256Sink digest;
  image::feed_context_prefix(digest, daemon, dockerfile, request.project);
  // The second hash covers the first one's hex text together with the request.
  edges::Sha256Sink key;
  image::feed_reuse_key(key, digest.hex(), request);
  const std::string reuse_key = key.hex();

  const std::string prefix = agents::vm_name_for(specs);
  auto named = image::name_from_key(prefix, reuse_key);
  // When no name can be made from the key, the prefix, a dash and the key's first 12 characters
  // are joined directly.
  std::string name = named ? std::move(*named) : prefix + "-" + reuse_key.substr(0, 12);
  return agents::AgentImage{std::move(request), std::move(name)};
}

}  // namespace quorvel::core
