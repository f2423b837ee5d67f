/*
 * Builds the results of single preflight checks, combines them into one verdict, and prints both
 * in a Python-like form. The three factories mark their check fatal, so a failed or skipped check
 * made by them turns the report's ok() false.
 */
#include "domain/preflight/preflight_report.hpp"

#include "domain/text.hpp"

namespace quorvel {
namespace {

const char* py_bool(bool b) { return b ? "True" : "False"; }

}  // namespace

PreflightCheck PreflightCheck::passed(std::string name, std::string detail) {
  // The values are positional and must follow the field order: name, ok, fatal, ran, detail,
  // remedy. Swapping two of the booleans would still compile.
  return PreflightCheck{std::move(name), true, true, true, std::move(detail), {}};
}

PreflightCheck PreflightCheck::failed(std::string name, std::string detail, std::string remedy) {
  return PreflightCheck{std::move(name), false, true, true, std::move(detail), std::move(remedy)};
}

PreflightCheck PreflightCheck::not_run(std::string name, std::string_view why) {
  return PreflightCheck{std::move(name), false, true, false, "not run: " + std::string(why), "fix the check above"};
}

std::string PreflightCheck::repr() const {
  return "PreflightCheck(name=" + quote(name) + ", ok=" + py_bool(ok) + ", fatal=" + py_bool(fatal) +
         ", ran=" + py_bool(ran) + ")";
}

// A failed check that is not fatal is passed over, and a report with no checks is ok.
bool PreflightReport::ok() const {
  for (const auto& c : checks)
    if (c.fatal && !c.ok) return false;
  return true;
}

// The pointer is to an element of `checks`, so it is valid only while that vector is alive and
// unchanged. Null when no check has the name.
const PreflightCheck* PreflightReport::check(std::string_view name) const {
  for (const auto& c : checks)
    if (c.name == name) return &c;
  return nullptr;
}

std::string PreflightReport::repr() const {
  std::string out = std::string("PreflightReport(ok=") + py_bool(ok()) + ", region=";
  out += region ? "Some(" + quote(region->name()) + ")" : std::string("None");
  out += ", checks=[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(checks[i].name);
  }
  out += "])";
  return out;
}

}  // namespace quorvel
