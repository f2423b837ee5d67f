"""Agent specs, agent_constants, and Bedrock bearer tokens (minted here,
checked by the fake Bedrock runtime with botocore)."""
import base64
import datetime
import time

import pytest

import quorvel
from quorvel import AgentSpec, Region

from fakes.bedrock import check_token

UNKNOWN = "unknown agent {}. An agent VM installs one or both of: claude-code, codex."
LIFETIME = (
    "a Bedrock bearer token lives between 1 and 43200 seconds (12 hours); {} seconds was asked for. The ceiling is "
    "the token generator's `TOKEN_DURATION`, and the service additionally caps validity at the signing credentials' "
    "own expiry."
)
EXPIRED = "AWS signing credentials have expired; obtain a fresh session"
NOT_A_DURATION = "{} seconds is not a duration: it must be finite, non-negative and below 2^64"
NO_PROVIDER = (
    "no credentials provider resolved, so no Bedrock token can be minted. The default chain looks at environment "
    "variables, the shared config files, SSO, a credential process, then the EC2 instance metadata service; none of "
    "them answered."
)


# ---- AgentSpec -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make,agent,model,pin,text",
    [
        (lambda: AgentSpec("claude-code"), "claude-code", "global.anthropic.claude-opus-5", None,
         'AgentSpec(agent="claude-code", model="global.anthropic.claude-opus-5", cli_version=None)'),
        (lambda: AgentSpec.codex(), "codex", "global.openai.gpt-5.6-sol", None,
         'AgentSpec(agent="codex", model="global.openai.gpt-5.6-sol", cli_version=None)'),
        (lambda: AgentSpec("codex", model='m"x', cli_version="0.154.0"), "codex", 'm"x', "0.154.0",
         'AgentSpec(agent="codex", model="m\\"x", cli_version=Some("0.154.0"))'),
        (lambda: AgentSpec.claude_code(cli_version="1.2.3"), "claude-code", "global.anthropic.claude-opus-5", "1.2.3",
         'AgentSpec(agent="claude-code", model="global.anthropic.claude-opus-5", cli_version=Some("1.2.3"))'),
    ],
)
def test_spec_getters_and_repr(make, agent, model, pin, text):
    spec = make()
    assert (spec.agent, spec.model, spec.cli_version, repr(spec)) == (agent, model, pin, text)


def test_headless_command_is_the_equivalent_line():
    assert AgentSpec.codex().headless_command == (
        ". /workspace/.agent-env && codex exec --skip-git-repo-check -s workspace-write '<TASK>'")
    assert AgentSpec.claude_code().headless_command == (
        ". /workspace/.agent-env && claude -p '<TASK>' --allowedTools Bash,Read,Edit,Write,Grep,Glob")


@pytest.mark.parametrize(
    "args,kwargs,error,message",
    [
        (("Codex",), {}, quorvel.InvalidArgError, UNKNOWN.format('"Codex"')),
        (("gemini\n",), {}, quorvel.InvalidArgError, UNKNOWN.format('"gemini\\n"')),
        ((1,), {}, TypeError, None),
        (("codex",), {"model": 1}, TypeError, None),
        (("nope",), {"cli_version": 2}, TypeError, None),  # conversions come before the kind check
    ],
)
def test_spec_refusals(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        AgentSpec(*args, **kwargs)
    if message is not None:
        assert str(caught.value) == message


def test_spec_equality_is_on_what_was_stored():
    assert AgentSpec.codex() == AgentSpec("codex")
    assert AgentSpec.codex() != AgentSpec.codex(model="global.openai.gpt-5.6-sol")
    assert AgentSpec.codex(cli_version="1") != AgentSpec.codex()
    assert AgentSpec.codex() != "codex" and not (AgentSpec.codex() == "codex")
    with pytest.raises(TypeError):
        AgentSpec.codex() < AgentSpec.codex()
    with pytest.raises(TypeError):
        hash(AgentSpec.codex())


def test_agent_constants():
    assert quorvel.agent_constants() == {
        "uid": 1000, "gid": 1000, "workdir": "/workspace", "env_file": "/workspace/.agent-env",
        "codex_config_file": "/workspace/.codex/config.toml", "marker_file": "/workspace/.agent-vm.json",
        "default_memory_mib": 1024, "default_prompt_timeout_sec": 900.0, "max_token_lifetime_sec": 43200.0,
        "default_agents": ["claude-code"],
        "profiles": {
            "claude-code": {"npm_package": "@anthropic-ai/claude-code", "default_model": "global.anthropic.claude-opus-5",
                            "verified": "2026-09-10, us-east-1, @anthropic-ai/claude-code latest on that date"},
            "codex": {"npm_package": "@openai/codex", "default_model": "global.openai.gpt-5.6-sol",
                      "verified": "2026-09-10, us-east-1, @openai/codex 0.154.0, bedrock-runtime host"},
        },
    }
    assert list(quorvel.agent_constants()["profiles"]["codex"]) == ["npm_package", "default_model", "verified"]


# ---- Bearer tokens -------------------------------------------------------------------------


def decoded(token):
    text = token.expose()
    assert text.startswith("bedrock-api-key-")
    return base64.b64decode(text[len("bedrock-api-key-"):], validate=True).decode()


def mint_with(cred, **kwargs):
    expiry = kwargs.pop("credentials_expires_at", time.time() + 86400)
    return quorvel.mint_bedrock_token_with_credentials(
        Region.us_east_1(), access_key_id=cred.access_key_id, secret_access_key=cred.secret_access_key,
        session_token=cred.session_token, credentials_expires_at=expiry, **kwargs)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        ({"ttl_seconds": 43200.5}, LIFETIME.format(43200)),
        ({"ttl_seconds": 0}, LIFETIME.format(0)),
        ({"ttl_seconds": 0.5}, LIFETIME.format(0)),
        ({"ttl_seconds": -1}, NOT_A_DURATION.format(-1)),
        ({"credentials_expires_at": -1}, NOT_A_DURATION.format(-1)),
        ({"credentials_expires_at": 1e19}, "credential expiry is out of range"),
        ({"credentials_expires_at": 1000.0}, EXPIRED),
        ({"secret_access_key": ""}, "explicit AWS signing credentials must not be empty"),
        ({"access_key_id": ""}, "explicit AWS signing credentials must not be empty"),
    ],
)
def test_explicit_credentials_refusals(kwargs, message):
    args = {"access_key_id": "AKIDEXAMPLE", "secret_access_key": "secret", "credentials_expires_at": time.time() + 3600}
    args.update(kwargs)
    with pytest.raises(quorvel.InvalidArgError) as caught:
        quorvel.mint_bedrock_token_with_credentials(Region.us_east_1(), **args)
    assert str(caught.value) == message


