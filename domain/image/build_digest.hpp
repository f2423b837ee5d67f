// What makes two image builds the same image: the build-context digest over
// the daemon, the Dockerfile, the project files and the context entries; the
// reuse key over that digest and every request member that changes what the
// image holds or how it is created; and the name made from a prefix and the
// key.
//
// Every value is hashed as a field: an 8-byte big-endian length, then the
// bytes. A named optional field is the name's field, a one-byte field (0
// absent, 1 present), then the value's field when present.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/control/image_build_request.hpp"
#include "domain/image/project_files.hpp"
#include "domain/result.hpp"

namespace quorvel::image {

// Where hashed bytes go (a SHA-256 context in practice).
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual void update(std::string_view bytes) = 0;
};

void hash_length(ByteSink& sink, std::uint64_t n);  // 8 bytes, big-endian
void hash_field(ByteSink& sink, std::string_view bytes);
void hash_optional_field(ByteSink& sink, std::string_view name, const std::optional<std::string>& value);

// The digest's leading part: the daemon, the Dockerfile, then per project
// file its name and its bytes.
void feed_context_prefix(ByteSink& sink, std::string_view binary, std::string_view dockerfile,
                         const std::optional<ProjectFiles>& project);
// Before the first of `count` context entries ("quorvel-build-context/1" and
// the count); nothing for an empty context, which digests like none.
void feed_context_header(ByteSink& sink, std::uint64_t count);
// One entry: its path, its mode (4 bytes big-endian), its bytes.
void feed_context_entry(ByteSink& sink, std::string_view path, std::uint32_t mode, std::string_view bytes);

// The reuse key's input over the digest's 64 hex characters and the request.
void feed_reuse_key(ByteSink& sink, std::string_view digest_hex, const control::ImageBuildRequest& request);

// The cleaned prefix (letters, digits and "_" kept, every other character a
// "-", outer "-" removed, at most 51 characters), "-", and the key's first 12
// characters; InvalidArg when nothing of the prefix is left.
Result<std::string> name_from_key(std::string_view prefix, std::string_view key);

}  // namespace quorvel::image
