/*
 * Connects the sandbox layer to the system: a table of callbacks for the work it cannot do itself,
 * and an adopt that supplies that table with a regional client. The callbacks reach the session
 * builder, key derivation, warnings, AWS services and image preparation.
 */
#include "core/sandbox.hpp"

#include <utility>

#include "app/sandbox/operations.hpp"
#include "core/composition_root.hpp"
#include "core/session.hpp"
#include "domain/control/launch_request.hpp"
#include "domain/result.hpp"
#include "edges/crypto/x25519.hpp"
#include "edges/image/ensure_prepare.hpp"
#include "edges/system/system_adapters.hpp"

namespace quorvel::core {

// The callbacks capture nothing, so the returned ports hold no reference to this call and can be
// kept as long as needed. Each call builds a fresh set.
sandbox::SandboxPorts system_sandbox_ports() {
  sandbox::SandboxPorts ports;
  ports.build_session = [](session::Builder builder) { return SessionBuilder::build(std::move(builder)); };
  ports.x25519_public_key = [](const HostSeed& seed) { return edges::x25519_public_key(seed); };
  ports.warn = [](std::string_view text) { edges::SystemAdapters().warn(text); };
  // Runs the full regional wiring on each call, so configuration and credentials are looked up
  // when the services are asked for, not when the ports are made.
  ports.provider_services = [](const Region& region) { return provider_services_for_region(region); };
  ports.scan_build_inputs = [](const std::optional<std::string>& context_dir,
                               const std::optional<std::string>& project_dir) {
    return edges::scan_build_inputs(context_dir, project_dir);
  };
  ports.prepare_ensure = [](const image::EnsureRequest& request, const Region& region, std::uint16_t port,
                            const image::ScannedInputs& inputs) {
    return edges::prepare_ensure(request, region, port, inputs);
  };
  return ports;
}

rt::Task<Result<std::shared_ptr<sandbox::SandboxShared>>> adopt(Region region, std::string zarizov_id,
                                                                std::string endpoint, std::string agent_token,
                                                                std::optional<std::uint16_t> port) {
  QV_CO_TRY(backend, session_backend_for_region(region, port));
  // Copies the backend's port onto the client, so that both agree on where the agent listens. It
  // has to happen before the next statement moves the client away.
  backend.client->agent_port = backend.port;
  auto adopting = sandbox::adopt(std::move(backend.client), system_sandbox_ports(),
                                 sandbox::AdoptRequest{std::move(zarizov_id), std::move(endpoint),
                                                       std::move(agent_token)});
  // The Result is passed on as it is, so an adopt error reaches the caller unchanged.
  auto adopted = co_await adopting;
  co_return adopted;
}

}  // namespace quorvel::core
