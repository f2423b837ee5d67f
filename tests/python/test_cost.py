"""The cost model: rate table, size classes, durations, line items, reports and constants."""
import datetime
import operator

import pytest

import quorvel
from quorvel import Duration, RateTable, SizeClass, estimate_run, run_report

RETRIEVED = datetime.date(2026, 8, 7)
SOURCE = "https://aws.amazon.com/lambda/pricing/"
DESCRIBE = [
    "0.5 GB / 0.25 vCPU baseline (billed while running), with a fixed ceiling of 2 GB / 1 vCPU provisioned from the start (what the guest reports)",
    "1 GB / 0.5 vCPU baseline (billed while running), with a fixed ceiling of 4 GB / 2 vCPU provisioned from the start (what the guest reports)",
    "2 GB / 1 vCPU baseline (billed while running), with a fixed ceiling of 8 GB / 4 vCPU provisioned from the start (what the guest reports)",
    "4 GB / 2 vCPU baseline (billed while running), with a fixed ceiling of 16 GB / 8 vCPU provisioned from the start (what the guest reports)",
    "8 GB / 4 vCPU baseline (billed while running), with a fixed ceiling of 32 GB / 16 vCPU provisioned from the start (what the guest reports)",
]
BASELINES = [512, 1024, 2048, 4096, 8192]
BUILD_REASON = (
    "AWS does not publish whether the server-side image build is billed as compute; the build runs a real "
    "ZarizOV, so treating it as free would understate the run"
)
LAUNCH_NOTE = "1 x 2 GB; 'launch or resume' shares one rate, and which snapshot a launch reads is undocumented"
SECONDS_SUFFIX = (
    " seconds is not a duration: it must be finite, non-negative and below 2^64, and a negative one would "
    "silently produce a credit on the report"
)
PHASES = ["image-build", "image-storage", "launch", "running", "suspended", "suspend", "resume"]


def age_today():
    return (datetime.datetime.now(datetime.timezone.utc).date() - RETRIEVED).days


def expected_staleness():
    """The warning the pinned table carries today, or None while it is fresh."""
    days = age_today()
    if days <= 90:
        return None
    return (
        f"rate table for us-east-1 was retrieved 2026-08-07, {days} days ago (stale after 90) \u2014 "
        f"re-read {SOURCE} before trusting these figures"
    )


def item_line(phase, quantity, amount, note=""):
    line = f"{phase:<14} {quantity:<26} {amount}"
    return line + (f"  [{note}]" if note else "")


def report_head(label, describe=DESCRIBE[2]):
    head = [
        f"{label} \u2014 {describe}",
        "dollars are estimates derived from published us-east-1 rates (retrieved 2026-08-07); only Cost Explorer knows the bill",
    ]
    warning = expected_staleness()
    return head + ([f"WARNING: {warning}"] if warning else [])


def invalid(call, message):
    with pytest.raises(quorvel.InvalidArgError) as caught:
        call()
    assert str(caught.value) == message
    assert (caught.value.kind, caught.value.wire_kind) == ("ERR_INVALID_ARG", None)


# ---- RateTable ----------------------------------------------------------------


@pytest.mark.parametrize(
    "attr,value",
    [
        ("region", "us-east-1"),
        ("source_url", SOURCE),
        ("retrieved", "2026-08-07"),
        ("vcpu_second", "0.0000276944"),
        ("gb_second", "0.0000036667"),
        ("storage_gb_month", "0.0811111030"),
        ("snapshot_read_gb", "0.00155"),
        ("snapshot_write_gb", "0.0038"),
        ("per_request", "0"),
        ("minimum_retention_seconds", 604800.0),
        ("bills_vcpu_and_memory_separately", True),
        ("free_tier", False),
        ("minimum_billing_increment_sec", None),
    ],
)
def test_pinned_rate_table_figures(attr, value):
    got = getattr(RateTable.pinned(), attr)
    assert got == value and type(got) is type(value)


def test_rate_table_age_staleness_and_repr():
    table = RateTable.pinned()
    assert len(table.source_url) == 38
    assert table.age_days() == age_today()
    assert table.staleness() == expected_staleness()
    assert repr(table) == 'RateTable(region="us-east-1", retrieved="2026-08-07")'
    with pytest.raises(AttributeError):
        table.vcpu_second = "0"


