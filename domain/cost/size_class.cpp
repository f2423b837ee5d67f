/*
 * Holds the size class table and the ways to pick a row from it. A SizeClass is just an index into
 * that table, so the factories accept only indexes that exist and the accessors read the row
 * without checking. Selection looks at baselines; the peaks are only reported.
 */
#include "domain/cost/size_class.hpp"

#include <cmath>

#include "domain/text.hpp"

namespace quorvel::cost {
namespace {

struct Row {
  double baseline_vcpu;
  double peak_vcpu;
  std::uint32_t baseline_mib;
  std::uint32_t peak_mib;
};

// Rows must rise in both baselines, because from_request takes the first row that fits as the
// smallest. In each row the peaks are four times the baselines.
constexpr std::array<Row, SizeClass::kCount> kRows = {{
    {0.25, 1, 512, 2048},
    {0.5, 2, 1024, 4096},
    {1, 4, 2048, 8192},
    {2, 8, 4096, 16384},
    {4, 16, 8192, 32768},
}};

}  // namespace

std::array<SizeClass, SizeClass::kCount> SizeClass::all() {
  return {SizeClass(0), SizeClass(1), SizeClass(2), SizeClass(3), SizeClass(4)};
}

std::optional<SizeClass> SizeClass::from_index(std::uint8_t index) {
  // This check keeps the unchecked row lookups of the accessors within the table.
  if (index >= kCount) return std::nullopt;
  return SizeClass(index);
}

Result<SizeClass> SizeClass::from_baseline_mib(std::uint32_t mib) {
  std::string figures;
  for (std::uint8_t i = 0; i < kCount; ++i) {
    if (kRows[i].baseline_mib == mib) return SizeClass(i);
    if (i > 0) figures += ", ";
    // The list grows as rows are ruled out, so it is complete by the time the refusal needs it.
    figures += std::to_string(kRows[i].baseline_mib);
  }
  return Error::invalid_arg("minimumMemoryInMiB=" + std::to_string(mib) +
                            " is not a documented size class baseline. The field selects a class, it does not size "
                            "a VM; pass one of " +
                            figures +
                            " MiB. See docs/PLATFORM.md, '`minimumMemoryInMiB` selects a *baseline*, and the guest "
                            "reports the *peak*'.");
}

Result<SizeClass> SizeClass::from_request(std::optional<double> cpus, std::optional<std::uint32_t> memory_mib) {
  // The finite test also refuses NaN, which would otherwise pass through the comparisons below as
  // no CPU request.
  if (cpus && !(std::isfinite(*cpus) && *cpus >= 0)) {
    return Error::invalid_arg("a CPU request must be a finite non-negative number of vCPUs, not " +
                              shortest_float(*cpus));
  }
  // Zero counts as not asked for, so a request of 0 vCPU and 0 MiB gets the default class, not the
  // smallest.
  const bool wants_cpu = cpus && *cpus > 0;
  const bool wants_memory = memory_mib && *memory_mib != 0;
  if (!wants_cpu && !wants_memory) return default_class();
  // One row must cover both figures: 0.5 vCPU with 3000 MiB passes over the 1024 and 2048 MiB rows
  // and settles on 4096 MiB, with 2 vCPU.
  for (std::uint8_t i = 0; i < kCount; ++i) {
    if (wants_cpu && kRows[i].baseline_vcpu < *cpus) continue;
    if (wants_memory && kRows[i].baseline_mib < *memory_mib) continue;
    return SizeClass(i);
  }
  // Reached only when no row covers the request, for example 5 vCPU. The message names just the
  // figures that were really asked for.
  std::string request;
  if (wants_cpu) request = shortest_float(*cpus) + " vCPU";
  if (wants_memory) {
    if (!request.empty()) request += " / ";
    request += std::to_string(*memory_mib) + " MiB";
  }
  return Error::invalid_arg("a request for " + request + " is more than the largest size class covers: " +
                            SizeClass(kCount - 1).describe() +
                            ". Size classes are chosen by baseline; reduce the request or run the task elsewhere.");
}

std::uint32_t SizeClass::baseline_mib() const { return kRows[index_].baseline_mib; }
std::uint32_t SizeClass::peak_mib() const { return kRows[index_].peak_mib; }
double SizeClass::baseline_vcpu() const { return kRows[index_].baseline_vcpu; }
double SizeClass::peak_vcpu() const { return kRows[index_].peak_vcpu; }

std::string SizeClass::describe() const {
  return shortest_float(baseline_gb()) + " GB / " + shortest_float(baseline_vcpu()) +
         " vCPU baseline (billed while running), with a fixed ceiling of " + shortest_float(peak_gb()) + " GB / " +
         shortest_float(peak_vcpu()) + " vCPU provisioned from the start (what the guest reports)";
}

std::string SizeClass::repr() const { return "SizeClass(baseline_mib=" + std::to_string(baseline_mib()) + ")"; }

}  // namespace quorvel::cost
