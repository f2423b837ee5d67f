// Tar headers written for a sync's members: byte for byte what libarchive's
// GNU tar writer puts out for the same entries.
#include "edges/files/tar_header.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sanitizers.hpp"
#if QUORVEL_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::edges {
namespace {

#if QUORVEL_TEST_ASAN
using LeaksAllowed = __lsan::ScopedDisabler;
#else
// Without the address sanitizer there is no leak check to switch off, so an empty type lets
// libarchive_header declare its guard the same way in both builds.
struct LeaksAllowed {};
#endif

// Hands libarchive's output to the string passed as the client data. The return value tells
// libarchive how many bytes were taken, so it must be the full n.
la_ssize_t collect(struct archive*, void* self, const void* data, std::size_t n) {
  static_cast<std::string*>(self)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

// What libarchive writes for the header of one entry, set up as sync used
// to set it up: status copied, no size but a regular file's.
std::string libarchive_header(const std::string& path, const struct stat& st, const std::string& link) {
  // Failing the write (below) keeps libarchive from padding out a header's
  // whole declared size, and leaves its output state unfreed.
  [[maybe_unused]] LeaksAllowed libarchive_keeps_its_writer_state;
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_gnutar(a);
  // A block size of zero turns off libarchive's buffering, so the header has reached the string by
  // the time archive_write_header returns. With blocking on, failing the archive afterwards could
  // lose it.
  archive_write_set_bytes_per_block(a, 0);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, &collect, nullptr, nullptr), ARCHIVE_OK);
  // Keeps only what the header write puts out, should opening have written anything.
  out.clear();
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, path.c_str());
  if (S_ISLNK(st.st_mode)) archive_entry_set_symlink(e, link.c_str());
  archive_entry_copy_stat(e, &st);
  // This has to follow the stat copy, which would otherwise bring back st_size: 4096 for a
  // directory, or the length of a link's target.
  if (!S_ISREG(st.st_mode)) archive_entry_set_size(e, 0);
  EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
  archive_entry_free(e);
  archive_write_fail(a);  // no padding out of the bytes never written
  archive_write_free(a);
  return out;
}

// One member to write, with defaults for what a case does not test. The size matters only for
// regular files, since the loop below derives it for directories and links.
struct Entry {
  const char* what;
  std::string path;
  mode_t mode;
  std::int64_t size = 0;
  std::string link = {};
  std::int64_t uid = 1000, gid = 1000, mtime = 1'700'000'000;
};