# ---- SizeClass ----------------------------------------------------------------


def test_size_classes_in_order():
    classes = SizeClass.all()
    assert [s.baseline_mib for s in classes] == BASELINES
    assert [s.peak_mib for s in classes] == [4 * mib for mib in BASELINES]
    assert [s.baseline_vcpu for s in classes] == [0.25, 0.5, 1.0, 2.0, 4.0]
    assert [s.peak_vcpu for s in classes] == [1.0, 2.0, 4.0, 8.0, 16.0]
    assert [s.baseline_gb for s in classes] == [0.5, 1.0, 2.0, 4.0, 8.0]
    assert [s.peak_gb for s in classes] == [2.0, 4.0, 8.0, 16.0, 32.0]
    assert [s.describe() for s in classes] == DESCRIBE
    assert [str(s) for s in classes] == DESCRIBE
    assert [repr(s) for s in classes] == [f"SizeClass(baseline_mib={mib})" for mib in BASELINES]
    assert SizeClass.default_class().baseline_mib == 2048


@pytest.mark.parametrize(
    "kwargs,baseline",
    [
        ({}, 2048),
        ({"cpus": 0, "memory_mib": 0}, 2048),
        ({"cpus": None, "memory_mib": None}, 2048),
        ({"cpus": 0.25}, 512),
        ({"cpus": 0.3}, 1024),
        ({"memory_mib": 2049}, 4096),
        ({"cpus": 1, "memory_mib": 4096}, 4096),
        ({"cpus": 4}, 8192),
    ],
)
def test_from_request_picks_the_smallest_covering_baseline(kwargs, baseline):
    assert SizeClass.from_request(**kwargs).baseline_mib == baseline


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"cpus": 5}, f"a request for 5 vCPU is more than the largest size class covers: {DESCRIBE[4]}. Size classes are chosen by baseline; reduce the request or run the task elsewhere."),
        ({"cpus": 5, "memory_mib": 9000}, f"a request for 5 vCPU / 9000 MiB is more than the largest size class covers: {DESCRIBE[4]}. Size classes are chosen by baseline; reduce the request or run the task elsewhere."),
        ({"cpus": -1}, "a CPU request must be a finite non-negative number of vCPUs, not -1"),
        ({"cpus": float("nan")}, "a CPU request must be a finite non-negative number of vCPUs, not NaN"),
    ],
)
def test_from_request_refusals(kwargs, message):
    invalid(lambda: SizeClass.from_request(**kwargs), message)


def test_from_baseline_mib_matches_exactly():
    assert [SizeClass.from_baseline_mib(mib).baseline_mib for mib in BASELINES] == BASELINES
    for mib in (2000, 8192 * 4):
        invalid(
            lambda: SizeClass.from_baseline_mib(mib),
            f"minimumMemoryInMiB={mib} is not a documented size class baseline. The field selects a class, it does "
            "not size a VM; pass one of 512, 1024, 2048, 4096, 8192 MiB. See docs/PLATFORM.md, "
            "'`minimumMemoryInMiB` selects a *baseline*, and the guest reports the *peak*'.",
        )
    with pytest.raises(OverflowError):
        SizeClass.from_baseline_mib(2**32)


# ---- Duration -----------------------------------------------------------------


@pytest.mark.parametrize(
    "make,seconds,text,rep",
    [
        (Duration.measured, 3600, "3600s (measured)", 'Duration(seconds=3600, provenance="measured")'),
        (Duration.projected, 1.5, "1.5s (projected)", 'Duration(seconds=1.5, provenance="projected")'),
        (Duration.projected, 0, "0s (projected)", 'Duration(seconds=0, provenance="projected")'),
        (Duration.measured, 0.1, "0.1s (measured)", 'Duration(seconds=0.1, provenance="measured")'),
    ],
)
def test_durations(make, seconds, text, rep):
    d = make(seconds)
    assert (d.seconds, d.is_measured) == (float(seconds), make is Duration.measured)
    assert d.provenance == ("measured" if make is Duration.measured else "projected")
    assert (str(d), repr(d)) == (text, rep)


