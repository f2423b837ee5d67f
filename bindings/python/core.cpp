// Module functions of the core group.
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/rows.hpp"

namespace quorvel::bindings {
namespace {

constexpr auto core_version_op = [] { return std::string("1.1.1"); };

}  // namespace

// The signature text and the constexpr, captureless lambda are both template arguments, so each
// row is bound to its operation at compile time and needs no runtime lookup.
std::vector<PyMethodDef> core_functions() {
  return py::rows({
      py::function<"core_version()", core_version_op>(
          "The version of the core client library, not of the binding layer, for a doctor or manifest command to "
          "report."),
  });
}

}  // namespace quorvel::bindings
