"""Budget verdicts and the residency comparison."""
import pytest

import quorvel
from quorvel import Duration, RateTable, SizeClass, check_budget, compare_residency, estimate_run, run_report

DESCRIBE = (
    "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the "
    "start (what the guest reports)"
)
UNPRICED_SUFFIX = ", and 1 line(s) are unpriced (image-build), so the true figure is larger by an unknown margin"
SECONDS_SUFFIX = (
    " seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
    "silently produce a credit on the report"
)


def hour():
    """An exact report of 0.1292000800."""
    return estimate_run(SizeClass.default_class(), running_seconds=3600)


def image_only():
    """A lower bound: an untimed build and a 2 GB image held 7 days, floor 0.0373333296."""
    return run_report(SizeClass.default_class(), image_gb=2.0, launched=False)


def invalid(call, message):
    with pytest.raises(quorvel.InvalidArgError) as caught:
        call()
    assert str(caught.value) == message


# ---- check_budget ---------------------------------------------------------------


@pytest.mark.parametrize(
    "report,max_usd,on_breach,breached,aborts,overage,render",
    [
        (hour, "1.50", "warn", False, False, None, "budget: the estimated total $0.129200 is within --max-cost $1.50"),
        (hour, "  1.50\t", "abort", False, False, None, "budget: the estimated total $0.129200 is within --max-cost $1.50"),
        (hour, "1e1", "warn", False, False, None, "budget: the estimated total $0.129200 is within --max-cost $10"),
        (hour, "2", "warn", False, False, None, "budget: the estimated total $0.129200 is within --max-cost $2"),
        (hour, "0.1292000800", "abort", False, False, None, "budget: the estimated total $0.129200 is within --max-cost $0.1292000800"),
        (hour, "0.10", "warn", True, False, "0.0292000800", "budget: the estimated total $0.129200 exceeds --max-cost $0.100000 by $0.029200"),
        (hour, "0.10", "abort", True, True, "0.0292000800", "budget: the estimated total $0.129200 exceeds --max-cost $0.100000 by $0.029200"),
        (image_only, "1", "warn", False, False, None, "budget: the priced floor $0.037333 is within --max-cost $1, but that floor is a lower bound" + UNPRICED_SUFFIX),
        (image_only, "0.01", "abort", True, True, "0.0273333296000000000000000000", "budget: the priced-floor total $0.037333 exceeds --max-cost $0.010000 by at least $0.027333" + UNPRICED_SUFFIX),
    ],
)
def test_verdicts(report, max_usd, on_breach, breached, aborts, overage, render):
    verdict = check_budget(report(), max_usd, on_breach)
    assert (verdict.breached, verdict.aborts, verdict.on_breach) == (breached, aborts, on_breach)
    assert (verdict.overage.amount if verdict.overage else None) == overage
    assert verdict.render() == render
    lower = report is image_only
    assert verdict.is_lower_bound is lower
    assert verdict.basis == ("lower-bound" if lower else "exact")
    assert verdict.unpriced_phases == (["image-build"] if lower else [])
    assert verdict.floor.amount == ("0.0373333296000000000000000000" if lower else "0.1292000800")
    basis = "lower-bound" if lower else "exact"
    assert repr(verdict) == (
        f'BudgetVerdict(basis="{basis}", breached={str(breached).lower()}, aborts={str(aborts).lower()})'
    )
    as_dict = verdict.to_dict()
    assert list(as_dict) == ["basis", "breached", "maxUsd", "onBreach", "overageAtLeastUsd"]
    assert as_dict["maxUsd"] == verdict.max_usd.amount
    assert (as_dict["basis"], as_dict["breached"], as_dict["onBreach"]) == (basis, breached, on_breach)
    assert as_dict["overageAtLeastUsd"] == (verdict.overage.display_amount if overage else None)


def test_ceiling_keeps_its_scale():
    verdict = check_budget(hour(), " 1.50 ", "warn")
    assert repr(verdict.max_usd) == 'EstimatedUsd(amount="1.50")'
    assert str(verdict.max_usd) == "~$1.50 (estimated)"
    with pytest.raises(TypeError):
        float(verdict.max_usd)