@pytest.mark.parametrize("seconds,shown", [(-1, "-1"), (float("inf"), "inf"), (float("nan"), "NaN"), (2.0**64, "18446744073709552000")])
def test_duration_refusals(seconds, shown):
    for make in (Duration.measured, Duration.projected):
        invalid(lambda: make(seconds), shown + SECONDS_SUFFIX)


# ---- Amounts ------------------------------------------------------------------


def test_estimated_usd_has_no_numeric_conversion_or_arithmetic():
    usd = estimate_run(SizeClass.default_class(), running_seconds=3600).total.floor
    assert (usd.amount, usd.display_amount) == ("0.1292000800", "0.129200")
    assert str(usd) == "~$0.129200 (estimated)"
    assert repr(usd) == 'EstimatedUsd(amount="0.1292000800")'
    for convert in (float, int, complex, operator.index, lambda u: u + u, lambda u: u * 2, lambda u: -u):
        with pytest.raises(TypeError):
            convert(usd)


def test_display_figure_places():
    # Six places below one dollar, two from one dollar up.
    cases = {3600: "0.099700", 36108: "0.999989", 36109: "1.00", 360000: "9.97"}
    for seconds, shown in cases.items():
        vcpu = estimate_run(SizeClass.default_class(), running_seconds=seconds).by_phase("running")[0]
        assert vcpu.amount.usd.display_amount == shown


# ---- Reports ------------------------------------------------------------------


def test_estimate_of_one_hour_renders_exactly():
    report = estimate_run(SizeClass.default_class(), running_seconds=3600)
    assert report.total.floor.amount == "0.1292000800"
    assert str(report.total) == "~$0.129200 (estimated)"
    assert report.render().split("\n") == report_head("estimate") + [
        "  " + item_line("launch", "2 GB", "~$0.003100 (estimated)", LAUNCH_NOTE),
        "  " + item_line("running", "3600 vCPU-seconds", "~$0.099700 (estimated)", "1 vCPU baseline"),
        "  " + item_line("running", "7200 GB-seconds", "~$0.026400 (estimated)", "2 GB baseline, billed separately from vCPU"),
        "total: ~$0.129200 (estimated)",
    ]
    assert str(report) == report.render() and not report.render().endswith("\n")
    assert report.staleness == expected_staleness()
    assert (report.label, report.complete, report.fully_measured) == ("estimate", True, False)
    assert repr(report) == 'CostReport(label="estimate", complete=true, fully_measured=false)'
    assert repr(report.total) == 'Total(floor="0.1292000800", is_lower_bound=false)'
    assert report.total.unpriced_reasons == [] and report.total.is_lower_bound is False
    assert [(i.phase, i.line, i.quantity, i.unit, i.amount.usd.amount) for i in report.items] == [
        ("launch", "snapshot-read", "2", "GB", "0.00310"),
        ("running", "vcpu", "3600", "vCPU-seconds", "0.0996998400"),
        ("running", "memory", "7200", "GB-seconds", "0.0264002400"),
    ]
    assert [i.to_dict() for i in report.priced] == [i.to_dict() for i in report.items]
    assert report.unpriced == []


def test_item_text_forms_and_dict():
    vcpu = estimate_run(SizeClass.default_class(), running_seconds=3600).items[1]
    assert repr(vcpu) == 'LineItem(phase="running", unit="vCPU-seconds", amount="estimated-usd")'
    assert str(vcpu) == item_line("running", "3600 vCPU-seconds", "~$0.099700 (estimated)", "1 vCPU baseline")
    assert repr(vcpu.amount) == 'Amount(kind="estimated-usd")' and str(vcpu.amount) == "~$0.099700 (estimated)"
    assert (vcpu.amount.kind, vcpu.amount.unpriced) == ("estimated-usd", None)
    assert repr(vcpu.duration) == 'Duration(seconds=3600, provenance="projected")'
    as_dict = vcpu.to_dict()
    assert list(as_dict) == ["amount", "duration", "line", "note", "phase", "quantity", "unit"]
    assert as_dict == {
        "amount": {"kind": "estimated-usd", "usd": "0.0996998400"},
        "duration": {"seconds": 3600.0, "provenance": "projected"},
        "line": "vcpu",
        "note": "1 vCPU baseline",
        "phase": "running",
        "quantity": "3600",
        "unit": "vCPU-seconds",
    }
    assert vcpu.to_dict() is not as_dict


