// The module's classes as C++ sees them: which value type each one holds.
#pragma once

#include <memory>

#include "app/agents/vm.hpp"
#include "app/control/control_client.hpp"
#include "app/ports/name_store.hpp"
#include "app/rozovu/provision.hpp"
#include "app/runtime/channel.hpp"
#include "app/runtime/mutex.hpp"
#include "app/session/exec.hpp"
#include "app/session/exec_calls.hpp"
#include "app/session/exec_stream.hpp"
#include "app/session/health.hpp"
#include "app/session/held.hpp"
#include "app/session/keep_awake.hpp"
#include "bindings/python/frame/classes.hpp"
#include "bindings/python/frame/convert.hpp"
#include "core/serve_forward.hpp"
#include "core/serve_tunnel.hpp"
#include "domain/agents/agent_spec.hpp"
#include "domain/agents/bearer_token.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/wire_records.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/cost/budget_verdict.hpp"
#include "domain/cost/residency_comparison.hpp"
#include "domain/exec/records.hpp"
#include "domain/forward/forward_report.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/names/name_record.hpp"
#include "domain/preflight/preflight_report.hpp"
#include "domain/region.hpp"
#include "domain/sandbox/records.hpp"
#include "domain/session/downloaded_file.hpp"
#include "domain/session/sync_report.hpp"
#include "domain/tunnel/report.hpp"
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

// What an AgentVm object holds.
using AgentVmHandle = agents::AgentVm;

// What a KeepAwake object holds: the loop's shared state, the clock its waits
// run on, and the token whose end (the object's) asks the loop to stop.
struct KeepAwakeHandle {
  struct StopWhenDropped {
    explicit StopWhenDropped(std::shared_ptr<session::KeepAwakeState> s) : state(std::move(s)) {}
    StopWhenDropped(const StopWhenDropped&) = delete;
    StopWhenDropped& operator=(const StopWhenDropped&) = delete;
    ~StopWhenDropped() { state->request_stop(); }
    std::shared_ptr<session::KeepAwakeState> state;
  };
  std::shared_ptr<session::KeepAwakeState> state;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<StopWhenDropped> stop_when_dropped;
};

// What a NameRegistry object holds: the store of its names directory.
struct NameRegistryHandle {
  std::shared_ptr<names::NameStore> store;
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

// OutputChunk: an output event with its bytes as one bytes object, made when
// the event reaches Python and given on every read of `data`.
struct OutputChunkValue {
  std::uint64_t offset = 0;
  exec::StreamKind stream = exec::StreamKind::Stdout;
  py::Ref data;
  std::uint64_t length() const;
  std::uint64_t end() const { return offset + length(); }
  std::string repr() const;
};

// PortForward: the running forward's handle, shared with its stop calls.
struct ForwardBox {
  std::shared_ptr<edges::ForwardHandle> handle;
};

// Tunnel: the running tunnel's handle, shared with its stop calls.
struct TunnelBox {
  std::shared_ptr<edges::TunnelHandle> handle;
};

}  // namespace quorvel::bindings

