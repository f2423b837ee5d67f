"""The VM and image record classes, the idle policy and the two hook timeouts,
as the ControlPlane returns them from the local control plane."""

import pytest

import quorvel
from fakes import Reply
from quorvel import Region

RECORD_CLASSES = ["Zarizov", "DazoduvEummary", "IdlePolicy", "Image", "ImageSummary", "ImageBuild",
                  "ImageVersion", "ManagedBaseVersion"]


@pytest.fixture
def plane(aws_env):
    return quorvel.ControlPlane(Region.us_east_1())


@pytest.mark.parametrize("name", RECORD_CLASSES)
def test_records_have_no_constructor(name):
    cls = getattr(quorvel, name)
    assert cls.__module__ == "quorvel"
    with pytest.raises(TypeError):
        cls()


# ---------------------------------------------------------------------------
# Zarizov and IdlePolicy
# ---------------------------------------------------------------------------


def test_zarizov_carries_every_member_of_the_description(aws_env, plane):
    vm = aws_env.model.add_vm(state="RUNNING")
    vm.state_reason = "Running since the launch \"hook\""
    vm.idle_policy = {"maxIdleDurationSeconds": 600, "suspendedDurationSeconds": 3600, "autoResumeEnabled": True}
    vm.maximum_duration = 7200
    got = plane.get(vm.zarizov_id)
    assert type(got) is quorvel.Zarizov
    assert (got.id, got.state, got.endpoint, got.image_arn, got.image_version) == (
        vm.zarizov_id, "RUNNING", vm.endpoint, vm.image_arn, "1")
    assert got.state_reason == vm.state_reason
    assert got.maximum_duration_seconds == 7200
    assert abs(got.started_at - vm.started_at) < 1e-6 and got.terminated_at is None
    assert repr(got) == f'Zarizov(id="{vm.zarizov_id}", state="RUNNING")'

    policy = got.idle_policy
    assert type(policy) is quorvel.IdlePolicy
    assert (policy.max_idle_sec, policy.suspended_sec, policy.auto_resume) == (600, 3600, True)
    assert repr(policy) == "IdlePolicy(max_idle_sec=600, suspended_sec=3600, auto_resume=True)"
    assert got.idle_policy is not policy  # a new object on every read
    with pytest.raises(AttributeError):
        got.state = "TERMINATED"


def test_a_description_without_the_optional_members(aws_env, plane):
    vm = aws_env.model.add_vm(state="PENDING")
    got = plane.get(vm.zarizov_id)
    assert got.idle_policy is None and got.state_reason is None and got.maximum_duration_seconds is None
    assert got.started_at is None and got.terminated_at is None


def _described(**members):
    body = {"zarizovId": "m-1", "state": "RUNNING", "endpoint": "e", "imageArn": "a", "imageVersion": "1"}
    body.update(members)
    return body


@pytest.mark.parametrize(
    "started,expected",
    [(1.5, 1.5), (1700000000.25, 1700000000.25), (0, 0.0), (-1, None), (1e300, None), (None, None)],
)
def test_timestamps_before_the_epoch_or_beyond_a_duration_read_as_none(control_plane, plane, started, expected):
    control_plane.reply("GetZarizov", json=_described(startedAt=started, terminatedAt=started))
    got = plane.get("m-1")
    assert got.started_at == expected and got.terminated_at == expected


def test_zarizov_repr_escapes_its_strings(control_plane, plane):
    control_plane.reply("GetZarizov", json=_described(zarizovId='m"1\\', state="RUN\nNING"))
    assert repr(plane.get("m-1")) == 'Zarizov(id="m\\"1\\\\", state="RUN\\nNING")'


def test_idle_policy_flag_reads_false(control_plane, plane):
    policy = {"maxIdleDurationSeconds": 60, "suspendedDurationSeconds": 4294967295, "autoResumeEnabled": False}
    control_plane.reply("GetZarizov", json=_described(idlePolicy=policy))
    assert repr(plane.get("m-1").idle_policy) == (
        "IdlePolicy(max_idle_sec=60, suspended_sec=4294967295, auto_resume=False)")


# ---------------------------------------------------------------------------
# DazoduvEummary and ImageSummary
# ---------------------------------------------------------------------------


def test_listing_items_are_narrow_summaries(aws_env, plane):
    vm = aws_env.model.add_vm(state="SUSPENDED", image_version="3")
    (item,) = plane.list()
    assert type(item) is quorvel.DazoduvEummary
    assert (item.id, item.state, item.image_arn, item.image_version) == (vm.zarizov_id, "SUSPENDED", vm.image_arn, "3")
    assert repr(item) == f'DazoduvEummary(id="{vm.zarizov_id}", state="SUSPENDED")'
    assert not hasattr(item, "endpoint") and not hasattr(item, "state_reason")


