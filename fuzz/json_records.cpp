// The JSON record reader through the decoders of real replies: control-plane
// records, the exec daemon's records, the daemon's health, and the error
// body of a failed reply. Whatever the bytes, a decoder either gives a record
// or an error that names a position inside the document. A text map that
// decodes is written back by the JSON writer and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "app/session/health.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/exec/records.hpp"
#include "domain/json/reader.hpp"
#include "domain/json/utf8.hpp"
#include "domain/json/writer.hpp"

namespace {

using namespace quorvel;

struct MapHolder {
  json::TextMap m;
  static constexpr std::string_view kJsonName = "MapHolder";
  static constexpr auto json_members() { return std::tuple{json::member("m", &MapHolder::m)}; }
};

template <class T>
void decode_reply(std::string_view body) {
  auto r = control::decode_reply<T>(body, "Fuzz");
  if (!r.ok() && r.error().message().empty()) std::abort();
}

void round_trip_map(std::string_view body) {
  auto decoded = json::decode<json::TextMap>(body);
  if (!decoded.ok()) return;
  for (const auto& [k, v] : decoded.value())
    if (!json::is_valid_utf8(k) || !json::is_valid_utf8(v)) return;  // the writer replaces ill-formed text
  json::Writer w;
  w.begin_object().text_map_member("m", decoded.value()).end_object();
  auto again = json::decode<MapHolder>(w.text());
  if (!again.ok() || again.value().m != decoded.value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  decode_reply<control::ZarizovResponseWire>(body);
  decode_reply<control::GetZarizovImageResponseWire>(body);
  decode_reply<control::ListImageVersionsResponseWire>(body);
  (void)control::service_error_message(body);

  (void)exec::decode_start_response(body);
  if (auto poll = exec::decode_poll_response(body); poll.ok()) (void)exec::result_notes(poll.value()).repr();
  if (auto ack = exec::decode_stdin_response(body); ack.ok()) (void)ack.value().repr();
  (void)exec::decode_kill_response(body);
  if (auto procs = exec::decode_procs_response(body); procs.ok())
    for (const auto& p : procs.value()) (void)p.repr();
  (void)session::decode_health(body);

  round_trip_map(body);
  return 0;
}
