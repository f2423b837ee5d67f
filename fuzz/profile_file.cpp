// The AWS shared config and credentials files: parsing, merging, and the
// lookups the credential chain and the endpoint resolver make in the result.
//
// Input: the config file's text, optionally a NUL byte and the credentials
// file's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edges/aws/profile_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvel;
  using namespace quorvel::aws;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view config = input.substr(0, nul);
  const std::string_view credentials = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);

  auto set = parse_profile_files(config, credentials);
  if (!set.ok()) {
    if (set.error().kind() != ErrorKind::Credentials) std::abort();
    return 0;
  }
  for (const auto& [name, props] : set.value().profiles) {
    if (!is_valid_profile_identifier(name)) std::abort();
    for (const auto& [key, value] : props.all()) {
      (void)props.sub_properties(key);
      if (props.get(key) != std::string_view(value)) std::abort();
    }
    (void)set.value().service_endpoint_url(name, "lambda");
    (void)props.sub_property("s3", "endpoint_url");
  }
  for (const auto& [name, props] : set.value().services) (void)props.sub_property("sts", "endpoint_url");
  return 0;
}
