"""AgentVm on the local control plane, with guest daemons in agent-VM mode:
each exec runs in the guest's own file system as the user it names, and the
agent CLIs are fakes that record what they saw."""
import asyncio
import threading

import pytest

import quorvel
from quorvel import AgentSpec, AgentVm, Region

from fakes.daemon.agent_vm import AgentVmMode

REGION = Region.us_east_1()
CLAUDE_ARGV_TAIL = ["--allowedTools", "Bash,Read,Edit,Write,Grep,Glob"]
NOT_LAUNCHED = "this agent VM has not been launched; call `launch` first."
EMPTY = "the task is empty. An agent prompted with nothing answers with nothing, at the price of a model call."


def agent_image(aws_env, name="agent-vm-claude-code-0123456789ab"):
    return aws_env.model.add_image(name).arn


def quoted(value):
    return '"' + "".join("\\" + c if c in '"$\\`' else c for c in value) + '"'


def give_access(mode, token, *, codex_base_url=None, model="global.openai.gpt-5.6-sol"):
    """The environment file (and Codex's configuration) as access installation writes them."""
    entries = [("HOME", "/workspace"), ("PATH", "/usr/local/bin:/usr/bin:/bin"), ("AWS_REGION", "us-east-1"),
               ("CLAUDE_CODE_USE_BEDROCK", "1"), ("ANTHROPIC_MODEL", "global.anthropic.claude-opus-5"),
               ("AWS_BEARER_TOKEN_BEDROCK", token), ("OPENAI_API_KEY", token)]
    mode.guest_file("/workspace/.agent-env").write_text(
        "".join(f"export {quoted(k)}={quoted(v)}\n" for k, v in entries))
    if codex_base_url is not None:
        config = mode.guest_file("/workspace/.codex/config.toml")
        config.parent.mkdir(exist_ok=True)
        config.write_text(
            f'model = "{model}"\nmodel_provider = "bedrock"\n[model_providers.bedrock]\nname = "Amazon Bedrock"\n'
            f'base_url = "{codex_base_url}"\nenv_key = "OPENAI_API_KEY"\nwire_api = "responses"\n')


def launched(aws_env, agents=None):
    vm = AgentVm(REGION, agents)
    vm.launch(image_identifier=agent_image(aws_env))
    return vm


# ---- Construction, launch, getters ----------------------------------------------------------


def test_an_empty_or_repeating_list_is_refused_before_credentials(aws_env):
    aws_env.without_static_key()
    with pytest.raises(quorvel.InvalidArgError) as caught:
        AgentVm(REGION, [])
    assert str(caught.value) == "no agent named. An agent VM installs at least one of: claude-code, codex."
    with pytest.raises(quorvel.InvalidArgError) as caught:
        AgentVm(REGION, [AgentSpec.codex(model="a"), AgentSpec.codex(model="b")])
    assert "the agent codex is named twice" in str(caught.value)
    with pytest.raises(TypeError):
        AgentVm(REGION, ["codex"])
    with pytest.raises(quorvel.CredentialsError):
        AgentVm(REGION)


def test_getters_and_repr_before_a_launch(aws_env, control_plane):
    vm = AgentVm(REGION, [AgentSpec.codex(), AgentSpec.claude_code()])
    assert repr(vm) == 'AgentVm(agents=["codex", "claude-code"], lifecycle="PENDING", zarizov_id=None)'
    assert [s.agent for s in vm.agents] == ["claude-code", "codex"]
    assert vm.region == REGION and vm.session is None
    assert vm.sandbox.lifecycle == "PENDING" and vm.sandbox.session is None
    assert AgentVm(REGION).agents == [AgentSpec.claude_code()]
    for call in (lambda: vm.prompt("codex", "fix it"), lambda: vm.prompt_sync("claude-code", "fix it")):
        with pytest.raises(quorvel.PreconditionError) as caught:
            call()
        assert str(caught.value) == NOT_LAUNCHED
    assert control_plane.operations_seen() == []


