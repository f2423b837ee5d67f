// The sync manifest's JSON, the removal filter, and what a pass plans from
// an old and a new manifest.
#include "domain/session/sync_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "domain/session/manifest.hpp"
#include "domain/session/tree_shape.hpp"

namespace quorvel::session {
namespace {

using Paths = std::vector<std::string>;

// Both files and dirs are filled out of order here, yet the JSON lists "a" before "src/b" and
// "empty" before "src". The text therefore depends only on what the manifest holds, not on the
// order it was built in.
TEST(Manifest, WritesCompactJsonInMemberOrderAndReadsBothForms) {
  Manifest m;
  m.files = {{"src/b", std::string(64, 'b')}, {"a", std::string(64, 'a')}};
  m.symlinks = {{"link", "a"}};
  m.dirs = {"src", "empty"};
  const std::string json = manifest_json(m);
  EXPECT_EQ(json, "{\"version\":1,\"files\":{\"a\":\"" + std::string(64, 'a') + "\",\"src/b\":\"" +
                      std::string(64, 'b') + "\"},\"symlinks\":{\"link\":\"a\"},\"dirs\":[\"empty\",\"src\"]}");
  EXPECT_EQ(parse_manifest(json), m);
  // The array form carries the same members by position: version, files, symlinks, dirs. The
  // digest "x" and the empty symlinks object show that parsing does not insist on 64 digits or on
  // a link being present.
  auto array = parse_manifest("[1,{\"a\":\"x\"},{},[\"d\"]]");
  ASSERT_TRUE(array);
  EXPECT_EQ(array->files.at("a"), "x");
  EXPECT_TRUE(array->dirs.contains("d"));
  // A damaged manifest has to come back as an empty result. "[1,{},{}]" is valid JSON that stops
  // short of dirs, and {"version":1} lacks the other members, so being well formed is not enough.
  for (const char* damaged : {"", "null", "{}", "{\"version\":1}", "[1,{},{}]", "not json", "{\"version\":-1,"})
    EXPECT_FALSE(parse_manifest(damaged)) << damaged;
}

TEST(PlainRelativePath, RefusesWhatCouldLeaveOrWedgeTheWorkspace) {
  // Dots are refused only where they make up a whole component: "..c" and ".hidden" are ordinary
  // names, and so is one with a space.
  for (const char* good : {"a", "a/b", "a.b/..c", "x y/z", ".hidden"}) EXPECT_TRUE(is_plain_relative_path(good)) << good;
  // Splitting at "/" explains most of these: "a//b" and "a/" leave an empty component, while "./a"
  // and "a/." hold one that is just ".". A backslash is refused wherever it stands.
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "a\\b", ".", "a/.", "./a", "a/", "..", "/"})
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
}

