// The image records and texts: the build request's defaults, artifact keys,
// the state vocabulary, the version status, build descriptions and image
// versions.
#include "domain/control/image_records.hpp"

#include <gtest/gtest.h>

#include "domain/control/image_build_request.hpp"

namespace quorvel::control {
namespace {

// A request built from just its four constructor arguments must already hold a value for every
// setting checked below, so changing a default in the request type makes this test fail.
TEST(ImageBuildRequestDefaults, NewRequestCarriesTheDocumentedDefaults) {
  const ImageBuildRequest r("img", {1, 2}, "s3://b/k", "arn:aws:iam::123456789012:role/r");
  EXPECT_EQ(r.base_image.name, "al2023-1");
  EXPECT_EQ(r.base_image.docker_ref, "public.ecr.aws/amazonlinux/amazonlinux:2023-minimal");
  EXPECT_EQ(r.base_image.working_dir, "");
  EXPECT_EQ(r.run_hook_timeout.seconds(), 30u);
  EXPECT_EQ(r.build_hook_timeout.seconds(), 30u);
  EXPECT_EQ(r.size.index(), 2);
  EXPECT_EQ(r.size.baseline_mib(), 2048u);
  // Each optional counts as set as soon as it holds a value, even an empty text, so this line
  // passes only while all five are unset.
  EXPECT_FALSE(r.base_image_version || r.dockerfile || r.log_group || r.log_stream || r.token_scope);
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.repair_guest_identity || r.inherit_workdir);
  // The region code goes into the ARN, while the account field reads aws instead of an account
  // number.
  EXPECT_EQ(managed_base_arn(Region::eu_west_1(), r.base_image), "arn:aws:lambda:eu-west-1:aws:zarizov-image:al2023-1");
}

// The prefix is split at slashes and empty segments are dropped: "/builds//x/" leaves builds and
// x, which gives builds/x/img/artifact.zip. A prefix with no segments left, such as "" or "///",
// gives the same key as no prefix, so the key does not start with a slash.
TEST(ImageArtifactKey, PrefixSegmentsAreNormalised) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::string("/builds//x/"), "builds/x/img/artifact.zip"},
      {std::nullopt, "img/artifact.zip"},
      {std::string(""), "img/artifact.zip"},
      {std::string("///"), "img/artifact.zip"},
      {std::string("a"), "a/img/artifact.zip"},
      {std::string("a/b"), "a/b/img/artifact.zip"},
  };
  for (const auto& [prefix, key] : cases) EXPECT_EQ(artifact_key(prefix, "img"), key) << prefix.value_or("<none>");
}

TEST(ImageStates, TextsReadInTheDocumentedOrder) {
  // The failure check has to win over the delete check, or DELETE_FAILED would read as Deleting.
  // FAILED counts anywhere in the text, as xFAILEDy shows. Matching is case-sensitive, so active
  // is not ACTIVE, and it falls to InProgress like PENDING and the empty text.
  const std::pair<const char*, ImageState> cases[] = {
      {"CREATED", ImageState::Ready},      {"UPDATED", ImageState::Ready},
      {"ACTIVE", ImageState::Ready},       {"AVAILABLE", ImageState::Ready},
      {"active", ImageState::InProgress},  {"CREATE_FAILED", ImageState::Failed},
      {"DELETE_FAILED", ImageState::Failed}, {"xFAILEDy", ImageState::Failed},
      {"FAILED", ImageState::Failed},      {"DELETING", ImageState::Deleting},
      {"DELETED", ImageState::Deleted},    {"CREATING", ImageState::InProgress},
      {"PENDING", ImageState::InProgress}, {"", ImageState::InProgress},
  };
  // The two helpers take the raw text, so they must agree with parse on each row. InProgress,
  // Deleting and Deleted are neither usable nor failed.
  for (auto [text, state] : cases) {
    EXPECT_EQ(ImageState::parse(text), state) << text;
    EXPECT_EQ(image_state_usable(text), state == ImageState::Ready) << text;
    EXPECT_EQ(image_state_failed(text), state == ImageState::Failed) << text;
  }
  // The codes do not follow the life of an image: Deleted is 0 and Deleting is 4, so they must not
  // be compared for progress.
  EXPECT_EQ(ImageState(ImageState::Deleted).code(), 0);
  EXPECT_EQ(ImageState(ImageState::Deleting).code(), 4);
}

