#include "edges/files/tar_header.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quorvel::edges {
namespace {

constexpr std::size_t kBlock = 512;
constexpr std::size_t kNameSize = 100;
constexpr std::size_t kModeAt = 100, kUidAt = 108, kGidAt = 116, kSizeAt = 124, kMtimeAt = 136;
constexpr std::size_t kChecksumAt = 148, kTypeAt = 156, kLinkAt = 157, kMagicAt = 257;
constexpr std::size_t kUnameAt = 265, kGnameAt = 297;

// Digits from the right; a negative value is written as zero and one that
// does not fit fills the field with sevens. False when it did not fit.
bool put_octal(char* field, std::size_t digits, std::int64_t value) {
  auto v = static_cast<std::uint64_t>(value < 0 ? 0 : value);
  for (std::size_t i = digits; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  if (v == 0) return true;
  std::memset(field, '7', digits);
  return false;
}

// Octal when it fits in `digits`, else big-endian base 256 over `width`
// bytes with the top bit of the first set.
void put_number(char* field, std::size_t digits, std::size_t width, std::int64_t value) {
  if (value < (std::int64_t{1} << (digits * 3))) {
    put_octal(field, digits, value);
    return;
  }
  auto v = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 0;) {
    field[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
  field[0] = static_cast<char>(field[0] | 0x80);
}

struct Fields {
  std::string_view name;
  std::string_view link;
  std::string_view uname, gname;
  std::int64_t mode = 0, uid = 0, gid = 0, size = 0, mtime = 0;
  char type = '0';
};

void append_block(std::string& out, const Fields& f) {
  const std::size_t at = out.size();
  out.resize(at + kBlock, '\0');
  char* h = out.data() + at;
  // An empty view may hold no pointer at all, which memcpy must not be given.
  const auto put = [h](std::size_t at, std::string_view text, std::size_t room) {
    if (!text.empty()) std::memcpy(h + at, text.data(), std::min(text.size(), room));
  };
  put(0, f.name, kNameSize);
  put(kLinkAt, f.link, kNameSize);
  put(kUnameAt, f.uname, 32);
  put(kGnameAt, f.gname, 32);
  put_octal(h + kModeAt, 7, f.mode & 07777);
  put_number(h + kUidAt, 7, 8, f.uid);
  put_number(h + kGidAt, 7, 8, f.gid);
  put_number(h + kSizeAt, 11, 12, f.size);
  put_octal(h + kMtimeAt, 11, f.mtime);
  std::memcpy(h + kMagicAt, "ustar  ", 8);
  h[kTypeAt] = f.type;
  std::memset(h + kChecksumAt, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += static_cast<unsigned char>(h[i]);
  put_octal(h + kChecksumAt, 6, sum);
  h[kChecksumAt + 6] = '\0';
}

// A long name or link target as a member of its own, ahead of the header
// it belongs to; that header's link target is copied into it as well.
void append_long(std::string& out, std::string_view value, char type, std::string_view link) {
  Fields f;
  f.name = "././@LongLink";
  f.link = link;
  f.uname = "root";
  f.gname = "wheel";
  f.size = static_cast<std::int64_t>(value.size() + 1);
  f.type = type;
  append_block(out, f);
  out.append(value);
  out.append(1 + tar_padding(value.size() + 1), '\0');
}

}  // namespace

std::uint64_t tar_header_bytes(std::string_view path, bool dir, std::size_t link_size) {
  const std::size_t name = path.size() + (dir && !path.empty() && path.back() != '/' ? 1 : 0);
  auto long_member = [](std::size_t value) -> std::uint64_t {
    return value > kNameSize ? kBlock + value + 1 + tar_padding(value + 1) : 0;
  };
  return kBlock + long_member(name) + long_member(link_size);
}

void append_tar_header(std::string& out, std::string_view path, const struct stat& st, std::string_view link) {
  Fields f;
  std::string dir_name;
  if (S_ISDIR(st.st_mode)) {
    f.type = '5';
    if (!path.empty() && path.back() != '/') {
      dir_name.reserve(path.size() + 1);
      dir_name.append(path).push_back('/');
      path = dir_name;
    }
  } else if (S_ISLNK(st.st_mode)) {
    f.type = '2';
    f.link = link;
  } else {
    f.size = static_cast<std::int64_t>(st.st_size);
  }
  f.name = path;
  f.mode = static_cast<std::int64_t>(st.st_mode);
  f.uid = static_cast<std::int64_t>(st.st_uid);
  f.gid = static_cast<std::int64_t>(st.st_gid);
  f.mtime = static_cast<std::int64_t>(st.st_mtime);
  if (f.link.size() > kNameSize) append_long(out, f.link, 'K', f.link);
  if (path.size() > kNameSize) append_long(out, path, 'L', f.link);
  append_block(out, f);
}

}  // namespace quorvel::edges