// Every class of the module: the group it is published in, the value type
// an instance holds, its name, and whether the module publishes it (a hidden
// companion is not); within each group in publication order. The area
// source of a class defines `PyTypeObject* create_<Name>()`, which builds the
// class object (null with the Python error set on failure).
#define QUORVEL_CLASSES(X) \
  X(agents, agents::AgentSpec, AgentSpec, true) \
  X(agents, bindings::AgentVmHandle, AgentVm, true) \
  X(agents, agents::BearerToken, BearerToken, true) \
  X(control, bindings::ControlPlaneHandle, ControlPlane, true) \
  X(control, control::IdlePolicy, IdlePolicy, true) \
  X(control, control::ImageBuild, ImageBuild, true) \
  X(control, control::ZarizovImageSummaryWire, ImageSummary, true) \
  X(control, control::ImageVersion, ImageVersion, true) \
  X(control, control::Zarizov, Zarizov, true) \
  X(control, control::ZarizovItemWire, DazoduvEummary, true) \
  X(cost, cost::Amount, Amount, true) \
  X(cost, cost::BudgetVerdict, BudgetVerdict, true) \
  X(cost, cost::CostReport, CostReport, true) \
  X(cost, cost::CostDuration, Duration, true) \
  X(cost, cost::EstimatedUsd, EstimatedUsd, true) \
  X(cost, cost::LineItem, LineItem, true) \
  X(cost, cost::RateTable, RateTable, true) \
  X(cost, cost::ResidencyComparison, ResidencyComparison, true) \
  X(cost, cost::SizeClass, SizeClass, true) \
  X(cost, cost::Total, Total, true) \
  X(cost, cost::Unpriced, Unpriced, true) \
  X(exec, bindings::ExecStreamHandle, ExecStream, true) \
  X(exec, session::ExecRef, ExecHandle, true) \
  X(exec, exec::ExecResult, ExecResult, true) \
  X(exec, exec::ExitEvent, Exit, true) \
  X(exec, exec::GapEvent, Gap, true) \
  X(exec, bindings::OutputChunkValue, OutputChunk, true) \
  X(exec, exec::StdinAck, StdinAck, true) \
  X(exec, bindings::ExecStreamNext, ExecStreamNext, false) \
  X(hooks, BuildHookTimeout, BuildHookTimeout, true) \
  X(hooks, RunHookTimeout, RunHookTimeout, true) \
  X(keepalive, bindings::KeepAwakeHandle, KeepAwake, true) \
  X(keepalive, keepalive::KeepAwakeReport, KeepAwakeReport, true) \
  X(names, names::NameRecord, NameRecord, true) \
  X(names, bindings::NameRegistryHandle, NameRegistry, true) \
  X(preflight, PreflightCheck, PreflightCheck, true) \
  X(preflight, PreflightReport, PreflightReport, true) \
  X(process, bindings::ByteStreamHandle, ByteStream, true) \
  X(process, bindings::ExecProcessHandle, ExecProcess, true) \
  X(process, exec::OutputGap, OutputGap, true) \
  X(process, bindings::ByteStreamNext, ByteStreamNext, false) \
  X(provision, rozovu::ProvisionedRozovu, ProvisionedRozovu, true) \
  X(region, Region, Region, true) \
  X(sandbox, control::BaseImage, BaseImage, true) \
  X(sandbox, sandbox::Detached, Detached, true) \
  X(sandbox, image::EnsuredImage, EnsuredImage, true) \
  X(sandbox, control::Image, Image, true) \
  X(sandbox, control::ManagedZarizovImageVersionWire, ManagedBaseVersion, true) \
  X(sandbox, bindings::SandboxHandle, Sandbox, true) \
  X(sandbox, sandbox::TeardownReport, TeardownReport, true) \
  X(serve, tunnel::ConnectionEnd, ConnectionEnd, true) \
  X(serve, bindings::ForwardBox, PortForward, true) \
  X(serve, forward::PortForwardReport, PortForwardReport, true) \
  X(serve, bindings::TunnelBox, Tunnel, true) \
  X(serve, TunnelIdentity, TunnelIdentity, true) \
  X(serve, tunnel::TunnelReport, TunnelReport, true) \
  X(session, session::HandlerOutcome, HandlerOutcome, true) \
  X(session, session::Health, Health, true) \
  X(session, session::HookObservation, HookObservation, true) \
  X(session, session::IdentityStep, IdentityStep, true) \
  X(session, exec::ProcGroup, ProcGroup, true) \
  X(session, session::HeldSession, Session, true) \
  X(sync, session::DownloadedFile, DownloadedFile, true) \
  X(sync, session::SyncReport, SyncReport, true)

namespace quorvel::bindings {
#define QUORVEL_DECLARE_CREATE(group, T, Name, published) PyTypeObject* create_##Name();
QUORVEL_CLASSES(QUORVEL_DECLARE_CREATE)
#undef QUORVEL_DECLARE_CREATE
}  // namespace quorvel::bindings

namespace quorvel::py {

#define QUORVEL_DECLARE_CLASS(group, T, Name, published) QUORVEL_PY_CLASS(T, #Name, bindings::create_##Name)
QUORVEL_CLASSES(QUORVEL_DECLARE_CLASS)
#undef QUORVEL_DECLARE_CLASS

// A started keep-awake loop becomes its KeepAwake (defined with that class).
template <>
struct PythonForm<session::KeepAwakeStarted> {
  static Ref convert(session::KeepAwakeStarted started);
};

// An output event becomes its OutputChunk (defined with that class): bytes
// still in base64 are decoded straight into the chunk's bytes object.
template <>
struct PythonForm<exec::OutputEvent> {
  static Ref convert(exec::OutputEvent event);
};

// A spawned exec becomes its ExecProcess (defined with that class).
template <>
struct PythonForm<session::SpawnedExec> {
  static Ref convert(session::SpawnedExec spawned);
};

}  // namespace quorvel::py
