// The five documented size classes: the baseline a VM is billed by while it
// runs, and the fixed peak provisioned from the start (what the guest reports).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "domain/result.hpp"

namespace quorvel::cost {

class SizeClass {
 public:
  static constexpr std::uint8_t kCount = 5;

  // Class 2 (2048 MiB baseline): a smaller baseline fixes the guest's ceiling
  // at 2 GB or less, too little for a real test suite without swap.
  static SizeClass default_class() { return SizeClass(2); }
  // Smallest first.
  static std::array<SizeClass, kCount> all();
  // None for an index above 4.
  static std::optional<SizeClass> from_index(std::uint8_t index);
  // The class whose baseline is exactly `mib`; any other figure is refused.
  static Result<SizeClass> from_baseline_mib(std::uint32_t mib);
  // The smallest class whose baseline covers the request (no request: the default).
  static Result<SizeClass> from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib);

  std::uint8_t index() const { return index_; }
  std::uint32_t baseline_mib() const;
  std::uint32_t peak_mib() const;
  double baseline_vcpu() const;
  double peak_vcpu() const;
  double baseline_gb() const { return baseline_mib() / 1024.0; }
  double peak_gb() const { return peak_mib() / 1024.0; }

  // "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of
  // 8 GB / 4 vCPU provisioned from the start (what the guest reports)"
  std::string describe() const;
  // SizeClass(baseline_mib=2048)
  std::string repr() const;

  friend constexpr bool operator==(const SizeClass&, const SizeClass&) = default;

 private:
  explicit constexpr SizeClass(std::uint8_t index) : index_(index) {}
  std::uint8_t index_;
};

}  // namespace quorvel::cost
