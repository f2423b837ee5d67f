// Glob patterns over member paths, and where a member's path puts it.
#include "domain/session/glob.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/session/member_path.hpp"

namespace quorvel::session {
namespace {

// Table tests of two path rules: matching a compiled glob against a member's whole path, and
// splitting a member's name into components. A pattern is compiled first and then matched, so a
// bad pattern shows up as an InvalidArg error from compile and never reaches matches. The member
// tests check which names are dropped and which count as lying under .git. No test depends on
// another.
TEST(Glob, MatchesAsDocumented) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  // A "]" right after the opening bracket is an ordinary member of the class, so "[]]" matches
  // "]". The last row sets nine stars against fifty letters a with no b; a matcher that tried
  // every split would take far too long to answer false.
  const Case cases[] = {
      {"**", "a/b/c.txt", true},
      {"**", "", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "sub/deep/a.txt", true},  // `*` crosses "/"
      {"*.txt", "a.txt.bak", false},
      {"src/**/*.rs", "src/a/b/c.rs", true},
      {"src/**/*.rs", "lib/a.rs", false},
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"[abc].x", "b.x", true},
      {"[abc].x", "d.x", false},
      {"[!abc].x", "d.x", true},
      {"[^abc].x", "a.x", false},
      {"[a-c]*", "cat", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"Case", "case", false},
      {"a*b*c*d*e*f*g*h*i*j", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob.ok()) << c.pattern;
    EXPECT_EQ(glob.value().matches(c.path), c.matches) << c.pattern << " ~ " << c.path;
  }
}

TEST(Glob, RefusesPatternsThatDoNotCompile) {
  struct Case {
    const char* pattern;
    const char* why;
  };
  // In "[a\" both the class and the escape are unfinished, and the escape is the one reported.
  const Case cases[] = {
      {"[abc", "unclosed character class"},
      {"[", "unclosed character class"},
      {"a\\", "dangling escape at the end"},
      {"[a\\", "dangling escape at the end"},
      {"[z-a]", "invalid range in a character class"},
  };
  for (const Case& c : cases) {
    auto glob = Glob::compile(c.pattern);
    ASSERT_FALSE(glob.ok()) << c.pattern;
    EXPECT_EQ(glob.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(glob.error().message(), c.why) << c.pattern;
  }
}

TEST(MemberPath, DropsRootAndDotsAndSkipsClimbs) {
  using Parts = std::optional<std::vector<std::string_view>>;
  struct Case {
    const char* name;
    // The parts are views into the name they came from; here the names are literals, so the views
    // stay valid.
    Parts parts;
  };
  // One ".." component drops the name, even in "a/.." which would not climb above the root. "..a"
  // and "b.." merely contain dots and are kept. A name with no component left, such as "/" or ".",
  // gives nullopt and not an empty list.
  const Case cases[] = {
      {"a/b.txt", Parts{{"a", "b.txt"}}},
      {"/abs/x", Parts{{"abs", "x"}}},
      {"./a//b/./c", Parts{{"a", "b", "c"}}},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"..a/b..", Parts{{"..a", "b.."}}},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(member_components(c.name), c.parts) << c.name;
}

TEST(MemberPath, GitComponentsAreExact) {
  EXPECT_TRUE(has_git_component(".git"));
  EXPECT_TRUE(has_git_component("a/.git/config"));
  EXPECT_TRUE(has_git_component("/.git"));
  EXPECT_FALSE(has_git_component("a/.gitignore"));
  EXPECT_FALSE(has_git_component("x.git/y"));
}

}  // namespace
}  // namespace quorvel::session
