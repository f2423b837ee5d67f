"""Images against the local peers: ensure_image through upload, create, the
fake build that unpacks and checks the artifact, reuse, force, rebuilds and
the race of two processes; build_image, preflight, build_artifact and the
managed base listing."""

from __future__ import annotations

import hashlib
import io
import json
import math
import os
import pathlib
import subprocess
import sys
import threading
import zipfile

import pytest

import quorvel
from fakes.control_plane import error_reply
from fakes.sigstore import synthetic_rozovu
from fakes.s3 import StoredObject

REGION = quorvel.Region.parse("us-east-1")
BUCKET = "quorvel-artifacts"
ROLE = "arn:aws:iam::123456789012:role/build"
ELF = synthetic_rozovu()
TASK = "FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal\nENV GREETING=hello\nCOPY app.py /app/app.py\n"


@pytest.fixture
def context(tmp_path):
    root = tmp_path / "ctx"
    (root / "lib").mkdir(parents=True)
    (root / "app.py").write_text("print('hi')\n")
    (root / "lib" / "util.py").write_text("X = 1\n")
    (root / "run.sh").write_text("#!/bin/sh\n")
    (root / "run.sh").chmod(0o755)
    (root / "outside").symlink_to("/etc/hostname")
    return root


def ensure(sandbox, context, **kw):
    args = dict(name_prefix="My.Task", binary=ELF, dockerfile=quorvel.wrap_dockerfile(TASK), s3_bucket=BUCKET,
                build_role_arn=ROLE, context_dir=str(context), s3_key_prefix="team/images")
    args.update(kw)
    return sandbox.ensure_image(**args)


def test_ensure_builds_then_reuses_and_run_launches_it(aws_env, context):
    peers = aws_env.peers
    with quorvel.Sandbox(REGION) as sandbox:
        first = ensure(sandbox, context)
        assert (first.reused, first.uploaded) == (False, True)
        name = first.image.name
        assert name.startswith("My-Task-") and len(name) == len("My-Task-") + 12
        assert first.artifact_uri == f"s3://{BUCKET}/team/images/{name}/artifact.zip"
        assert repr(first) == f'EnsuredImage(name="{name}", reused=False, uploaded=True)'
        assert first.warnings == ["skipped outside: it is a symlink, which the build artifact cannot carry; copy the "
                                  "file it points to into the context instead"]
        puts = peers.s3.requests_for("PutObject")
        assert [(r.extra.get("bucket"), r.extra.get("key")) for r in puts] == [
            (BUCKET, f"team/images/{name}/artifact.zip")]
        creates = peers.control_plane.requests_for("CreateZarizovImage")
        assert len(creates) == 1
        assert json.loads(creates[0].body)["codeArtifact"]["uri"] == first.artifact_uri
        artifact = peers.s3.object(BUCKET, f"team/images/{name}/artifact.zip").body
        assert zipfile.ZipFile(io.BytesIO(artifact)).namelist() == [
            "Dockerfile", "rozovu", "app.py", "lib/util.py", "run.sh"]

        # run() with no image launches the ensured one, whose daemon is the packed one.
        session = sandbox.run()
        assert sandbox.launch_image_arn == first.image.identifier
        daemon = peers.guests.last
        assert daemon.image_env["GREETING"] == "hello"
        assert daemon.daemon_sha256 == hashlib.sha256(ELF).hexdigest()
        assert session is not None

        puts_before = len(peers.s3.requests_for("PutObject"))
        again = ensure(sandbox, context)
        assert (again.reused, again.uploaded) == (True, False)
        assert again.image.name == name
        assert len(peers.s3.requests_for("PutObject")) == puts_before

        forced = ensure(sandbox, context, force=True)
        assert (forced.reused, forced.uploaded) == (False, True)
        assert len(peers.control_plane.requests_for("DeleteZarizovImage")) == 1


