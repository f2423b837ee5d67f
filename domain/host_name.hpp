// Whether a text may become part of a host name (a region or a bucket name
// placed into an endpoint's host).
#pragma once

#include <string_view>

#include "domain/result.hpp"

namespace quorvel {

// One or more labels joined by '.', each 1 to 63 ASCII letters, digits and
// hyphens, none beginning or ending with a hyphen; 253 characters at most.
bool is_dns_label_sequence(std::string_view text);

// Nothing when `text` is a DNS label sequence; otherwise InvalidArg:
// "the {what} {quoted text} cannot become part of a host name: ...".
Result<void> check_host_labels(std::string_view what, std::string_view text);

}  // namespace quorvel