def test_empty_run_report():
    report = run_report(SizeClass.default_class())
    assert report.items == []
    assert report.render().split("\n") == report_head("run") + ["total: ~$0.000000 (estimated)"]
    assert (report.complete, report.fully_measured, report.total.floor.amount) == (True, False, "0")


@pytest.mark.parametrize(
    "kwargs,phases,fully_measured",
    [
        ({"running": Duration.measured(3600)}, ["launch", "running", "running"], True),
        ({"running": Duration.projected(3600)}, ["launch", "running", "running"], False),
        ({"running": Duration.measured(0)}, ["running", "running"], True),
        ({"running": Duration.measured(0), "launched": True}, ["launch", "running", "running"], True),
        ({"running": Duration.measured(3600), "launched": False}, ["running", "running"], True),
        ({"running": Duration.measured(3600), "launched": None}, ["launch", "running", "running"], True),
        ({"image_build": Duration.measured(600)}, ["image-build"], True),
        ({"image_gb": 0.0}, ["image-build", "image-storage"], False),
        ({"suspended": Duration.measured(60), "suspend_resume_cycles": 1}, ["suspended", "suspend", "resume"], True),
    ],
)
def test_run_report_items_and_launch_inference(kwargs, phases, fully_measured):
    report = run_report(SizeClass.default_class(), **kwargs)
    assert [i.phase for i in report.items] == phases
    assert report.fully_measured is fully_measured


def test_image_alone_is_a_lower_bound():
    report = run_report(SizeClass.default_class(), image_gb=2.0, launched=False)
    build, storage = report.items
    assert (build.quantity, build.unit, build.line, build.duration) == ("0", "seconds (untimed)", None, None)
    assert build.amount.usd is None and build.amount.unpriced.reason == BUILD_REASON
    assert repr(build.amount) == 'Amount(kind="unpriced")'
    assert str(build.amount) == "unpriced \u2014 " + BUILD_REASON
    assert repr(build.amount.unpriced) == f'Unpriced(reason="{BUILD_REASON}")'
    assert build.note == "unknown, not zero \u2014 see docs/PLATFORM.md, 'Not published'"
    assert build.to_dict()["amount"] == {"kind": "unpriced", "reason": BUILD_REASON}
    assert storage.note == "2 GB held 604800s (projected)"
    assert storage.duration.seconds == 604800.0
    assert report.render().split("\n")[-1] == "total: at least ~$0.037333 (estimated), plus 1 unpriced (image-build)"
    assert report.total.is_lower_bound and report.total.unpriced_reasons == [BUILD_REASON]
    assert repr(report.total).endswith("is_lower_bound=true)") and not report.complete
    assert [i.phase for i in report.unpriced] == ["image-build"] and [i.phase for i in report.priced] == ["image-storage"]
    assert report.to_dict()["total"]["isLowerBound"] is True
    # Given an image, a launch is inferred and reads the image's snapshot.
    inferred = run_report(SizeClass.default_class(), image_gb=2.0)
    assert [i.phase for i in inferred.items] == ["image-build", "image-storage", "launch"]
    assert str(inferred.total) == "at least ~$0.040433 (estimated), plus 1 unpriced (image-build)"


def test_estimate_of_suspension_bills_the_minimum_retention():
    report = estimate_run(SizeClass.default_class(), suspended_seconds=3600, suspend_resume_cycles=2)
    assert report.label == "estimate" and not report.fully_measured
    stored, suspend, resume = report.items
    assert stored.phase == "suspended" and stored.display_quantity == "0.460274" and stored.unit == "GB-months"
    assert stored.note == "2 GB held 3600s (projected); billed 7-day minimum retention (604800s) instead"
    assert [(i.phase, i.line, i.quantity, i.note) for i in (suspend, resume)] == [
        ("suspend", "snapshot-write", "4", "2 x 2 GB"),
        ("resume", "snapshot-read", "4", "2 x 2 GB"),
    ]
    held = estimate_run(SizeClass.default_class(), suspended_seconds=604800)
    assert held.items[0].note == "2 GB held 604800s (projected)"


