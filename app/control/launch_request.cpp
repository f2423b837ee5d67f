/*
 * Launches a VM by checking the request, settling on one client token and serializing the body
 * once, so that retried attempts all carry the same token.
 */
#include "app/control/launch_request.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "app/control/paths.hpp"
#include "app/control/retry.hpp"
#include "domain/result.hpp"

namespace quorvel::control {
namespace {

constexpr std::string_view kRunZarizov = "RunZarizov";

}  // namespace

Result<std::string> client_token(ClientTokenKind kind, std::string_view name, Entropy& entropy) {
  std::array<std::uint8_t, 8> bytes{};
  QV_CHECK(entropy.fill(bytes));
  return format_client_token(kind, name, bytes);
}

rt::Task<Result<Zarizov>> run_zarizov(const ControlClient& client, RunRequest request,
                                      std::optional<std::string> token_scope) {
  // Runs before the token is made, so a refused request draws no entropy.
  QV_CO_TRY(arns, request.check(client.region));
  std::string token;
  if (request.client_token) {
    token = *request.client_token;
  } else {
    QV_CO_TRY(fresh, client_token(ClientTokenKind::Run, token_scope ? *token_scope : request.image_identifier,
                              *client.entropy));
    token = std::move(fresh);
  }
  // Must stay a named local: the retrying sender borrows it by reference, and it has to live in
  // this coroutine's frame until the await below finishes.
  ControlRequest run{paths::dazoduve(), kRunZarizov, Method::Post, run_zarizov_body(request, arns, token)};
  auto sent = send_with_retry(*client.transport, run, *client.clock);
  QV_CO_TRY(body, co_await sent);
  QV_CO_TRY(wire, decode_reply<ZarizovResponseWire>(body, kRunZarizov));
  co_return Zarizov::from_wire(std::move(wire));
}

}  // namespace quorvel::control
