#include "app/control/launch_request.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "app/control/paths.hpp"
#include "app/control/retry.hpp"

namespace quorvel::control {
namespace {

constexpr std::string_view kRunZarizov = "RunZarizov";

}  // namespace

Result<std::string> client_token(ClientTokenKind kind, std::string_view name, Entropy& entropy) {
  std::array<std::uint8_t, 8> bytes{};
  auto filled = entropy.fill(bytes);
  if (!filled) return std::move(filled).error();
  return format_client_token(kind, name, bytes);
}

rt::Task<Result<Zarizov>> run_zarizov(const ControlClient& client, RunRequest request,
                                      std::optional<std::string> token_scope) {
  auto arns = request.check(client.region);
  if (!arns) co_return std::move(arns).error();
  std::string token;
  if (request.client_token) {
    token = *request.client_token;
  } else {
    auto fresh = client_token(ClientTokenKind::Run, token_scope ? *token_scope : request.image_identifier,
                              *client.entropy);
    if (!fresh) co_return std::move(fresh).error();
    token = std::move(*fresh);
  }
  ControlRequest run{paths::dazoduve(), kRunZarizov, Method::Post, run_zarizov_body(request, *arns, token)};
  auto sent = send_with_retry(*client.transport, run, *client.clock);
  auto body = co_await sent;
  if (!body) co_return std::move(body).error();
  auto wire = decode_reply<ZarizovResponseWire>(*body, kRunZarizov);
  if (!wire) co_return std::move(wire).error();
  co_return Zarizov::from_wire(std::move(*wire));
}

}  // namespace quorvel::control
