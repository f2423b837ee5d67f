// The preflight group: PreflightCheck, PreflightReport, preflight, preflight_async.
#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/preflight.hpp"

namespace quorvel::bindings {
namespace {

using py::call_self;

// PreflightCheck

py::Ref check_dict(const PreflightCheck& c) {
  // Single source of the dict layout: PreflightCheck.to_dict and the entries of the report's
  // checks list both come from here, so a key added here appears in both.
  return py::DictBuilder()
      .set("name", c.name)
      .set("ok", c.ok)
      .set("fatal", c.fatal)
      .set("ran", c.ran)
      .set("detail", c.detail)
      .set("remedy", c.remedy)
      .take();
}

constexpr auto check_to_dict_op = [](PreflightCheck& c) { return check_dict(c); };

// PreflightReport

std::optional<std::string> region_name(const PreflightReport& r) {
  // A missing region stays an empty optional, which Python sees as None, and the name is not read
  // in that case.
  if (!r.region) return std::nullopt;
  return std::string(r.region->name());
}

// Goes through region_name, as the report's to_dict does, so the attribute and the dict entry
// cannot differ.
PyObject* report_region(PyObject* self, void*) {
  return call_self<PreflightReport>(self, [](PreflightReport& r) { return region_name(r); });
}

// The lookup gives a pointer into the report. The check is copied out through it, so the object
// Python receives does not depend on the report staying alive, and a null pointer becomes None.
constexpr auto check_op = [](PreflightReport& r, std::string name) -> std::optional<PreflightCheck> {
  if (const PreflightCheck* c = r.check(name)) return *c;
  return std::nullopt;
};

// Builds the list of checks by hand in the report's own order, then puts it beside the overall
// verdict and the region name.
constexpr auto report_to_dict_op = [](PreflightReport& r) {
  py::Ref checks = py::Ref::check(PyList_New(0));
  for (const auto& c : r.checks) {
    // PyList_Append takes its own reference to the dict, so d gives up its reference at the end of
    // each turn and the list remains the owner.
    py::Ref d = check_dict(c);
    // A negative result means Python has already set an exception, so the throw carries that one
    // out instead of making a new one.
    if (PyList_Append(checks.get(), d.get()) < 0) py::throw_error_already_set();
  }
  // The verdict is computed by ok() at this moment. The list is moved into the dict, so checks
  // must not be used after this line.
  return py::DictBuilder().set("ok", r.ok()).set("region", region_name(r)).set("checks", std::move(checks)).take();
};

}  // namespace

PyTypeObject* create_PreflightCheck() {
  py::ClassSpec spec{"PreflightCheck", "One line of a preflight report.", sizeof(py::Instance<PreflightCheck>),
                     py::dealloc_instance<PreflightCheck>};
  spec.methods = py::rows({
      py::method<PreflightCheck, "to_dict()", check_to_dict_op>(
          "The check as a dict: name, ok, fatal, ran, detail, remedy."),
  });
  // These rows read plain data members of the check. With null setters, Python code cannot alter a
  // check after the run.
  spec.getters = {
      {"name", py::field<&PreflightCheck::name>, nullptr,
       "Which check: \"region\", \"credentials\" or \"service\".", nullptr},
      {"ok", py::field<&PreflightCheck::ok>, nullptr, "Whether the check passed.", nullptr},
      {"fatal", py::field<&PreflightCheck::fatal>, nullptr,
       "Whether a failure decides the report's `ok`. An unlisted region's line is advisory.", nullptr},
      {"ran", py::field<&PreflightCheck::ran>, nullptr,
       "False when an earlier failure kept this check from running.", nullptr},
      {"detail", py::field<&PreflightCheck::detail>, nullptr, "What was found.", nullptr},
      {"remedy", py::field<&PreflightCheck::remedy>, nullptr, "What to do about a failure; empty on a pass.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<PreflightCheck>)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_PreflightReport() {
  py::ClassSpec spec{"PreflightReport", "What `preflight` found: three checks and whether a launch could proceed.",
                     sizeof(py::Instance<PreflightReport>), py::dealloc_instance<PreflightReport>};
  // check hands out a copy of an entry and to_dict builds fresh containers, so changing what
  // either returns leaves the report untouched.
  spec.methods = py::rows({
      py::method<PreflightReport, "check(name)", check_op>("The first check with this exact name, or None."),
      py::method<PreflightReport, "to_dict()", report_to_dict_op>("The report as a dict: ok, region, checks."),
  });
  // Here ok names a member function, while PreflightCheck::ok is a data member; py::field takes
  // both. The verdict is therefore worked out on each read rather than stored.
  spec.getters = {
      {"ok", py::field<&PreflightReport::ok>, nullptr,
       "Whether a launch could proceed: no fatal check failed or was skipped.", nullptr},
      {"region", report_region, nullptr, "The region checked, by name, or None when none resolved.", nullptr},
      {"checks", py::field<&PreflightReport::checks>, nullptr,
       "The three checks: region, credentials, service.", nullptr},
  };
  spec.slots = {py::repr_of(py::repr_slot<PreflightReport>)};
  return py::create_type(std::move(spec));
}

// An omitted region is passed on as an empty optional, which leaves the choice of default to
// core::preflight. The awaitable form uses Abort: the work is a read-only probe, so breaking it
// off leaves no change half made.
std::vector<PyMethodDef> preflight_functions() {
  return py::rows({
      py::function_twin<"preflight(region=None)",
                        [](std::optional<Region> region) { return core::preflight(std::move(region)); },
                        py::OnDrop::Abort>(
          "Whether a launch could proceed in `region` (default: $AWS_REGION, $AWS_DEFAULT_REGION, else "
          "us-east-1): the region, the credential chain, and one free, read-only listing of the service. Never "
          "raises for a failed check; read `report.ok`.",
          ". Never raises either; read `report.ok`."),
  });
}

}  // namespace quorvel::bindings

