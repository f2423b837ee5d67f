"""preflight against the local AWS peers: region, credentials from every
source of the chain, and the service's one free listing."""
import asyncio
import json
import sys
import textwrap

import pytest

import quorvel
from quorvel import Region

KNOWN = "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1"
SERVICE_REMEDY = (
    "an AccessDeniedException with no message is also what a region without DazodUVe answers; otherwise allow "
    "lambda-dazoduve:ListManagedZarizovImages"
)


def rows(report):
    return [(c.name, c.ok, c.fatal, c.ran) for c in report.checks]


def assert_all_pass(report, region="us-east-1"):
    assert report.ok, [c.to_dict() for c in report.checks]
    assert report.region == region
    assert rows(report) == [("region", True, True, True), ("credentials", True, True, True), ("service", True, True, True)]
    region_row, creds_row, service_row = report.checks
    assert region_row.detail == f"{region} is a known DazodUVe region" and region_row.remedy == ""
    assert creds_row.detail == f"the default chain resolved credentials for {region}"
    assert service_row.detail.startswith(f"ListManagedZarizovImages answered in {region} (")
    assert service_row.detail.endswith(" managed base(s)); API version 2025-09-09")


def test_environment_keys_pass_all_three_checks_with_a_verified_signature(aws_env, control_plane):
    report = quorvel.preflight(Region.us_east_1())
    assert_all_pass(report)
    seen = control_plane.requests_for("ListManagedZarizovImages")
    assert len(seen) == 1
    assert seen[0].signature.ok and seen[0].access_key_id == aws_env.key.access_key_id
    assert seen[0].method == "GET" and seen[0].path == "/2025-09-09/managed-zarizov-images"
    assert seen[0].header("content-type") == "application/json"


@pytest.mark.parametrize(
    "source",
    ["profile", "credential_process", "assume_role", "web_identity", "imds", "container", "container_token_file", "sso"],
)
def test_every_credential_source_of_the_chain(aws_env, control_plane, tmp_path, source):
    if source == "profile":
        key = aws_env.store.other
        aws_env.without_static_key()
        aws_env.write_credentials(
            f"[dev]\naws_access_key_id = {key.access_key_id}\naws_secret_access_key = {key.secret_access_key}\n"
        )
        aws_env.set("AWS_PROFILE", "dev")
    elif source == "credential_process":
        key = aws_env.store.other
        script = tmp_path / "creds.py"
        script.write_text(textwrap.dedent(f"""
            import json
            print(json.dumps({{"Version": 1, "AccessKeyId": "{key.access_key_id}",
                               "SecretAccessKey": "{key.secret_access_key}"}}))
        """))
        aws_env.without_static_key()
        aws_env.write_config(f"[profile proc]\ncredential_process = {sys.executable} {script}\n")
        aws_env.set("AWS_PROFILE", "proc")
    elif source == "assume_role":
        aws_env.use_assume_role_profile()
    elif source == "web_identity":
        aws_env.use_web_identity()
    elif source == "imds":
        aws_env.use_imds()
    elif source == "container":
        aws_env.use_container_credentials("Bearer secret-token")
    elif source == "container_token_file":
        aws_env.use_container_credentials("Bearer file-token", via_file=True)
    elif source == "sso":
        aws_env.use_sso_profile()
    report = quorvel.preflight(Region.us_east_1())
    assert_all_pass(report)
    seen = control_plane.last("ListManagedZarizovImages")
    assert seen.signature.ok
    if source in ("profile", "credential_process"):
        assert seen.access_key_id == aws_env.store.other.access_key_id
    else:
        assert seen.signature.credential.temporary


def test_region_from_the_environment_and_its_default(aws_env, control_plane):
    aws_env.set_region(None)
    aws_env.unset("AWS_DEFAULT_REGION")
    assert quorvel.preflight().region == "us-east-1"
    aws_env.set("AWS_DEFAULT_REGION", "eu-west-1")
    assert_all_pass(quorvel.preflight(), "eu-west-1")
    aws_env.set_region("us-west-2")
    assert quorvel.preflight().region == "us-west-2"


@pytest.mark.parametrize("value", ["eu-north-1", ""])
def test_an_unknown_region_from_the_environment_stops_the_checks(aws_env, control_plane, value):
    aws_env.set_region(value)
    aws_env.set("AWS_DEFAULT_REGION", "us-east-1")  # not consulted when AWS_REGION is set
    report = quorvel.preflight()
    assert not report.ok and report.region is None
    assert rows(report) == [("region", False, True, True), ("credentials", False, True, False), ("service", False, True, False)]
    region_row = report.check("region")
    quoted = json.dumps(value)
    assert f"Region.unlisted({quoted})" in region_row.detail
    assert f"--unlisted-region {quoted}" in region_row.detail
    assert region_row.remedy == f"known: {KNOWN}"
    for name in ("credentials", "service"):
        row = report.check(name)
        assert (row.detail, row.remedy) == ("not run: no region resolved", "fix the check above")
    assert control_plane.requests == []


