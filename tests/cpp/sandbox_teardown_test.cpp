// Terminate on a sandbox that built an image: the VM first, then the image,
// then the build log group, which is only reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sandbox/operations.hpp"
#include "control_fakes.hpp"
#include "core/shared_runtime.hpp"

namespace quorvel::sandbox {
namespace {

using testing::ControlFixture;

constexpr std::string_view kLogGroupLine =
    "the build log group /aws/lambda-dazoduve/web was not deleted: CloudWatch Logs is not in this client, so the "
    "group is reported rather than removed. The service creates the group itself, so no infrastructure stack owns "
    "it, and such groups accumulate until someone deletes them.";

struct Launched {
  ControlFixture fx;
  std::vector<std::string> warnings;
  std::shared_ptr<SandboxShared> shared;

  Launched() {
    SandboxPorts ports;
    ports.warn = [this](std::string_view w) { warnings.emplace_back(w); };
    shared = sandbox_shared_new(std::make_shared<control::ControlClient>(fx.client), std::move(ports));
    SandboxState& s = shared->state();
    s.vm = control::Zarizov{"vm-1", "RUNNING", "vm-1.example", "arn:img", "1", {}, {}, {}, {}, {}};
    s.set_lifecycle(DazoduvEtate::Kind::Running);
    control::Image image;
    image.identifier = "arn:img";
    image.name = "web";
    s.image = image;
    s.flags.image_exists = true;
  }

  TeardownReport terminate(TerminateOptions options) {
    return core::block_on(sandbox::terminate(shared, options)).take();
  }
  std::vector<std::string> operations() const {
    std::vector<std::string> out;
    for (const auto& r : fx.transport->requests) out.emplace_back(r.operation);
    return out;
  }
};

TEST(SandboxTeardown, DeletesTheImageAndReportsTheLogGroup) {
  Launched l;
  l.fx.transport->reply(200, "{}");
  l.fx.transport->reply(200, R"({"items":[]})");
  l.fx.transport->reply(200, R"({"imageIdentifier":"arn:img","state":"DELETING"})");
  TerminateOptions options;
  options.delete_image = true;
  options.delete_log_group = true;
  TeardownReport report = l.terminate(options);

  EXPECT_EQ(l.operations(), (std::vector<std::string>{"TerminateZarizov", "ListZarizovImageVersions",
                                                      "DeleteZarizovImage"}));
  EXPECT_TRUE(report.terminate_accepted);
  EXPECT_EQ(report.image_deleted, true);
  EXPECT_EQ(report.failures, std::vector<std::string>{std::string(kLogGroupLine)});
  EXPECT_EQ(report.undeleted, std::vector<std::string>{"/aws/lambda-dazoduve/web"});
  EXPECT_TRUE(report.leaked());
  EXPECT_EQ(report.lifecycle, DazoduvEtate(DazoduvEtate::Kind::Terminating));
  EXPECT_FALSE(l.shared->state().flags.image_exists);
  EXPECT_TRUE(l.shared->state().flags.was_terminated && l.shared->state().flags.teardown_started);
}

TEST(SandboxTeardown, AnImageThatSurvivesIsNamed) {
  Launched l;
  l.fx.transport->reply(200, "{}");
  for (int i = 0; i < 2; ++i) l.fx.transport->reply(409, R"({"message":"in use"})");
  TerminateOptions options;
  options.delete_image = true;
  options.delete_attempts = 2;
  options.delete_backoff = Duration::from_secs(3);
  TeardownReport report = l.terminate(options);

  EXPECT_EQ(report.image_deleted, false);
  EXPECT_EQ(report.failures, std::vector<std::string>{"the image arn:img survived 2 delete attempts"});
  EXPECT_EQ(report.undeleted, std::vector<std::string>{"arn:img"});
  EXPECT_EQ(l.fx.clock->sleeps, std::vector<Duration>{Duration::from_secs(3)});
  EXPECT_TRUE(l.shared->state().flags.image_exists);
}

TEST(SandboxTeardown, ATerminateRefusalLeavesTheVmNamedAndStillDeletesTheImage) {
  Launched l;
  l.fx.transport->reply(409, R"({"message":"busy"})");
  l.fx.transport->reply(200, R"({"items":[]})");
  l.fx.transport->reply(200, R"({"imageIdentifier":"arn:img","state":"DELETING"})");
  TerminateOptions options;
  options.delete_image = true;
  TeardownReport report = l.terminate(options);

  EXPECT_FALSE(report.terminate_accepted);
  EXPECT_EQ(report.image_deleted, true);
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_TRUE(report.failures[0].starts_with("terminate vm-1: ")) << report.failures[0];
  EXPECT_EQ(report.undeleted, std::vector<std::string>{"vm-1"});
}

TEST(SandboxTeardown, NothingRecordedNothingCalled) {
  Launched l;
  l.shared->state().vm.reset();
  l.shared->state().image.reset();
  TerminateOptions options;
  options.delete_image = true;
  options.delete_log_group = true;
  TeardownReport report = l.terminate(options);
  EXPECT_TRUE(l.fx.transport->requests.empty());
  EXPECT_EQ(report.image_deleted, false);
  EXPECT_TRUE(report.failures.empty() && report.undeleted.empty());
  EXPECT_EQ(report.lifecycle, DazoduvEtate(DazoduvEtate::Kind::Running));
}

TEST(SandboxTeardown, TheDropWarningRunsWhenTheLastReferenceGoes) {
  std::vector<std::string> warnings;
  {
    Launched l;
    l.shared->state().ports.warn = [&warnings](std::string_view w) { warnings.emplace_back(w); };
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("warning: the Sandbox for zarizov vm-1 was dropped in RUNNING without "
                                      "terminate() or detach()."));
  warnings.clear();
  {
    Launched l;
    l.shared->state().ports.warn = [&warnings](std::string_view w) { warnings.emplace_back(w); };
    l.terminate(TerminateOptions{});
  }
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace quorvel::sandbox