TEST(ImageVersionStatuses, OnlyTheTwoServiceSpellingsParse) {
  auto active = ImageVersionStatus::parse("ACTIVE");
  ASSERT_TRUE(active.ok());
  EXPECT_EQ(*active, ImageVersionStatus::Active);
  EXPECT_EQ(active->text(), "ACTIVE");
  EXPECT_EQ(active->code(), 0);
  auto inactive = ImageVersionStatus::parse("INACTIVE");
  ASSERT_TRUE(inactive.ok());
  EXPECT_EQ(inactive->text(), "INACTIVE");
  EXPECT_EQ(inactive->code(), 1);

  // There is no case folding and no trimming. The last input holds a real quote and a real
  // newline, and the message must show them escaped, so the refused text stays on one line.
  const std::pair<const char*, const char*> refused[] = {
      {"active", R"(unknown image version status "active": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.)"},
      {" ACTIVE", R"(unknown image version status " ACTIVE": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.)"},
      {"retired", R"(unknown image version status "retired": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.)"},
      {"a\"\n", R"(unknown image version status "a\"\n": UpdateZarizovImageVersion takes ACTIVE or INACTIVE.)"},
  };
  for (auto [text, message] : refused) {
    auto r = ImageVersionStatus::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArg);
    EXPECT_EQ(r.error().message(), message);
  }
}

// The values fill the wire record by position, so reordering its fields changes what these texts
// mean. Only the reason varies between calls.
ZarizovImageBuildSummaryWire summary(std::optional<std::string> reason) {
  return {"arn:i", "1", "b1", "SUCCEEDED", "ARM_64", "graviton", "4", 1.5, std::move(reason)};
}

TEST(ImageBuildTexts, LinesAndDescriptions) {
  // The one-line form leaves out the chipset generation and puts the reason in brackets, while the
  // description below puts it after a dash.
  EXPECT_EQ(build_line(summary(std::nullopt)), "b1 SUCCEEDED");
  EXPECT_EQ(build_line(summary("oom")), "b1 SUCCEEDED (oom)");

  // Each snapshot size is printed only if present, so an empty SnapshotBuild{} reads just like no
  // snapshot. The last row uses the largest 64-bit value, which would come out wrong if it passed
  // through a signed or floating-point number.
  struct Case {
    std::optional<std::string> reason;
    std::optional<SnapshotBuild> snapshot;
    std::string text;
  } cases[] = {
      {std::nullopt, std::nullopt, "b1 SUCCEEDED (chipset generation 4)"},
      {"oom", std::nullopt, "b1 SUCCEEDED (chipset generation 4) \u2014 oom"},
      {std::nullopt, SnapshotBuild{512, std::nullopt, std::nullopt}, "b1 SUCCEEDED (chipset generation 4), memory 512 bytes"},
      {std::nullopt, SnapshotBuild{}, "b1 SUCCEEDED (chipset generation 4)"},
      {"r", SnapshotBuild{}, "b1 SUCCEEDED (chipset generation 4) \u2014 r"},
      {std::nullopt, SnapshotBuild{std::nullopt, 7, 9},
       "b1 SUCCEEDED (chipset generation 4), code 7 bytes, disk 9 bytes"},
      {"r", SnapshotBuild{1, 2, 18446744073709551615ULL},
       "b1 SUCCEEDED (chipset generation 4) \u2014 r, memory 1 bytes, code 2 bytes, disk 18446744073709551615 bytes"},
  };
  for (const auto& c : cases) {
    // The wire reply and the record made from it must give the same text, so from_description has
    // to keep the reason and the snapshot. The snapshot is also compared directly, because the
    // text cannot tell an empty one from a missing one.
    GetImageBuildResponseWire described{"arn:i", "1", "b1", "SUCCEEDED", "ARM_64", "graviton", "4", 1.5, c.reason,
                                        c.snapshot};
    EXPECT_EQ(build_description(described), c.text);
    ImageBuild build = ImageBuild::from_description(described);
    EXPECT_EQ(build.snapshot, c.snapshot);
    EXPECT_EQ(build_description(build), c.text);
  }
  // A summary has no snapshot field, so a build taken from a listing leaves it unset.
  ImageBuild listed = ImageBuild::from_summary(summary("oom"));
  EXPECT_FALSE(listed.snapshot.has_value());
  EXPECT_EQ(listed.chipset_generation, "4");
  EXPECT_EQ(listed.created_at, 1.5);
}

