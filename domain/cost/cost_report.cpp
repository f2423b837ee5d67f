/*
 * Turns a description of a sandbox's lifecycle into line items, adds them up and renders the
 * result as text or JSON. CostReport::build does the work once: it creates the items phase by
 * phase, totals them, and fixes the staleness warning for the given day. The accessors and
 * renderers afterwards only read that stored state. An item without a price is never counted as
 * zero; it moves into the total's unpriced list, which makes the total a lower bound.
 */
#include "domain/cost/cost_report.hpp"

#include <algorithm>

#include "domain/cost/line_pricing.hpp"
#include "domain/json/writer.hpp"
#include "domain/text.hpp"

namespace quorvel::cost {
namespace {

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Result<Total> total_of(const std::vector<LineItem>& items) {
  Decimal sum;
  std::vector<UnpricedEntry> unpriced;
  // Priced amounts of 0.03 and 0.02 plus one unpriced item give a floor of 0.05 and one entry, so
  // the total is a lower bound. With no items the total counts as exact. A sum that overflows
  // fails the whole report.
  for (const auto& item : items) {
    if (auto usd = item.amount().usd()) {
      QV_TRY(next, sum.add(usd->amount()));
      sum = next;
    } else {
      unpriced.push_back({item.amount().unpriced()->reason(), item.phase()});
    }
  }
  return Total(sum, std::move(unpriced));
}

}  // namespace

std::vector<std::string> Total::unpriced_reasons() const {
  std::vector<std::string> out;
  // One reason per item, repeats kept, unlike the phase names below.
  for (const auto& entry : unpriced_) out.push_back(entry.reason);
  return out;
}

std::vector<std::string> Total::unpriced_phase_names() const {
  std::vector<std::string> out;
  for (const auto& entry : unpriced_) out.emplace_back(phase_name(entry.phase));
  // std::unique drops only adjacent repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Total::to_string() const {
  std::string floor_text = floor().to_string();
  if (!is_lower_bound()) return floor_text;
  // The number counts items while the list names distinct phases: two unpriced items in one phase
  // read as 2 unpriced with a single name.
  return "at least " + floor_text + ", plus " + std::to_string(unpriced_.size()) + " unpriced (" +
         joined(unpriced_phase_names(), ", ") + ")";
}

std::string Total::repr() const {
  return "Total(floor=" + quote(floor_.to_string()) + ", is_lower_bound=" + (is_lower_bound() ? "true" : "false") +
         ")";
}

Result<CostReport> CostReport::build(const ReportInputs& inputs, SizeClass size, const RateTable& rates,
                                     CalendarDate today, std::string label) {
  // Converted before any phase is looked at, so a bad snapshot size fails even a report that has
  // no snapshot line.
  QV_TRY(snapshot_gb, decimal_of_size_gb(inputs.snapshot_gb.value_or(size.baseline_gb())));
  std::vector<LineItem> items;
  std::optional<Decimal> image_gb;
  // An image size brings in both the build and the storage line, even when no build time was
  // given. A build time alone, handled in the else branch, gives just the build line.
  if (inputs.image_gb) {
    QV_TRY(gb, decimal_of_size_gb(*inputs.image_gb));
    image_gb = gb;
    items.push_back(image_build_item(inputs.image_build));
    // The fallback is marked projected because no clock read it.
    const CostDuration retained =
        inputs.image_retained.value_or(CostDuration(Provenance::Projected, rates.minimum_retention()));
    QV_TRY(storage, snapshot_storage_item(rates, Phase::ImageStorage, gb, retained));
    items.push_back(std::move(storage));
  } else if (inputs.image_build) {
    items.push_back(image_build_item(inputs.image_build));
  }
  if (inputs.launched) {
    // A launch is one read of the image if there is one, else of the snapshot: with an image of 2
    // GB and a snapshot of 4 GB, 2 GB are read.
    QV_TRY(launch, snapshot_transfer_item(rates, Phase::Launch, BillingLine::SnapshotRead,
                                          image_gb.value_or(snapshot_gb), 1, kLaunchNoteSuffix));
    items.push_back(std::move(launch));
  }
  if (inputs.running) {
    QV_TRY(running, running_items(rates, size, *inputs.running));
    for (auto& item : running) items.push_back(std::move(item));
  }
  if (inputs.suspended) {
    QV_TRY(suspended, snapshot_storage_item(rates, Phase::Suspended, snapshot_gb, *inputs.suspended));
    items.push_back(std::move(suspended));
  }
  // Each cycle is one write and one read of the snapshot, so both lines take the same count. Zero
  // cycles means neither happened and adds no line.
  if (inputs.suspend_resume_cycles != 0) {
    QV_TRY(suspend, snapshot_transfer_item(rates, Phase::Suspend, BillingLine::SnapshotWrite, snapshot_gb,
                                           inputs.suspend_resume_cycles, ""));
    QV_TRY(resume, snapshot_transfer_item(rates, Phase::Resume, BillingLine::SnapshotRead, snapshot_gb,
                                          inputs.suspend_resume_cycles, ""));
    items.push_back(std::move(suspend));
    items.push_back(std::move(resume));
  }
  // Has to run before the items are moved into the report on the next line.
  QV_TRY(total, total_of(items));
  return CostReport(std::move(label), size, rates, std::move(items), rates.staleness(today), std::move(total));
}

std::vector<LineItem> CostReport::priced() const {
  std::vector<LineItem> out;
  for (const auto& item : items_)
    if (item.amount().is_priced()) out.push_back(item);
  return out;
}

std::vector<LineItem> CostReport::unpriced() const {
  std::vector<LineItem> out;
  for (const auto& item : items_)
    if (!item.amount().is_priced()) out.push_back(item);
  return out;
}

bool CostReport::fully_measured() const {
  // Remembers whether an item carried a duration at all. Without it, a report with no durations
  // would pass the loop and claim to be fully measured.
  bool any = false;
  for (const auto& item : items_) {
    if (!item.duration()) continue;
    if (!item.duration()->is_measured()) return false;
    any = true;
  }
  return any;
}

Result<std::vector<LineItem>> CostReport::by_phase(std::string_view phase) const {
  auto wanted = phase_from_name(phase);
  // An unknown name is an error that lists the accepted ones; a known phase with no items gives an
  // empty list.
  if (!wanted) {
    std::vector<std::string> names;
    for (Phase p : all_phases()) names.emplace_back(phase_name(p));
    return Error::invalid_arg(std::string(phase) + " is not a cost phase; the phases are " + joined(names, ", "));
  }
  std::vector<LineItem> out;
  for (const auto& item : items_)
    if (item.phase() == *wanted) out.push_back(item);
  return out;
}

std::string CostReport::render() const {
  std::string out = label_ + " \u2014 " + size_.describe();
  out += "\ndollars are estimates derived from published " + std::string(rates_.region().name()) + " rates (retrieved " +
         rates_.retrieved().to_string() + "); only Cost Explorer knows the bill";
  if (staleness_) out += "\nWARNING: " + *staleness_;
  for (const auto& item : items_) out += "\n  " + item.to_string();
  out += "\ntotal: " + total_.to_string();
  return out;
}

std::string CostReport::repr() const {
  return "CostReport(label=" + quote(label_) + ", complete=" + (complete() ? "true" : "false") +
         ", fully_measured=" + (fully_measured() ? "true" : "false") + ")";
}

std::string CostReport::to_json() const {
  json::Writer out;
  // Members are written by hand in byte order of their keys, here and in the nested objects, so a
  // new one has to go in at its sorted place.
  out.begin_object()
      .bool_member("complete", complete())
      .bool_member("estimated", true)
      .bool_member("fullyMeasured", fully_measured());
  out.key("items").begin_array();
  // Each item is already serialized JSON, so it goes in raw; writing it as text would quote it.
  for (const auto& item : items_) out.raw(item.to_json());
  out.end_array().text_member("label", label_);
  out.key("rates")
      .begin_object()
      .text_member("region", rates_.region().name())
      .text_member("retrieved", rates_.retrieved().to_string())
      .text_member("sourceUrl", rates_.source_url())
      .end_object();
  out.key("size")
      .begin_object()
      .number_member("baselineMib", size_.baseline_mib())
      .key("baselineVcpu")
      .float_number(size_.baseline_vcpu())
      .text_member("describe", size_.describe())
      .number_member("headroomMib", size_.peak_mib() - size_.baseline_mib())
      .number_member("peakMib", size_.peak_mib())
      .key("peakVcpu")
      .float_number(size_.peak_vcpu())
      .end_object();
  if (staleness_) {
    out.text_member("staleness", *staleness_);
  } else {
    out.null_member("staleness");
  }
  // "priced" carries the floor's full decimal digits for calculation, while "render" is the
  // wording shown to people, including any unpriced phases.
  out.key("total")
      .begin_object()
      .bool_member("isLowerBound", total_.is_lower_bound())
      .text_member("priced", total_.floor_amount().to_string())
      .text_member("render", total_.to_string())
      .end_object();
  return out.end_object().take();
}

}  // namespace quorvel::cost
