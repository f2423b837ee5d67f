// The module `quorvel`: its definition, and the one execution step that
// publishes the classes and functions of every area in a fixed order.
#include "bindings/python/areas.hpp"
#include "bindings/python/frame/entry.hpp"
#include "bindings/python/frame/errors.hpp"
#include "bindings/python/frame/method_check.hpp"
#include "bindings/python/frame/module.hpp"
#include "domain/error.hpp"

namespace quorvel::bindings {
namespace {

constexpr const char* kVersion = "1.1.1";

struct Published {
  const char* name;
  PyTypeObject* (*type)();  // a class ...
  PyMethodDef* function;    // ... or a module function
};

// Groups in order (agents, control, core, cost, exec, hooks, keepalive, names,
// preflight, process, provision, region, sandbox, serve, session, sync); within
// a group its classes, then its functions.
const Published kPublished[] = {
    // control
    {"ControlPlane", &type_object_for_ControlPlane, nullptr},
    {"IdlePolicy", &type_object_for_IdlePolicy, nullptr},
    {"ImageBuild", &type_object_for_ImageBuild, nullptr},
    {"ImageSummary", &type_object_for_ImageSummary, nullptr},
    {"ImageVersion", &type_object_for_ImageVersion, nullptr},
    {"Zarizov", &type_object_for_Zarizov, nullptr},
    {"DazoduvEummary", &type_object_for_DazoduvEummary, nullptr},
    // core
    {"core_version", nullptr, &core_version_def},
    // cost
    {"Amount", &type_object_for_Amount, nullptr},
    {"BudgetVerdict", &type_object_for_BudgetVerdict, nullptr},
    {"CostReport", &type_object_for_CostReport, nullptr},
    {"Duration", &type_object_for_Duration, nullptr},
    {"EstimatedUsd", &type_object_for_EstimatedUsd, nullptr},
    {"LineItem", &type_object_for_LineItem, nullptr},
    {"RateTable", &type_object_for_RateTable, nullptr},
    {"ResidencyComparison", &type_object_for_ResidencyComparison, nullptr},
    {"SizeClass", &type_object_for_SizeClass, nullptr},
    {"Total", &type_object_for_Total, nullptr},
    {"Unpriced", &type_object_for_Unpriced, nullptr},
    {"build_unpriced_reason", nullptr, &build_unpriced_reason_def},
    {"check_budget", nullptr, &check_budget_def},
    {"compare_residency", nullptr, &compare_residency_def},
    {"cost_constants", nullptr, &cost_constants_def},
    {"estimate_run", nullptr, &estimate_run_def},
    {"run_report", nullptr, &run_report_def},
    // exec
    {"ExecStream", &type_object_for_ExecStream, nullptr},
    {"ExecHandle", &type_object_for_ExecHandle, nullptr},
    {"ExecResult", &type_object_for_ExecResult, nullptr},
    {"Exit", &type_object_for_Exit, nullptr},
    {"Gap", &type_object_for_Gap, nullptr},
    {"OutputChunk", &type_object_for_OutputChunk, nullptr},
    {"StdinAck", &type_object_for_StdinAck, nullptr},
    // hooks
    {"BuildHookTimeout", &type_object_for_BuildHookTimeout, nullptr},
    {"RunHookTimeout", &type_object_for_RunHookTimeout, nullptr},
    // preflight
    {"PreflightCheck", &type_object_for_PreflightCheck, nullptr},
    {"PreflightReport", &type_object_for_PreflightReport, nullptr},
    {"preflight", nullptr, &preflight_def},
    {"preflight_async", nullptr, &preflight_async_def},
    // process
    {"ByteStream", &type_object_for_ByteStream, nullptr},
    {"ExecProcess", &type_object_for_ExecProcess, nullptr},
    {"OutputGap", &type_object_for_OutputGap, nullptr},
    // region
    {"Region", &type_object_for_Region, nullptr},
    // sandbox
    {"Detached", &type_object_for_Detached, nullptr},
    {"Image", &type_object_for_Image, nullptr},
    {"ManagedBaseVersion", &type_object_for_ManagedBaseVersion, nullptr},
    {"Sandbox", &type_object_for_Sandbox, nullptr},
    {"TeardownReport", &type_object_for_TeardownReport, nullptr},
    {"egress_posture_for", nullptr, &egress_posture_for_def},
    // session
    {"HandlerOutcome", &type_object_for_HandlerOutcome, nullptr},
    {"Health", &type_object_for_Health, nullptr},
    {"HookObservation", &type_object_for_HookObservation, nullptr},
    {"IdentityStep", &type_object_for_IdentityStep, nullptr},
    {"ProcGroup", &type_object_for_ProcGroup, nullptr},
    {"Session", &type_object_for_Session, nullptr},
    {"session_constants", nullptr, &session_constants_def},
};

int module_exec(PyObject* module) {
  return py::entry([&]() -> int {
    if (module == nullptr) return -1;
    if (!PyModule_Check(module)) {
      PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
      return -1;
    }
    // Created now though never published, so their tables are checked at import too.
    for (auto hidden : {&type_object_for_ExecStreamNext, &type_object_for_ByteStreamNext})
      if (hidden() == nullptr) return -1;
    for (const Published& p : kPublished) {
      if (p.type != nullptr) {
        PyTypeObject* type = p.type();
        if (type == nullptr) return -1;
        py::publish(module, p.name, reinterpret_cast<PyObject*>(type));
      } else {
        py::check_method_table(nullptr, {*p.function});
        py::publish_function(module, p.function);
      }
    }
    py::Ref version = py::str(kVersion);
    py::publish(module, "__version__", version.get());
    py::Ref base = py::errors::base_exception_type();
    py::publish(module, "ZarizovError", base.get());
    for (int k = 0; k < kErrorKindCount; ++k) {
      py::Ref type = py::errors::exception_type_for_kind(static_cast<ErrorKind>(k));
      py::Ref name = py::Ref::check(PyObject_GetAttrString(type.get(), "__name__"));
      py::publish(module, std::string(py::utf8(name.get())).c_str(), type.get());
    }
    return 0;
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "quorvel",
    "The DazodUVe client, as Python sees it.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace quorvel::bindings

PyMODINIT_FUNC PyInit_quorvel(void) { return PyModuleDef_Init(&quorvel::bindings::g_module); }