// One rule for the names sync takes up and the removals it runs: a name the
// removal would refuse, or one the manifest would record as another name,
// could go up and never come down.
TEST(SyncCanCarry, TakesUtf8PlainRelativePathsAndSaysWhyNotOtherwise) {
  constexpr std::string_view kNotUtf8 = "it is not UTF-8, and the guest's manifest records paths as UTF-8 text";
  constexpr std::string_view kBackslash = "it holds a backslash, which the removal in the guest refuses";
  constexpr std::string_view kNotPlain = "it is not a plain relative path, which the removal in the guest refuses";
  constexpr std::string_view kManifest = "it is the name of the manifest every pass writes in the guest's /workspace";
  struct Case {
    std::string path;
    std::optional<std::string_view> why;
  };
  // The reasons have a fixed precedence. "\xff\\" breaks two rules and must report the UTF-8 one,
  // and "a\\b" must report the backslash although is_plain_relative_path refuses it too.
  // Reordering the checks would change the text these cases expect.
  const Case cases[] = {
      {"a", std::nullopt},
      {"src/main.rs", std::nullopt},
      {"caf\xc3\xa9/\xe2\x82\xac", std::nullopt},
      {"x y/.hidden", std::nullopt},
      {"\xff.txt", kNotUtf8},
      {"d/\xc3", kNotUtf8},        // a sequence cut short
      {"\xc0\xaf", kNotUtf8},      // an overlong "/"
      {"\xed\xa0\x80", kNotUtf8},  // a surrogate
      {"\xff\\", kNotUtf8},      // the first reason found
      {"\\", kBackslash},
      {"a\\b", kBackslash},
      {"x\\", kBackslash},
      {"", kNotPlain},
      {"/etc/passwd", kNotPlain},
      {"../x", kNotPlain},
      {"a//b", kNotPlain},
      {"a/.", kNotPlain},
      {".quorvel-sync-manifest.json", kManifest},  // written over by every pass, never removed
      {"sub/.quorvel-sync-manifest.json", std::nullopt},
      {".quorvel-sync-manifest.json/x", std::nullopt},
      {".quorvel-sync-manifest.jsonx", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(why_sync_cannot_carry(c.path), c.why) << c.path;
    // The yes-or-no answer has to agree with the reason for each case: a path can be carried
    // exactly when there is no reason against it.
    EXPECT_EQ(sync_can_carry(c.path), !c.why) << c.path;
  }
  // Name by name, as a walk meets them: the manifest's name only at the root.
  EXPECT_EQ(why_sync_cannot_carry_entry("", ".quorvel-sync-manifest.json"), kManifest);
  // The entry form takes the parent and the name apart but must judge the joined path. Looking at
  // the name alone would wrongly refuse this one, since sub/.quorvel-sync-manifest.json is an
  // ordinary file.
  EXPECT_EQ(why_sync_cannot_carry_entry("sub", ".quorvel-sync-manifest.json"), std::nullopt);
  EXPECT_EQ(why_sync_cannot_carry_entry("", "a\\b"), kBackslash);
  EXPECT_EQ(why_sync_cannot_carry_entry("sub", "\xff"), kNotUtf8);
}

TEST(PlanSync, WithoutAnOldManifestEverythingChangesAndNothingIsRemoved) {
  Manifest now;
  now.files = {{"a", "1"}};
  now.symlinks = {{"l", "a"}};
  now.dirs = {"d"};
  const SyncPlan plan = plan_sync(std::nullopt, now);
  // Files, links and directories share one sorted list, so "d", a directory, lands between the
  // file and the link.
  EXPECT_EQ(plan.changed, (Paths{"a", "d", "l"}));
  EXPECT_TRUE(plan.replaced.empty());
  EXPECT_TRUE(plan.deletions.empty());
  EXPECT_EQ(plan.stale, 0u);
}

TEST(PlanSync, ChangesKindChangesAndStalePaths) {
  Manifest old;
  // The first five are ordinary paths that stay, change, swap kind or disappear. The last four are
  // names sync_can_carry refuses, put in to see how the plan counts an old record it must not act
  // on.
  old.files = {{"same", "1"}, {"edited", "1"}, {"f2d", "1"}, {"gone", "1"}, {"d2f/inner", "1"},
               {"/etc/passwd", "0"}, {"a//b", "0"}, {"\xff", "0"}, {".quorvel-sync-manifest.json", "0"}};
  old.symlinks = {{"l2d", "x"}, {"retarget", "x"}};
  old.dirs = {"d2f", "olddir"};
  Manifest now;
  now.files = {{"same", "1"}, {"edited", "2"}, {"d2f", "1"}, {"f2d/child", "1"}, {"l2d/y", "1"}};
  now.symlinks = {{"retarget", "y"}};
  now.dirs = {"f2d", "l2d"};
  const SyncPlan plan = plan_sync(old, now);
  EXPECT_EQ(plan.changed, (Paths{"d2f", "edited", "f2d", "f2d/child", "l2d", "l2d/y", "retarget"}));
  // Only a change of kind counts as replaced. "retarget" is a link before and after, so its new
  // target puts it in changed alone, and "f2d/child" is new, so nothing stood in its place.
  EXPECT_EQ(plan.replaced, (Paths{"d2f", "f2d", "l2d"}));
  // d2f/inner goes with d2f; the manifest's own name is never stale.
  EXPECT_EQ(plan.deletions, (Paths{"gone", "olddir"}));
  // The refused ones are "/etc/passwd", "a//b" and "\xff": stale, but not names the removal would
  // take.
  EXPECT_EQ(plan.refused, 3u);
  // The six are the two deletions, the three refused paths and "d2f/inner". "f2d", "l2d" and "d2f"
  // are not among them, because the new manifest still has those names under another kind.
  EXPECT_EQ(plan.stale, 6u);
}

// The plan as a lookup of every path in the other manifest would make it.
SyncPlan plan_by_lookups(const std::optional<Manifest>& old, const Manifest& now) {
  SyncPlan plan;
  for (const auto& [path, digest] : now.files)
    if (!old || !old->files.contains(path) || old->files.at(path) != digest) plan.changed.emplace_back(path);
  for (const auto& [path, target] : now.symlinks)
    if (!old || !old->symlinks.contains(path) || old->symlinks.at(path) != target) plan.changed.push_back(path);
  for (const auto& dir : now.dirs)
    if (!old || !old->dirs.contains(dir)) plan.changed.push_back(dir);
  // The three loops append one kind after another, so the joined list needs sorting before it can
  // be compared with the plan's.
  std::sort(plan.changed.begin(), plan.changed.end());
  // With no old manifest there is nothing to replace or remove, so the remaining members keep
  // their initial values.
  if (!old) return plan;
  std::set<std::string> replaced;
  for (const auto& path : plan.changed) {
    // Absent means the path is new, and an equal kind means only its digest or target changed;
    // neither needs the old entry cleared away. A path sync cannot carry is left out even when its
    // kind changed.
    const Manifest::Kind before = old->kind_of(path);
    if (before != Manifest::Kind::Absent && before != now.kind_of(path) && sync_can_carry(path))
      replaced.insert(path);
  }
  plan.replaced.assign(replaced.begin(), replaced.end());
  std::set<std::string> stale;
  for (const auto& [path, digest] : old->files)
    if (is_stale(std::string(path), now)) stale.emplace(path);
  for (const auto& [path, target] : old->symlinks)
    if (is_stale(path, now)) stale.insert(path);
  for (const auto& dir : old->dirs)
    if (is_stale(dir, now)) stale.insert(dir);
  // This counts each stale path once, including those that end up refused or covered by a replaced
  // directory, so it can exceed deletions and refused together.
  plan.stale = stale.size();
  for (const auto& path : stale) {
    bool gone_with_replaced = false;
    // The added "/" keeps the match to whole components: a replaced "a" covers "a/b" but not "a.b"
    // or "a-b".
    for (const auto& r : replaced) gone_with_replaced |= path.starts_with(r + "/");
    if (!sync_can_carry(path)) {
      // Refusal is tested first, so "a//c" counts as refused even when "a" is replaced and the
      // prefix test above also matches it.
      ++plan.refused;
    } else if (!gone_with_replaced) {
      plan.deletions.push_back(path);
    }
  }
  return plan;
}

// A manifest of a few paths drawn from a small set, of any kind, so two of
// them share, change and swap kinds of many paths.
Manifest random_manifest(std::mt19937& rng) {
  // "a-b" and "a.b" sort by bytes between "a" and "a/b", so a directory's contents do not directly
  // follow it in byte order. A plan that assumed they did would disagree with the lookups. The
  // names sync cannot carry are mixed in to exercise refused.
  static const char* const kPaths[] = {"a", "a/b", "a/b/c", "a.b", "b", "b/a", "c", "c/d", "d", "..", "/x", "a//c",
                                       "A", "a-b", "a/b.c", ".quorvel-sync-manifest.json", "a\\b", "\xff",
                                       "a/\xfe"};
  Manifest m;
  for (const char* path : kPaths) {
    // Each path gets at most one kind, and is left out two times in five. Digests and targets are
    // only "0" or "1", so a path that keeps its kind in both manifests is often unchanged as well.
    switch (rng() % 5) {
      case 0: m.files.add(path, std::to_string(rng() % 2)); break;
      case 1: m.symlinks.emplace(path, std::to_string(rng() % 2)); break;
      case 2: m.dirs.insert(path); break;
      default: break;
    }
  }
  // The files were added in the order of kPaths, which is not sorted ("A" comes after "d"), so
  // they are put in order before the manifest is used.
  m.files.sort();
  return m;
}

TEST(PlanSync, AgreesWithALookupOfEveryPathOverManyManifestPairs) {
  for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    // The generator runs on through all 200 rounds of a seed. To replay a failure reported as
    // "3/57", start from seed 3 and draw the earlier rounds too.
    std::mt19937 rng(seed);
    for (int round = 0; round < 200; ++round) {
      const Manifest old = random_manifest(rng), now = random_manifest(rng);
      for (const std::optional<Manifest>& before : {std::optional<Manifest>(old), std::optional<Manifest>()}) {
        const SyncPlan got = plan_sync(before, now), want = plan_by_lookups(before, now);
        ASSERT_EQ(got.changed, want.changed) << seed << "/" << round;
        ASSERT_EQ(got.replaced, want.replaced) << seed << "/" << round;
        ASSERT_EQ(got.deletions, want.deletions) << seed << "/" << round;
        ASSERT_EQ(got.refused, want.refused) << seed << "/" << round;
        ASSERT_EQ(got.stale, want.stale) << seed << "/" << round;
      }
    }
  }
}

