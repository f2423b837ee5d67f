// The documents credential sources answer with: credential_process output,
// the container and instance metadata documents, the SSO portal's reply and
// its cached token, STS XML replies, and the timestamps inside them. Each
// gives credentials or a Credentials error; a timestamp that parses is
// written back and parsed to the same second.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "edges/aws/credential_parsing.hpp"

namespace {

using namespace quorvel;

void check(const Result<AwsCredentials>& r) {
  if (r.ok()) {
    if (r.value().access_key_id.empty() || r.value().secret_access_key.empty()) std::abort();
  } else if (r.error().kind() != ErrorKind::Credentials) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);

  check(aws::parse_process_credentials(doc));
  check(aws::parse_metadata_credentials(doc));
  check(aws::parse_sso_role_credentials(doc));
  check(aws::parse_sts_credentials(doc));
  if (auto token = aws::parse_sso_token_cache(doc); !token.ok() && token.error().kind() != ErrorKind::Credentials)
    std::abort();
  (void)aws::xml_text(doc, "Code");
  (void)aws::reply_excerpt(doc, size % 300);

  if (auto t = aws::parse_aws_timestamp(doc); t.ok()) {
    auto again = aws::parse_aws_timestamp(aws::format_aws_timestamp(t.value()));
    if (!again.ok() || again.value().secs != t.value().secs) std::abort();
  }
  return 0;
}