@pytest.mark.parametrize("connectors,sent", [
    (None, ["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"]),
    ([], ["arn:aws:lambda:us-east-1:aws:network-connector:aws-network-connector:INTERNET_EGRESS"]),
    (["arn:aws:lambda:us-east-1:123456789012:network-connector:mine"],
     ["arn:aws:lambda:us-east-1:123456789012:network-connector:mine"]),
])
def test_launch_asks_for_egress_and_names_its_client_token(aws_env, control_plane, agent_guests, connectors, sent):
    with AgentVm(REGION, [AgentSpec.codex(), AgentSpec.claude_code()]) as vm:
        session = vm.launch(image_identifier=agent_image(aws_env), egress_network_connectors=connectors)
        body = control_plane.last("RunZarizov").json()
        assert body["egressNetworkConnectors"] == sent
        assert body["clientToken"].startswith("run-agent-vm-claude-code-codex-")
        assert vm.session is not None and session.health().bootstrapped
        assert repr(vm) == f'AgentVm(agents=["codex", "claude-code"], lifecycle="RUNNING", zarizov_id=Some("{vm.sandbox.zarizov_id}"))'
        with pytest.raises(quorvel.InvalidArgError):  # one launch per VM lifetime
            vm.launch(image_identifier=agent_image(aws_env))
    assert control_plane.operations_seen().count("RunZarizov") == 1
    assert "TerminateZarizov" in control_plane.operations_seen() and vm.session is None


def test_launch_keywords_are_checked_before_any_call(aws_env, control_plane):
    vm = AgentVm(REGION)
    with pytest.raises(quorvel.InvalidArgError):
        vm.launch(image_identifier="x", ready_timeout=-1)
    with pytest.raises(quorvel.InvalidArgError) as caught:
        vm.launch(image_identifier="x", disable_logging=True, log_group="g")
    assert str(caught.value) == "disabling logging cannot be combined with log_group or log_stream"
    with pytest.raises(TypeError):
        vm.launch(image_identifier=1)
    with pytest.raises(TypeError):
        vm.launch()
    assert control_plane.operations_seen() == []


def test_a_with_block_left_by_an_exception_tears_down_and_reraises(aws_env, control_plane, agent_guests):
    with pytest.raises(KeyError):
        with launched(aws_env) as vm:
            raise KeyError("from the block")
    assert "TerminateZarizov" in control_plane.operations_seen() and vm.sandbox.lifecycle == "TERMINATING"


def test_detach_and_adopt_with_the_agents_stated(aws_env, control_plane, agent_guests):
    vm = launched(aws_env, [AgentSpec.codex()])
    detached = vm.detach()
    assert vm.session is None
    adopted = AgentVm.adopt(REGION, detached.zarizov_id, detached.endpoint, detached.agent_token)
    try:
        assert adopted.agents == [AgentSpec.claude_code()] and adopted.sandbox.adopted
        with pytest.raises(quorvel.InvalidArgError) as caught:
            adopted.prompt("codex", "fix it")
        assert str(caught.value) == "this VM carries claude-code, not codex."
        give_access(AgentVmMode.of(agent_guests.last), "tok")
        assert adopted.prompt_sync("claude-code", "hello").exit_code == 0
    finally:
        adopted.terminate()


# ---- Prompts ---------------------------------------------------------------------------------


