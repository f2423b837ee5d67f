// A zip archive written in memory over zlib, with bytes that depend on the
// entries alone: raw deflate at level 6, every time 1980-01-01 00:00 (written
// as DOS fields directly, never through a time zone), no extra fields, sizes
// and CRC in the local headers (no data descriptors), Unix external
// attributes of a regular file with the entry's permission bits, and the
// UTF-8 flag exactly when the name holds a byte of 0x80 or more. No ZIP64:
// the limits below are what such an archive holds.
//
// libarchive's zip writer is not used: it converts times through the local
// zone and adds extra fields (owner ids, extended times), so its bytes change
// with the machine that packs them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/result.hpp"

namespace quorvel::edges {

inline constexpr std::uint64_t kZipMaxEntries = 65535;
inline constexpr std::uint64_t kZipMaxSize = 0xFFFFFFFEULL;  // one entry's bytes, or the archive's
inline constexpr std::size_t kZipMaxNameBytes = 65504;

class ZipWriter {
 public:
  // A failure is the reason alone (the caller names the entry); an archive
  // reaching the size limit is refused as InvalidArg naming the entry.
  Result<void> add(std::string_view name, std::string_view bytes, std::uint32_t mode);
  // The central directory and the end record appended; the archive.
  Result<std::string> finish() &&;

  std::uint64_t size() const { return out_.size(); }

  // Room for an archive of entries totalling `bytes` that do not compress,
  // so the archive is never copied while it grows: the pages only count once
  // written.
  void reserve_for(std::uint64_t entries, std::uint64_t bytes, std::uint64_t name_bytes);

 private:
  std::string out_;
  std::string central_;
  std::uint64_t entries_ = 0;
};

}  // namespace quorvel::edges