def test_a_failed_image_is_deleted_and_rebuilt(aws_env, context):
    model = aws_env.peers.control_plane.model
    with quorvel.Sandbox(REGION) as sandbox:
        name = ensure(sandbox, context).image.name
        image = next(i for i in model.images.values() if i.name == name)
        image._enter("CREATE_FAILED")
        rebuilt = ensure(sandbox, context)
        assert (rebuilt.reused, rebuilt.uploaded) == (False, True)
        assert rebuilt.image.state == "CREATED"


def test_delete_failed_names_the_image_and_the_way_out(aws_env, context):
    model = aws_env.peers.control_plane.model
    with quorvel.Sandbox(REGION) as sandbox:
        built = ensure(sandbox, context)
        image = next(i for i in model.images.values() if i.name == built.image.name)
        image._enter("CREATE_FAILED")
        model.image_delete_states = ("DELETING", "DELETE_FAILED")
        with pytest.raises(quorvel.PlatformError) as caught:
            ensure(sandbox, context)
        assert str(caught.value) == (
            f"image {built.image.identifier} reports DELETE_FAILED, so its name cannot be freed for a rebuild. "
            "Delete it by hand (`aws lambda-dazoduve delete-zarizov-image`), or pass a different name prefix.")


def test_an_ignored_file_the_dockerfile_copies_fails_the_build_naming_it(aws_env, context):
    (context / ".dockerignore").write_text("app.py\n")
    with quorvel.Sandbox(REGION) as sandbox:
        with pytest.raises(quorvel.ZarizovError) as caught:
            ensure(sandbox, context)
    assert "COPY source app.py is not in the code artifact" in str(caught.value)


def test_local_refusals_come_before_any_call(aws_env, context):
    peers = aws_env.peers
    cases = [
        (dict(s3_bucket="Bad_Bucket"), quorvel.InvalidArgError, "the S3 bucket \"Bad_Bucket\" is not a bucket name"),
        (dict(name_prefix="..."), quorvel.InvalidArgError, "the image name prefix \"...\" has no character"),
        (dict(s3_key_prefix="a\nb"), quorvel.InvalidArgError, "carries a control character"),
        (dict(wait_timeout=-1.0), quorvel.InvalidArgError, ""),
        (dict(wait_timeout=math.nan), quorvel.InvalidArgError, ""),
        (dict(binary=b"#!/bin/sh\n"), quorvel.PreconditionError, "the daemon binary is not an ELF binary at all"),
        (dict(dockerfile="RUN x\n"), quorvel.InvalidArgError, "the Dockerfile has no FROM"),
        (dict(build_role_arn="build"), quorvel.InvalidArgError, "buildRoleArn \"build\" is 5 characters"),
        (dict(context_dir="/nonexistent/ctx"), quorvel.InvalidArgError, "the build context /nonexistent/ctx is not"),
    ]
    with quorvel.Sandbox(REGION) as sandbox:
        for change, kind, text in cases:
            with pytest.raises(kind) as caught:
                ensure(sandbox, context, **change)
            assert text in str(caught.value), change
    assert peers.requests() == []