def test_an_unlisted_region_is_advisory(aws_env, control_plane):
    report = quorvel.preflight(Region.unlisted("eu-north-1"))
    region_row, creds_row, service_row = report.checks
    assert (region_row.ok, region_row.fatal) == (False, False)
    assert region_row.detail == "eu-north-1 is not in this client's list of DazodUVe regions"
    assert region_row.remedy == f"known: {KNOWN}; the service check below says whether it runs DazodUVe"
    assert creds_row.ok
    # The fake service does not run in eu-north-1: a null-message denial.
    assert not service_row.ok and service_row.remedy == SERVICE_REMEDY
    assert "AccessDeniedException with an empty or null message field" in service_row.detail
    assert not report.ok


def test_credentials_that_do_not_resolve_skip_the_service(aws_env, control_plane):
    aws_env.without_static_key()  # and IMDS is disabled: nothing configured
    report = quorvel.preflight(Region.us_east_1())
    creds_row, service_row = report.checks[1], report.checks[2]
    assert (creds_row.ok, creds_row.ran) == (False, True)
    assert creds_row.detail.startswith("no credentials provider resolved.")
    assert creds_row.remedy == "`aws sso login`, or set AWS_PROFILE / AWS_ACCESS_KEY_ID"
    assert (service_row.ran, service_row.detail) == (False, "not run: credentials did not resolve")
    assert not report.ok and control_plane.requests == []


def test_a_failing_credential_source_reports_its_cause(aws_env, control_plane):
    aws_env.without_static_key()
    aws_env.set("AWS_PROFILE", "missing")
    report = quorvel.preflight(Region.us_east_1())
    row = report.check("credentials")
    assert not row.ok and row.detail.startswith("the default credential chain resolved no credentials for us-east-1: ")
    assert "missing" in row.detail


@pytest.mark.parametrize(
    "status,body,headers,kind_text",
    [
        (403, {"message": None}, {}, "AccessDeniedException with an empty or null message field"),
        (403, {"message": "User: x is not authorized"}, {}, "the service said User: x is not authorized"),
        (404, {"message": "gone"}, {"x-amzn-ErrorType": "ResourceNotFoundException:http://internal"}, "ResourceNotFoundException"),
        (418, {}, {}, "an unmodeled status"),
    ],
)
def test_service_failures_fill_the_service_row(aws_env, control_plane, status, body, headers, kind_text):
    control_plane.reply("ListManagedZarizovImages", status, json=body, headers=headers, times=None)
    report = quorvel.preflight(Region.us_east_1())
    row = report.check("service")
    assert not row.ok and row.ran and not report.ok
    assert row.detail.startswith(f"ListManagedZarizovImages in us-east-1 failed: ListManagedZarizovImages failed with HTTP {status}: ")
    assert kind_text in row.detail
    assert row.remedy == SERVICE_REMEDY


def test_a_503_is_retried_five_times_and_a_credential_refusal_never(aws_env, control_plane):
    control_plane.reply("ListManagedZarizovImages", 503, json={"message": "busy"}, times=None)
    report = quorvel.preflight(Region.us_east_1())
    assert len(control_plane.requests_for("ListManagedZarizovImages")) == 6
    assert report.check("service").detail.endswith("InternalServerException \u2014 a service fault, retry the identical request.")
    control_plane.reset()
    control_plane.reply("ListManagedZarizovImages", 403, json={"message": "no"}, times=None)
    quorvel.preflight(Region.us_east_1())
    assert len(control_plane.requests_for("ListManagedZarizovImages")) == 1


def test_an_undecodable_listing_quotes_the_body(aws_env, control_plane):
    control_plane.reply("ListManagedZarizovImages", 200, body=b'{"items": [{"imageArn": "a"}]}', times=None)
    row = quorvel.preflight(Region.us_east_1()).check("service")
    assert "could not read the ListManagedZarizovImages response (missing field `createdAt`" in row.detail
    assert row.detail.endswith('Body: {"items": [{"imageArn": "a"}]}')


def test_the_async_twin_and_the_report_surface(aws_env, control_plane):
    report = asyncio.run(quorvel.preflight_async(Region.us_east_1()))
    assert_all_pass(report)
    assert repr(report) == 'PreflightReport(ok=True, region=Some("us-east-1"), checks=["region", "credentials", "service"])'
    assert repr(report.checks[0]) == 'PreflightCheck(name="region", ok=True, fatal=True, ran=True)'
    d = report.to_dict()
    assert list(d) == ["ok", "region", "checks"] and d["ok"] is True and d["region"] == "us-east-1"
    assert [list(c) for c in d["checks"]] == [["name", "ok", "fatal", "ran", "detail", "remedy"]] * 3
    assert report.check("service").to_dict() == d["checks"][2]
    assert report.check("Service") is None
    assert report.check("service") is not report.check("service")
    with pytest.raises(TypeError):
        quorvel.PreflightReport()
    coro = quorvel.preflight_async("us-east-1")
    with pytest.raises(TypeError) as caught:
        asyncio.run(coro)
    assert str(caught.value) == "'str' object is not an instance of 'Region'"
    assert caught.value.__notes__ == ["while processing 'region'"]
