// The agent marker read back from a VM: any bytes give rows or a refusal,
// never a crash; rows that come back write a marker that reads back as the
// same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/agents/access_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto rows = quorvel::agents::parse_marker(input);
  if (!rows) return 0;
  auto again = quorvel::agents::parse_marker(quorvel::agents::marker_text(*rows, "us-east-1"));
  if (!again) std::abort();
  // A row read back holds its resolved model; one that came without a model
  // now carries its kind's default, so compare what was resolved.
  if (again->size() != rows->size()) std::abort();
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& a = (*rows)[i];
    const auto& b = (*again)[i];
    if (a.agent != b.agent || a.resolved_model() != b.resolved_model() || a.cli_version != b.cli_version)
      std::abort();
  }
  return 0;
}