TEST(TarHeader, MatchesLibarchiveByteForByte) {
  const std::string n100(100, 'n'), n99(99, 'd');
  // Many cases sit on either side of a limit. A name field holds 100 bytes, and a longer name goes
  // into blocks of its own with a closing NUL: 200 + 1 + 310 bytes and the NUL fill 512 exactly,
  // and one more byte needs a second block. Likewise 077777777777 is the last size that fits
  // eleven octal digits, and 1 << 33 is the next number.
  const std::vector<Entry> entries{
      {"a small file", "a.txt", S_IFREG | 0644, 5},
      {"an empty file", "src/empty", S_IFREG | 0600, 0},
      {"set-id and sticky bits", "bin/tool", S_IFREG | 07755, 1},
      {"no permissions at all", "locked", S_IFREG | 0, 3},
      {"a directory gets a slash", "src/lib", S_IFDIR | 0755},
      {"a directory with its slash", "src/lib/", S_IFDIR | 0700},
      {"a directory reaching 101 bytes with its slash", n99 + "x", S_IFDIR | 0755},
      {"a name of exactly 100 bytes", n100, S_IFREG | 0644, 7},
      {"a name of 101 bytes", n100 + "x", S_IFREG | 0644, 7},
      {"a name of 300 bytes in directories", std::string(150, 'p') + "/" + std::string(149, 'q'), S_IFREG | 0644, 9},
      {"a link", "l", S_IFLNK | 0777, 0, "a.txt"},
      {"a link target of exactly 100 bytes", "l100", S_IFLNK | 0777, 0, n100},
      {"a link target of 101 bytes", "l101", S_IFLNK | 0777, 0, n100 + "t"},
      {"a long link with a long name", std::string(120, 'L'), S_IFLNK | 0777, 0, std::string(200, 'T')},
      {"a long name with a short link", std::string(120, 'M'), S_IFLNK | 0777, 0, "target"},
      {"a long name that ends its block with its NUL", std::string(200, 'a') + "/" + std::string(310, 'b'),
       S_IFREG | 0644, 3},
      {"a long name one past", std::string(200, 'a') + "/" + std::string(311, 'b'), S_IFREG | 0644, 3},
      {"a long directory that ends its block with its slash", std::string(200, 'a') + "/" + std::string(309, 'c'),
       S_IFDIR | 0755},
      {"a name not in ASCII", "d\xc3\xb6/\xc3\xbcn\xc3\xaf/\xe6\x97\xa5\xe6\x9c\xac", S_IFREG | 0644, 2},
      {"a link to a name not in ASCII", "nl", S_IFLNK | 0777, 0, "\xe6\x97\xa5/\xc3\xa9"},
      {"the largest size in octal", "big", S_IFREG | 0644, 077777777777},
      {"a size past octal", "bigger", S_IFREG | 0644, std::int64_t{1} << 33},
      {"a terabyte", "huge", S_IFREG | 0644, std::int64_t{1} << 40},
      {"the largest owner in octal", "o", S_IFREG | 0644, 1, {}, 07777777, 07777777},
      {"owners past octal", "p", S_IFREG | 0644, 1, {}, 010000000, 4294967294},
      {"root's file from the epoch", "r", S_IFREG | 0644, 1, {}, 0, 0, 0},
      {"a time before the epoch", "t", S_IFREG | 0644, 1, {}, 1000, 1000, -1},
      {"a time past the octal field", "u", S_IFREG | 0644, 1, {}, 1000, 1000, std::int64_t{1} << 33},
  };
  for (const Entry& e : entries) {
    struct stat st {};
    st.st_mode = e.mode;
    // A directory gets a nonzero size, as a real stat often reports, so append_tar_header must
    // leave it out of the header by itself. A link gets its target's length, as lstat reports it.
    st.st_size = static_cast<off_t>(S_ISDIR(e.mode) ? 4096 : S_ISLNK(e.mode) ? e.link.size() : e.size);
    st.st_uid = static_cast<uid_t>(e.uid);
    st.st_gid = static_cast<gid_t>(e.gid);
    st.st_mtime = static_cast<time_t>(e.mtime);
    st.st_nlink = 1;
    std::string ours;
    append_tar_header(ours, e.path, st, e.link);
    const std::string want = libarchive_header(e.path, st, e.link);
    // This stops the test on a mismatch, which keeps the byte comparison below from reading past
    // the end of the shorter header.
    ASSERT_EQ(ours.size(), want.size()) << e.what;
    // Known ahead, as an archive's size is known before it is packed.
    EXPECT_EQ(tar_header_bytes(e.path, S_ISDIR(e.mode), e.link.size()), ours.size()) << e.what;
    // Finding the offset of the first difference says which header field is wrong, where comparing
    // the strings whole would print blocks of binary. Reaching the end means they are equal.
    std::size_t at = 0;
    while (at < ours.size() && ours[at] == want[at]) ++at;
    EXPECT_EQ(at, want.size()) << e.what << ": the first byte that differs";
  }
}

TEST(TarHeader, PaddingFillsTheLastBlock) {
  const struct {
    std::uint64_t size;
    // The bytes needed to reach the next multiple of 512, and none when the size is already one.
    // 513 runs one byte into a second block and needs 511; 1 << 33 is itself a multiple, so the 3
    // bytes beyond it need 509.
    std::size_t padding;
  } cases[] = {{0, 0}, {1, 511}, {511, 1}, {512, 0}, {513, 511}, {(std::uint64_t{1} << 33) + 3, 509}};
  for (const auto& c : cases) EXPECT_EQ(tar_padding(c.size), c.padding) << c.size;
}

}  // namespace
}  // namespace quorvel::edges
