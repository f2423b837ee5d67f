"""Installing agent access into an agent VM, and reading back what it was
provisioned with."""
import asyncio
import json
import os
import stat
import subprocess
import time

import pytest

import quorvel
from quorvel import AgentSpec, AgentVm, Region

from fakes.daemon.agent_vm import AgentVmMode

REGION = Region.us_east_1()
NOT_LAUNCHED = "this agent VM has not been launched; call `launch` first."
MARKER = "/workspace/.agent-vm.json"


def launched(aws_env, agents=None):
    vm = AgentVm(REGION, agents)
    vm.launch(image_identifier=aws_env.model.add_image("agent-vm-x").arn)
    return vm


def owner_and_mode(path):
    st = os.stat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def uploads(daemon):
    return [r for r in daemon.requests if r.operation == "WriteFile"]


def test_install_access_writes_three_files_hands_over_the_workspace_and_prompts_find_the_token(aws_env, agent_guests):
    with launched(aws_env) as vm:
        daemon = agent_guests.last
        mode = AgentVmMode.of(daemon)
        token = vm.install_access()
        assert token.region == REGION and token.expires_at > time.time() + 43000
        files = [r.query_params["path"] for r in uploads(daemon)]
        assert files == ["/workspace/.agent-env", MARKER]
        env = mode.guest_file("/workspace/.agent-env")
        assert owner_and_mode(env) == (1000, 1000, 0o600)
        assert owner_and_mode(mode.guest_file(MARKER)) == (1000, 1000, 0o644)
        lines = env.read_text().splitlines()
        assert [l.split("=")[0] for l in lines] == [f'export "{n}"' for n in (
            "HOME", "PATH", "AWS_REGION", "CLAUDE_CODE_USE_BEDROCK", "ANTHROPIC_MODEL", "AWS_BEARER_TOKEN_BEDROCK")]
        chown = daemon.last("ExecStart").json()
        assert chown["user"] == 0 and chown["timeout_sec"] == 60.0
        result = vm.prompt_sync("claude-code", "fix it")
        assert result.exit_code == 0
        assert mode.calls()[-1]["env"]["AWS_BEARER_TOKEN_BEDROCK"] == token.expose()
        # The token travelled in exactly one request: the environment file's upload.
        carrying = [r for r in daemon.requests if token.expose().encode() in r.body or token.expose() in r.target]
        assert carrying == [uploads(daemon)[0]]
        assert quorvel.installed_agents(vm.session) == [AgentSpec.claude_code(model="global.anthropic.claude-opus-5")]


def test_with_codex_three_files_and_a_hostile_model_reads_back_as_itself(aws_env, agent_guests):
    bedrock = aws_env.peers.bedrock
    hostile = 'm"\nbase_url = "https://evil.example"\n'
    with launched(aws_env, [AgentSpec.codex(model=hostile), AgentSpec.claude_code()]) as vm:
        daemon = agent_guests.last
        mode = AgentVmMode.of(daemon)
        token = vm.install_access(ttl_seconds=600)
        assert [(r.query_params["path"], r.query_params.get("mode")) for r in uploads(daemon)] == [
            ("/workspace/.agent-env", "0600"), ("/workspace/.codex/config.toml", "0644"), (MARKER, "0644")]
        import tomllib

        config = tomllib.loads(mode.guest_file("/workspace/.codex/config.toml").read_text())
        assert config["model"] == hostile
        assert config["model_providers"]["bedrock"]["base_url"] == bedrock.base_url
        env_lines = mode.guest_file("/workspace/.agent-env").read_text().splitlines()
        assert len(env_lines) == 8 and sum("AWS_BEARER_TOKEN_BEDROCK" in l for l in env_lines) == 2
        assert json.loads(mode.guest_file(MARKER).read_text()) == {
            "agents": [{"agent": "claude-code", "cliVersion": None, "model": "global.anthropic.claude-opus-5"},
                       {"agent": "codex", "cliVersion": None, "model": hostile}],
            "region": "us-east-1", "version": 1}
        result = vm.prompt_sync("codex", "call bedrock")
        assert result.stdout.startswith("bedrock 200 "), result.stdout
        bedrock.now = token.expires_at
        assert vm.prompt_sync("codex", "call bedrock").stdout.startswith("bedrock 403 ")


