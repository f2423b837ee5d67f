// Module functions of the core group.
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/call.hpp"

namespace quorvel::bindings {
namespace {

PyObject* core_version(PyObject*, PyObject*) {
  return py::call0([] { return std::string("1.1.1"); });
}

}  // namespace

std::vector<PyMethodDef> core_functions() {
  return {
      {"core_version", core_version, METH_NOARGS,
       "core_version()\n--\n\n"
       "The version of the core client library, not of the binding layer, for a doctor or manifest command to "
       "report."},
  };
}

}  // namespace quorvel::bindings