def test_prompt_sync_runs_the_cli_as_the_agent_user_with_the_task_as_one_argument(aws_env, agent_guests):
    with launched(aws_env) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        give_access(mode, "the-token")
        mode.script(lines=[{"text": "done\n"}, {"text": "warned\n", "stream": "stderr"}], exit_code=3)
        result = vm.prompt_sync("claude-code", "fix the build")
        assert (result.exit_code, result.stdout, result.stderr, result.phase) == (3, "done\n", "warned\n", "acked")
        start = agent_guests.last.last("ExecStart").json()
        assert (start["timeout_sec"], type(start["timeout_sec"])) == (900.0, float)  # written "900.0"
        assert start["command"] == ["/bin/sh", "-c", '. /workspace/.agent-env && exec "$@"', "agent", "claude", "-p",
                                    "fix the build", *CLAUDE_ARGV_TAIL]
        assert start.get("shell") in (None, False) and (start["user"], start["group"], start["cwd"]) == (1000, 1000, "/workspace")
        [call] = mode.calls()
        assert call["argv"] == ["claude", "-p", "fix the build", *CLAUDE_ARGV_TAIL]
        assert (call["uid"], call["gid"], call["groups"], call["cwd"]) == (1000, 1000, [], "/workspace")
        assert call["env"]["HOME"] == "/workspace" and call["env"]["USER"] == "agent"
        assert call["env"]["AWS_BEARER_TOKEN_BEDROCK"] == "the-token" and call["env"]["CLAUDE_CODE_USE_BEDROCK"] == "1"


def test_codex_reaches_bedrock_with_the_token_until_it_expires(aws_env, agent_guests):
    bedrock = aws_env.peers.bedrock
    with launched(aws_env, [AgentSpec.codex()]) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        token = quorvel.mint_bedrock_token(REGION, ttl_seconds=600)
        give_access(mode, token.expose(), codex_base_url=bedrock.base_url)
        result = vm.prompt_sync("codex", "fix the build", permission_mode="unrestricted")
        assert result.exit_code == 0 and result.stdout.startswith("bedrock 200 "), result.stdout
        assert mode.calls()[0]["argv"] == ["codex", "exec", "--skip-git-repo-check",
                                           "--dangerously-bypass-approvals-and-sandbox", "fix the build"]
        assert bedrock.last("Responses").extra["token_check"].ok
        bedrock.now = token.expires_at
        refused = vm.prompt_sync("codex", "fix the build")
        assert refused.exit_code == 1 and refused.stdout.startswith("bedrock 403 "), refused.stdout
        assert bedrock.last("Responses").extra["token_check"].reason == "token-expired"


def test_the_awaitable_twins_under_async_with(aws_env, agent_guests):
    async def scenario():
        async with await AgentVm.create_async(REGION, [AgentSpec.codex()]) as vm:
            await vm.launch_async(image_identifier=agent_image(aws_env))
            mode = AgentVmMode.of(agent_guests.last)
            give_access(mode, "tok")
            mode.script(call_bedrock=False, lines=[{"text": "async\n"}])
            result = await vm.prompt_sync_async("codex", "one")
            handle = await vm.prompt_async("codex", "two", timeout_sec=30)
            second = await handle.wait_and_ack_async()
            return vm, result, second, mode.calls()

    vm, result, second, calls = asyncio.run(scenario())
    assert (result.stdout, second.stdout) == ("async\n", "async\n")
    assert [c["argv"][-1] for c in calls] == ["one", "two"]
    assert vm.session is None


HOSTILE = [
    "$(touch /workspace/x)",
    "`touch /workspace/x`",
    "it's \"quoted\" and 'single'",
    "back\\slash \\n",
    "line one\nline two\n\n",
    "a; touch /workspace/x; b",
    "* ? [a-z] ~",
    "  leading spaces and a trailing tab\t",
    "x" * 100 * 1024,
]


def test_hostile_tasks_reach_the_cli_byte_exact_without_side_effects(aws_env, agent_guests):
    with launched(aws_env) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        give_access(mode, "tok")
        for task in HOSTILE:
            assert vm.prompt_sync("claude-code", task).exit_code == 0
        assert [c["argv"][2] for c in mode.calls()] == HOSTILE
        assert not mode.guest_file("/workspace/x").exists()


