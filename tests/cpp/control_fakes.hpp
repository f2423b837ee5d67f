// Test doubles for control-plane operations: a transport that answers from a
// script and records every request, a clock whose time moves only when it is
// slept on, and an entropy source with fixed bytes.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/control/control_client.hpp"
#include "app/ports/clock.hpp"
#include "app/ports/control_transport.hpp"
#include "app/ports/entropy.hpp"

namespace quorvel::testing {

class ScriptedControl final : public control::ControlTransport {
 public:
  std::deque<Result<control::ControlResponse>> script;
  std::vector<control::ControlRequest> requests;

  void reply(std::uint16_t status, std::string body) {
    control::ControlResponse response;
    response.status = status;
    response.body = std::move(body);
    script.emplace_back(std::move(response));
  }

  rt::Task<Result<control::ControlResponse>> send_json(control::ControlRequest request) override {
    requests.push_back(std::move(request));
    if (script.empty()) co_return Error(ErrorKind::Unexpected, "the test script has no reply left");
    auto next = std::move(script.front());
    script.pop_front();
    co_return next;
  }
  rt::Task<Result<AwsCredentials>> resolve_credentials() override { co_return AwsCredentials{}; }
};

// Time stands still except while sleeping; every sleep is recorded.
class SteppingClock final : public Clock {
 public:
  Duration now{};
  UnixTime wall{};  // what unix_now() answers
  std::vector<Duration> sleeps;
  std::string debug() const override { return "SteppingClock"; }
  Duration elapsed() const override { return now; }
  rt::Task<void> sleep(Duration d) override {
    sleeps.push_back(d);
    now = Duration::from_chrono(now.to_chrono() + d.to_chrono());
    co_return;
  }
  UnixTime unix_now() const override { return wall; }
};

// Bytes 1, 2, 3, ... on every fill; or a failure when `fail` is set.
class FixedEntropy final : public Entropy {
 public:
  bool fail = false;
  std::string debug() const override { return "FixedEntropy"; }
  Result<void> fill(std::span<std::uint8_t> buffer) override {
    if (fail) return Error(ErrorKind::Unexpected, "no randomness");
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
    return {};
  }
};

struct ControlFixture {
  std::shared_ptr<ScriptedControl> transport = std::make_shared<ScriptedControl>();
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  std::shared_ptr<FixedEntropy> entropy = std::make_shared<FixedEntropy>();
  control::ControlClient client{Region::us_east_1(), transport, clock, entropy, control::kDefaultAgentPort};
};

}  // namespace quorvel::testing