def test_the_token_travels_only_in_the_environment_files_upload(aws_env, agent_guests, capfd):
    with launched(aws_env, [AgentSpec.codex()]) as vm:
        daemon = agent_guests.last
        token = vm.install_access()
        secret = token.expose()
        AgentVmMode.of(daemon).script(call_bedrock=False)
        vm.prompt_sync("codex", "anything")
        carrying = [r for r in daemon.requests
                    if secret.encode() in r.body or secret in r.target or secret in str(r.headers)]
        assert carrying == [uploads(daemon)[0]]
        assert secret not in repr(token) and secret not in repr(vm)
        with pytest.raises(quorvel.InvalidArgError) as caught:
            quorvel.install_agent_access(vm.session, [], token)
        assert secret not in str(caught.value)
    out, err = capfd.readouterr()
    assert secret not in out and secret not in err


def test_an_expired_token_is_refused_before_anything_is_written(aws_env, agent_guests):
    with launched(aws_env) as vm:
        daemon = agent_guests.last
        token = quorvel.mint_bedrock_token(REGION, ttl_seconds=1)
        while time.time() < token.expires_at:
            time.sleep(0.05)
        for install in (lambda: vm.install_access(token=token),
                        lambda: quorvel.install_agent_access(vm.session, vm.agents, token)):
            with pytest.raises(quorvel.InvalidArgError) as caught:
                install()
            assert str(caught.value) == f"this Bedrock token expired at {int(token.expires_at)}; mint a fresh one"
        assert uploads(daemon) == []


def test_install_access_before_a_launch(aws_env):
    vm = AgentVm(REGION)
    token = quorvel.mint_bedrock_token(REGION)
    with pytest.raises(quorvel.PreconditionError) as caught:
        vm.install_access(token=token)
    assert str(caught.value) == NOT_LAUNCHED
    with pytest.raises(quorvel.PreconditionError):
        vm.install_access()
    aws_env.without_static_key()
    with pytest.raises(quorvel.CredentialsError):  # the mint comes first
        vm.install_access()
    with pytest.raises(quorvel.InvalidArgError):  # and its lifetime before it
        vm.install_access(ttl_seconds=0)


def test_a_failed_hand_over_is_exec_failed_and_the_files_stay(aws_env, agent_guests):
    with launched(aws_env) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        mode.fail_command("chown", 1, "chown: changing ownership: Operation not permitted\n")
        with pytest.raises(quorvel.ExecFailedError) as caught:
            vm.install_access()
        assert str(caught.value) == (
            "handing /workspace to uid 1000 failed (exit Some(1)): chown: changing ownership: Operation not permitted")
        assert caught.value.wire_kind is None
        assert mode.guest_file("/workspace/.agent-env").exists() and mode.guest_file(MARKER).exists()


def test_installed_agents_round_trip_and_refusals(aws_env, agent_guests):
    with launched(aws_env, [AgentSpec.codex(cli_version="0.154.0"), AgentSpec.claude_code(model="m")]) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        session = vm.session
        with pytest.raises(quorvel.PreconditionError) as caught:
            quorvel.installed_agents(session)
        assert str(caught.value) == (
            "/workspace/.agent-vm.json is not in this VM, so it was not provisioned as an agent VM. `quorvel agent-up "
            "--vm-name <NAME>` installs an agent and writes the marker; `--agent` names one explicitly when the marker "
            "is absent.")
        quorvel.install_agent_access(session, vm.agents, quorvel.mint_bedrock_token(REGION))
        assert quorvel.installed_agents(session) == [
            AgentSpec.claude_code(model="m"),
            AgentSpec.codex(model="global.openai.gpt-5.6-sol", cli_version="0.154.0")]
        assert asyncio.run(quorvel.installed_agents_async(session)) == quorvel.installed_agents(session)
        cases = [
            ('{"agents": {}}', "/workspace/.agent-vm.json carries no `agents` array"),
            ('{"agents": [{"agent": "gemini"}]}',
             '/workspace/.agent-vm.json names an agent this client has no profile for: "gemini"'),
        ]
        for text, message in cases:
            mode.guest_file(MARKER).write_text(text)
            with pytest.raises(quorvel.ProtocolError) as caught:
                quorvel.installed_agents(session)
            assert str(caught.value) == message


def test_install_agent_access_awaitable_over_a_session(aws_env, agent_guests):
    with launched(aws_env) as vm:
        token = quorvel.mint_bedrock_token(REGION)
        assert asyncio.run(quorvel.install_agent_access_async(vm.session, [AgentSpec.claude_code()], token)) is None
        assert quorvel.installed_agents(vm.session) == [AgentSpec.claude_code(model="global.anthropic.claude-opus-5")]