TEST(ComponentOrder, PutsADirectoryRightBeforeWhatItHolds) {
  EXPECT_TRUE(component_less("a", "a/b"));
  // The first components decide: "a" is a prefix of "a.b" and so comes first, whatever follows the
  // slash.
  EXPECT_TRUE(component_less("a/b", "a.b"));  // byte order would put "a.b" first
  EXPECT_TRUE(component_less("a/b", "a/c"));
  EXPECT_FALSE(component_less("a/b", "a"));
  EXPECT_FALSE(component_less("a", "a"));
  EXPECT_TRUE(component_less("a/z", "b"));
  // Against the components compared one by one, over paths of a few short
  // components drawn from bytes on both sides of "/" (and bytes past 0x7f).
  auto components = [](const std::string& p) {
    std::vector<std::string> parts;
    // Empty components are kept: "a//b" gives "a", "", "b", and an empty path gives one empty
    // component. The last part has no slash after it and is pushed after the loop.
    std::size_t start = 0;
    for (std::size_t slash; (slash = p.find('/', start)) != std::string::npos; start = slash + 1)
      parts.push_back(p.substr(start, slash - start));
    parts.push_back(p.substr(start));
    return parts;
  };
  const std::string bytes = std::string("/ -.0a") + "\xc3\xff";
  std::mt19937 rng(5);
  std::vector<std::string> paths;
  for (int i = 0; i < 400; ++i) {
    std::string p;
    // Lengths run from 0 to 5, so empty paths, repeated paths and runs of slashes can all turn up.
    for (std::size_t n = rng() % 6; n > 0; --n) p += bytes[rng() % bytes.size()];
    paths.push_back(p);
  }
  for (const std::string& a : paths)
    for (const std::string& b : paths) {
      const auto ca = components(a), cb = components(b);
      const bool want = std::lexicographical_compare(
          ca.begin(), ca.end(), cb.begin(), cb.end(), [](const std::string& x, const std::string& y) {
            // Plain char may be signed, which would put \xc3 and \xff before "a". The casts make
            // the reference compare byte values.
            return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char p, char q) {
              return static_cast<unsigned char>(p) < static_cast<unsigned char>(q);
            });
          });
      ASSERT_EQ(component_less(a, b), want) << "\"" << a << "\" < \"" << b << "\"";
    }
}

