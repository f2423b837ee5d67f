// The JSON record reader through the decoders of real replies: control-plane
// records, the exec daemon's records, the daemon's health, and the error
// body of a failed reply. Whatever the bytes, a decoder either gives a record
// or an error that names a position inside the document: a line it has and a
// column within that line. A text map that decodes is written back by the
// JSON writer and read again unchanged.
#include <algorithm>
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

// A reader's error ends with " at line {L} column {C}": L a line of the
// document (1-based) and C at most the bytes of that line.
void names_position(const Error& e, std::string_view body) {
  const std::string& text = e.message();
  constexpr std::string_view kLine = " at line ", kColumn = " column ";
  const std::size_t at = text.rfind(kLine);
  if (at == std::string::npos) std::abort();
  auto number = [&](std::size_t& i) {
    std::size_t n = 0, from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - from < 12) n = n * 10 + (text[i++] - '0');
    if (i == from) std::abort();
    return n;
  };
  std::size_t i = at + kLine.size();
  const std::size_t line = number(i);
  if (text.compare(i, kColumn.size(), kColumn) != 0) std::abort();
  i += kColumn.size();
  const std::size_t column = number(i);
  if (i != text.size() || line == 0) std::abort();
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    start = body.find('\n', start);
    if (start == std::string_view::npos) std::abort();  // past the last line
    ++start;
  }
  const std::size_t end = std::min(body.find('\n', start), body.size());
  if (column > end - start) std::abort();
}

template <class T>
void checked(const Result<T>& r, std::string_view body) {
  if (!r.ok()) names_position(r.error(), body);
}

template <class T>
void decode_reply(std::string_view body) {
  auto r = control::decode_reply<T>(body, "Fuzz");
  if (r.ok()) return;
  // The reply's error quotes the reader's, which it keeps as its cause.
  const auto& cause = r.error().source();
  if (!cause || r.error().message().find(cause->message()) == std::string::npos) std::abort();
  names_position(*cause, body);
}

void round_trip_map(std::string_view body) {
  auto decoded = json::decode<json::TextMap>(body);
  checked(decoded, body);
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

  checked(exec::decode_start_response(body), body);
  auto poll = exec::decode_poll_response(body);
  checked(poll, body);
  if (poll.ok()) (void)exec::result_notes(poll.value()).repr();
  auto ack = exec::decode_stdin_response(body);
  checked(ack, body);
  if (ack.ok()) (void)ack.value().repr();
  checked(exec::decode_kill_response(body), body);
  auto procs = exec::decode_procs_response(body);
  checked(procs, body);
  if (procs.ok())
    for (const auto& p : procs.value()) (void)p.repr();
  checked(session::decode_health(body), body);

  round_trip_map(body);
  return 0;
}