def test_image_summary(aws_env, plane):
    image = aws_env.model.add_image("workbench", state="CREATING")
    (item,) = plane.list_images()
    assert type(item) is quorvel.ImageSummary
    assert (item.image_arn, item.name, item.state) == (image.arn, "workbench", "CREATING")
    assert repr(item) == 'ImageSummary(name="workbench", state="CREATING")'


# ---------------------------------------------------------------------------
# ImageBuild
# ---------------------------------------------------------------------------


def _one_build(aws_env, **fields):
    image = aws_env.model.add_image("workbench")
    build = image.versions[0].builds[0]
    for name, value in fields.items():
        setattr(build, name, value)
    return image, build


def test_a_listed_build_has_no_snapshot_sizes(aws_env, plane):
    image, build = _one_build(aws_env, created_at=1700000000.5)
    (listed,) = plane.list_image_builds("workbench", "1")
    assert type(listed) is quorvel.ImageBuild
    assert (listed.image_arn, listed.image_version, listed.build_id, listed.build_state) == (
        image.arn, "1", build.build_id, "SUCCEEDED")
    assert (listed.architecture, listed.chipset, listed.chipset_generation) == ("ARM_64", "GRAVITON", "4")
    assert listed.state_reason is None and listed.created_at == 1700000000.5
    assert [listed.memory_snapshot_size_in_bytes, listed.code_install_size_in_bytes,
            listed.disk_snapshot_size_in_bytes] == [None, None, None]
    assert repr(listed) == f"ImageBuild({build.build_id} SUCCEEDED (chipset generation 4))"


@pytest.mark.parametrize(
    "snapshot,reason,sizes,tail",
    [
        (None, None, [None, None, None], ""),
        ({}, None, [None, None, None], ""),
        ({"codeInstallSizeInBytes": 2, "diskSnapshotSizeInBytes": 3}, None, [None, 2, 3],
         ", code 2 bytes, disk 3 bytes"),
        ({"memorySnapshotSizeInBytes": 1, "codeInstallSizeInBytes": 2, "diskSnapshotSizeInBytes": 2**64 - 1},
         "hook timed out", [1, 2, 2**64 - 1],
         " \u2014 hook timed out, memory 1 bytes, code 2 bytes, disk 18446744073709551615 bytes"),
    ],
)
def test_a_described_build_adds_the_sizes_it_has(aws_env, plane, snapshot, reason, sizes, tail):
    _, build = _one_build(aws_env, snapshot=snapshot, state_reason=reason, build_state="FAILED")
    got = plane.get_image_build("workbench", "1", build.build_id)
    assert [got.memory_snapshot_size_in_bytes, got.code_install_size_in_bytes,
            got.disk_snapshot_size_in_bytes] == sizes
    assert got.state_reason == reason
    assert repr(got) == f"ImageBuild({build.build_id} FAILED (chipset generation 4){tail})"


# ---------------------------------------------------------------------------
# ImageVersion
# ---------------------------------------------------------------------------

FULL_REQUEST = {
    "baseImageArn": "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1",
    "baseImageVersion": "2",
    "buildRoleArn": "arn:aws:iam::123456789012:role/build",
    "codeArtifact": {"uri": "s3://bucket/workbench/artifact.zip"},
    "description": "the bench",
    "resources": [{"minimumMemoryInMiB": 4096}, {"minimumMemoryInMiB": 1}],
    "egressNetworkConnectors": ["arn:c1"],
    "additionalOsCapabilities": ["ALL"],
    "environmentVariables": {"B": "2", "A": "1"},
    "tags": {"team": "x"},
}