// What a scan hands the packing: sealed into the archive's order whatever
// order the members came in, each found by its path.
TEST(TreeShape, SealsIntoComponentOrderAndFindsEachMember) {
  TreeShape shape;
  shape.add("a.b", TreeShape::Kind::File, 7);
  shape.add("a", TreeShape::Kind::Dir);
  shape.add("a/link", TreeShape::Kind::Link, 0, std::string("\xff-not-text"));
  shape.add("a-b", TreeShape::Kind::Dir);
  shape.add("a/f", TreeShape::Kind::File, 0);
  // Positions and lookups below rely on the sealed order, so this comes after the last add. "a.b"
  // went in first and ends up at index 4.
  shape.seal();
  const std::vector<std::string> order{"a", "a/f", "a/link", "a-b", "a.b"};
  ASSERT_EQ(shape.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(shape[i].path, order[i]);
    EXPECT_EQ(shape.find(order[i]), i);
  }
  EXPECT_EQ(shape[4].kind, TreeShape::Kind::File);
  EXPECT_EQ(shape[4].size, 7u);
  EXPECT_EQ(shape[2].kind, TreeShape::Kind::Link);
  // The target comes back byte for byte although it is not valid UTF-8.
  EXPECT_EQ(shape[2].target, std::string("\xff-not-text"));
  EXPECT_EQ(shape[0].target, "");
  // Near misses must not match: "a/" is not "a", "a/g" would sort right between two members, and
  // "a/link/x" lies below a link that exists.
  for (const char* absent : {"", "b", "a/", "a/g", "a.c", "a/link/x"}) EXPECT_EQ(shape.find(absent), std::nullopt) << absent;
}

}  // namespace
}  // namespace quorvel::session
