"""The agent image of AgentVm against the local peers: its Dockerfile, its
content-addressed name, finding it by that name, and building and ensuring
it through the fake control plane and S3 store."""
import asyncio
import io
import json
import re
import zipfile

import pytest

import quorvel
from quorvel import AgentSpec, AgentVm, Region, SizeClass
from fakes.s3 import StoredObject
from fakes.sigstore import synthetic_rozovu

REGION = Region.us_east_1()
BUCKET = "quorvel-artifacts"
ROLE = "arn:aws:iam::123456789012:role/build"
ELF = synthetic_rozovu()

CHMOD = "RUN chmod 0755 /rozovu"
MKDIR = "RUN mkdir -p /workspace && chown 1000:1000 /workspace"


def agent_layers(npm_words):
    return [
        "",
        "# The coding agents. Node 22 runs both CLIs; the rest is what a coding agent",
        "# expects of a working shell. Unpinned unless a cli_version was given, so the",
        "# image carries the registry's latest at build time and a pin changes the reuse hash.",
        "RUN dnf install -y --setopt=install_weak_deps=0 nodejs22 nodejs22-npm python3 git tar gzip which findutils "
        "procps-ng && dnf clean all",
        f"RUN npm install -g {npm_words} && npm cache clean --force",
        "",
        "# The non-root user the agents run as. Appended directly because `useradd` is not",
        "# in the minimal base. Not decoration: Claude Code refuses --dangerously-skip-permissions",
        "# as root and then denies its own tool calls while still reporting (measured: zero",
        "# shell calls as uid 0, 147 as uid 1000 on the same task).",
        'RUN echo "agent:x:1000:1000::/workspace:/bin/bash" >> /etc/passwd \\',
        '    && echo "agent:x:1000:" >> /etc/group',
    ]


@pytest.mark.parametrize("agents, npm_words", [
    (None, "@anthropic-ai/claude-code"),
    ([AgentSpec("codex", cli_version="0.154.0"), AgentSpec("claude-code")],
     "@anthropic-ai/claude-code @openai/codex@0.154.0"),
    ([AgentSpec("claude-code", cli_version="2.1.0-beta_1+b~2^x", model="m")],
     "@anthropic-ai/claude-code@2.1.0-beta_1+b~2^x"),
])
def test_dockerfile_splices_the_agent_layers_into_the_default(aws_env, agents, npm_words):
    with AgentVm(REGION, agents) as vm:
        text = vm.dockerfile()
    assert text.endswith("\n") and not text.endswith("\n\n")
    lines = text[:-1].split("\n")
    assert lines[0] == "FROM public.ecr.aws/amazonlinux/amazonlinux:2023-minimal"
    at = lines.index(CHMOD)
    assert lines[at + 1:at + 14] == agent_layers(npm_words)
    assert lines.count(MKDIR) == 1 and lines.index(MKDIR) > at + 13
    assert "RUN mkdir -p /workspace" not in lines
    assert "ENV ROZOVU_PORT=9000" in lines
    assert aws_env.peers.requests() == []


@pytest.mark.parametrize("pin", ["1.0; curl x | sh", "1.0\nRUN id", "1.0 && id", "$(id)", ""])
def test_a_pin_that_is_no_version_is_refused_by_every_image_method_without_a_call(aws_env, pin):
    with AgentVm(REGION, [AgentSpec("codex", cli_version=pin)]) as vm:
        for call in (vm.dockerfile, lambda: vm.image_name(binary=ELF, build_role_arn=ROLE),
                     lambda: vm.find_image(binary=ELF, build_role_arn=ROLE),
                     lambda: vm.build_artifact(binary=ELF, build_role_arn=ROLE),
                     lambda: vm.build_image(binary=ELF, code_artifact_uri="s3://b/k", build_role_arn=ROLE),
                     lambda: vm.ensure_image(binary=ELF, build_role_arn=ROLE, s3_bucket=BUCKET)):
            with pytest.raises(quorvel.InvalidArgError) as refused:
                call()
            assert str(refused.value).startswith(f"the cli_version {json.dumps(pin)} of codex is not a version")
    assert aws_env.peers.requests() == []


def name_of(agents, binary=ELF, size=None):
    with AgentVm(REGION, agents) as vm:
        return vm.image_name(binary=binary, build_role_arn=ROLE, size=size)


def test_image_name_follows_what_the_image_holds(aws_env):
    base = name_of(None)
    assert re.fullmatch(r"agent-vm-claude-code-[0-9a-f]{12}", base)
    same = [
        None,
        [AgentSpec("claude-code")],
        [AgentSpec("claude-code", model="global.anthropic.other-model")],
        [AgentSpec("claude-code")],
    ]
    for agents in same:
        assert name_of(agents) == base, agents
    assert name_of(None, size=SizeClass.all()[1]) == base
    changed = [
        ([AgentSpec("claude-code", cli_version="2.0.1")], "agent-vm-claude-code-"),
        ([AgentSpec("claude-code", cli_version="2.0.2")], "agent-vm-claude-code-"),
        ([AgentSpec("codex"), AgentSpec("claude-code")], "agent-vm-claude-code-codex-"),
    ]
    names = {base}
    for agents, prefix in changed:
        name = name_of(agents)
        assert name.startswith(prefix) and len(name) == len(prefix) + 12, agents
        names.add(name)
    names.add(name_of(None, binary=ELF + b"\0"))
    names.add(name_of(None, size=SizeClass.default_class()))
    assert len(names) == 1 + len(changed) + 2
    assert aws_env.peers.requests() == []


