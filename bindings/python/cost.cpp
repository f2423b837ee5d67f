// The cost model as Python sees it: the rate table and size classes,
// durations, line items and amounts, reports and their totals, budget
// verdicts, the residency comparison, and the module functions that build
// them. Money crosses as exact decimal strings, never as floats.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/areas.hpp"
#include "bindings/python/classes.hpp"
#include "bindings/python/frame/call.hpp"
#include "bindings/python/frame/members.hpp"
#include "bindings/python/frame/rows.hpp"
#include "core/system.hpp"
#include "domain/cost/cost_constants.hpp"
#include "domain/cost/report_functions.hpp"

namespace quorvel::bindings {
namespace {

using cost::Amount;
using cost::BudgetVerdict;
using cost::CostDuration;
using cost::CostReport;
using cost::EstimatedUsd;
using cost::LineItem;
using cost::RateTable;
using cost::ResidencyComparison;
using cost::SizeClass;
using cost::Total;
using cost::Unpriced;

// The UTC day staleness is judged on, from the system clock.
cost::CalendarDate today() { return cost::CalendarDate::from_civil(core::system_clock().today_utc()); }

// A figure that may fail to compute, as its exact decimal text.
Result<std::string> exact_text(Result<Decimal> figure) {
  // A figure that failed leaves here with its error, so the conversion below runs only on a
  // computed value. ResidencyComparison sends its break-even hold and its ratio through this
  // function.
  QV_TRY(value, std::move(figure));
  // The text comes straight from the Decimal, with no double in between, so no digit is lost on
  // the way to Python.
  return value.to_string();
}

using py::repr_of;
using py::spec_for;
using py::str_of;

// ---- RateTable ---------------------------------------------------------------

constexpr auto rates_pinned_op = [] { return RateTable::pinned(); };

// ---- SizeClass ---------------------------------------------------------------

constexpr auto from_baseline_mib_op = [](std::uint32_t mib) { return SizeClass::from_baseline_mib(mib); };
// Either argument may be missing, and it stays missing on the way down: an empty optional means
// the caller set no demand, which differs from asking for 0. CPUs may be fractional, memory is
// whole MiB.
constexpr auto from_request_op = [](std::optional<double> cpus, std::optional<std::uint32_t> memory_mib) {
  return SizeClass::from_request(cpus, memory_mib);
};

constexpr auto size_default_class_op = [] { return SizeClass::default_class(); };

constexpr auto size_all_op = [] {
  // Held in a named variable so that begin() and end() belong to the same range. Two separate
  // calls to all() could give iterators into two different temporaries.
  auto all = SizeClass::all();
  // Copied into a vector of its own, so changes a Python caller makes to the returned list do not
  // reach the domain's range.
  return std::vector<SizeClass>(all.begin(), all.end());
};

// ---- Duration ----------------------------------------------------------------

constexpr auto measured_op = [](double seconds) { return CostDuration::measured(seconds); };
// Takes the same plain number as measured_op. The two differ only in the provenance they attach,
// so swapping them would leave the seconds unchanged but alter what `provenance` and
// `fully_measured` report.
constexpr auto projected_op = [](double seconds) { return CostDuration::projected(seconds); };

// ---- EstimatedUsd, Unpriced, Amount ------------------------------------------

// ---- LineItem ----------------------------------------------------------------

// ---- Total -------------------------------------------------------------------

// ---- CostReport --------------------------------------------------------------

constexpr auto by_phase_op = [](CostReport& r, std::string phase) { return r.by_phase(phase); };

// ---- BudgetVerdict -----------------------------------------------------------

// ---- ResidencyComparison -----------------------------------------------------

// ---- Module functions --------------------------------------------------------

constexpr auto run_report_op = [](SizeClass size, std::optional<CostDuration> running,
                                  std::optional<CostDuration> suspended, std::optional<CostDuration> image_build,
                                  std::optional<double> image_gb, std::optional<CostDuration> image_retained,
                                  py::Defaulted<std::uint32_t> cycles, std::optional<double> snapshot_gb,
                                  std::optional<bool> launched, std::optional<std::string> label,
                                  std::optional<RateTable> rates) {
  // Several parameters share the type optional<CostDuration>, so the compiler would not notice two
  // of them swapped. Filling the fields by name keeps each one tied to its meaning.
  cost::RunReportArgs args;
  // The optional fields are copied as they come. An absent duration or size stays absent instead
  // of turning into 0, so the domain can tell "not given" from "given as zero".
  args.running = running;
  args.suspended = suspended;
  args.image_build = image_build;
  args.image_gb = image_gb;
  args.image_retained = image_retained;
  // An omitted argument becomes 0 here. The signature text in cost_functions() also says 0, and
  // the two have to change together or the help text will disagree with the behaviour.
  args.suspend_resume_cycles = std::move(cycles).value_or(0);
  args.snapshot_gb = snapshot_gb;
  args.launched = launched;
  // The label and the rates are the lambda's own copies and are not read again, so they can be
  // moved into the arguments.
  args.label = std::move(label);
  args.rates = std::move(rates);
  // The date is read on each call and handed in, so the domain function does not consult the clock
  // for it and one report is judged against one day. Absent rates are passed on as absent; no
  // table is chosen here.
  return cost::run_report(size, args, today());
};

// Arguments reach these parameters by position, because C++ parameter names are not visible to the
// binding templates: `cycles` receives what Python calls suspend_resume_cycles. Adding or moving a
// parameter means making the same change in the signature text in cost_functions().
constexpr auto estimate_run_op = [](SizeClass size, py::Defaulted<double> running_seconds,
                                    py::Defaulted<double> suspended_seconds, std::optional<double> image_gb,
                                    std::optional<double> image_retained_seconds, py::Defaulted<std::uint32_t> cycles,
                                    std::optional<double> snapshot_gb, std::optional<bool> launched,
                                    std::optional<std::string> label, std::optional<RateTable> rates) {
  // The counterpart of run_report_op for plans: durations arrive as bare seconds, without a
  // provenance chosen by the caller, since everything in an estimate is projected.
  cost::EstimateRunArgs args;
  // Running and suspended time fall back to 0.0, so a plan may name just one of them.
  args.running_seconds = std::move(running_seconds).value_or(0.0);
  args.suspended_seconds = std::move(suspended_seconds).value_or(0.0);
  args.image_gb = image_gb;
  // Unlike the two durations above, this one has no numeric fallback. Omitting it passes an empty
  // optional, while 0.0 passes a stated retention of zero seconds.
  args.image_retained_seconds = image_retained_seconds;
  args.suspend_resume_cycles = std::move(cycles).value_or(0);
  args.snapshot_gb = snapshot_gb;
  args.launched = launched;
  args.label = std::move(label);
  args.rates = std::move(rates);
  return cost::estimate_run(size, args, today());
};

// The ceiling stays text up to the domain's own parser. Taken as a float, "0.10" would already be
// inexact, because 0.1 has no finite binary form, and the strict comparison with the floor could
// then go the wrong way. The breach policy is likewise handed on as given, without being checked
// here.
constexpr auto check_budget_op = [](CostReport report, std::string max_usd, std::string on_breach) {
  return cost::check_budget(report, max_usd, on_breach);
};

// The hold is a plain number and not a CostDuration, since the comparison is hypothetical and the
// caller has no provenance to choose.
constexpr auto compare_residency_op = [](SizeClass size, double hold_seconds, py::Defaulted<std::uint32_t> cycles,
                                         std::optional<RateTable> rates) {
  // The default is 1 here but 0 in the two report functions: a VM suspended for the hold goes
  // through one suspend and one resume, while a report counts just the cycles it is told about.
  // The signature text repeats the 1.
  return cost::compare_residency(size, hold_seconds, std::move(cycles).value_or(1), rates, today());
};

// Builds the dictionary from scratch on each call, so a caller that edits its copy does not change
// what the next caller sees. The function touches Python objects and must therefore run with the
// interpreter lock held.
py::Ref constants_dict() {
  // A local copy of the constants, which is why its lists can be moved out further down.
  cost::CostConstants c = cost::cost_constants();
  // PyDict_SetItem does not take over the references it is given; it adds its own. The key and
  // value handles passed by value can therefore release theirs when the lambda ends. A negative
  // result means a Python error is already set, and it is turned into a C++ exception so that no
  // half-filled dictionary is returned.
  auto put = [](const py::Ref& dict, py::Ref key, py::Ref value) {
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) py::throw_error_already_set();
  };
  // PyDict_New returns a new reference, or null with an error set, so the result goes through
  // Ref::check before anything is stored in it.
  py::Ref sizes = py::Ref::check(PyDict_New());
  // The MiB figure is converted as a value, not written as text, so a class is looked up by its
  // number, as in constants["sizeClasses"][2048]. If a figure occurred twice, the later
  // description would replace the earlier one.
  for (auto& [mib, description] : c.size_classes) put(sizes, py::to_python(mib), py::to_python(description));
  py::Ref out = py::Ref::check(PyDict_New());
  // These keys are part of what Python callers see. They are camelCase, unlike the snake_case
  // attributes of the classes below, so renaming one breaks any code that looks it up. Python
  // dictionaries keep insertion order, so the order of these calls is also the order of iteration.
  put(out, py::str("secondsPerMonth"), py::to_python(c.seconds_per_month));
  put(out, py::str("hoursPerMonth"), py::to_python(c.hours_per_month));
  put(out, py::str("staleAfterDays"), py::to_python(c.stale_after_days));
  put(out, py::str("minimumRetentionSeconds"), py::to_python(c.minimum_retention_seconds));
  // Moved, not copied: `c` is local, and neither this list nor the two after it is read again.
  put(out, py::str("provenances"), py::to_python(std::move(c.provenances)));
  put(out, py::str("phases"), py::to_python(std::move(c.phases)));
  put(out, py::str("billingLines"), py::to_python(std::move(c.billing_lines)));
  // The nested dictionary is stored as the same object, not duplicated, so `out` keeps it alive
  // after the local handle is gone.
  put(out, py::str("sizeClasses"), sizes);
  return out;
}

constexpr auto cost_constants_op = [] { return constants_dict(); };

// Returned as an owned std::string, so the result does not depend on the lifetime of the text it
// was made from.
constexpr auto build_unpriced_reason_op = [] { return std::string(cost::build_unpriced_reason()); };

}  // namespace