@pytest.mark.parametrize(
    "agent,task,kwargs,error,message",
    [
        ("claude-code", "t", {"timeout": -1}, quorvel.InvalidArgError,
         "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ("claude-code", "", {"timeout": -1}, quorvel.InvalidArgError,
         "-1 seconds is not a duration: it must be finite, non-negative and below 2^64"),
        ("Codex", "t", {"permission_mode": "yolo"}, quorvel.InvalidArgError,
         "permission mode must be agent-default or unrestricted"),
        ("Codex", "", {}, quorvel.InvalidArgError,
         'unknown agent "Codex". An agent VM installs one or both of: claude-code, codex.'),
        ("codex", "", {}, quorvel.InvalidArgError, "this VM carries claude-code, not codex."),
        ("claude-code", " \n\t", {"timeout": 0}, quorvel.InvalidArgError, EMPTY),
        ("claude-code", "a\0b", {}, quorvel.InvalidArgError,
         "the task holds a NUL character, which cannot travel in a program argument; remove it."),
        ("claude-code", "x" * 131072, {}, quorvel.InvalidArgError,
         "the task is 131072 bytes; a program argument holds at most 131071 bytes on Linux. Put the long part in a "
         "file under /workspace and name it in the task."),
        ("claude-code", "--dangerously-skip-permissions", {}, quorvel.InvalidArgError,
         'the task begins with "-", which the agent CLI would read as an option; start it with a word.'),
        ("claude-code", "t", {"timeout": 0}, quorvel.InvalidArgError, "execution timeout must be positive"),
        ("claude-code", "t", {"timeout": None}, TypeError, None),
    ],
)
def test_prompt_refusals_in_check_order_start_nothing(aws_env, agent_guests, agent, task, kwargs, error, message):
    with launched(aws_env) as vm:
        with pytest.raises(error) as caught:
            vm.prompt_sync(agent, task, **kwargs)
        if message is not None:
            assert str(caught.value) == message
        assert "ExecStart" not in agent_guests.last.operations_seen()


def test_the_launch_check_comes_after_the_argument_checks_and_before_the_task_checks(aws_env):
    vm = AgentVm(REGION)
    with pytest.raises(quorvel.InvalidArgError):
        vm.prompt_sync("codex", "t")
    with pytest.raises(quorvel.PreconditionError):
        vm.prompt_sync("claude-code", "", timeout=0)


def test_a_prompt_streams_lines_before_the_cli_exits(aws_env, agent_guests):
    with launched(aws_env) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        give_access(mode, "tok")
        mode.script(lines=[{"text": "first\n"}], sleep=30)
        handle = vm.prompt("claude-code", "stream", timeout_sec=60)
        start = agent_guests.last.last("ExecStart").json()
        assert (start["timeout_sec"], type(start["timeout_sec"])) == (60.0, float)
        first = next(iter(handle.stream()))
        assert first.kind == "output" and first.data == b"first\n"
        assert handle.poll().phase == "running"
        assert handle.kill()


def test_a_prompt_without_a_budget_sends_none(aws_env, agent_guests):
    with launched(aws_env) as vm:
        give_access(AgentVmMode.of(agent_guests.last), "tok")
        vm.prompt("claude-code", "quick").wait_and_ack()
        assert "timeout_sec" not in agent_guests.last.last("ExecStart").json() or \
            agent_guests.last.last("ExecStart").json()["timeout_sec"] is None


