// Files replaced whole or not at all: the bytes and mode land under the final
// name whatever the umask, nothing but the file is left beside it, and a
// failure leaves the old file and no temporary behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "edges/files/atomic_file.hpp"
#include "file_probes.hpp"
#include "scratch_dir.hpp"

namespace quorvel::edges {
namespace {

using testing::names_in;
using testing::slurp;
using testing::mode_of;
using testing::Umask;

namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesWholeWithTheModeAskedAndLeavesNothingElse) {
  testing::Scratch dir;
  const Umask narrow(077);
  for (Flush flush : {Flush::Yes, Flush::No}) {
    ASSERT_EQ(replace_file(dir.path(), "record.json", "first", 0644, flush), 0);
    EXPECT_EQ(slurp(dir / "record.json"), "first");
    EXPECT_EQ(mode_of(dir / "record.json"), 0644u);  // not narrowed by the umask
    const std::string big(3 << 20, 'x');               // more than one write(2) may take
    ASSERT_EQ(replace_file(dir.path(), "record.json", big, 0600, flush), 0);
    EXPECT_EQ(slurp(dir / "record.json"), big);
    EXPECT_EQ(mode_of(dir / "record.json"), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"record.json"});
    fs::remove(dir / "record.json");
  }
}

TEST(AtomicFile, TemporariesAreHiddenAndNeverEndInTheNamesExtension) {
  testing::Scratch dir;
  const TemporaryFile a = write_temporary(dir.path(), "alpha.json", "bytes", 0600, Flush::Yes);
  const TemporaryFile b = write_temporary(dir.path(), "alpha.json", "bytes", 0600, Flush::Yes);
  ASSERT_EQ(a.err, 0);
  ASSERT_EQ(b.err, 0);
  EXPECT_NE(a.path, b.path);
  for (const auto& t : {a, b}) {
    const std::string name = fs::path(t.path).filename().string();
    EXPECT_EQ(name.rfind(".alpha.json.", 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    EXPECT_EQ(slurp(t.path), "bytes");
  }
  ASSERT_EQ(rename_into_place(a.path, dir / "alpha.json", dir.path(), Flush::Yes), 0);
  EXPECT_EQ(slurp(dir / "alpha.json"), "bytes");
  EXPECT_FALSE(fs::exists(a.path));
}

TEST(AtomicFile, AFailureKeepsTheOldFileAndLeavesNoTemporary) {
  testing::Scratch dir;
  ASSERT_EQ(replace_file(dir.path(), "kept", "old", 0600, Flush::Yes), 0);
  // The destination is a directory that is not empty: the rename fails.
  fs::create_directories(dir / "busy/inner");
  EXPECT_NE(replace_file(dir.path(), "busy", "new", 0600, Flush::Yes), 0);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "kept"}));
  EXPECT_EQ(slurp(dir / "kept"), "old");
  // No directory to write in: nothing is made.
  EXPECT_EQ(replace_file(dir / "missing", "x", "new", 0600, Flush::Yes), ENOENT);
  EXPECT_EQ(write_temporary(dir / "missing", "x", "new", 0600, Flush::No).path, "");
}

}  // namespace
}  // namespace quorvel::edges
