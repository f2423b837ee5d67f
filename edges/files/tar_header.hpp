// The header blocks of one member of a GNU tar archive, as libarchive's GNU
// tar writer lays them out: a name or link target past 100 bytes goes first
// in a ././@LongLink member of its own; numbers too large for their octal
// field are written in base 256.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::edges {

// Appends to `out` the blocks that come before the bytes of the member
// `path` with status `st`: a regular file, a directory (its name given a
// trailing slash) or a symbolic link to `link`. Only a regular file has a
// size; its bytes follow, padded with zeros to a whole block.
void append_tar_header(std::string& out, std::string_view path, const struct stat& st, std::string_view link = {});

// The bytes append_tar_header appends for a member named `path` (a
// directory's name given its trailing slash) whose link target, if any, is
// `link_size` bytes long.
std::uint64_t tar_header_bytes(std::string_view path, bool dir, std::size_t link_size);

// The zeros that pad `size` bytes of a member to a whole block.
constexpr std::size_t tar_padding(std::uint64_t size) { return static_cast<std::size_t>((512 - size % 512) % 512); }

// The end of an archive: two zero blocks.
constexpr std::size_t kTarEnd = 1024;

}  // namespace quorvel::edges
