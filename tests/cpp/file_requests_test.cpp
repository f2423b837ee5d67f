// The rules of file requests that need no I/O: the texts the upload script
// and the identity probe print, the default-user marker, and the shape of a
// non-root upload's destination.
#include "domain/session/file_requests.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::session {
namespace {

// Table tests of the text and path rules behind file requests, with no process or socket involved.
// Each row gives a literal input to one function and names either the value expected or no value,
// which stands for a refusal with a fixed error message. The tests share no state and can run in
// any order. In the table tests ok() is asserted before value() or error() is read, so a wrong
// outcome ends the test there instead of reading a result that does not exist.
TEST(StagingDir, AcceptsOnlyThePrefixAndLettersOrDigits) {
  struct Case {
    std::string output;
    std::optional<std::string> stage;
  };
  // Whitespace around the path is trimmed, so the padded second row gives the bare path, while a
  // space, dot or slash inside the suffix refuses the whole text. The prefix alone is refused too,
  // as at least one letter or digit must follow it.
  const Case cases[] = {
      {"/tmp/.quorvel-upload-Ab3xYz09Qw\n", "/tmp/.quorvel-upload-Ab3xYz09Qw"},
      {"  /tmp/.quorvel-upload-a  ", "/tmp/.quorvel-upload-a"},
      {"/tmp/.quorvel-upload-", std::nullopt},
      {"/tmp/.quorvel-upload-ab/../../etc", std::nullopt},
      {"/tmp/.quorvel-upload-ab/c", std::nullopt},
      {"/tmp/.quorvel-upload-a b", std::nullopt},
      {"/tmp/.quorvel-upload-a.b", std::nullopt},
      {"/var/tmp/.quorvel-upload-ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = staging_dir(c.output);
    if (c.stage) {
      ASSERT_TRUE(got.ok()) << c.output;
      EXPECT_EQ(got.value(), *c.stage);
    } else {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().kind(), ErrorKind::ExecFailed);
      EXPECT_EQ(got.error().message(), "invalid upload staging directory");
    }
  }
}

TEST(GuestUserIdentity, IsExactlyTwoDecimalIds) {
  struct Case {
    std::string output;
    std::optional<GuestUser> user;
  };
  // 4294967295 is the largest 32-bit value. One more must be refused, since wrapping round would
  // turn it into 0, the id of root.
  const Case cases[] = {
      {"1000\n1000\n", GuestUser{1000, 1000}},
      {"  0 \t 0 ", GuestUser{0, 0}},
      {"4294967295\n7\n", GuestUser{4294967295U, 7}},
      {"4294967296\n7\n", std::nullopt},
      {"1000\n", std::nullopt},
      {"1000\n1000\n1000\n", std::nullopt},
      {"-1\n5\n", std::nullopt},
      {"+1\n5\n", std::nullopt},
      {"10a\n5\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_guest_user(c.output);
    if (c.user) {
      ASSERT_TRUE(got.ok()) << c.output;
      EXPECT_EQ(got.value(), *c.user);
    } else {
      ASSERT_FALSE(got.ok()) << c.output;
      EXPECT_EQ(got.error().message(), "invalid default user identity");
    }
  }
}

TEST(DefaultUserMarker, AbsentIsRootOneAsksAnythingElseIsRefused) {
  const std::string one = "1", zero = "0", empty;
  EXPECT_FALSE(default_user_configured(nullptr).value());
  EXPECT_TRUE(default_user_configured(&one).value());
  // A marker that is present but "0" or empty is an error and not a quiet no. Only the null
  // pointer means that no default user was set up.
  for (const std::string* bad : {&zero, &empty}) {
    auto got = default_user_configured(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "invalid default user capability marker");
  }
}

TEST(StagedDestination, IsAbsoluteWithoutATrailingSlash) {
  for (const char* good : {"/workspace/a", "/a", "/workspace/dir/file.txt"})
    EXPECT_TRUE(check_staged_destination(good).ok()) << good;
  for (const char* bad : {"", "/", "rel", "rel/x", "/workspace/"}) {
    auto got = check_staged_destination(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error().message(), "a non-root upload needs an absolute path without a trailing slash");
  }
}

TEST(LineRangeQuery, SendsOnlyTheBoundsGiven) {
  EXPECT_EQ(line_range_query(std::nullopt, std::nullopt), "");
  EXPECT_EQ(line_range_query(3, std::nullopt), "&start_line=3");
  EXPECT_EQ(line_range_query(std::nullopt, 9), "&end_line=9");
  // Equal bounds ask for a single line, and both are still sent, start first.
  EXPECT_EQ(line_range_query(2, 2), "&start_line=2&end_line=2");
}

}  // namespace
}  // namespace quorvel::session
