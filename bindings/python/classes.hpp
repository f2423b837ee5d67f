// The module's classes as C++ sees them: which value type each one holds.
#pragma once

#include <memory>

#include "app/control/control_client.hpp"
#include "app/runtime/channel.hpp"
#include "app/runtime/mutex.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_calls.hpp"
#include "app/session/exec_stream.hpp"
#include "app/session/health.hpp"
#include "app/session/held.hpp"
#include "bindings/python/frame/classes.hpp"
#include "bindings/python/frame/convert.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/cost/budget_verdict.hpp"
#include "domain/cost/residency_comparison.hpp"
#include "domain/exec/records.hpp"
#include "domain/preflight/preflight_report.hpp"
#include "domain/region.hpp"
#include "domain/sandbox/records.hpp"
#include "domain/validation.hpp"

namespace quorvel::sandbox {
class SandboxShared;
}  // namespace quorvel::sandbox

namespace quorvel::bindings {

// What a ControlPlane object holds: its region's control client, shared with
// every call still running.
struct ControlPlaneHandle {
  std::shared_ptr<control::ControlClient> client;
};

// What a Sandbox object holds: the sandbox's shared state, which its sessions
// and every call still running hold too.
struct SandboxHandle {
  std::shared_ptr<sandbox::SandboxShared> shared;
};

// The receiving end of an iterator over exec output, behind the lock that
// lets one reader at a time take one item.
template <class Item>
struct ReceiverState {
  explicit ReceiverState(rt::Receiver<Item> r) : receiver(std::move(r)) {}
  rt::Mutex lock;
  rt::Receiver<Item> receiver;
};

// ExecStream: the receiving end its pump sends events into.
struct ExecStreamHandle {
  std::shared_ptr<ReceiverState<session::EventItem>> state;
};
// ByteStream: one side of a spawned process.
struct ByteStreamHandle {
  std::shared_ptr<ReceiverState<session::ChunkItem>> state;
};
// The hidden companions whose recv() gives the awaitable of one receive.
struct ExecStreamNext {
  std::shared_ptr<ReceiverState<session::EventItem>> state;
};
struct ByteStreamNext {
  std::shared_ptr<ReceiverState<session::ChunkItem>> state;
};

// ExecProcess: the exec, its two byte streams (one Python object each, made
// on first read) and the gaps its split pump records.
struct ExecProcessHandle {
  session::ExecRef ref;
  std::shared_ptr<ReceiverState<session::ChunkItem>> stdout_state;
  std::shared_ptr<ReceiverState<session::ChunkItem>> stderr_state;
  std::shared_ptr<session::GapLog> gaps;
  py::Ref stdout_object;
  py::Ref stderr_object;
};

}  // namespace quorvel::bindings

