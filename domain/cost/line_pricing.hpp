// The line computations a cost report is built from: each prices one phase's
// use of one billing line from the rate table.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "domain/cost/cost_duration.hpp"
#include "domain/cost/line_item.hpp"
#include "domain/cost/rate_table.hpp"
#include "domain/cost/size_class.hpp"
#include "domain/decimal.hpp"
#include "domain/result.hpp"

namespace quorvel::cost {

// Why an image build carries no estimate.
inline constexpr std::string_view kImageBuildUnpricedReason =
    "AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
    "ZarizOV, so treating it as free would understate the run";

// Added to the launch item's note.
inline constexpr std::string_view kLaunchNoteSuffix =
    "; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented";

// A size in GB as an exact decimal: its shortest round-trip text, parsed
// (0.5 -> 0.5, 2.0 -> 2, 1e-7 -> 0.0000001). Refused when not finite, negative,
// or not representable (1e30).
Result<Decimal> decimal_of_size_gb(double gb);

// A size class figure (vCPU or GB) as an exact decimal; these always convert.
Decimal decimal_of_class_figure(double figure);

// The image build: no billing line, unpriced; quantity its seconds (0 and unit
// "seconds (untimed)" without a duration).
LineItem image_build_item(const std::optional<CostDuration>& build);

// Running time: the vCPU item, then the memory item, both billed on the baseline.
Result<std::array<LineItem, 2>> running_items(const RateTable& rates, SizeClass size, const CostDuration& running);

// `gb` of snapshot stored for `held`, billed for at least the minimum retention.
Result<LineItem> snapshot_storage_item(const RateTable& rates, Phase phase, const Decimal& gb,
                                       const CostDuration& held);

// `count` snapshot reads (line SnapshotRead) or writes (line SnapshotWrite) of `gb`.
Result<LineItem> snapshot_transfer_item(const RateTable& rates, Phase phase, BillingLine line, const Decimal& gb,
                                        std::uint32_t count, std::string_view note_suffix);

}  // namespace quorvel::cost