@pytest.mark.parametrize(
    "max_usd,on_breach,message",
    [
        ("abc", "warn", "abc is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as a plain decimal like 1.50"),
        ("", "warn", " is not a dollar figure: money arithmetic here is decimal end to end, so the value must read as a plain decimal like 1.50"),
        ("-0.01", "warn", "a budget cannot be negative: -0.01"),
        ("1", "stop", '"stop" is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, because a breach of a lower-bound total has already been exceeded by an unknown margin'),
        ("1", "Warn", '"Warn" is not a judgement on a breach: it\'s "warn" or "abort", and there is no default, because a breach of a lower-bound total has already been exceeded by an unknown margin'),
    ],
)
def test_budget_refusals(max_usd, on_breach, message):
    invalid(lambda: check_budget(hour(), max_usd, on_breach), message)


def test_budget_arguments():
    with pytest.raises(TypeError) as caught:
        check_budget("report", "1", "warn")
    assert str(caught.value) == "'str' object is not an instance of 'CostReport'"
    assert caught.value.__notes__ == ["while processing 'report'"]
    with pytest.raises(TypeError) as caught:
        check_budget(hour(), 1.5, "warn")
    assert caught.value.__notes__ == ["while processing 'max_usd'"]
    verdict = check_budget(report=hour(), max_usd="1", on_breach="warn")
    assert verdict.breached is False


# ---- compare_residency -------------------------------------------------------------


def test_one_hour_compared():
    comparison = compare_residency(SizeClass.default_class(), 3600)
    assert comparison.cycles == 1 and repr(comparison.size) == "SizeClass(baseline_mib=2048)"
    assert repr(comparison.hold) == 'Duration(seconds=3600, provenance="projected")'
    assert comparison.ratio.startswith("2.6") and float(comparison.ratio) == pytest.approx(0.1261 / 0.048033, rel=1e-3)
    cycle = comparison.per_cycle()
    assert (cycle.amount, str(cycle)) == ("0.01070", "~$0.010700 (estimated)")
    exact = comparison.break_even_seconds()
    assert isinstance(exact, str) and float(exact) == comparison.break_even_seconds_float()
    assert round(comparison.break_even_seconds_float()) == 1371
    assert comparison.render().split("\n") == [
        f"{DESCRIBE} held 3600s (projected)",
        "  running:   ~$0.126100 (estimated)",
        "  suspended: ~$0.048033 (estimated) (1 cycle(s) included)",
        "  ratio:     2.6x cheaper suspended",
        "  per cycle: ~$0.010700 (estimated) \u2014 break-even hold 1371s, so avoid churn rather than residency",
    ]
    assert str(comparison) == comparison.render()


def test_compared_reports():
    comparison = compare_residency(SizeClass.default_class(), 3600)
    running, suspended = comparison.running, comparison.suspended
    assert (running.label, suspended.label) == ("left running", "suspended")
    assert [i.phase for i in running.items] == ["running", "running"]
    assert [i.phase for i in suspended.items] == ["suspended", "suspend", "resume"]
    assert suspended.items[0].note == "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead"
    assert [i.quantity for i in suspended.items[1:]] == ["2", "2"]


def test_cycles_and_rates():
    none = compare_residency(SizeClass.default_class(), 3600, 0)
    assert [i.phase for i in none.suspended.items] == ["suspended"]
    assert none.per_cycle().amount == "0.01070"
    assert "(0 cycle(s) included)" in none.render()
    three = compare_residency(SizeClass.default_class(), 3600, cycles=3, rates=RateTable.pinned())
    assert [i.quantity for i in three.suspended.items[1:]] == ["6", "6"]
    assert compare_residency(SizeClass.default_class(), 3600, rates=None).ratio == compare_residency(SizeClass.default_class(), 3600).ratio


def test_comparison_refusals():
    invalid(lambda: compare_residency(SizeClass.default_class(), -1), "-1" + SECONDS_SUFFIX)
    with pytest.raises(TypeError) as caught:
        compare_residency(SizeClass.default_class(), 3600, None)
    assert caught.value.__notes__ == ["while processing 'cycles'"]
    with pytest.raises(TypeError) as caught:
        compare_residency(Duration.projected(3600), 3600)
    assert str(caught.value) == "'Duration' object is not an instance of 'SizeClass'"
