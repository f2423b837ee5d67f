// The sync manifest's JSON, the removal filter, and what a pass plans from
// an old and a new manifest.
#include "domain/session/sync_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/session/manifest.hpp"

namespace quorvel::session {
namespace {

using Paths = std::vector<std::string>;

TEST(Manifest, WritesCompactJsonInMemberOrderAndReadsBothForms) {
  Manifest m;
  m.files = {{"src/b", std::string(64, 'b')}, {"a", std::string(64, 'a')}};
  m.symlinks = {{"link", "a"}};
  m.dirs = {"src", "empty"};
  const std::string json = manifest_json(m);
  EXPECT_EQ(json, "{\"version\":1,\"files\":{\"a\":\"" + std::string(64, 'a') + "\",\"src/b\":\"" +
                      std::string(64, 'b') + "\"},\"symlinks\":{\"link\":\"a\"},\"dirs\":[\"empty\",\"src\"]}");
  EXPECT_EQ(parse_manifest(json), m);
  auto array = parse_manifest("[1,{\"a\":\"x\"},{},[\"d\"]]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->files.at("a"), "x");
  EXPECT_TRUE(array->dirs.contains("d"));
  for (const char* damaged : {"", "null", "{}", "{\"version\":1}", "[1,{},{}]", "not json", "{\"version\":-1,"})
    EXPECT_FALSE(parse_manifest(damaged)) << damaged;
}

TEST(PlainRelativePath, RefusesWhatCouldLeaveOrWedgeTheWorkspace) {
  for (const char* good : {"a", "a/b", "a.b/..c", "x y/z", ".hidden"}) EXPECT_TRUE(is_plain_relative_path(good)) << good;
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a\\b", ".", "a/.", "./a", "a/", "..", "/"})
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
}

TEST(PlanSync, WithoutAnOldManifestEverythingChangesAndNothingIsRemoved) {
  Manifest now;
  now.files = {{"a", "1"}};
  now.symlinks = {{"l", "a"}};
  now.dirs = {"d"};
  const SyncPlan plan = plan_sync(std::nullopt, now);
  EXPECT_EQ(plan.changed, (Paths{"a", "d", "l"}));
  EXPECT_TRUE(plan.replaced.empty());
  EXPECT_TRUE(plan.deletions.empty());
  EXPECT_EQ(plan.stale, 0u);
}

TEST(PlanSync, ChangesKindChangesAndStalePaths) {
  Manifest old;
  old.files = {{"same", "1"}, {"edited", "1"}, {"f2d", "1"}, {"gone", "1"}, {"d2f/inner", "1"},
               {"/etc/passwd", "0"}, {"a//b", "0"}, {".quorvel-sync-manifest.json", "0"}};
  old.symlinks = {{"l2d", "x"}, {"retarget", "x"}};
  old.dirs = {"d2f", "olddir"};
  Manifest now;
  now.files = {{"same", "1"}, {"edited", "2"}, {"d2f", "1"}, {"f2d/child", "1"}, {"l2d/y", "1"}};
  now.symlinks = {{"retarget", "y"}};
  now.dirs = {"f2d", "l2d"};
  const SyncPlan plan = plan_sync(old, now);
  EXPECT_EQ(plan.changed, (Paths{"d2f", "edited", "f2d", "f2d/child", "l2d", "l2d/y", "retarget"}));
  EXPECT_EQ(plan.replaced, (Paths{"d2f", "f2d", "l2d"}));
  // d2f/inner goes with d2f; the manifest's own name is never stale.
  EXPECT_EQ(plan.deletions, (Paths{"gone", "olddir"}));
  EXPECT_EQ(plan.refused, 2u);
  EXPECT_EQ(plan.stale, 5u);
}

TEST(ComponentOrder, PutsADirectoryRightBeforeWhatItHolds) {
  EXPECT_TRUE(component_less("a", "a/b"));
  EXPECT_TRUE(component_less("a/b", "a.b"));  // byte order would put "a.b" first
  EXPECT_TRUE(component_less("a/b", "a/c"));
  EXPECT_FALSE(component_less("a/b", "a"));
  EXPECT_FALSE(component_less("a", "a"));
  EXPECT_TRUE(component_less("a/z", "b"));
}

}  // namespace
}  // namespace quorvel::session
