// Bytes staged on disk as they arrive: no name shows them until they are
// named, and then the name, mode and bytes are those of a temporary written
// whole; dropped unnamed, they leave nothing. The daemon's staging falls back
// to writing the bytes when not all of them were staged.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "edges/files/staged_file.hpp"
#include "edges/rozovu/local_provision_files.hpp"
#include "file_probes.hpp"
#include "scratch_dir.hpp"

namespace quorvel {
namespace {

using testing::names_in;
using testing::slurp;
using testing::mode_of;
using testing::Umask;

namespace fs = std::filesystem;

// Large enough that writeback is started and a flush made along the way, in
// uneven pieces.
std::vector<std::string> pieces() {
  std::vector<std::string> out;
  for (std::size_t size : {std::size_t{1}, std::size_t{5'000'000}, std::size_t{7}, std::size_t{3'000'001},
                           std::size_t{12'000'003}}) {
    std::string piece(size, '\0');
    for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<char>((i * 131 + out.size()) & 0xff);
    out.push_back(std::move(piece));
  }
  return out;
}

const std::regex kTemporaryName(R"(\.rozovu\.[0-9a-f]{16}\.tmp)");

TEST(StagedFile, NoNameShowsTheBytesUntilTheyAreNamedAndDroppedTheyLeaveNothing) {
  Umask narrow(077);
  for (bool named : {true, false}) {
    SCOPED_TRACE(named ? "named" : "dropped");
    testing::Scratch dir;
    std::string whole;
    {
      edges::StagedFile staged(dir.path());
      ASSERT_TRUE(staged.usable());
      for (const auto& piece : pieces()) {
        staged.append(piece);
        whole += piece;
        EXPECT_TRUE(names_in(dir.path()).empty());
      }
      EXPECT_EQ(staged.size(), whole.size());
      if (named) {
        edges::TemporaryFile file = staged.name_as_temporary("rozovu", 0755);
        ASSERT_EQ(file.err, 0);
        EXPECT_EQ(fs::path(file.path).parent_path(), fs::path(dir.path()));
        EXPECT_TRUE(std::regex_match(fs::path(file.path).filename().string(), kTemporaryName)) << file.path;
        EXPECT_EQ(mode_of(file.path), 0755u);
        EXPECT_EQ(slurp(file.path), whole);
      }
    }
    EXPECT_EQ(names_in(dir.path()).size(), named ? 1u : 0u);
  }
}

TEST(StagedFile, TheDaemonsStagingWritesWhatWasNotAllStaged) {
  const std::string whole = [] {
    std::string out;
    for (const auto& piece : pieces()) out += piece;
    return out;
  }();
  const struct {
    const char* name;
    std::size_t staged;  // how many of the bytes were handed over as they arrived
  } rows[] = {{"all", whole.size()}, {"none", 0}, {"some", whole.size() / 2}};
  Umask narrow(077);
  auto files = rozovu::make_local_provision_files();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Scratch dir;
    auto staged = files->stage(dir.path());
    staged->write(std::string_view(whole).substr(0, row.staged));
    rozovu::Written file = staged->name("rozovu", whole, 0755);
    staged.reset();
    ASSERT_EQ(file.err, 0);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{fs::path(file.path).filename().string()});
    EXPECT_TRUE(std::regex_match(fs::path(file.path).filename().string(), kTemporaryName)) << file.path;
    EXPECT_EQ(mode_of(file.path), 0755u);
    EXPECT_EQ(slurp(file.path), whole);
  }
}

}  // namespace
}  // namespace quorvel