def test_a_token_is_the_presigned_address_and_botocore_recomputes_its_signature(aws_env):
    cred = aws_env.store.mint("test", lifetime=3600)
    before = int(time.time())
    token = mint_with(cred, ttl_seconds=43200)
    text = decoded(token)
    assert text.startswith("bedrock.amazonaws.com/?Action=CallWithBearerToken&X-Amz-Algorithm=AWS4-HMAC-SHA256&")
    assert text.endswith("&Version=1") and "&X-Amz-Expires=43200&" in text
    assert "%2Fus-east-1%2Fbedrock%2Faws4_request" in text
    check = check_token(token.expose(), aws_env.store)
    assert check.ok, check.detail
    # The service counts from the signing second; a whole-second expiry.
    assert token.expires_at == int(token.expires_at) and before + 43200 <= token.expires_at <= int(time.time()) + 43200
    assert token.region == Region.us_east_1()
    assert token.expose() not in repr(token)
    assert repr(token) == f'BearerToken(<{len(token.expose())} bytes>, region="us-east-1", expires_at={int(token.expires_at)})'


def test_credentials_expiring_first_cap_the_expiry_but_not_the_presign(aws_env):
    cred = aws_env.store.mint("test", lifetime=600)
    ends = cred.expiration.timestamp()
    token = mint_with(cred, credentials_expires_at=ends)
    assert token.expires_at == ends
    assert "&X-Amz-Expires=43200&" in decoded(token)
    assert check_token(token.expose(), aws_env.store, now=ends - 1).ok
    assert check_token(token.expose(), aws_env.store, now=ends).reason == "credentials-expired"


def test_the_fake_runtime_refuses_what_is_not_a_valid_token(aws_env):
    cred = aws_env.store.mint("test")
    good = mint_with(cred, ttl_seconds=60)
    text = good.expose()
    body = decoded(good)
    forged = lambda address: "bedrock-api-key-" + base64.b64encode(address.encode()).decode()  # noqa: E731
    cases = [
        ("bedrock-api-key" + text[15:].replace("-", "_", 1), "bad-prefix"),
        (forged(body.replace("bedrock.amazonaws.com", "bedrock.example.com", 1)), "wrong-host"),
        (forged(body[: -len("&Version=1")]), "missing-version"),
        (forged(body.replace("Action=CallWithBearerToken", "Action=Other", 1)), "wrong-action"),
        (forged(body.replace("X-Amz-Expires=60", "X-Amz-Expires=61", 1)), "signature-mismatch"),
    ]
    for token, reason in cases:
        assert check_token(token, aws_env.store).reason == reason
    assert check_token(text, aws_env.store, now=good.expires_at).reason == "token-expired"
    assert check_token(text, aws_env.store, now=good.expires_at - 1).ok


def test_mint_through_the_default_chain(aws_env):
    cred = aws_env.store.mint("test", lifetime=600)
    aws_env.use_key(cred)
    aws_env.set("AWS_CREDENTIAL_EXPIRATION", cred.expiration.strftime("%Y-%m-%dT%H:%M:%SZ"))
    token = quorvel.mint_bedrock_token(Region.eu_west_1())
    assert token.region == Region.eu_west_1()
    assert token.expires_at == int(cred.expiration.timestamp())
    assert check_token(token.expose(), aws_env.store).ok
    assert "%2Feu-west-1%2Fbedrock%2Faws4_request" in decoded(token)


def test_mint_async_twin(aws_env):
    import asyncio

    token = asyncio.run(quorvel.mint_bedrock_token_async(Region.us_east_1(), ttl_seconds=120))
    assert check_token(token.expose(), aws_env.store).ok
    assert "&X-Amz-Expires=120&" in decoded(token)


def test_mint_without_any_credentials_provider(aws_env):
    aws_env.without_static_key()
    with pytest.raises(quorvel.CredentialsError) as caught:
        quorvel.mint_bedrock_token(Region.us_east_1())
    assert str(caught.value) == NO_PROVIDER


def test_mint_checks_the_lifetime_before_the_credentials(aws_env):
    aws_env.without_static_key()
    with pytest.raises(quorvel.InvalidArgError) as caught:
        quorvel.mint_bedrock_token(Region.us_east_1(), ttl_seconds=0)
    assert str(caught.value) == LIFETIME.format(0)