def test_a_cli_outliving_its_budget_comes_back_timed_out_while_the_vm_stays_reachable(aws_env, agent_guests):
    vm = launched(aws_env)
    mode = AgentVmMode.of(agent_guests.last)
    give_access(mode, "tok")
    mode.script(lines=[{"text": "working\n"}], sleep=60)
    outcome = {}
    running = threading.Event()

    def prompt():
        running.set()
        try:
            outcome["result"] = vm.prompt_sync("claude-code", "slow", timeout=2)
        except Exception as err:  # noqa: BLE001 - reported below
            outcome["error"] = err

    worker = threading.Thread(target=prompt)
    worker.start()
    running.wait()
    agent_guests.last.wait_for("ExecStart")
    # The prompt holds no lock across its request: these answer while it runs.
    assert repr(vm).startswith('AgentVm(agents=["claude-code"], lifecycle="RUNNING"')
    assert vm.sandbox.lifecycle == "RUNNING"
    worker.join(120)
    assert not worker.is_alive() and "error" not in outcome, outcome
    result = outcome["result"]
    assert result.timed_out and result.posix_exit_code == 124 and result.phase == "acked"
    assert result.stdout == "working\n" and result.notes
    assert vm.terminate().terminate_accepted


def test_terminate_answers_while_a_prompt_runs(aws_env, agent_guests):
    vm = launched(aws_env)
    mode = AgentVmMode.of(agent_guests.last)
    give_access(mode, "tok")
    mode.script(sleep=60)
    loop = asyncio.new_event_loop()
    waiting = loop.create_task(vm.prompt_sync_async("claude-code", "slow", timeout=30))
    worker = threading.Thread(target=lambda: loop.run_until_complete(asyncio.wait([waiting])))
    worker.start()
    try:
        agent_guests.last.wait_for("ExecStart")
        report = vm.terminate()
        assert report.terminate_accepted and not waiting.done()
    finally:
        loop.call_soon_threadsafe(waiting.cancel)
        worker.join(30)
        loop.close()
    assert waiting.cancelled()


def test_prompt_agent_over_a_session_alone(aws_env, agent_guests):
    with launched(aws_env) as vm:
        mode = AgentVmMode.of(agent_guests.last)
        give_access(mode, "tok", codex_base_url=aws_env.peers.bedrock.base_url)
        handle = quorvel.prompt_agent(vm.session, AgentSpec.codex(), "no carry check", exec_id="prompt-1")
        result = handle.wait_and_ack()
        assert handle.exec_id == "prompt-1"
        assert result.exit_code == 1 and "bedrock 403" in result.stdout  # "tok" is not a token
        assert mode.calls()[0]["argv"][-1] == "no carry check"
        with pytest.raises(TypeError):
            quorvel.prompt_agent(vm.session, "codex", "t")
        handle = asyncio.run(quorvel.prompt_agent_async(vm.session, AgentSpec.claude_code(), "awaited",
                                                        timeout_sec=45))
        assert handle.wait_and_ack().exit_code == 0
        start = agent_guests.last.last("ExecStart").json()
        assert (start["timeout_sec"], type(start["timeout_sec"])) == (45.0, float)


def test_from_name_adopts_a_registered_agent_vm(aws_env, control_plane, agent_guests, tmp_path):
    registry = quorvel.NameRegistry(tmp_path / "state")
    vm = launched(aws_env, [AgentSpec.codex()])
    registry.register("agents-1", vm.sandbox)
    try:
        with pytest.raises(quorvel.InvalidArgError):  # the list is checked first
            AgentVm.from_name(REGION, "agents-1", registry, [])
        with pytest.raises(quorvel.InvalidArgError) as caught:
            AgentVm.from_name(Region.us_west_2(), "agents-1", registry)
        assert str(caught.value) == '"agents-1" was registered in us-east-1, not us-west-2'
        adopted = AgentVm.from_name(REGION, "agents-1", registry, [AgentSpec.codex()])
        assert adopted.sandbox.adopted and adopted.sandbox.zarizov_id == vm.sandbox.zarizov_id
        give_access(AgentVmMode.of(agent_guests.last), "tok")
        AgentVmMode.of(agent_guests.last).script(call_bedrock=False)
        assert adopted.prompt_sync("codex", "by name").exit_code == 0
        again = asyncio.run(AgentVm.from_name_async(REGION, "agents-1", registry, [AgentSpec.codex()]))
        assert again.agents == [AgentSpec.codex()]
    finally:
        vm.terminate()
