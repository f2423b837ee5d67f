// The closed sets a cost report is attributed to: lifecycle phases (in report
// order) and billing lines.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quorvel::cost {

enum class Phase : std::uint8_t {
  ImageBuild = 0,  // the server-side image build
  ImageStorage,    // keeping the image's snapshot
  Launch,          // the snapshot read when a VM launches
  Running,         // time the VM runs
  Suspended,       // time the VM is suspended (its snapshot is stored)
  Suspend,         // writing the snapshot at a suspend
  Resume,          // reading the snapshot at a resume
};
inline constexpr std::size_t kPhaseCount = 7;

enum class BillingLine : std::uint8_t {
  Vcpu = 0,
  Memory,
  SnapshotStorage,
  SnapshotRead,
  SnapshotWrite,
};
inline constexpr std::size_t kBillingLineCount = 5;

// "image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume".
std::string_view phase_name(Phase phase);
// "vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write".
std::string_view billing_line_name(BillingLine line);
// Exact match against the seven names.
std::optional<Phase> phase_from_name(std::string_view name);

std::array<Phase, kPhaseCount> all_phases();
std::array<BillingLine, kBillingLineCount> all_billing_lines();

}  // namespace quorvel::cost