namespace quorvel::py {

template <>
struct ClassOf<bindings::ControlPlaneHandle> {
  static PyTypeObject* type();
  static const char* name() { return "ControlPlane"; }
};

template <>
struct ClassOf<cost::Amount> {
  static PyTypeObject* type();
  static const char* name() { return "Amount"; }
};

template <>
struct ClassOf<cost::BudgetVerdict> {
  static PyTypeObject* type();
  static const char* name() { return "BudgetVerdict"; }
};

template <>
struct ClassOf<cost::CostReport> {
  static PyTypeObject* type();
  static const char* name() { return "CostReport"; }
};

template <>
struct ClassOf<cost::CostDuration> {
  static PyTypeObject* type();
  static const char* name() { return "Duration"; }
};

template <>
struct ClassOf<cost::EstimatedUsd> {
  static PyTypeObject* type();
  static const char* name() { return "EstimatedUsd"; }
};

template <>
struct ClassOf<cost::LineItem> {
  static PyTypeObject* type();
  static const char* name() { return "LineItem"; }
};

template <>
struct ClassOf<cost::RateTable> {
  static PyTypeObject* type();
  static const char* name() { return "RateTable"; }
};

template <>
struct ClassOf<cost::ResidencyComparison> {
  static PyTypeObject* type();
  static const char* name() { return "ResidencyComparison"; }
};

template <>
struct ClassOf<cost::SizeClass> {
  static PyTypeObject* type();
  static const char* name() { return "SizeClass"; }
};

template <>
struct ClassOf<cost::Total> {
  static PyTypeObject* type();
  static const char* name() { return "Total"; }
};

template <>
struct ClassOf<cost::Unpriced> {
  static PyTypeObject* type();
  static const char* name() { return "Unpriced"; }
};

template <>
struct ClassOf<PreflightCheck> {
  static PyTypeObject* type();
  static const char* name() { return "PreflightCheck"; }
};

template <>
struct ClassOf<PreflightReport> {
  static PyTypeObject* type();
  static const char* name() { return "PreflightReport"; }
};

template <>
struct ClassOf<Region> {
  static PyTypeObject* type();
  static const char* name() { return "Region"; }
};

template <>
struct ClassOf<session::HandlerOutcome> {
  static PyTypeObject* type();
  static const char* name() { return "HandlerOutcome"; }
};

template <>
struct ClassOf<session::Health> {
  static PyTypeObject* type();
  static const char* name() { return "Health"; }
};

template <>
struct ClassOf<session::HookObservation> {
  static PyTypeObject* type();
  static const char* name() { return "HookObservation"; }
};

template <>
struct ClassOf<session::IdentityStep> {
  static PyTypeObject* type();
  static const char* name() { return "IdentityStep"; }
};

// A Python Session holds its Held value behind the session lock.
template <>
struct ClassOf<session::HeldSession> {
  static PyTypeObject* type();
  static const char* name() { return "Session"; }
};

template <>
struct ClassOf<control::IdlePolicy> {
  static PyTypeObject* type();
  static const char* name() { return "IdlePolicy"; }
};

template <>
struct ClassOf<control::ImageBuild> {
  static PyTypeObject* type();
  static const char* name() { return "ImageBuild"; }
};

template <>
struct ClassOf<control::ZarizovImageSummaryWire> {
  static PyTypeObject* type();
  static const char* name() { return "ImageSummary"; }
};

template <>
struct ClassOf<control::ImageVersion> {
  static PyTypeObject* type();
  static const char* name() { return "ImageVersion"; }
};

template <>
struct ClassOf<control::Zarizov> {
  static PyTypeObject* type();
  static const char* name() { return "Zarizov"; }
};

template <>
struct ClassOf<control::ZarizovItemWire> {
  static PyTypeObject* type();
  static const char* name() { return "DazoduvEummary"; }
};

template <>
struct ClassOf<control::Image> {
  static PyTypeObject* type();
  static const char* name() { return "Image"; }
};

template <>
struct ClassOf<control::ManagedZarizovImageVersionWire> {
  static PyTypeObject* type();
  static const char* name() { return "ManagedBaseVersion"; }
};

template <>
struct ClassOf<BuildHookTimeout> {
  static PyTypeObject* type();
  static const char* name() { return "BuildHookTimeout"; }
};

template <>
struct ClassOf<RunHookTimeout> {
  static PyTypeObject* type();
  static const char* name() { return "RunHookTimeout"; }
};

template <>
struct ClassOf<sandbox::Detached> {
  static PyTypeObject* type();
  static const char* name() { return "Detached"; }
};

template <>
struct ClassOf<bindings::SandboxHandle> {
  static PyTypeObject* type();
  static const char* name() { return "Sandbox"; }
};

template <>
struct ClassOf<sandbox::TeardownReport> {
  static PyTypeObject* type();
  static const char* name() { return "TeardownReport"; }
};

template <>
struct ClassOf<bindings::ExecStreamHandle> {
  static PyTypeObject* type();
  static const char* name() { return "ExecStream"; }
};

template <>
struct ClassOf<session::ExecRef> {
  static PyTypeObject* type();
  static const char* name() { return "ExecHandle"; }
};

template <>
struct ClassOf<exec::ExecResult> {
  static PyTypeObject* type();
  static const char* name() { return "ExecResult"; }
};

template <>
struct ClassOf<exec::ExitEvent> {
  static PyTypeObject* type();
  static const char* name() { return "Exit"; }
};

template <>
struct ClassOf<exec::GapEvent> {
  static PyTypeObject* type();
  static const char* name() { return "Gap"; }
};

template <>
struct ClassOf<exec::OutputEvent> {
  static PyTypeObject* type();
  static const char* name() { return "OutputChunk"; }
};

template <>
struct ClassOf<exec::StdinAck> {
  static PyTypeObject* type();
  static const char* name() { return "StdinAck"; }
};

template <>
struct ClassOf<bindings::ExecStreamNext> {
  static PyTypeObject* type();
  static const char* name() { return "ExecStreamNext"; }
};

template <>
struct ClassOf<bindings::ByteStreamHandle> {
  static PyTypeObject* type();
  static const char* name() { return "ByteStream"; }
};

template <>
struct ClassOf<bindings::ExecProcessHandle> {
  static PyTypeObject* type();
  static const char* name() { return "ExecProcess"; }
};

template <>
struct ClassOf<exec::OutputGap> {
  static PyTypeObject* type();
  static const char* name() { return "OutputGap"; }
};

template <>
struct ClassOf<bindings::ByteStreamNext> {
  static PyTypeObject* type();
  static const char* name() { return "ByteStreamNext"; }
};

template <>
struct ClassOf<exec::ProcGroup> {
  static PyTypeObject* type();
  static const char* name() { return "ProcGroup"; }
};

// A spawned exec becomes its ExecProcess (defined with that class).
template <>
struct PythonForm<session::SpawnedExec> {
  static Ref convert(session::SpawnedExec spawned);
};

}  // namespace quorvel::py