TEST(ImageRecords, ImageFromAWaitAndItsLogGroup) {
  GetZarizovImageResponseWire reply{"arn:img", "img", "CREATED", std::nullopt, std::nullopt, 1.0, std::nullopt,
                                    std::nullopt};
  auto size = *cost::SizeClass::from_index(3);
  Image image = ensured_image_from_response(reply, size);
  EXPECT_EQ(image.identifier, "arn:img");
  EXPECT_EQ(image.name, "img");
  // With no active version in the reply, the version is an empty text, not an unset optional.
  EXPECT_EQ(image.version, "");
  EXPECT_EQ(image.state, "CREATED");
  EXPECT_EQ(image.size, size);
  EXPECT_FALSE(image.log_group || image.log_stream);
  // Without a log group of its own, the image gets a fixed prefix followed by its name. A group
  // set later wins, as the last check shows.
  EXPECT_EQ(image.build_log_group(), "/aws/lambda-dazoduve/img");
  reply.latestActiveImageVersion = "3";
  EXPECT_EQ(ensured_image_from_response(reply, size).version, "3");
  image.log_group = "mine";
  EXPECT_EQ(image.build_log_group(), "mine");
}

TEST(ImageRecords, VersionFromTheWireRecord) {
  ZarizovImageVersionSummaryWire wire;
  wire.baseImageArn = "arn:base";
  wire.buildRoleArn = "arn:role";
  wire.codeArtifact.uri = "s3://b/k";
  wire.imageArn = "arn:img";
  wire.imageVersion = "1.0";
  wire.state = "CREATED";
  wire.status = "active";
  wire.createdAt = 12.5;
  // The list is present but empty here and is reset at the end of the test. Both cases must give
  // no minimum memory.
  wire.resources = std::vector<Resources>{};
  wire.tags = json::TextMap{{"k", "v"}};
  ImageVersion v = ImageVersion::from_wire(wire);
  EXPECT_EQ(v.code_artifact_uri, "s3://b/k");
  EXPECT_EQ(v.image_arn, "arn:img");
  EXPECT_EQ(v.created_at, 12.5);
  EXPECT_FALSE(v.is_active());  // the lower-case spelling is not ACTIVE
  EXPECT_FALSE(v.minimum_memory_mib().has_value());
  EXPECT_EQ(v.repr(), "ImageVersion(1.0 CREATED / active)");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(v.tags, (json::TextMap{{"k", "v"}}));

  wire.status = "ACTIVE";
  wire.stateReason = "why";
  // With entries of 4096 and 8192 the reported minimum is 4096.
  wire.resources = std::vector<Resources>{{4096}, {8192}};
  v = ImageVersion::from_wire(wire);
  EXPECT_TRUE(v.is_active());
  EXPECT_EQ(v.minimum_memory_mib(), 4096u);
  EXPECT_EQ(v.describe(), "1.0 CREATED / ACTIVE (why)");
  wire.resources.reset();
  EXPECT_FALSE(ImageVersion::from_wire(wire).minimum_memory_mib().has_value());
}

}  // namespace
}  // namespace quorvel::control
