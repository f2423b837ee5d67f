// Host-name labels and regions: the label rule checked against its
// definition, the refusal consistent with the check, and a region name that
// passes it placed into a regional endpoint that parses as a URL with that
// host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/host_name.hpp"
#include "domain/region.hpp"
#include "domain/url.hpp"
#include "edges/aws/endpoints.hpp"

namespace {

// One or more labels joined by '.', each 1 to 63 of [A-Za-z0-9-] not starting
// or ending with '-', 253 characters at most.
bool labels_by_definition(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  char prev = '.';
  for (char c : text) {
    if (c == '.') {
      if (label == 0 || prev == '-') return false;
      label = 0;
    } else {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok || (label == 0 && c == '-') || ++label > 63) return false;
    }
    prev = c;
  }
  return label > 0 && prev != '-';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const bool labels = is_dns_label_sequence(text);
  if (labels != labels_by_definition(text)) std::abort();
  auto checked = check_host_labels("region", text);
  if (checked.ok() != labels || (!checked.ok() && checked.error().kind() != ErrorKind::InvalidArg)) std::abort();

  auto parsed = Region::parse(text);
  const Region unlisted = Region::unlisted(text);
  if (unlisted.name() != text || parsed.ok() != unlisted.is_supported()) std::abort();
  if (parsed.ok() && !(parsed.value() == unlisted)) std::abort();
  (void)unlisted.hash();

  auto endpoint = aws::regional_endpoint("lambda", unlisted);
  if (endpoint.ok() != labels) std::abort();
  if (endpoint.ok()) {
    const Endpoint& e = endpoint.value();
    if (!e.tls || e.host.find(text) == std::string::npos) std::abort();
    auto url = parse_http_url(e.url());
    if (!url.ok() || url.value().endpoint.host != e.host) std::abort();
  }
  return 0;
}
