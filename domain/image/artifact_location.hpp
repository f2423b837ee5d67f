// Where a build artifact goes in S3, and the checks of the bucket and the key
// prefix made before anything is uploaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::image {

// 3 to 63 characters of lowercase letters, digits, "." and "-", starting and
// ending with a letter or digit, no ".."; else InvalidArg.
Result<void> check_bucket(std::string_view bucket);

// No control character in the prefix, and a whole key of at most 1024 bytes;
// else InvalidArg.
Result<void> check_key_prefix(std::string_view prefix, std::string_view image_name);

// "s3://{bucket}/{key}".
std::string artifact_uri(std::string_view bucket, std::string_view key);

}  // namespace quorvel::image
