// The build artifact and the names built from its inputs: the frozen digest,
// key and name of a fixed tree, what changes the name and what does not, the
// archive's bytes and limits, and the S3 bucket and key-prefix checks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "domain/image/artifact_location.hpp"
#include "domain/image/build_digest.hpp"
#include "edges/image/sha256_sink.hpp"
#include "edges/image/artifact_pack.hpp"
#include "edges/image/context_walk.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

namespace fs = std::filesystem;
using testing::Scratch;

// A 64-byte little-endian aarch64 ELF header and nothing else.
std::string aarch64_elf() {
  std::string b(64, '\0');
  // The literal is split because a hex escape takes every hex digit that follows: joined, the E of
  // "ELF" would become part of it.
  b.replace(0, 4, "\x7F" "ELF");
  // Bytes 4 and 5 mark the file as 64-bit and little-endian. The machine number 183 (0xB7) is two
  // bytes at 18, and the upper one is already zero.
  b[4] = 2;
  b[5] = 1;
  b[18] = '\xB7';
  return b;
}

// Replaces an existing file's content. The stream is a temporary, so it is closed before the mode
// is set, and chmod gives the exact mode whatever the umask, also on a file that was there before.
void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  ::chmod(path.c_str(), mode);
}

// The fixed tree the frozen values describe.
void fixed_tree(const std::string& root) {
  write(root + "/a.txt", "alpha\n");
  // The archive test finds this 0750 file listed as rwxr-xr-x, so the packed mode is not a plain
  // copy of the one on disk.
  write(root + "/bin/run", "#!/bin/sh\necho run\n", 0750);
  write(root + "/d/e/f", "");
  // Keeps scratch.tmp out of the scan. Neither this file nor scratch.tmp appears among the packed
  // names.
  write(root + "/.dockerignore", "*.tmp\n");
  write(root + "/scratch.tmp", "left out");
}

// The daemon's bytes go into the request as a copy, apart from the binary that digest_of receives,
// so a test can change one without the other.
control::ImageBuildRequest request_for(std::string_view binary) {
  control::ImageBuildRequest r("", std::vector<std::uint8_t>(binary.begin(), binary.end()), "",
                               "arn:aws:iam::123456789012:role/build");
  return r;
}

// Second of the two hashing steps: the digest of the build's content and the request's settings
// are fed into a new SHA-256, whose hex text is the key that names are cut from.
std::string key_of(const std::string& digest, const control::ImageBuildRequest& request) {
  Sha256Sink h;
  image::feed_reuse_key(h, digest, request);
  return h.hex();
}

// Takes the digest from the same call that packs the archive. A null scan means no build context;
// a failure is recorded and gives an empty digest, which cannot equal a frozen one.
std::string digest_of(const std::string& binary, const std::string& dockerfile, const image::ContextScan* scan) {
  auto both = digest_and_pack(binary, dockerfile, std::nullopt, scan);
  EXPECT_TRUE(both.ok());
  return both.ok() ? both->digest : "";
}

// The frozen values were checked against an independent computation of the
// same framing with Python's hashlib.
TEST(BuildDigest, FrozenDigestKeyAndName) {
  Scratch scratch;
  fixed_tree(scratch / "ctx");
  auto scan = walk_build_context(scratch / "ctx");
  ASSERT_TRUE(scan.ok());
  const std::string digest = digest_of(aarch64_elf(), "FROM alpine\n", &*scan);
  EXPECT_EQ(digest, "790b52fed765cf0736770f1336b067af5f114ded522a67e22e98d6ce3b3a194a");
  const std::string key = key_of(digest, request_for(aarch64_elf()));
  EXPECT_EQ(key, "1dfeb5d4ac983fc2113650e0feb0954ae80b55ca74d97f8705bb070212ad73e9");
  // The dot becomes '-', and the first 12 hex digits of the key follow the prefix.
  EXPECT_EQ(image::name_from_key("My.Task", key).value(), "My-Task-1dfeb5d4ac98");
}

