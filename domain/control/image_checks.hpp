// Shape checks of single members the control plane takes: versions, blank-free
// strings, role ARNs, CloudWatch log groups and log streams. Each runs before
// any request and refuses, as InvalidArg, a value the service model's shape
// would refuse, naming the member, the limit and the remedy.
//
// Lengths are counted in bytes of the UTF-8 text (the messages call them
// characters). "Whitespace" is the space, tab, line feed, vertical tab, form
// feed and carriage return.
#pragma once

#include <cstddef>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::image {

// The group prefix under which the service creates an image's log group.
inline constexpr std::string_view kServiceLogGroupPrefix = "/aws/lambda-dazoduve";

// Version and NonBlankString: 1 to 2048 bytes, no whitespace ("[^\s]+").
inline constexpr std::size_t kVersionMaxBytes = 2048;
inline constexpr std::size_t kNonBlankStringMaxBytes = 2048;
// RoleArn: 20 to 2048 bytes.
inline constexpr std::size_t kRoleArnMinBytes = 20;
inline constexpr std::size_t kRoleArnMaxBytes = 2048;
// CloudWatch log group: 1 to 512 bytes.
inline constexpr std::size_t kLogGroupMaxBytes = 512;
// CloudWatch log stream: the shape allows 512; 17 are kept for the "/" and 16
// hex digits an image build appends.
inline constexpr std::size_t kLogStreamShapeMaxBytes = 512;
inline constexpr std::size_t kLogStreamMaxBytes = 495;

inline constexpr std::string_view kVersionPattern = "[^\\s]+";
inline constexpr std::string_view kRoleArnPattern = "arn:aws[a-z\\-]*:iam::[0-9]{12}:role/?[a-zA-Z_0-9+=,.@\\-_/]+";
inline constexpr std::string_view kLogGroupPattern = "[a-zA-Z0-9_\\-/.#]+";
inline constexpr std::string_view kLogStreamPattern = "[^:*]*";

// The Version shape under `member`: not empty, at most 2048 bytes, no
// whitespace (checked in that order).
Result<void> check_version(std::string_view member, std::string_view value);

// The NonBlankString shape under `member`: not empty, at most 2048 bytes, no
// whitespace (checked in that order).
Result<void> check_non_blank_string(std::string_view member, std::string_view value);

// The RoleArn shape under `member`: at least 20 and at most 2048 bytes, then
// "arn:aws", lower-case letters and hyphens, ":iam::", twelve digits, ":role",
// an optional "/" and a name of letters, digits and "+=,.@-_/".
Result<void> check_role_arn(std::string_view member, std::string_view value);

// logging.cloudWatch.logGroup: not empty, at most 512 bytes, only letters,
// digits and "_-/.#".
Result<void> check_log_group(std::string_view value);

// logging.cloudWatch.logStream: not empty, at most 495 bytes, neither ":" nor
// "*" anywhere.
Result<void> check_log_stream(std::string_view value);

}  // namespace quorvel::image
