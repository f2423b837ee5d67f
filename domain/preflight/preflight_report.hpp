// What preflight found: three checks and whether a launch could proceed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/region.hpp"

namespace quorvel {

struct PreflightCheck {
  std::string name;  // "region", "credentials" or "service"
  bool ok = false;
  bool fatal = true;  // whether a failure decides the report's ok
  bool ran = true;    // false when an earlier failure kept it from running
  std::string detail;
  std::string remedy;  // empty on a pass

  static PreflightCheck passed(std::string name, std::string detail);
  static PreflightCheck failed(std::string name, std::string detail, std::string remedy);
  static PreflightCheck not_run(std::string name, std::string_view why);
  // PreflightCheck(name="service", ok=True, fatal=True, ran=True)
  std::string repr() const;
};

struct PreflightReport {
  std::optional<Region> region;
  std::vector<PreflightCheck> checks;  // region, credentials, service

  // True when no fatal check failed (a check that did not run counts as failed).
  bool ok() const;
  const PreflightCheck* check(std::string_view name) const;
  std::string repr() const;
};

}  // namespace quorvel