TEST(BuildDigest, WhatChangesTheName) {
  Scratch scratch;
  fixed_tree(scratch / "ctx");
  const std::string binary = aarch64_elf();
  // Runs the whole path from inputs to name. The change is applied before the directory is walked,
  // so rows that edit files on disk are picked up by the scan.
  auto name_of = [&](const std::function<void(std::string&, control::ImageBuildRequest&)>& change) {
    std::string bin = binary;
    // Built before the change runs, so the row that alters a daemon byte leaves the request's copy
    // as it was, and the new name comes from the digest alone.
    auto request = request_for(bin);
    change(bin, request);
    auto scan = walk_build_context(scratch / "ctx");
    EXPECT_TRUE(scan.ok());
    return image::name_from_key("task", key_of(digest_of(bin, "FROM alpine\n", &*scan), request)).value();
  };
  const std::string base = name_of([](std::string&, control::ImageBuildRequest&) {});
  // Tags must not alter the name, so builds that differ only in tags share one. The rows on
  // context files capture the scratch directory and edit it in place.
  const struct {
    const char* name;
    std::function<void(std::string&, control::ImageBuildRequest&)> change;
    bool changes;
  } cases[] = {
      {"same inputs", [](std::string&, control::ImageBuildRequest&) {}, false},
      {"tags", [](std::string&, control::ImageBuildRequest& r) { r.tags = {{"b", "1"}, {"a", "2"}}; }, false},
      {"a daemon byte", [](std::string& b, control::ImageBuildRequest&) { b.back() = 1; }, true},
      {"the size class",
       [](std::string&, control::ImageBuildRequest& r) { r.size = cost::SizeClass::from_baseline_mib(4096).value(); },
       true},
      {"the base version", [](std::string&, control::ImageBuildRequest& r) { r.base_image_version = "1"; }, true},
      {"the repair flag", [](std::string&, control::ImageBuildRequest& r) { r.repair_guest_identity = true; }, true},
      {"the run hook timeout",
       [](std::string&, control::ImageBuildRequest& r) { r.run_hook_timeout = RunHookTimeout::create(31).value(); },
       true},
      {"the build hook timeout",
       [](std::string&, control::ImageBuildRequest& r) { r.build_hook_timeout = BuildHookTimeout::create(29).value(); },
       true},
      {"a context file's mode",
       [&](std::string&, control::ImageBuildRequest&) { ::chmod((scratch / "ctx/a.txt").c_str(), 0744); }, true},
      {"a context file's bytes",
       [&](std::string&, control::ImageBuildRequest&) { write(scratch / "ctx/d/e/f", "x"); }, true},
      {"an ignored file's bytes",
       [&](std::string&, control::ImageBuildRequest&) { write(scratch / "ctx/scratch.tmp", "other"); }, false},
  };
  for (const auto& c : cases) {
    // Restores what an earlier row edited, content and mode alike, so that each name differs from
    // base by its own row's change only.
    fixed_tree(scratch / "ctx");
    ::chmod((scratch / "ctx/a.txt").c_str(), 0644);
    EXPECT_EQ(name_of(c.change) != base, c.changes) << c.name;
  }
}

TEST(BuildDigest, EmptyContextDigestsLikeNone) {
  Scratch scratch;
  fs::create_directories(scratch / "empty");
  // The context's only file is a root Dockerfile. The Dockerfile text is passed separately, so
  // this one adds nothing and the digest equals that of a build with no context.
  write(scratch / "empty/Dockerfile", "ignored");
  auto scan = walk_build_context(scratch / "empty");
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(digest_of(aarch64_elf(), "FROM a\n", &*scan), digest_of(aarch64_elf(), "FROM a\n", nullptr));
}