def test_image_version_reads_back_what_the_version_was_built_with(aws_env, plane):
    image = aws_env.model.add_image("workbench", request=FULL_REQUEST)
    version = image.versions[0]
    version.updated_at = 1700000001.0
    (got,) = plane.list_image_versions("workbench")
    assert type(got) is quorvel.ImageVersion
    assert (got.image_arn, got.image_version, got.state, got.status, got.is_active) == (
        image.arn, "1", "CREATED", "ACTIVE", True)
    assert got.created_at == version.created_at and got.updated_at == 1700000001.0
    assert got.base_image_arn == FULL_REQUEST["baseImageArn"] and got.base_image_version == "2"
    assert got.build_role_arn == FULL_REQUEST["buildRoleArn"]
    assert got.code_artifact_uri == "s3://bucket/workbench/artifact.zip"
    assert got.description == "the bench" and got.minimum_memory_mib == 4096
    assert got.egress_network_connectors == ["arn:c1"] and got.additional_os_capabilities == ["ALL"]
    env = got.environment_variables
    assert env == {"A": "1", "B": "2"} and list(env) == ["A", "B"]
    env["A"] = "changed"
    assert got.environment_variables == {"A": "1", "B": "2"}  # a new dict on every read
    assert got.tags == {"team": "x"} and got.state_reason is None
    assert repr(got) == "ImageVersion(1 CREATED / ACTIVE)"


def test_image_version_without_the_optional_members(aws_env, plane):
    aws_env.model.add_image("workbench", request={"resources": []})
    (got,) = plane.list_image_versions("workbench")
    assert got.minimum_memory_mib is None
    for name in ("base_image_version", "description", "egress_network_connectors", "additional_os_capabilities",
                 "environment_variables", "tags", "updated_at", "state_reason"):
        assert getattr(got, name) is None, name


def test_image_version_status_is_read_exactly(aws_env, control_plane, plane):
    image = aws_env.model.add_image("workbench")
    wire = image.versions[0].wire(image.arn)
    control_plane.reply("ListZarizovImageVersions",
                        json={"items": [{**wire, "status": "active", "stateReason": "retired by hand",
                                         "state": "UPDATED"}]})
    (got,) = plane.list_image_versions("workbench")
    assert got.status == "active" and got.is_active is False
    assert repr(got) == "ImageVersion(1 UPDATED / active (retired by hand))"


# ---------------------------------------------------------------------------
# Hook timeouts
# ---------------------------------------------------------------------------

HOOK_REFUSAL = (
    "{field} timeout of {n}s is outside the accepted range 1..{ceiling} (service model 2025-09-09). The two hook "
    "families have ceilings 60x apart \u2014 {field} caps at {ceiling}s while the other family caps at {other}s "
    "\u2014 because a build hook waits on a Dockerfile and a run hook waits on a daemon that is already booted "
    "(docs/PLATFORM.md, 'The `runHookPayload` ceiling is 4096 bytes, and the service model states it')."
)
HOOKS = [
    (quorvel.RunHookTimeout, "zarizovHooks", 60, 3600),
    (quorvel.BuildHookTimeout, "zarizovImageHooks", 3600, 60),
]


@pytest.mark.parametrize("cls,field,ceiling,other", HOOKS)
def test_hook_timeouts_accept_their_range(cls, field, ceiling, other):
    assert cls.MAX_SECS == ceiling
    assert repr(cls(1)) == f"{cls.__name__}(1)"
    assert repr(cls(seconds=ceiling)) == f"{cls.__name__}({ceiling})"
    assert cls.__text_signature__ == "(seconds)"
    for n in (0, ceiling + 1, 2**32 - 1):
        with pytest.raises(quorvel.InvalidArgError) as refused:
            cls(n)
        assert str(refused.value) == HOOK_REFUSAL.format(field=field, n=n, ceiling=ceiling, other=other)


@pytest.mark.parametrize("cls", [h[0] for h in HOOKS])
@pytest.mark.parametrize("value,error", [("30", TypeError), (30.0, TypeError), (None, TypeError),
                                         (-1, OverflowError), (2**32, OverflowError)])
def test_hook_timeout_arguments_must_be_u32(cls, value, error):
    with pytest.raises(error) as refused:
        cls(value)
    assert refused.value.__notes__ == ["while processing 'seconds'"]


def test_run_hook_timeout_reads_as_seconds():
    t = quorvel.RunHookTimeout(30)
    assert t.seconds == 30 and str(t) == "30s" and str(quorvel.RunHookTimeout(60)) == "60s"
    with pytest.raises(TypeError):
        quorvel.RunHookTimeout()
    with pytest.raises(TypeError):
        quorvel.RunHookTimeout(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'secs'"):
        quorvel.RunHookTimeout(secs=1)


def test_the_two_hook_timeouts_are_distinct_classes():
    assert not issubclass(quorvel.RunHookTimeout, quorvel.BuildHookTimeout)
    assert not isinstance(quorvel.BuildHookTimeout(30), quorvel.RunHookTimeout)
    assert quorvel.BuildHookTimeout.__doc__.endswith("A timeout for the `ready` or `validate` image-build hook")
