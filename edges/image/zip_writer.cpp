/*
 * Builds a zip archive in memory: add appends a local header and deflated bytes to out_ and the
 * matching directory record to central_, and finish joins the two and closes them with an end
 * record. A directory record stores the length out_ had before its entry, so bytes already in out_
 * must not shift. When add returns an error, out_ has its earlier length and neither central_ nor
 * the count has changed, so the archive still holds just the entries before it.
 */
#include "edges/image/zip_writer.hpp"

#include <zlib.h>

#include <algorithm>

namespace quorvel::edges {
namespace {

constexpr std::uint16_t kVersion = 20;                 // 2.0: deflate
// The high byte 3 names Unix as the host, which tells readers to take the high half of the
// external attributes as a Unix mode.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 20;   // Unix, 2.0
constexpr std::uint16_t kDosTime = 0;                  // 00:00:00
// The year since 1980 sits from bit 9 up, the month in bits 5 to 8 and the day in the low five
// bits, giving 33 here. Month and day count from 1, so a plain zero would not be a valid date.
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr std::uint16_t kFlagUtf8 = 1 << 11;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr int kLevel = 6;

// Zip fields are little-endian; shifting the bytes out by hand gives the same archive on any host.
void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void patch32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string archive_limit(std::string_view name) {
  return "the build artifact reaches 4 GiB at " + std::string(name) +
         ", past what a zip archive without ZIP64 holds (4294967294 bytes). Exclude what the Dockerfile does not "
         "copy in .dockerignore.";
}

}  // namespace

Result<void> ZipWriter::add(std::string_view name, std::string_view bytes, std::uint32_t mode) {
  if (name.size() > kZipMaxNameBytes) return Error(ErrorKind::Unexpected, "the entry name is over 65504 bytes");
  if (entries_ >= kZipMaxEntries) return Error(ErrorKind::Unexpected, "the archive holds 65535 entries already");
  if (bytes.size() > kZipMaxSize) return Error(ErrorKind::Unexpected, "the entry is 4 GiB or more, which needs ZIP64");
  // The entry's start serves twice: as the offset in its directory record, and as the length to
  // cut back to on failure.
  const std::uint64_t offset = out_.size();
  if (offset > kZipMaxSize) return Error::invalid_arg(archive_limit(name));

  const bool utf8 = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const std::uint16_t flags = utf8 ? kFlagUtf8 : 0;
  const std::uint32_t crc = static_cast<std::uint32_t>(
      ::crc32_z(::crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));

  put32(out_, 0x04034b50);
  put16(out_, kVersion);
  put16(out_, flags);
  put16(out_, kMethodDeflate);
  put16(out_, kDosTime);
  put16(out_, kDosDate);
  put32(out_, crc);
  const std::size_t compressed_at = out_.size();
  // The compressed size is unknown until deflate ends, so zero holds its place and patch32
  // overwrites it at compressed_at.
  put32(out_, 0);
  put32(out_, static_cast<std::uint32_t>(bytes.size()));
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);  // no extra field
  out_.append(name);