def test_report_dict():
    report = run_report(SizeClass.default_class(), running=Duration.measured(3600), label="ci")
    as_dict = report.to_dict()
    assert list(as_dict) == ["complete", "estimated", "fullyMeasured", "items", "label", "rates", "size", "staleness", "total"]
    assert as_dict["size"] == {
        "baselineMib": 2048, "baselineVcpu": 1.0, "describe": DESCRIBE[2], "headroomMib": 6144, "peakMib": 8192, "peakVcpu": 4.0,
    }
    assert as_dict["rates"] == {"region": "us-east-1", "retrieved": "2026-08-07", "sourceUrl": SOURCE}
    assert as_dict["total"] == {"isLowerBound": False, "priced": "0.1292000800", "render": "~$0.129200 (estimated)"}
    assert (as_dict["label"], as_dict["estimated"], as_dict["fullyMeasured"], as_dict["complete"]) == ("ci", True, True, True)
    assert as_dict["staleness"] == expected_staleness()
    assert as_dict["items"] == [i.to_dict() for i in report.items]


def test_report_getters_return_copies():
    report = estimate_run(SizeClass.from_baseline_mib(512), running_seconds=60, rates=RateTable.pinned())
    assert report.size is not report.size and repr(report.size) == "SizeClass(baseline_mib=512)"
    assert repr(report.rates) == repr(RateTable.pinned())
    assert report.items is not report.items


def test_by_phase():
    report = estimate_run(SizeClass.default_class(), running_seconds=3600)
    assert [i.line for i in report.by_phase("running")] == ["vcpu", "memory"]
    assert report.by_phase(phase="suspended") == []
    invalid(lambda: report.by_phase("Running"), "Running is not a cost phase; the phases are " + ", ".join(PHASES))


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"running_seconds": -5}, "-5" + SECONDS_SUFFIX),
        ({"image_retained_seconds": float("inf"), "image_gb": 1.0}, "inf" + SECONDS_SUFFIX),
        ({"image_gb": float("nan")}, "NaN GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one would render as a credit on the report"),
        ({"snapshot_gb": -1.0}, "-1 GB is not a quantity that can be priced: a size must be finite and non-negative, and a negative one would render as a credit on the report"),
        ({"image_gb": 1e30}, "1000000000000000000000000000000 GB cannot be represented exactly in decimal, and money arithmetic here is decimal end to end so that a figure can be reconciled against the rate table"),
    ],
)
def test_estimate_refusals(kwargs, message):
    invalid(lambda: estimate_run(SizeClass.default_class(), **kwargs), message)


# ---- Constants ----------------------------------------------------------------


def test_cost_constants():
    constants = quorvel.cost_constants()
    assert list(constants) == [
        "secondsPerMonth", "hoursPerMonth", "staleAfterDays", "minimumRetentionSeconds",
        "provenances", "phases", "billingLines", "sizeClasses",
    ]
    assert constants["secondsPerMonth"] == "2628000" and constants["hoursPerMonth"] == "730"
    assert constants["staleAfterDays"] == 90 and constants["minimumRetentionSeconds"] == 604800.0
    assert constants["provenances"] == ["measured", "projected"]
    assert constants["phases"] == PHASES
    assert constants["billingLines"] == ["vcpu", "memory", "snapshot-storage", "snapshot-read", "snapshot-write"]
    assert constants["sizeClasses"] == dict(zip(BASELINES, DESCRIBE))
    assert list(constants["sizeClasses"]) == BASELINES
    assert constants["sizeClasses"][2048] == SizeClass.default_class().describe()
    report = run_report(SizeClass.default_class())
    for phase in constants["phases"]:
        assert report.by_phase(phase) == []
    constants["phases"].clear()
    again = quorvel.cost_constants()
    assert again is not constants and again["phases"] == PHASES
    assert quorvel.build_unpriced_reason() == BUILD_REASON


# ---- The Python surface ---------------------------------------------------------

CLASSES = ["Amount", "BudgetVerdict", "CostReport", "Duration", "EstimatedUsd", "LineItem", "RateTable",
           "ResidencyComparison", "SizeClass", "Total", "Unpriced"]