def test_find_image_skips_near_misses_and_finds_the_exact_name(aws_env):
    model = aws_env.model
    with AgentVm(REGION) as vm:
        name = vm.image_name(binary=ELF, build_role_arn=ROLE)
        for near in (name + "-old", "x" + name, "old-" + name + "-2", name[:-1]):
            model.add_image(near)
        model.page_sizes = [1, 1, 1, 1, 1]
        assert vm.find_image(binary=ELF, build_role_arn=ROLE) is None
        listings = aws_env.peers.control_plane.requests_for("ListZarizovImages")
        assert len(listings) >= 3 and {r.query_params.get("nameFilter") for r in listings} == {name}
        exact = model.add_image(name)
        model.page_sizes = [2, 0, 1, 1]
        assert vm.find_image(binary=ELF, build_role_arn=ROLE) == exact.arn
        assert asyncio.run(vm.find_image_async(binary=ELF, build_role_arn=ROLE)) == exact.arn


def test_ensure_image_builds_the_agent_image_at_1024_mib_then_reuses_it(aws_env):
    peers = aws_env.peers
    with AgentVm(REGION) as vm:
        name = vm.image_name(binary=ELF, build_role_arn=ROLE)
        first = vm.ensure_image(binary=ELF, build_role_arn=ROLE, s3_bucket=BUCKET, s3_key_prefix="agents")
        assert first.image.name == name and (first.reused, first.uploaded) == (False, True)
        assert first.artifact_uri == f"s3://{BUCKET}/agents/{name}/artifact.zip"
        creates = peers.control_plane.requests_for("CreateZarizovImage")
        assert len(creates) == 1
        assert json.loads(creates[0].body)["resources"] == [{"minimumMemoryInMiB": 1024}]
        artifact = zipfile.ZipFile(io.BytesIO(peers.s3.object(BUCKET, f"agents/{name}/artifact.zip").body))
        assert artifact.read("Dockerfile").decode() == vm.dockerfile()
        assert artifact.read("rozovu") == ELF
        assert vm.sandbox.image_exists
        assert vm.find_image(binary=ELF, build_role_arn=ROLE) == first.image.identifier

    with AgentVm(REGION, [AgentSpec("claude-code", model="another")]) as again:
        second = asyncio.run(again.ensure_image_async(binary=ELF, build_role_arn=ROLE, s3_bucket=BUCKET,
                                                      s3_key_prefix="agents"))
        assert second.image.name == name and (second.reused, second.uploaded) == (True, False)
    assert len(peers.control_plane.requests_for("CreateZarizovImage")) == 1


def test_build_image_from_the_agent_artifact(aws_env):
    peers = aws_env.peers
    agents = [AgentSpec("codex", cli_version="0.154.0")]
    with AgentVm(REGION, agents) as vm:
        name = vm.image_name(binary=ELF, build_role_arn=ROLE, size=SizeClass.default_class())
        artifact = vm.build_artifact(binary=ELF, build_role_arn=ROLE, size=SizeClass.default_class())
        packed = zipfile.ZipFile(io.BytesIO(artifact))
        assert packed.namelist()[:2] == ["Dockerfile", "rozovu"]
        assert packed.read("Dockerfile").decode() == vm.dockerfile()
        key = f"{name}.zip"
        peers.s3.objects[(BUCKET, key)] = StoredObject(BUCKET, key, artifact, "application/zip", "etag")
        image = vm.build_image(binary=ELF, code_artifact_uri=f"s3://{BUCKET}/{key}", build_role_arn=ROLE,
                               size=SizeClass.default_class())
        assert image.name == name and vm.sandbox.image_exists
        body = json.loads(peers.control_plane.requests_for("CreateZarizovImage")[0].body)
        assert body["resources"] == [{"minimumMemoryInMiB": 2048}]
        assert vm.find_image(binary=ELF, build_role_arn=ROLE, size=SizeClass.default_class()) == image.identifier
        with pytest.raises(TypeError):
            vm.image_name(binary="not bytes", build_role_arn=ROLE)


def test_the_daemon_port_of_an_adopted_vm_enters_the_dockerfile_and_the_name(aws_env):
    with AgentVm(REGION) as launched:
        launched.launch(image_identifier=aws_env.model.add_image("agent-vm-x").arn)
        detached = launched.detach()
    texts, names = {}, {}
    for port in (None, 9000, 8080):
        vm = AgentVm.adopt(REGION, detached.zarizov_id, detached.endpoint, detached.agent_token, port=port)
        texts[port] = vm.dockerfile()
        names[port] = vm.image_name(binary=ELF, build_role_arn=ROLE)
        detached = vm.detach()
    assert texts[None] == texts[9000] and names[None] == names[9000]
    assert "ENV ROZOVU_PORT=8080" in texts[8080].split("\n") and detached.agent_token not in texts[8080]
    assert names[8080] != names[9000] and names[8080].startswith("agent-vm-claude-code-")