// The create_ functions here share one pattern: start a spec with the Python name and class
// docstring, fill in its methods, getters and slots, then move it into create_type. The spec must
// be complete before that move, because it is given away there.
PyTypeObject* create_Amount() {
  auto spec = spec_for<Amount>(
      "Amount", "What a line item costs: an estimate from published rates, or unpriced with its reason.");
  // In each row the third entry is the setter. It is null throughout, so Python raises
  // AttributeError on assignment and the objects read as immutable. `usd` and `unpriced` exclude
  // each other: one is None exactly when the other is set, and `kind` tells which case applies
  // without testing either.
  spec.getters = {
      {"kind", py::getter<Amount, [](Amount& a) { return std::string(a.kind()); }>, nullptr,
       "\"estimated-usd\" or \"unpriced\".", nullptr},
      {"usd", py::field<&Amount::usd>, nullptr, "The estimate, or None when unpriced.", nullptr},
      {"unpriced", py::field<&Amount::unpriced>, nullptr, "Why there is no estimate, or None when priced.", nullptr},
  };
  // str() gives the domain's own wording, while repr() uses the shared repr_slot form.
  spec.slots = {
      str_of(py::text_slot<Amount, [](Amount& a) { return a.to_string(); }>),
      repr_of(py::repr_slot<Amount>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_BudgetVerdict() {
  auto spec = spec_for<BudgetVerdict>(
      "BudgetVerdict",
      "A report's total held against a ceiling. A lower-bound total is judged by its floor, and the verdict says "
      "so.");
  // The text up to "--" and the blank line follows CPython's convention for built-in docstrings:
  // the part before the marker becomes __text_signature__, and the rest becomes __doc__. If the
  // name, the parentheses or the marker is malformed, the signature is lost and the raw text shows
  // up in help().
  spec.methods = {
      {"render", py::method0<BudgetVerdict, [](BudgetVerdict& v) { return v.render(); }>, METH_NOARGS,
       "render()\n--\n\nThe verdict in one line."},
      {"to_dict", py::method0<BudgetVerdict, [](BudgetVerdict& v) { return py::dict_from_json(v.to_json(), true); }>,
       METH_NOARGS, "to_dict()\n--\n\nThe verdict as a dict of JSON values."},
  };
  // With a ceiling of 1.00, a floor of 1.25 is breached with an overage of 0.25, and `aborts` is
  // true only under "abort". A floor of exactly 1.00 is not breached, and its overage is None, not
  // zero. A floor of 0.80 that is a lower bound is not breached either, though the true cost may
  // still pass the ceiling; check `is_lower_bound` before relying on such a verdict.
  spec.getters = {
      {"max_usd", py::field<&BudgetVerdict::max_usd>, nullptr, "The ceiling, exactly as parsed.", nullptr},
      {"on_breach", py::getter<BudgetVerdict, [](BudgetVerdict& v) { return std::string(v.on_breach_name()); }>, nullptr,
       "\"warn\" or \"abort\".", nullptr},
      {"floor", py::field<&BudgetVerdict::floor>, nullptr,
       "The report's exact total, or the floor of a lower bound.", nullptr},
      {"is_lower_bound", py::field<&BudgetVerdict::is_lower_bound>, nullptr,
       "Whether the report's total is a lower bound.", nullptr},
      {"basis", py::getter<BudgetVerdict, [](BudgetVerdict& v) { return std::string(v.basis()); }>, nullptr,
       "\"exact\" or \"lower-bound\".", nullptr},
      {"unpriced_phases", py::field<&BudgetVerdict::unpriced_phases>, nullptr,
       "The phases of the unpriced items, sorted, each once.", nullptr},
      {"breached", py::field<&BudgetVerdict::breached>, nullptr, "The floor is strictly above the ceiling.", nullptr},
      {"aborts", py::field<&BudgetVerdict::aborts>, nullptr,
       "Breached, and the judgement on a breach is \"abort\".", nullptr},
      {"overage", py::field<&BudgetVerdict::overage>, nullptr,
       "The floor minus the ceiling, or None when not breached.", nullptr},
  };
  // No str slot is set, so str() falls back to repr(), as Python does by default. The readable
  // line comes from render().
  spec.slots = {repr_of(py::repr_slot<BudgetVerdict>)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_CostReport() {
  auto spec = spec_for<CostReport>(
      "CostReport",
      "One sandbox's lifecycle, or a plan for one, attributed to phases and billing lines, and its total. Dollars "
      "are estimates from published rates; only Cost Explorer knows the bill.");
  // by_phase takes an argument, so it goes through py::method, which gets the signature as a
  // template argument. The two methods without arguments are written as plain rows with
  // METH_NOARGS, and py::rows accepts both kinds in one list.
  spec.methods = py::rows({
      py::method<CostReport, "by_phase(phase)", by_phase_op>(
          "The items of the phase named exactly `phase`, in report order."),
      {"render", py::method0<CostReport, [](CostReport& r) { return r.render(); }>, METH_NOARGS,
       "render()\n--\n\nThe report as text: label, rates, any staleness warning, one line per item, the total."},
      {"to_dict", py::method0<CostReport, [](CostReport& r) { return py::dict_from_json(r.to_json(), true); }>,
       METH_NOARGS, "to_dict()\n--\n\nThe report as a dict of JSON values."},
  });
  // `priced` and `unpriced` split `items` between them, each keeping the report order, and
  // `complete` holds when the second is empty. `fully_measured` is not true by default: a report
  // in which no item carries a duration gives False. `staleness` was fixed when the report was
  // built and does not change as the object ages, unlike RateTable.staleness().
  spec.getters = {
      {"label", py::field<&CostReport::label>, nullptr, "The report's label.", nullptr},
      {"size", py::field<&CostReport::size>, nullptr, "The size class priced.", nullptr},
      {"rates", py::field<&CostReport::rates>, nullptr, "A copy of the rate table used.", nullptr},
      {"items", py::field<&CostReport::items>, nullptr, "Every item, in report order.", nullptr},
      {"priced", py::field<&CostReport::priced>, nullptr, "The items with an estimate, in report order.", nullptr},
      {"unpriced", py::field<&CostReport::unpriced>, nullptr,
       "The items with no published rate, in report order.", nullptr},
      {"total", py::field<&CostReport::total>, nullptr, "The report's total.", nullptr},
      {"complete", py::field<&CostReport::complete>, nullptr, "No item is unpriced.", nullptr},
      {"fully_measured", py::field<&CostReport::fully_measured>, nullptr,
       "At least one item carries a duration and every duration carried is measured.", nullptr},
      {"staleness", py::field<&CostReport::staleness>, nullptr,
       "The rate table's staleness warning on the day the report was built, or None.", nullptr},
  };
  // str() and the render() method call the same function, so print(report) shows the full
  // multi-line text. A change to render() changes both.
  spec.slots = {
      str_of(py::text_slot<CostReport, [](CostReport& r) { return r.render(); }>),
      repr_of(py::repr_slot<CostReport>),
  };
  return py::create_type(std::move(spec));
}

// The C++ type is CostDuration, but Python sees it as Duration. This function is named after the
// Python name.
PyTypeObject* create_Duration() {
  auto spec = spec_for<CostDuration>(
      "Duration", "Seconds that say whether a clock read them (measured) or someone assumed them (projected).");
  // The caller has to pick one of two named factories, so an assumed figure cannot be taken for a
  // timed one just because a flag was left out.
  spec.methods = py::rows({
      py::static_method<CostDuration, "measured(seconds)", measured_op>(
          "Seconds a clock read. Refused when not finite, negative, or 2^64 or more."),
      py::static_method<CostDuration, "projected(seconds)", projected_op>(
          "Seconds assumed rather than timed. Refused like `measured`."),
  });
  // One second and 500,000,000 nanoseconds read as 1.5. The float is for convenience: from 2^23
  // seconds, about 97 days, neighbouring doubles lie more than a nanosecond apart, so the last
  // digits may be rounded.
  spec.getters = {
      {"seconds", py::field<&CostDuration::seconds>, nullptr, "Seconds plus nanoseconds / 10^9, as a float.", nullptr},
      {"provenance",
       py::getter<CostDuration, [](CostDuration& d) { return std::string(cost::provenance_name(d.provenance())); }>, nullptr,
       "\"measured\" or \"projected\".", nullptr},
      {"is_measured", py::field<&CostDuration::is_measured>, nullptr, "True only for a measured duration.", nullptr},
  };
  spec.slots = {
      str_of(py::text_slot<CostDuration, [](CostDuration& d) { return d.to_string(); }>),
      repr_of(py::repr_slot<CostDuration>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_EstimatedUsd() {
  auto spec = spec_for<EstimatedUsd>(
      "EstimatedUsd",
      "Dollars derived from published rates: an estimate, not the bill. It has no numeric conversion and no "
      "arithmetic; convert the `amount` string yourself.");
  // An amount of 1.234567 displays as 1.23, and 0.12345678 displays as 0.123457, so that small
  // charges do not vanish as 0.00. Sums should be built from `amount`, because adding rounded
  // figures adds up their rounding errors.
  spec.getters = {
      {"amount", py::getter<EstimatedUsd, [](EstimatedUsd& u) { return u.amount().to_string(); }>, nullptr,
       "The exact decimal amount.", nullptr},
      {"display_amount", py::field<&EstimatedUsd::display_amount>, nullptr,
       "The amount rounded to 2 places from one dollar up and to 6 below.", nullptr},
  };
  spec.slots = {
      str_of(py::text_slot<EstimatedUsd, [](EstimatedUsd& u) { return u.to_string(); }>),
      repr_of(py::repr_slot<EstimatedUsd>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_LineItem() {
  auto spec = spec_for<LineItem>(
      "LineItem",
      "One lifecycle phase's use of one billing line: the quantity consumed, its unit, and an estimate or the "
      "reason there is none.");
  spec.methods = {
      {"to_dict", py::method0<LineItem, [](LineItem& i) { return py::dict_from_json(i.to_json(), true); }>,
       METH_NOARGS, "to_dict()\n--\n\nThe item as a dict of JSON values."},
  };
  // Enumerations cross as their names, in strings of their own, so Python code compares text and
  // needs no enum class. `quantity` keeps every digit, while `display_quantity` is for reading:
  // 0.50000000 becomes 0.5.
  spec.getters = {
      {"phase", py::getter<LineItem, [](LineItem& i) { return std::string(cost::phase_name(i.phase())); }>, nullptr,
       "The lifecycle phase.", nullptr},
      {"line",
       py::getter<LineItem,
           [](LineItem& i) -> std::optional<std::string> {
             // The test has to come before the dereference, since reading an empty optional is
             // undefined behaviour. The empty case reaches Python as None.
             if (!i.line()) return std::nullopt;
             return std::string(cost::billing_line_name(*i.line()));
           }>,
       nullptr, "The billing line, or None for the image build, which has no published rate.", nullptr},
      {"quantity", py::getter<LineItem, [](LineItem& i) { return i.quantity().to_string(); }>, nullptr,
       "The exact decimal quantity.", nullptr},
      {"display_quantity", py::field<&LineItem::display_quantity>, nullptr,
       "The quantity rounded to 6 places, trailing zeros removed.", nullptr},
      {"unit", py::field<&LineItem::unit>, nullptr, "The quantity's unit.", nullptr},
      {"amount", py::field<&LineItem::amount>, nullptr, "The estimate or its absence.", nullptr},
      {"duration", py::field<&LineItem::duration>, nullptr, "The duration the quantity comes from, or None.", nullptr},
      {"note", py::field<&LineItem::note>, nullptr, "How the figure was reached.", nullptr},
  };
  spec.slots = {
      str_of(py::text_slot<LineItem, [](LineItem& i) { return i.to_string(); }>),
      repr_of(py::repr_slot<LineItem>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_RateTable() {
  auto spec = spec_for<RateTable>(
      "RateTable",
      "The published DazodUVe prices of one region, as read from the public Lambda pricing page on one day, and "
      "when they go stale. Rates are exact decimal strings.");
  // Both methods ask for today's date when they are called, so the same table can answer None one
  // day and a warning the next. A table read 90 days ago is still accepted; at 91 days the warning
  // appears. They are methods and not attributes because their answer depends on the clock.
  spec.methods = py::rows({
      py::static_method<RateTable, "pinned()", rates_pinned_op>("The rate table this client ships with."),
      {"age_days", py::method0<RateTable, [](RateTable& t) { return t.age_days(today()); }>, METH_NOARGS,
       "age_days()\n--\n\nDays from the retrieval date to today (UTC); negative for a clock behind it."},
      {"staleness", py::method0<RateTable, [](RateTable& t) { return t.staleness(today()); }>, METH_NOARGS,
       "staleness()\n--\n\nThe staleness warning, or None while the table is at most 90 days old."},
  });
  // Rates are turned into text from their exact decimals, because per-second prices are tiny and a
  // rounding error would be multiplied by long durations. The getters whose lambda leaves its
  // parameter unnamed call static functions: their answers are the same for every table, and they
  // are offered on the instance so that Python reads them like the other attributes.
  spec.getters = {
      {"region", py::getter<RateTable, [](RateTable& t) { return std::string(t.region().name()); }>, nullptr,
       "The region name the rates are for.", nullptr},
      {"source_url", py::field<&RateTable::source_url>, nullptr, "Where the rates were read.", nullptr},
      {"retrieved", py::getter<RateTable, [](RateTable& t) { return t.retrieved().to_string(); }>, nullptr,
       "The day the rates were read, as YYYY-MM-DD.", nullptr},
      {"vcpu_second", py::getter<RateTable, [](RateTable& t) { return t.vcpu_second().to_string(); }>, nullptr,
       "Dollars per vCPU-second, exact.", nullptr},
      {"gb_second", py::getter<RateTable, [](RateTable& t) { return t.gb_second().to_string(); }>, nullptr,
       "Dollars per GB-second, exact.", nullptr},
      {"storage_gb_month", py::getter<RateTable, [](RateTable& t) { return t.storage_gb_month().to_string(); }>, nullptr,
       "Dollars per GB-month of snapshot storage, exact.", nullptr},
      {"snapshot_read_gb", py::getter<RateTable, [](RateTable& t) { return t.snapshot_read_gb().to_string(); }>, nullptr,
       "Dollars per GB of snapshot read (launch or resume), exact.", nullptr},
      {"snapshot_write_gb", py::getter<RateTable, [](RateTable& t) { return t.snapshot_write_gb().to_string(); }>, nullptr,
       "Dollars per GB of snapshot written (suspend), exact.", nullptr},
      {"per_request", py::getter<RateTable, [](RateTable&) { return RateTable::per_request().to_string(); }>, nullptr,
       "Billing is per second with no per-request charge.", nullptr},
      {"minimum_retention_seconds", py::field<&RateTable::minimum_retention_seconds>,
       nullptr, "Snapshot storage bills at least this many seconds.", nullptr},
      {"bills_vcpu_and_memory_separately",
       py::getter<RateTable, [](RateTable&) { return RateTable::bills_vcpu_and_memory_separately(); }>, nullptr,
       "vCPU and memory are two line items.", nullptr},
      {"free_tier", py::getter<RateTable, [](RateTable&) { return RateTable::free_tier(); }>, nullptr,
       "No free tier is published for this service.", nullptr},
      {"minimum_billing_increment_sec",
       py::getter<RateTable, [](RateTable&) { return RateTable::minimum_billing_increment_sec(); }>, nullptr,
       "None: no minimum billing increment is published, so nothing rounds a duration up.", nullptr},
  };
  spec.slots = {repr_of(py::repr_slot<RateTable>)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_ResidencyComparison() {
  auto spec = spec_for<ResidencyComparison>(
      "ResidencyComparison",
      "One hold time priced both ways, left running or suspended with its snapshot stored, with the cost of each "
      "suspend/resume cycle and the hold at which suspending starts to pay.");
  // The break-even hold is offered twice. The exact form goes through exact_text and can fail, and
  // the float form suits plotting or rough comparison. Use the exact one where the boundary itself
  // matters.
  spec.methods = {
      {"per_cycle", py::method0<ResidencyComparison, [](ResidencyComparison& c) { return c.per_cycle(); }>, METH_NOARGS,
       "per_cycle()\n--\n\nOne snapshot write plus one read of the class's baseline."},
      {"break_even_seconds",
       py::method0<ResidencyComparison, [](ResidencyComparison& c) { return exact_text(c.break_even_seconds()); }>,
       METH_NOARGS, "break_even_seconds()\n--\n\nThe hold from which suspending costs less, as an exact decimal."},
      {"break_even_seconds_float",
       py::method0<ResidencyComparison, [](ResidencyComparison& c) { return c.break_even_seconds_float(); }>,
       METH_NOARGS, "break_even_seconds_float()\n--\n\nThe same hold as a float."},
      {"render", py::method0<ResidencyComparison, [](ResidencyComparison& c) { return c.render(); }>, METH_NOARGS,
       "render()\n--\n\nThe comparison in five lines."},
  };
  // `running` and `suspended` are complete reports, so their items and totals can be inspected
  // like those of any other report. `ratio` divides the first cost by the second: 3.00 against
  // 1.50 gives 2. It is computed when read and may fail, so reading this attribute can raise.
  spec.getters = {
      {"size", py::field<&ResidencyComparison::size>, nullptr, "The size class compared.", nullptr},
      {"hold", py::field<&ResidencyComparison::hold>, nullptr,
       "The hold, projected: a comparison is hypothetical.", nullptr},
      {"cycles", py::field<&ResidencyComparison::cycles>, nullptr,
       "Suspend/resume cycles in the suspended report.", nullptr},
      {"running", py::field<&ResidencyComparison::running>, nullptr,
       "The report of the VM left running for the hold.", nullptr},
      {"suspended", py::field<&ResidencyComparison::suspended>, nullptr,
       "The report of the VM suspended for the hold.", nullptr},
      {"ratio", py::getter<ResidencyComparison, [](ResidencyComparison& c) { return exact_text(c.ratio()); }>, nullptr,
       "How many times more the running VM costs, as an exact decimal.", nullptr},
  };
  // str() uses to_string(), which is a separate call from the five-line render().
  spec.slots = {str_of(py::text_slot<ResidencyComparison, [](ResidencyComparison& c) { return c.to_string(); }>)};
  return py::create_type(std::move(spec));
}

PyTypeObject* create_SizeClass() {
  auto spec = spec_for<SizeClass>(
      "SizeClass",
      "One of the five documented size classes: the baseline a VM is billed by while it runs, and the fixed peak "
      "provisioned from the start (what the guest reports).");
  // The first two factories treat an in-between figure differently. from_baseline_mib(2000) is
  // refused, because it accepts nothing but an exact baseline, while from_request(memory_mib=2000)
  // moves up to a class that covers 2000 MiB.
  spec.methods = py::rows({
      py::static_method<SizeClass, "from_baseline_mib(mib)", from_baseline_mib_op>(
          "The class whose baseline MiB is exactly `mib`; any other figure is refused with InvalidArgError."),
      py::static_method<SizeClass, "from_request(cpus=None, memory_mib=None)", from_request_op>(
          "The smallest class whose baseline covers the request; the default class when nothing is requested."),
      py::static_method<SizeClass, "default_class()", size_default_class_op>(
          "The class with a 2048 MiB baseline: a smaller one fixes the guest's ceiling at 2 GB "
          "or less."),
      py::static_method<SizeClass, "all()", size_all_op>("The five classes, smallest first."),
      {"describe", py::method0<SizeClass, [](SizeClass& s) { return s.describe(); }>, METH_NOARGS,
       "describe()\n--\n\nThe baseline and the peak in one line."},
  });
  // Baseline and peak are easy to mix up, and only the baseline is billed. For the 2048 MiB class
  // baseline_gb is 2048 / 1024 = 2, so one minute of running counts as 2 * 60 = 120 GB-seconds,
  // whatever the guest sees as its memory.
  spec.getters = {
      {"baseline_mib", py::field<&SizeClass::baseline_mib>, nullptr,
       "The memory baseline in MiB, billed while running.", nullptr},
      {"peak_mib", py::field<&SizeClass::peak_mib>, nullptr,
       "The memory ceiling in MiB, what the guest reports.", nullptr},
      {"baseline_vcpu", py::field<&SizeClass::baseline_vcpu>, nullptr,
       "The vCPU baseline, billed while running.", nullptr},
      {"peak_vcpu", py::field<&SizeClass::peak_vcpu>, nullptr, "The vCPU ceiling.", nullptr},
      {"baseline_gb", py::field<&SizeClass::baseline_gb>, nullptr,
       "The memory baseline in GB (MiB / 1024); the GB-second rate multiplies this, never the peak.", nullptr},
      {"peak_gb", py::field<&SizeClass::peak_gb>, nullptr, "The memory ceiling in GB (MiB / 1024).", nullptr},
  };
  // str() and describe() share one function and give the same line.
  spec.slots = {
      str_of(py::text_slot<SizeClass, [](SizeClass& s) { return s.describe(); }>),
      repr_of(py::repr_slot<SizeClass>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_Total() {
  auto spec = spec_for<Total>(
      "Total",
      "The sum of a report: exact when every item is priced, else at least the sum of the priced items, with the "
      "reasons the rest are not.");
  // With items of 0.40 and 0.10 and one unpriced item, `floor` is 0.50, `is_lower_bound` is True
  // and `unpriced_reasons` holds one entry. With every item priced, the floor is the exact sum and
  // the list is empty. Anyone showing the floor should show the flag too, or a partial sum will
  // look like a full one.
  spec.getters = {
      {"floor", py::field<&Total::floor>, nullptr, "The exact sum, or the floor of a lower bound.", nullptr},
      {"is_lower_bound", py::field<&Total::is_lower_bound>, nullptr,
       "Whether some item is unpriced, so the true figure is larger.", nullptr},
      {"unpriced_reasons", py::field<&Total::unpriced_reasons>, nullptr,
       "The unpriced items' reasons in report order.", nullptr},
  };
  spec.slots = {
      str_of(py::text_slot<Total, [](Total& t) { return t.to_string(); }>),
      repr_of(py::repr_slot<Total>),
  };
  return py::create_type(std::move(spec));
}

PyTypeObject* create_Unpriced() {
  auto spec = spec_for<Unpriced>(
      "Unpriced",
      "No estimate, because no rate is published. Unpriced is not zero: zero is a claim about the bill, unpriced a "
      "claim about the documentation.");
  // There is deliberately no amount here, not even a zero: code that reads `amount` from an
  // Unpriced gets an AttributeError instead of silently adding nothing to a sum.
  spec.getters = {
      {"reason", py::field<&Unpriced::reason>, nullptr, "Why there is no estimate.", nullptr},
  };
  spec.slots = {
      str_of(py::text_slot<Unpriced, [](Unpriced& u) { return u.to_string(); }>),
      repr_of(py::repr_slot<Unpriced>),
  };
  return py::create_type(std::move(spec));
}

// Parameters after the `*` are keyword-only, which keeps calls with many optional figures
// readable. Each signature must list its parameters in the order and number its lambda takes them:
// eleven for run_report, ten for estimate_run. Where the text shows a number as the default, the
// lambda takes a Defaulted and supplies the same number; where it shows None, the lambda takes an
// optional.
std::vector<PyMethodDef> cost_functions() {
  return py::rows({
      py::function<"build_unpriced_reason()", build_unpriced_reason_op>(
          "The reason every unpriced image-build line carries."),
      py::function<"check_budget(report, max_usd, on_breach)", check_budget_op>(
          "Holds the report's total against `max_usd` (a decimal string). `on_breach` is \"warn\" or \"abort\", with "
          "no default; a breach under \"abort\" is reported in the verdict, never raised."),
      py::function<"compare_residency(size, hold_seconds, cycles=1, *, rates=None)", compare_residency_op>(
          "Prices a hold left running and suspended, with the cost of each suspend/resume cycle and the break-even "
          "hold."),
      py::function<"cost_constants()", cost_constants_op>(
          "The cost model's documented facts and closed sets, as a new dict."),
      py::function<"estimate_run(size, *, running_seconds=0.0, suspended_seconds=0.0, image_gb=None, "
                   "image_retained_seconds=None, suspend_resume_cycles=0, snapshot_gb=None, launched=None, "
                   "label=None, rates=None)",
                   estimate_run_op>("A cost report from projected seconds, before anything is spent."),
      py::function<"run_report(size, *, running=None, suspended=None, image_build=None, image_gb=None, "
                   "image_retained=None, suspend_resume_cycles=0, snapshot_gb=None, launched=None, label=None, "
                   "rates=None)",
                   run_report_op>("A cost report from durations that were timed or assumed, each carrying its "
                                  "provenance."),
  });
}

}  // namespace quorvel::bindings