FUNCTIONS = ["build_unpriced_reason", "check_budget", "compare_residency", "cost_constants", "estimate_run", "run_report"]


def test_published_in_order_without_constructors():
    names = quorvel.__all__
    start = names.index("Amount")
    assert names[start : start + len(CLASSES) + len(FUNCTIONS)] == CLASSES + FUNCTIONS
    for name in CLASSES:
        cls = getattr(quorvel, name)
        assert cls.__module__ == "quorvel" and cls.__doc__
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize(
    "func,signature",
    [
        (run_report, "(size, *, running=None, suspended=None, image_build=None, image_gb=None, image_retained=None, suspend_resume_cycles=0, snapshot_gb=None, launched=None, label=None, rates=None)"),
        (estimate_run, "(size, *, running_seconds=0.0, suspended_seconds=0.0, image_gb=None, image_retained_seconds=None, suspend_resume_cycles=0, snapshot_gb=None, launched=None, label=None, rates=None)"),
        (quorvel.check_budget, "(report, max_usd, on_breach)"),
        (quorvel.compare_residency, "(size, hold_seconds, cycles=1, *, rates=None)"),
        (quorvel.cost_constants, "()"),
        (quorvel.build_unpriced_reason, "()"),
        (SizeClass.from_request, "(cpus=None, memory_mib=None)"),
        (SizeClass.from_baseline_mib, "(mib)"),
        (Duration.measured, "(seconds)"),
        (RateTable.pinned, "()"),
    ],
)
def test_text_signatures(func, signature):
    assert func.__text_signature__ == signature


SIZE = SizeClass.default_class()


@pytest.mark.parametrize(
    "call,error,message,param",
    [
        (lambda: estimate_run("2048"), TypeError, "'str' object is not an instance of 'SizeClass'", "size"),
        (lambda: estimate_run(None), TypeError, "'None' is not an instance of 'SizeClass'", "size"),
        (lambda: run_report(SIZE, running=3600), TypeError, "'int' object is not an instance of 'Duration'", "running"),
        (lambda: run_report(SIZE, rates="pinned"), TypeError, "'str' object is not an instance of 'RateTable'", "rates"),
        (lambda: run_report(SIZE, launched=1), TypeError, "'int' object is not an instance of 'bool'", "launched"),
        (lambda: run_report(SIZE, label=5), TypeError, "'int' object is not an instance of 'str'", "label"),
        (lambda: run_report(SIZE, suspend_resume_cycles=-1), OverflowError, "out of range integral type conversion attempted", "suspend_resume_cycles"),
        (lambda: run_report(SIZE, suspend_resume_cycles=None), TypeError, None, "suspend_resume_cycles"),
        (lambda: estimate_run(SIZE, running_seconds=None), TypeError, None, "running_seconds"),
        (lambda: estimate_run(SIZE, image_gb="2"), TypeError, None, "image_gb"),
        (lambda: Duration.measured("1"), TypeError, None, "seconds"),
        (lambda: SizeClass.from_request(memory_mib=1.5), TypeError, None, "memory_mib"),
    ],
)
def test_argument_conversion_errors_name_the_parameter(call, error, message, param):
    with pytest.raises(error) as caught:
        call()
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: estimate_run(SIZE, 3600), "estimate_run() takes 1 positional arguments but 2 were given"),
        (lambda: run_report(), "run_report() missing 1 required positional argument: 'size'"),
        (lambda: run_report(SIZE, runnning=None), "run_report() got an unexpected keyword argument 'runnning'"),
        (lambda: quorvel.compare_residency(SIZE, 1, 1, RateTable.pinned()), "compare_residency() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: quorvel.check_budget(run_report(SIZE), "1"), "check_budget() missing 1 required positional argument: 'on_breach'"),
    ],
)
def test_call_shape_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_none_means_absent_where_the_default_is_none():
    plain = estimate_run(SIZE, running_seconds=60)
    explicit = estimate_run(SIZE, running_seconds=60, image_gb=None, image_retained_seconds=None, snapshot_gb=None, launched=None, label=None, rates=None)
    assert explicit.render() == plain.render()