  const std::size_t data_at = out_.size();
  z_stream z{};
  // Negative window bits ask zlib for raw deflate with no zlib header or trailer, the form a zip
  // entry holds.
  if (::deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    out_.resize(offset);
    return Error(ErrorKind::Unexpected, "zlib could not start a deflate stream");
  }
  const uLong bound = ::deflateBound(&z, static_cast<uLong>(bytes.size()));
  out_.resize(data_at + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  std::size_t in_left = bytes.size();
  std::size_t written = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // zlib counts input in a 32-bit uInt, so larger entries go in pieces of at most 1 GiB.
    // Z_FINISH is passed only when the piece is all that is left, which for an empty entry is the
    // first call.
    const uInt in_chunk = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
    z.avail_in = in_chunk;
    // The bound leaves room for the whole entry; more only once it is full,
    // since every growth writes zeros over the room first.
    if (out_.size() - data_at - written == 0) out_.resize(out_.size() + (1u << 20));
    z.next_out = reinterpret_cast<Bytef*>(out_.data() + data_at + written);
    const std::size_t out_room = std::min<std::size_t>(out_.size() - data_at - written, 1u << 30);
    z.avail_out = static_cast<uInt>(out_room);
    rc = ::deflate(&z, in_chunk == in_left ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_chunk - z.avail_in;
    written += out_room - z.avail_out;
    // Z_BUF_ERROR only means that this call could make no progress, so the loop goes on and offers
    // more room.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      ::deflateEnd(&z);
      out_.resize(offset);
      return Error(ErrorKind::Unexpected, "zlib failed to deflate the entry");
    }
  }
  ::deflateEnd(&z);
  out_.resize(data_at + written);
  // The limit applies to the whole archive as well as to the entry, since later offsets must still
  // fit in 32 bits.
  if (written > kZipMaxSize || out_.size() > kZipMaxSize) {
    out_.resize(offset);
    return Error::invalid_arg(archive_limit(name));
  }
  patch32(out_, compressed_at, static_cast<std::uint32_t>(written));

  put32(central_, 0x02014b50);
  put16(central_, kMadeByUnix);
  put16(central_, kVersion);
  put16(central_, flags);
  put16(central_, kMethodDeflate);
  put16(central_, kDosTime);
  put16(central_, kDosDate);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(written));
  put32(central_, static_cast<std::uint32_t>(bytes.size()));
  put16(central_, static_cast<std::uint16_t>(name.size()));
  put16(central_, 0);  // extra
  put16(central_, 0);  // comment
  put16(central_, 0);  // disk
  put16(central_, 0);  // internal attributes
  // The octal 0100000 marks a regular file, and the mask drops setuid, setgid and sticky bits.
  // Mode 0644 becomes 0100644, or 0x81A4, stored as 0x81A40000.
  put32(central_, (0100000u | (mode & 0777)) << 16);
  put32(central_, static_cast<std::uint32_t>(offset));
  central_.append(name);
  ++entries_;
  return {};
}

void ZipWriter::reserve_for(std::uint64_t entries, std::uint64_t bytes, std::uint64_t name_bytes) {
  // Stored-block overhead of deflate (5 bytes per 16 KiB block, plus the
  // stream's own), and per entry a local header, a central record and the
  // name twice.
  const std::uint64_t total = bytes + bytes / 3000 + entries * (30 + 46 + 64) + 2 * name_bytes + 22;
  // The cap keeps an oversized estimate from reserving more than an archive may hold, as add and
  // finish refuse anything larger.
  out_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, kZipMaxSize + 1)));
  central_.reserve(static_cast<std::size_t>(entries * 46 + name_bytes));
}

Result<std::string> ZipWriter::finish() && {
  const std::uint64_t cd_offset = out_.size();
  // The 22 bytes are the end record, counted before anything is appended.
  if (cd_offset + central_.size() + 22 > kZipMaxSize) {
    return Error::invalid_arg(
        "the build artifact's central directory would end past 4 GiB, past what a zip archive without ZIP64 holds "
        "(4294967294 bytes). Exclude what the Dockerfile does not copy in .dockerignore.");
  }
  out_.append(central_);
  put32(out_, 0x06054b50);
  put16(out_, 0);
  put16(out_, 0);
  // The count is written twice, for this disk and for the whole archive; add stops at 65535, so it
  // fits in 16 bits.
  put16(out_, static_cast<std::uint16_t>(entries_));
  put16(out_, static_cast<std::uint16_t>(entries_));
  put32(out_, static_cast<std::uint32_t>(central_.size()));
  put32(out_, static_cast<std::uint32_t>(cd_offset));
  put16(out_, 0);  // comment
  return std::move(out_);
}

}  // namespace quorvel::edges