def test_two_processes_ensuring_the_same_inputs_make_one_image(aws_env, context):
    peers = aws_env.peers
    both_described = threading.Barrier(2, timeout=60)

    def absent(request):
        both_described.wait()
        return error_reply(404, "ResourceNotFoundException", "Image not found")

    peers.control_plane.reply_with("GetZarizovImage", absent, times=2)
    program = (
        "import sys, quorvel\n"
        "with quorvel.Sandbox(quorvel.Region.parse('us-east-1')) as s:\n"
        "    e = s.ensure_image(name_prefix='race', binary=open(sys.argv[1], 'rb').read(), dockerfile=sys.argv[2],\n"
        f"        s3_bucket='{BUCKET}', build_role_arn='{ROLE}', context_dir=sys.argv[3])\n"
        "    print(e.reused, e.uploaded, e.image.name)\n")
    binary = context.parent / "rozovu"
    binary.write_bytes(ELF)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    procs = [subprocess.Popen([sys.executable, "-c", program, str(binary), quorvel.wrap_dockerfile(TASK),
                               str(context)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    outs = [p.communicate(timeout=120) for p in procs]
    assert all(p.returncode == 0 for p in procs), outs
    results = sorted(o[0].split() for o in outs)
    assert [r[:2] for r in results] == [["False", "True"], ["True", "True"]]
    assert results[0][2] == results[1][2]
    assert len(peers.control_plane.requests_for("CreateZarizovImage")) == 2  # one wins, one is refused
    assert len(peers.control_plane.model.images) == 1
    bodies = [r.body for r in peers.s3.requests_for("PutObject")]
    assert len(bodies) == 2 and bodies[0] == bodies[1]


# ---- build_image, preflight ---------------------------------------------------------------

def build_args(**kw):
    args = dict(name="img-1", binary=ELF, code_artifact_uri=f"s3://{BUCKET}/img-1/artifact.zip", build_role_arn=ROLE)
    args.update(kw)
    return args


def test_preflight_refuses_exactly_what_build_image_would_with_no_call(aws_env, tmp_path):
    (tmp_path / "two").mkdir()
    for name in ("pyproject.toml", "uv.lock", "Cargo.toml", "Cargo.lock"):
        (tmp_path / "two" / name).write_text("x")
    cases = [
        dict(log_stream="s"),
        dict(name="my.image"),
        dict(tags={"a,b": "v"}),
        dict(dockerfile="FROM alpine\nCMD [\"/rozovu\"]\n"),
        dict(binary=b"\x7fELF" + bytes(16)),
        dict(project_dir=str(tmp_path / "two")),
    ]
    with quorvel.Sandbox(REGION) as sandbox:
        assert sandbox.preflight(**build_args()) is None
        for change in cases:
            with pytest.raises(quorvel.ZarizovError) as preflighted:
                sandbox.preflight(**build_args(**change))
            with pytest.raises(quorvel.ZarizovError) as built:
                sandbox.build_image(**build_args(**change))
            assert (type(preflighted.value), str(preflighted.value)) == (type(built.value), str(built.value)), change
    assert aws_env.peers.requests() == []


def test_build_image_from_an_uploaded_artifact_becomes_the_launch_image(aws_env):
    with quorvel.Sandbox(REGION) as sandbox:
        artifact = sandbox.build_artifact(name="img-1", binary=ELF, code_artifact_uri="unused", build_role_arn=ROLE)
        aws_env.peers.s3.objects[(BUCKET, "img-1/artifact.zip")] = StoredObject(
            BUCKET, "img-1/artifact.zip", artifact, "application/zip", "etag")
        image = sandbox.build_image(**build_args())
        assert image.name == "img-1" and sandbox.image_exists
        sandbox.run()
        assert sandbox.launch_image_arn == image.identifier


# ---- build_artifact -----------------------------------------------------------------------

ARTIFACT_PROGRAM = r"""
import os, sys, time, pathlib, quorvel
project = pathlib.Path(sys.argv[1])
project.mkdir()
names = ["uv.lock", "pyproject.toml"] if sys.argv[2] == "reversed" else ["pyproject.toml", "uv.lock"]
for name in names:
    (project / name).write_text("content of " + name)
    os.utime(project / name, (float(sys.argv[3]), float(sys.argv[3])))
with quorvel.Sandbox(quorvel.Region.parse("us-east-1")) as s:
    data = s.build_artifact(name="img", binary=open(sys.argv[4], "rb").read(), code_artifact_uri="s3://b/k",
                            build_role_arn="arn:aws:iam::123456789012:role/b", project_dir=str(project))
sys.stdout.buffer.write(data)
"""


def test_build_artifact_bytes_depend_on_the_inputs_only(aws_env, tmp_path):
    binary = tmp_path / "rozovu"
    binary.write_bytes(ELF)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(quorvel.__file__).parent), env.get("PYTHONPATH", "")])
    outputs = []
    for i, (tz, umask, order, mtime) in enumerate([("UTC", "022", "plain", "1000000000"),
                                                   ("Asia/Kolkata", "077", "reversed", "1700000000")]):
        script = f"umask {umask}; exec \"$@\""
        done = subprocess.run(["sh", "-c", script, "sh", sys.executable, "-c", ARTIFACT_PROGRAM,
                               str(tmp_path / f"p{i}"), order, mtime, str(binary)],
                              env={**env, "TZ": tz, "LC_ALL": "C"}, capture_output=True, timeout=60)
        assert done.returncode == 0, done.stderr
        outputs.append(done.stdout)
    assert outputs[0] == outputs[1]
    path = tmp_path / "a.zip"
    path.write_bytes(outputs[0])
    assert subprocess.run(["unzip", "-tq", str(path)], capture_output=True).returncode == 0
    infos = zipfile.ZipFile(path).infolist()
    assert [i.filename for i in infos] == ["Dockerfile", "rozovu", "pyproject.toml", "uv.lock"]
    assert {i.date_time for i in infos} == {(1980, 1, 1, 0, 0, 0)}
    assert [oct(i.external_attr >> 16) for i in infos] == ["0o100644", "0o100755", "0o100644", "0o100644"]
    assert all(i.extra == b"" and i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
    dockerfile = zipfile.ZipFile(path).read("Dockerfile").decode()
    assert "COPY pyproject.toml uv.lock ./" in dockerfile and "ENV ROZOVU_PORT=9000" in dockerfile


def test_build_artifact_packs_the_given_dockerfile(aws_env):
    with quorvel.Sandbox(REGION) as sandbox:
        data = sandbox.build_artifact(name="i", binary=ELF, code_artifact_uri="u", build_role_arn=ROLE,
                                      dockerfile="FROM x\n")
        assert zipfile.ZipFile(io.BytesIO(data)).read("Dockerfile") == b"FROM x\n"
        with pytest.raises(quorvel.PreconditionError):
            sandbox.build_artifact(name="i", binary=b"", code_artifact_uri="u", build_role_arn=ROLE)


# ---- managed_base_versions ----------------------------------------------------------------

def test_managed_base_versions(aws_env):
    model = aws_env.peers.control_plane.model
    model.managed_images["us-east-1"][0]["versions"] = ["1", "2", "3"]
    model.page_size = 1
    arn = "arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1"
    with quorvel.Sandbox(REGION) as sandbox:
        with pytest.raises(quorvel.PreconditionError) as caught:
            sandbox.managed_base_versions("al2023-1")
        assert str(caught.value) == (
            "ListManagedZarizovImageVersions needs the managed base's full ARN, not \"al2023-1\". The service "
            "answers `ValidationException: Invalid ARN format: al2023-1` for a bare name (measured 2026-08-16), "
            "which names the value without saying which member wanted an ARN. `BaseImage::al2023().arn(region)` "
            "builds one \u2014 arn:aws:lambda:us-east-1:aws:zarizov-image:al2023-1.")
        assert aws_env.peers.requests() == []
        versions = sandbox.managed_base_versions(base_image_arn=arn)
    pages = aws_env.peers.control_plane.requests_for("ListManagedZarizovImageVersions")
    assert len(pages) == 3
    assert [v.image_version for v in versions] == ["1", "2", "3"]


def test_base_image_and_wrap_dockerfile_faces():
    assert quorvel.BaseImage("n", "r", "") .working_dir == quorvel.BaseImage("n", "r").working_dir == ""
    assert repr(quorvel.BaseImage("n", "r", "/w")) == 'BaseImage(name="n", docker_ref="r")'
    derived = quorvel.BaseImage.from_dockerfile("FROM --platform=linux/arm64 repo/img@sha256:ab\n")
    assert (derived.name, derived.docker_ref) == ("al2023-1", "repo/img@sha256:ab")
    with pytest.raises(quorvel.InvalidArgError):
        quorvel.BaseImage.from_dockerfile("RUN x")
    with pytest.raises(quorvel.InvalidArgError):
        quorvel.wrap_dockerfile("FROM a", port=0)
    assert "EXPOSE 8080\n" in quorvel.wrap_dockerfile("FROM a", port=8080)
