// The trust material release proofs are checked against, built into the
// library from trust/trusted_root.json (6,787 bytes, kept unchanged).
#pragma once

#include <string_view>

namespace quorvel::rozovu {

std::string_view embedded_trusted_root();

}  // namespace quorvel::rozovu
