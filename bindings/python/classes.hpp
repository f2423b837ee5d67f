// The module's classes as C++ sees them: which value type each one holds.
#pragma once

#include "bindings/python/frame/classes.hpp"
#include "domain/cost/budget_verdict.hpp"
#include "domain/cost/residency_comparison.hpp"
#include "domain/preflight/preflight_report.hpp"
#include "domain/region.hpp"

namespace quorvel::py {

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

}  // namespace quorvel::py
