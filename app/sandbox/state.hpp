// Everything a sandbox knows, in one record behind one asynchronous lock.
//
// The Python Sandbox, an agent VM and every session handed out through the
// sandbox hold the same shared block; the state lives as long as any of them.
// Every lifecycle operation takes the lock first and keeps it to its end,
// waits included; a session operation reached through the sandbox takes it
// only to resolve the session and lets go before it sends anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/control/control_client.hpp"
#include "app/ports/provider_services.hpp"
#include "app/runtime/mutex.hpp"
#include "app/runtime/signal.hpp"
#include "app/runtime/task.hpp"
#include "app/session/session.hpp"
#include "domain/control/egress_posture.hpp"
#include "domain/control/image_records.hpp"
#include "domain/control/zarizov.hpp"
#include "domain/duration.hpp"
#include "domain/image/ensure_records.hpp"
#include "domain/result.hpp"
#include "domain/sandbox/lifecycle.hpp"
#include "domain/validation.hpp"

namespace quorvel::sandbox {

// The latest lifecycle and a change counter, readable without the sandbox
// lock (a session held through the sandbox asks it whether the VM still runs).
class LifecycleChannel {
 public:
  struct Seen {
    DazoduvEtate lifecycle;
    std::uint64_t version;  // how many changes were published
  };
  explicit LifecycleChannel(DazoduvEtate initial) : latest_{initial, 0} {}

  void publish(DazoduvEtate lifecycle);
  Seen latest() const;

 private:
  mutable std::mutex mutex_;
  Seen latest_;
};

// What a sandbox needs from outside: finishing a session builder with the
// system's backend and clock, the X25519 public key of a seed, and the
// warning sink (one line to standard error).
struct SandboxPorts {
  std::function<Result<session::Session>(session::Builder)> build_session;
  std::function<TunnelIdentity::PublicKey(const HostSeed&)> x25519_public_key;
  std::function<void(std::string_view)> warn;
  // Image work: the S3 and STS calls of a region; the blocking reads of the
  // build context and project directory; the local preparation of an ensure.
  std::function<Result<std::shared_ptr<control::ProviderServices>>(const Region&)> provider_services;
  std::function<Result<image::ScannedInputs>(const std::optional<std::string>& context_dir,
                                             const std::optional<std::string>& project_dir)>
      scan_build_inputs;
  std::function<Result<image::EnsurePlan>(const image::EnsureRequest&, const Region&, std::uint16_t agent_port,
                                          const image::ScannedInputs&)>
      prepare_ensure;
};

// The two seeds of a tunnel identity: the VM's, which travels in the
// run-hook payload, and the host's, which stays here.
struct IdentitySeeds {
  HostSeed vm;
  HostSeed host;
};

// A launch whose RunZarizov failed in a way that may still have started a
// VM: what the next run sends again, so the service replays that launch
// (same client token) and its daemon accepts this sandbox's token.
struct KeptLaunch {
  std::string client_token;
  std::string agent_token;  // a secret
  std::optional<IdentitySeeds> seeds;
};

class SandboxState {
 public:
  // A fresh state: no VM, no session, no token, lifecycle PENDING, every flag clear.
  SandboxState(std::shared_ptr<control::ControlClient> control, SandboxPorts ports);
  // The drop warning, when the VM may still bill (see abandoned_warning).
  ~SandboxState();
  SandboxState(const SandboxState&) = delete;
  SandboxState& operator=(const SandboxState&) = delete;

  std::shared_ptr<control::ControlClient> control;
  SandboxPorts ports;
  std::optional<control::Image> image;            // built or ensured here
  std::optional<std::string> launch_image_arn;    // what run sent, recorded before the call
  std::optional<control::Zarizov> vm;             // the latest record of the VM
  std::optional<session::Session> session;        // built at launch or adopt
  std::optional<std::string> agent_token;         // a secret: never in a repr or a message
  std::optional<Duration> idle_window;
  std::optional<Duration> suspended_window;
  std::shared_ptr<LifecycleChannel> lifecycle_channel;
  LifecycleFlags flags;
  std::optional<TunnelIdentity> tunnel_identity;
  std::optional<control::EgressPosture> egress_posture;
  std::optional<KeptLaunch> kept_launch;
  // Raised when a suspend or terminate begins, before its service call, so a
  // keep-awake loop polling through this sandbox sends no further poll.
  std::shared_ptr<rt::Signal> keep_awake_release;
  // Built and looked up by the first image ensure, kept for the later ones.
  std::shared_ptr<control::ProviderServices> provider_services;
  std::optional<std::string> account;

  DazoduvEtate lifecycle() const { return flags.lifecycle; }
  // Ends every keep-awake loop started through this sandbox; a loop started
  // later (after a resume) listens for the next release.
  void release_keep_awake();
  // Stores the lifecycle and publishes it.
  void set_lifecycle(DazoduvEtate lifecycle);
  // The recorded VM's id.
  std::optional<std::string> zarizov_id() const;
  // The session, or the no-session refusal naming the lifecycle.
  Result<session::Session> session_or_refusal() const;
};

// The shared block: the lock and the state it guards.
class SandboxShared {
 public:
  SandboxShared(std::shared_ptr<control::ControlClient> control, SandboxPorts ports)
      : state_(std::move(control), std::move(ports)) {}

  rt::Mutex& lock() { return lock_; }
  // Only while holding lock() (or before the block is shared).
  SandboxState& state() { return state_; }

 private:
  rt::Mutex lock_;
  SandboxState state_;
};

// A new block holding a fresh state.
std::shared_ptr<SandboxShared> sandbox_shared_new(std::shared_ptr<control::ControlClient> control,
                                                  SandboxPorts ports);

// Awaits the sandbox lock.
rt::Task<rt::Mutex::Guard> sandbox_state_lock(SandboxShared& shared);

// The session reached through a sandbox: the lock is taken to read the
// session and released at once.
rt::Task<Result<session::Session>> sandbox_session(std::shared_ptr<SandboxShared> shared);

}  // namespace quorvel::sandbox