TEST(BuildDigest, NamesFromPrefixes) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A prefix is cleaned, cut to 51 characters and stripped of dashes at its ends, which keeps the
  // name within 51 + 1 + 12 = 64. Fifty letters and ".b" clean to 52 characters; the cut leaves a
  // final '-', which is dropped as well, so fifty letters remain. An accented letter takes two
  // bytes in UTF-8 but becomes a single '-', so replacement goes by character and not by byte.
  const struct {
    std::string prefix;
    std::string name;  // or the refusal
  } cases[] = {
      {"My.Task", "My-Task-0123456789ab"},
      {std::string(60, 'a'), std::string(51, 'a') + "-0123456789ab"},
      {std::string(50, 'a') + ".b", std::string(50, 'a') + "-0123456789ab"},
      {"--x__y--", "x__y-0123456789ab"},
      {"caf\u00e9 t\u00e2che", "caf--t-che-0123456789ab"},
      {"...",
       "the image name prefix \"...\" has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the "
       "name would be a bare hash. Pass a prefix that says what the image is for, such as the task's name."},
      {"",
       "the image name prefix \"\" has no character the service's ImageName pattern admits ([a-zA-Z0-9-_]), so the "
       "name would be a bare hash. Pass a prefix that says what the image is for, such as the task's name."},
  };
  for (const auto& c : cases) {
    auto r = image::name_from_key(c.prefix, key);
    // Name and refusal share one column, so a wrong outcome prints the text that came back.
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.name) << c.prefix;
  }
}

// ---- The archive ---------------------------------------------------------------------------

