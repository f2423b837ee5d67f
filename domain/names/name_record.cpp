#include "domain/names/name_record.hpp"

#include <utility>

#include "domain/json/writer.hpp"

namespace quorvel::names {
namespace {

// The array form may leave off the optional members at its end; each shorter
// form is read as a record of its own length.
template <std::size_t Count>
struct ShortForm {
  static constexpr std::string_view kJsonName = "NameRecord";
  static constexpr auto json_members() {
    using T = ShortForm;
    using json::member;
    auto all = std::tuple{
        member("name", &T::name_),          member("zarizovId", &T::zarizov_id_),
        member("endpoint", &T::endpoint_),  member("agentToken", &T::agent_token_),
        member("region", &T::region_),      member("at", &T::at_),
        member("identityHostSeed", &T::seed_), member("identityVmPublicKey", &T::key_),
    };
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple{std::get<I>(all)...};
    }(std::make_index_sequence<Count>{});
  }

  std::string name_, zarizov_id_, endpoint_, agent_token_, region_;
  std::uint64_t at_ = 0;
  std::optional<std::string> seed_, key_;

  NameRecord take() && {
    return NameRecord{std::move(name_),   std::move(zarizov_id_), std::move(endpoint_),
                      std::move(agent_token_), std::move(region_), at_,
                      std::move(seed_),   std::move(key_),        std::nullopt};
  }
};

template <std::size_t Count>
std::optional<NameRecord> read_short_form(std::string_view text) {
  auto decoded = json::decode<ShortForm<Count>>(text);
  if (!decoded) return std::nullopt;
  return std::move(*decoded).take();
}

void text_line(std::string& out, std::string_view key, std::string_view value) {
  out += ",\n  ";
  json::append_string(out, key);
  out += ": ";
  json::append_string(out, value);
}

}  // namespace

std::string record_file_text(const NameRecord& record) {
  std::string out;
  out.reserve(128);
  out += "{\n  ";
  json::append_string(out, "name");
  out += ": ";
  json::append_string(out, record.name);
  text_line(out, "zarizovId", record.zarizov_id);
  text_line(out, "endpoint", record.endpoint);
  text_line(out, "agentToken", record.agent_token);
  text_line(out, "region", record.region);
  out += ",\n  ";
  json::append_string(out, "at");
  out += ": ";
  out += std::to_string(record.at);
  if (record.identity_host_seed) text_line(out, "identityHostSeed", *record.identity_host_seed);
  if (record.identity_vm_public_key) text_line(out, "identityVmPublicKey", *record.identity_vm_public_key);
  if (record.egress_posture) text_line(out, "egressPosture", *record.egress_posture);
  out += "\n}";
  return out;
}

Result<NameRecord> parse_record_file(std::string_view text) {
  auto full = json::decode<NameRecord>(text);
  if (full.ok()) return full;
  // Only an array can be a shorter form.
  std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '[') return full;
  if (auto r = read_short_form<8>(text)) return std::move(*r);
  if (auto r = read_short_form<7>(text)) return std::move(*r);
  if (auto r = read_short_form<6>(text)) return std::move(*r);
  return full;
}

}  // namespace quorvel::names
