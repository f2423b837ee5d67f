/*
 * Adapts the control-plane client to the ProxyTokenMinter interface. A minter is bound to one VM
 * id when it is built; a mint_for_ports call turns its ports into allowed-port entries and sends
 * one token request for that VM. Nothing is cached here.
 */
#include "app/session/control_minter.hpp"

#include <utility>
#include <vector>

#include "app/control/vm_operations.hpp"

namespace quorvel::session {
namespace {

// Takes its arguments by value so that the coroutine owns them: the client reference passed on
// below stays valid across the wait, even if the minter that started it is gone.
rt::Task<Result<ProxyToken>> mint(std::shared_ptr<control::ControlClient> client, std::string zarizov_id,
                                  std::vector<std::uint16_t> ports) {
  std::vector<control::AllowedPort> allowed;
  allowed.reserve(ports.size());
  for (std::uint16_t port : ports) allowed.push_back(control::AllowedPort::port(port));
  auto minting = control::create_zarizov_auth_token(*client, std::move(zarizov_id), std::move(allowed));
  auto token = co_await minting;
  co_return token;
}

class ControlPlaneMinter final : public ProxyTokenMinter {
 public:
  ControlPlaneMinter(std::shared_ptr<control::ControlClient> client, std::string zarizov_id)
      : client_(std::move(client)), zarizov_id_(std::move(zarizov_id)) {}

  rt::Task<Result<ProxyToken>> mint_for_ports(std::vector<std::uint16_t> ports) override {
    return mint(client_, zarizov_id_, std::move(ports));
  }

 private:
  std::shared_ptr<control::ControlClient> client_;
  std::string zarizov_id_;
};

}  // namespace

std::shared_ptr<ProxyTokenMinter> control_plane_minter(std::shared_ptr<control::ControlClient> client,
                                                       std::string zarizov_id) {
  return std::make_shared<ControlPlaneMinter>(std::move(client), std::move(zarizov_id));
}

}  // namespace quorvel::session