std::uint16_t u16(const std::string& s, std::size_t at) {
  // Reads a little-endian pair, as zip stores its numbers. The casts to unsigned char keep a byte
  // of 0x80 or more from turning negative and spilling ones into the upper bits. Both at and at +
  // 1 must lie inside `s`.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

TEST(BuildArtifact, EntriesTimesAttributesAndDeterminism) {
  Scratch scratch;
  fixed_tree(scratch / "ctx");
  auto scan = walk_build_context(scratch / "ctx");
  ASSERT_TRUE(scan.ok());
  auto first = pack_build_artifact(aarch64_elf(), "FROM alpine\n", std::nullopt, &*scan);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // The same tree made again in another order with other times packs the same bytes.
  fs::remove_all(scratch / "ctx");
  // The .dockerignore and scratch.tmp are not made again, so equal archives also show that neither
  // leaves a trace in the bytes.
  write(scratch / "ctx/d/e/f", "");
  write(scratch / "ctx/bin/run", "#!/bin/sh\necho run\n", 0750);
  write(scratch / "ctx/a.txt", "alpha\n");
  ::truncate((scratch / "ctx/a.txt").c_str(), 6);
  // One second after the epoch, far from the first tree's times, so a stored modification time
  // would make the archives differ.
  struct timespec times[2] = {{1, 0}, {1, 0}};
  ::utimensat(AT_FDCWD, (scratch / "ctx/a.txt").c_str(), times, 0);
  auto again_scan = walk_build_context(scratch / "ctx");
  ASSERT_TRUE(again_scan.ok());
  auto second = pack_build_artifact(aarch64_elf(), "FROM alpine\n", std::nullopt, &*again_scan);
  ASSERT_TRUE(second.ok());
  // Compares whole archives, so entry order, times, modes and compressed data must all agree.
  EXPECT_EQ(*first, *second);

  // Walk the local headers: names in order, the fixed time, no extra field.
  const std::string& zip = *first;
  std::vector<std::string> names;
  // A local header has 30 fixed bytes, then the name and the data. The walk ends at the first
  // other signature, where the central directory begins.
  for (std::size_t at = 0; at + 30 <= zip.size() && zip.compare(at, 4, "PK\x03\x04") == 0;) {
    EXPECT_EQ(u16(zip, at + 10), 0);       // 00:00
    // The date packs years since 1980, month and day as year * 512 + month * 32 + day: 0 + 32 + 1
    // = 33, or 0x21.
    EXPECT_EQ(u16(zip, at + 12), 0x21);    // 1980-01-01
    EXPECT_EQ(u16(zip, at + 6), 0);        // no data descriptor, ASCII names
    EXPECT_EQ(u16(zip, at + 8), 8);        // deflate
    const std::uint16_t name_len = u16(zip, at + 26);
    EXPECT_EQ(u16(zip, at + 28), 0);       // no extra field
    names.push_back(zip.substr(at + 30, name_len));
    // The compressed size is four bytes at 18, joined from two halves. It is filled in here only
    // because no data descriptor is used.
    const std::uint32_t csize = static_cast<std::uint32_t>(u16(zip, at + 18)) | (static_cast<std::uint32_t>(u16(zip, at + 20)) << 16);
    // Leaves out an extra field's length, which holds because the check above requires it to be
    // zero.
    at += 30 + name_len + csize;
  }
  // The Dockerfile and the daemon come first, then the context's files in path order, whatever
  // order they were created in.
  EXPECT_EQ(names, (std::vector<std::string>{"Dockerfile", "rozovu", "a.txt", "bin/run", "d/e/f"}));

  const std::string path = scratch / "a.zip";
  write(path, zip);
  // Has a separate tool check the archive, checksums included; unzip must be installed where the
  // tests run.
  EXPECT_EQ(std::system(("unzip -tq " + path + " >/dev/null").c_str()), 0);
  // Modes as unzip lists them.
  EXPECT_EQ(std::system(("unzip -Zl " + path + " | grep -q '^-rwxr-xr-x.* bin/run$'").c_str()), 0);
  EXPECT_EQ(std::system(("unzip -Zl " + path + " | grep -q '^-rw-r--r--.* a.txt$'").c_str()), 0);
}

TEST(BuildArtifact, Refusals) {
  Scratch scratch;
  // The same name at the root and one level down: the first must collide with the project's lock
  // file, the second must not.
  write(scratch / "ctx/uv.lock", "x");
  write(scratch / "ctx/sub/uv.lock", "x");
  auto scan = walk_build_context(scratch / "ctx");
  ASSERT_TRUE(scan.ok());
  image::ProjectFiles project{"[project]\n", "lock\n", image::Ecosystem::Uv};
  // The first row has no context, so the missing daemon is its only cause for refusal. The second
  // has a valid daemon, so the check on the binary passes and the name clash is reached.
  const struct {
    const char* name;
    std::string binary;
    bool with_context;
    std::string refusal;
  } cases[] = {
      {"no daemon", "", false,
       "the daemon binary is not an ELF binary at all. DazodUVe are ARM64-only, and a wrong-architecture daemon fails "
       "as a run-hook timeout 45 minutes into a build.\n  - build one: cargo build --release -p rozovu --target "
       "aarch64-unknown-linux-musl"},
      {"a root file the project carries", aarch64_elf(), true,
       "the build context has \"uv.lock\" at its root, which the project files already carry;              drop one "
       "of the two."},
  };
  for (const auto& c : cases) {
    auto r = pack_build_artifact(c.binary, "FROM a\n", project, c.with_context ? &*scan : nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.refusal) << c.name;
  }
  // Only the root one collides.
  fs::remove(scratch / "ctx/uv.lock");
  // Walked again because the earlier scan was taken while the root uv.lock still existed.
  auto below = walk_build_context(scratch / "ctx");
  ASSERT_TRUE(below.ok());
  EXPECT_TRUE(pack_build_artifact(aarch64_elf(), "FROM a\n", project, &*below).ok());
}

TEST(BuildArtifact, TooManyEntriesRefusedBeforeAnyRead) {
  Scratch scratch;
  const std::string root = scratch / "ctx";
  fs::create_directories(root);
  // 65534 files plus the daemon and the Dockerfile make 65536, one more than the zip entry count
  // can hold.
  for (int i = 0; i < 65534; ++i) {
    char name[32];
    // Five padded digits give distinct names from /f00000 to /f65533; the slash is part of the
    // name because root ends without one.
    std::snprintf(name, sizeof name, "/f%05d", i);
    int fd = ::open((root + name).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto scan = walk_build_context(root);
  ASSERT_TRUE(scan.ok());
  // With the daemon and the Dockerfile, 65,536 entries. The first file is gone,
  // so a read would be refused as a change: the limit must come first.
  fs::remove(root + "/f00000");
  auto r = digest_and_pack(aarch64_elf(), "FROM a\n", std::nullopt, &*scan);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
  EXPECT_EQ(r.error().message(),
            "the build artifact would hold 65536 entries, over the 65535 a zip archive without ZIP64 holds. Exclude "
            "what the Dockerfile does not copy in .dockerignore.");
}

TEST(BuildArtifact, AFileOfFourGibibytesRefusedBeforeAnyRead) {
  Scratch scratch;
  const std::string root = scratch / "ctx";
  fs::create_directories(root);
  int fd = ::open((root + "/big").c_str(), O_CREAT | O_WRONLY, 0644);
  // Extends the empty file to 2^32 bytes without writing data, so on a file system with sparse
  // files it takes almost no disk space.
  ASSERT_EQ(::ftruncate(fd, 4294967296LL), 0);
  ::close(fd);
  auto scan = walk_build_context(root);
  ASSERT_TRUE(scan.ok());
  auto r = digest_and_pack(aarch64_elf(), "FROM a\n", std::nullopt, &*scan);
  ASSERT_FALSE(r.ok());
  // The limit is 2^32 - 2, not 2^32 - 1, because a size field with all bits set is the mark that
  // sends a reader to a ZIP64 record.
  EXPECT_EQ(r.error().message(),
            "the build context file big is 4294967296 bytes, over the 4294967294 one zip entry without ZIP64 holds. "
            "Exclude it in .dockerignore.");
}

// ---- Where it goes -------------------------------------------------------------------------

TEST(ArtifactLocation, Buckets) {
  // One text serves for all refusals, so a message names the bucket but not the rule it broke.
  const std::string refusal_tail =
      " is not a bucket name S3 admits: 3 to 63 characters of lowercase letters, digits, `.` and `-`, starting and "
      "ending with a letter or digit. Pass the bucket the build role can read, in the sandbox's region.";
  // The lengths 2, 3, 63 and 64 test both sides of each bound. `a..b` has allowed characters,
  // length and ends and is still refused, so adjacent dots are a rule of their own.
  const struct {
    std::string bucket;
    bool ok;
  } cases[] = {
      {std::string(63, 'a'), true}, {std::string(64, 'a'), false}, {"abc", true},     {"ab", false},
      {"my-bucket.1", true},        {"bucket-", false},             {"-bucket", false}, {"a..b", false},
      {"Upper", false},             {"under_score", false},         {"", false},      {"a.b-c", true},
  };
  for (const auto& c : cases) {
    auto r = image::check_bucket(c.bucket);
    EXPECT_EQ(r.ok(), c.ok) << c.bucket;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "the S3 bucket \"" + c.bucket + "\"" + refusal_tail);
    }
  }
}

TEST(ArtifactLocation, KeyPrefixes) {
  // Repeated and trailing slashes are accepted. U+0085 is two bytes in UTF-8 but is reported as
  // one character, so the check works on decoded characters and covers control characters beyond
  // ASCII.
  const struct {
    std::string prefix;
    std::string outcome;  // "" when accepted
  } cases[] = {
      {"harbor/images", ""},
      {"a//b///c/", ""},
      {"tab\there",
       "the S3 key prefix \"tab\\there\" carries a control character, which no S3 key should; pass a plain path such "
       "as `harbor/images`."},
      {"c1\u0085", "the S3 key prefix \"c1\\u{85}\" carries a control character, which no S3 key should; pass a plain "
                   "path such as `harbor/images`."},
      {std::string(1000, 'p'), ""},  // 1000 + "/" + 10 + "/artifact.zip" = 1024
      {std::string(1001, 'p'), "the S3 key prefix makes a 1025-byte key, over S3's 1024; shorten it."},
  };
  for (const auto& c : cases) {
    // The image name counts toward the key's length: its 10 characters, the slash before it and
    // the 13 of "/artifact.zip" leave 1000 for the prefix.
    auto r = image::check_key_prefix(c.prefix, "img-abcdef");
    // Only the start of the prefix is printed on failure, as two of the rows are a thousand
    // characters long.
    EXPECT_EQ(r.ok() ? "" : r.error().message(), c.outcome) << c.prefix.substr(0, 20);
  }
  // Bucket and key are joined as given, without any escaping of the slashes in the key.
  EXPECT_EQ(image::artifact_uri("bkt", "p/img/artifact.zip"), "s3://bkt/p/img/artifact.zip");
}

}  // namespace
}  // namespace quorvel::edges
