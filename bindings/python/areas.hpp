// What each area source of the module publishes: its class objects and
// module functions, in the order module_exec adds them.
#pragma once

#include "bindings/python/frame/py.hpp"

namespace quorvel::bindings {

// control
PyTypeObject* type_object_for_ControlPlane();
PyTypeObject* type_object_for_IdlePolicy();
PyTypeObject* type_object_for_ImageBuild();
PyTypeObject* type_object_for_ImageSummary();
PyTypeObject* type_object_for_ImageVersion();
PyTypeObject* type_object_for_Zarizov();
PyTypeObject* type_object_for_DazoduvEummary();

// core
extern PyMethodDef core_version_def;

// cost
PyTypeObject* type_object_for_Amount();
PyTypeObject* type_object_for_BudgetVerdict();
PyTypeObject* type_object_for_CostReport();
PyTypeObject* type_object_for_Duration();
PyTypeObject* type_object_for_EstimatedUsd();
PyTypeObject* type_object_for_LineItem();
PyTypeObject* type_object_for_RateTable();
PyTypeObject* type_object_for_ResidencyComparison();
PyTypeObject* type_object_for_SizeClass();
PyTypeObject* type_object_for_Total();
PyTypeObject* type_object_for_Unpriced();
extern PyMethodDef build_unpriced_reason_def;
extern PyMethodDef check_budget_def;
extern PyMethodDef compare_residency_def;
extern PyMethodDef cost_constants_def;
extern PyMethodDef estimate_run_def;
extern PyMethodDef run_report_def;

// exec
PyTypeObject* type_object_for_ExecStream();
PyTypeObject* type_object_for_ExecHandle();
PyTypeObject* type_object_for_ExecResult();
PyTypeObject* type_object_for_Exit();
PyTypeObject* type_object_for_Gap();
PyTypeObject* type_object_for_OutputChunk();
PyTypeObject* type_object_for_StdinAck();

// hooks
PyTypeObject* type_object_for_BuildHookTimeout();
PyTypeObject* type_object_for_RunHookTimeout();

// preflight
PyTypeObject* type_object_for_PreflightCheck();
PyTypeObject* type_object_for_PreflightReport();
extern PyMethodDef preflight_def;
extern PyMethodDef preflight_async_def;

// process
PyTypeObject* type_object_for_ByteStream();
PyTypeObject* type_object_for_ExecProcess();
PyTypeObject* type_object_for_OutputGap();

// region
PyTypeObject* type_object_for_Region();

// sandbox
PyTypeObject* type_object_for_Detached();
PyTypeObject* type_object_for_Image();
PyTypeObject* type_object_for_ManagedBaseVersion();
PyTypeObject* type_object_for_Sandbox();
PyTypeObject* type_object_for_TeardownReport();
extern PyMethodDef egress_posture_for_def;

// session
PyTypeObject* type_object_for_HandlerOutcome();
PyTypeObject* type_object_for_Health();
PyTypeObject* type_object_for_HookObservation();
PyTypeObject* type_object_for_IdentityStep();
PyTypeObject* type_object_for_ProcGroup();
PyTypeObject* type_object_for_Session();
extern PyMethodDef session_constants_def;

// not published: the companions whose recv() gives the awaitable of __anext__
PyTypeObject* type_object_for_ExecStreamNext();
PyTypeObject* type_object_for_ByteStreamNext();

}  // namespace quorvel::bindings
