"""NameRecord and NameRegistry against real record files, the import of a
record written elsewhere (proved by a request to the VM's daemon), and
Sandbox.from_name against the local control plane."""
import asyncio
import base64
import json
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel
from quorvel import NameRecord, NameRegistry, Region, Session

REGION = Region.us_east_1()
NO_HOME = "could not determine an absolute user home directory; set QUORVEL_STATE_DIR explicitly"
NOT_A_RECORD = "not a name record: it needs string name, zarizovId, endpoint, agentToken, and region, and a numeric at"
NOT_SERIALIZABLE = "a name record dict must be JSON-serializable"
HELD_BY = (
    '"{}" is already registered in {} to {}, and this import names {}: a name is a promise about which VM answers to '
    "it, and nothing overwrites one silently"
)
ELSEWHERE = (
    "the session isn't attached with the record for \"w1\": a probe proves the token it's sent with, so attach with "
    "the record's own endpoint and token"
)
PROBE = "/v1/fs/file?path=%2Fdev%2Fnull"
SEED = base64.b64encode(bytes(range(1, 33))).decode()
KEY = base64.b64encode(bytes(range(101, 133))).decode()


def record(name="w1", zarizov_id="zv-1", endpoint="https://vm.example", token="tok", **extra):
    d = {"name": name, "zarizovId": zarizov_id, "endpoint": endpoint, "agentToken": token, "region": "us-east-1",
         "at": 1700000000}
    d.update(extra)
    return NameRecord.from_dict(d)


@pytest.fixture
def registry(tmp_path):
    return NameRegistry(tmp_path / "state")


def names_dir(registry):
    return registry.directory


def files(registry):
    return sorted(os.listdir(registry.directory)) if os.path.isdir(registry.directory) else []


# ---- NameRecord ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (("", "zv-1", "e", "t"), "a VM name cannot be empty"),
        (("a" * 129, "zv-1", "e", "t"), "a VM name is at most 128 bytes; this one is 129"),
        (("zarizov-abc", "zv-1", "e", "t"),
         '"zarizov-abc" starts with a ZarizOV id prefix \u2014 a name shaped like an id would make '
         "`quorvel suspend <identifier>` ambiguous about which VM it addresses"),
        (("a.b", "zv-1", "e", "t"),
         "'.' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name pattern"),
        (("w1", "", "e", "t"), 'name record "w1" has an empty zarizovId; a record must carry everything an adopt needs'),
        (("w1", "zv-1", "", "t"), 'name record "w1" has an empty endpoint; a record must carry everything an adopt needs'),
        (("w1", "zv-1", "e", ""),
         'name record "w1" has an empty agentToken; a record must carry everything an adopt needs'),
    ],
)
def test_the_constructor_checks_the_record(args, message):
    with pytest.raises(quorvel.InvalidArgError) as e:
        NameRecord(*args, REGION)
    assert str(e.value) == message


def test_a_record_and_its_dict():
    r = NameRecord("a" * 128, "zv-1", "https://vm.example", "s3cret", Region.us_west_2())
    assert (r.name, r.zarizov_id, r.endpoint, r.agent_token, r.region) == (
        "a" * 128, "zv-1", "https://vm.example", "s3cret", "us-west-2")
    assert r.at > 1_700_000_000 and r.egress_posture is None and r.tunnel_identity is None
    assert repr(r) == f'NameRecord(name="{"a" * 128}", zarizov_id="zv-1", region="us-west-2", agent_token=<redacted>)'
    assert "s3cret" not in repr(r)
    assert list(r.to_dict()) == ["agentToken", "at", "endpoint", "zarizovId", "name", "region"]
    assert NameRecord.from_dict(r.to_dict()) == r

    full = record(egressPosture="sealed", identityHostSeed=SEED, identityVmPublicKey=KEY, extra="dropped")
    assert list(full.to_dict().items()) == [
        ("agentToken", "tok"), ("at", 1700000000), ("egressPosture", "sealed"), ("endpoint", "https://vm.example"),
        ("identityHostSeed", SEED), ("identityVmPublicKey", KEY), ("zarizovId", "zv-1"), ("name", "w1"),
        ("region", "us-east-1")]
    assert NameRecord.from_dict(full.to_dict()) == full
    assert full.tunnel_identity == quorvel.TunnelIdentity(SEED, KEY)
    assert full.egress_posture == "sealed"

    assert record() == record() and not record() != record()
    assert record() != record(at=1700000001) and record() != full
    assert record() != record().to_dict()
    with pytest.raises(TypeError):
        hash(record())


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"at": 1.5}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": 5.0}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": -1}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": True}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": "5"}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": 2 ** 64}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"region": None}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"zarizovId": None, "zarizov_id": "zv-1"}, quorvel.InvalidArgError, NOT_A_RECORD),
        ({"at": float("nan")}, quorvel.InvalidArgError, NOT_SERIALIZABLE),
        ({"extra": object()}, quorvel.InvalidArgError, NOT_SERIALIZABLE),
        ({"name": "w 1"}, quorvel.InvalidArgError,
         "' ' is not a legal VM-name character: names take ASCII letters, digits, `-` and `_`, the image-name pattern"),
        ({"at": 2 ** 64 - 1, "egressPosture": None}, None, None),
    ],
)
def test_from_dict(change, error, message):
    d = {"name": "w1", "zarizovId": "zv-1", "endpoint": "e", "agentToken": "t", "region": "us-east-1", "at": 1}
    d.update(change)
    d = {k: v for k, v in d.items() if v is not None or k == "egressPosture"}
    if error is None:
        r = NameRecord.from_dict(d)
        assert r.at == 2 ** 64 - 1 and r.egress_posture is None
        return
    with pytest.raises(error) as e:
        NameRecord.from_dict(d)
    assert str(e.value) == message


class Interruption(BaseException):
    """What a signal handler raises to end a call: not an `Exception`."""


class InterruptedItems(dict):
    def items(self):
        raise Interruption


def test_from_dict_raises_an_interruption_inside_json_as_it_is():
    # json.dumps runs Python code, and so may run a signal handler: what that
    # raises is not a value json could not serialize.
    d = {"name": "w1", "zarizovId": "zv-1", "endpoint": "e", "agentToken": "t", "region": "us-east-1", "at": 1,
         "extra": InterruptedItems(a=1)}
    with pytest.raises(Interruption):
        NameRecord.from_dict(d)


def test_from_dict_takes_only_a_dict():
    for value in ([], "{}", None):
        with pytest.raises(TypeError):
            NameRecord.from_dict(value)


@pytest.mark.parametrize("halves", [{"identityHostSeed": SEED}, {"identityVmPublicKey": KEY}])
def test_a_record_with_one_identity_half(halves):
    r = record(**halves)
    with pytest.raises(quorvel.InvalidArgError) as e:
        r.tunnel_identity
    assert str(e.value) == (
        'the record for "w1" carries one half of its tunnel identity and not the other; the host seed and the VM '
        "public key are a pair")


# ---- NameRegistry files --------------------------------------------------------------------------


def test_a_registry_and_its_files(tmp_path):
    registry = NameRegistry(str(tmp_path / "s"))
    assert registry.directory == str(tmp_path / "s" / "names")
    assert repr(registry) == f'NameRegistry("{tmp_path / "s" / "names"}")'
    assert registry.get("w1") is None and registry.list() == [] and registry.delete("w1") is False
    assert registry.release_by_vm("zv-1") == []
    assert not (tmp_path / "s").exists()  # nothing is made before the first write

    registry.put(record("w2", egressPosture="open"))
    registry.put(record("w1"))
    registry.put(record("w3", zarizov_id="zv-2"))
    path = tmp_path / "s" / "names" / "w1.json"
    assert path.read_bytes() == (
        b'{\n  "name": "w1",\n  "zarizovId": "zv-1",\n  "endpoint": "https://vm.example",\n  "agentToken": "tok",\n'
        b'  "region": "us-east-1",\n  "at": 1700000000\n}')
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert [r.name for r in registry.list()] == ["w1", "w2", "w3"]
    assert NameRegistry(tmp_path / "s").get("w2") == record("w2", egressPosture="open")

    # Replaced whole, over a file anyone could read and over a link (whose target stays as it was).
    path.chmod(0o644)
    registry.put(record("w1", token="new"))
    assert stat.S_IMODE(path.stat().st_mode) == 0o600 and registry.get("w1").agent_token == "new"
    target = tmp_path / "target"
    target.write_text("keep")
    link = tmp_path / "s" / "names" / "w2.json"
    link.unlink()
    link.symlink_to(target)
    registry.put(record("w2"))
    assert not link.is_symlink() and target.read_text() == "keep"
    assert sorted(os.listdir(registry.directory)) == [".lock", "w1.json", "w2.json", "w3.json"]

    assert registry.release_by_vm("zv-1") == ["w1", "w2"]
    assert [r.name for r in registry.list()] == ["w3"]
    assert registry.delete("w3") is True and registry.delete("w3") is False

    path.write_text("{not json")
    with pytest.raises(quorvel.PreconditionError) as e:
        registry.get("w1")
    assert str(e.value) == (
        f"name record {path} is unreadable; the name stays taken until you inspect or delete that file")
    assert registry.list() == []
    with pytest.raises(quorvel.InvalidArgError):
        registry.get("../w1")


OPEN_TO_OTHERS = (
    "the {} {} can be written by others (mode {}), so anyone who can write there could plant a record that adopts "
    "a VM under a name you trust. Run `chmod go-w {}` and try again")


@pytest.mark.parametrize("layout, refusal", [
    ({"state": 0o700, "state/names": 0o777}, ("names directory", "state/names", "0777")),
    ({"state": 0o707}, ("state directory", "state", "0707")),
    ({"state": 0o755, "state/names": 0o1777}, ("names directory", "state/names", "1777")),
    ({"state": 0o755, "elsewhere": 0o777, "state/names": "elsewhere"}, ("names directory", "elsewhere", "0777")),
    ({"state": 0o755, "elsewhere": 0o700, "state/names": "elsewhere"}, None),
    ({"state": 0o700, "state/names": 0o755}, None),
])
def test_a_directory_others_can_write_is_refused_by_every_operation(
        tmp_path, aws_env, control_plane, guests, layout, refusal):
    base = tmp_path.resolve()
    for path, mode in layout.items():
        if isinstance(mode, str):
            (base / path).symlink_to(base / mode)
        else:
            (base / path).mkdir()
            (base / path).chmod(mode)
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    session = Session.attach(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token)
    registry = NameRegistry(base / "state")
    calls = [
        lambda: registry.put(record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token)),
        lambda: registry.get("w1"),
        registry.list,
        lambda: registry.delete("w1"),
        lambda: registry.release_by_vm(vm.zarizov_id),
        lambda: registry.import_record(record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint,
                                              token=daemon.agent_token), session),
        lambda: quorvel.Sandbox.from_name(REGION, "w1", registry),
    ]
    if refusal is None:
        for call in calls[:5]:
            call()
        assert registry.import_record(record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint,
                                             token=daemon.agent_token), session) is False
        assert registry.get("w1").zarizov_id == vm.zarizov_id
        return
    role, judged, mode = refusal
    message = OPEN_TO_OTHERS.format(role, base / "state" / "names" if role == "names directory" else base / "state",
                                    mode, base / judged)
    if judged == "elsewhere":
        message = message.replace(f"{base}/state/names can", f"{base}/state/names is a link to {base}/elsewhere, "
                                  "which can")
    for call in calls:
        with pytest.raises(quorvel.PreconditionError) as e:
            call()
        assert str(e.value) == message
    # Nothing was made or written in them.
    for path, mode in layout.items():
        if not isinstance(mode, str):
            assert sorted(p.name for p in (base / path).iterdir()) == sorted(
                p.split("/")[-1] for p in layout if p.startswith(path + "/")), path
    assert daemon.requests_for("ReadFile") == []


@pytest.mark.parametrize("home", ["relative/home", ""])
def test_no_absolute_home_refuses_every_file_operation(tmp_path, monkeypatch, aws_env, control_plane, guests, home):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    session = Session.attach(REGION, vm.zarizov_id, vm.endpoint, daemon.agent_token)
    monkeypatch.delenv("QUORVEL_STATE_DIR", raising=False)
    monkeypatch.setenv("HOME", home)
    registry = NameRegistry()
    assert registry.directory == "" and repr(registry) == 'NameRegistry("")'
    sb = quorvel.Sandbox(REGION)
    calls = [
        lambda: registry.get("w1"),
        lambda: registry.put(record()),
        lambda: registry.register("w1", sb),
        lambda: registry.delete("w1"),
        registry.list,
        lambda: registry.release_by_vm("zv-1"),
        lambda: registry.import_record(record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint,
                                              token=daemon.agent_token), session),
        lambda: quorvel.Sandbox.from_name(REGION, "w1", registry),
    ]
    for call in calls:
        with pytest.raises(quorvel.PreconditionError) as e:
            call()
        if call is not calls[2]:  # register meets the sandbox without a VM first
            assert str(e.value) == NO_HOME
    assert daemon.requests_for("ReadFile") == []


def test_the_state_directory_variable(tmp_path, monkeypatch):
    monkeypatch.setenv("QUORVEL_STATE_DIR", str(tmp_path / "st"))
    assert NameRegistry().directory == str(tmp_path / "st" / "names")
    monkeypatch.setenv("QUORVEL_STATE_DIR", "")
    monkeypatch.setenv("HOME", str(tmp_path / "h"))
    assert NameRegistry().directory == str(tmp_path / "h" / ".quorvel" / "runs" / "names")


# ---- register and from_name ----------------------------------------------------------------------


def test_register_a_launched_sandbox_and_adopt_it_by_name(aws_env, control_plane, guests, registry):
    fresh = quorvel.Sandbox(REGION)
    with pytest.raises(quorvel.PreconditionError) as e:
        registry.register("w1", fresh)
    assert str(e.value) == "there is no VM to name yet: launch or adopt one first"
    with pytest.raises(quorvel.PreconditionError):
        NameRecord.for_sandbox("w1", fresh)
    assert files(registry) == []

    sb = quorvel.Sandbox(REGION)
    sb.run(image_identifier=aws_env.model.add_image("web").arn, identity=True)
    made = NameRecord.for_sandbox("w1", sb)
    written = registry.register("w1", sb)
    assert (written.name, written.zarizov_id, written.endpoint, written.agent_token, written.region) == (
        "w1", sb.zarizov_id, sb.endpoint, sb.session.agent_token, "us-east-1")
    assert written.tunnel_identity == sb.tunnel_identity == made.tunnel_identity
    assert registry.get("w1") == written
    with open(os.path.join(registry.directory, "w1.json")) as f:
        on_disk = json.load(f)
    assert on_disk["identityHostSeed"] == sb.tunnel_identity.host_seed

    control_plane.clear_requests()
    adopted = quorvel.Sandbox.from_name(REGION, "w1", registry)
    assert adopted.adopted and adopted.zarizov_id == sb.zarizov_id
    assert adopted.tunnel_identity == sb.tunnel_identity
    assert adopted.session.health().bootstrapped
    assert control_plane.operations_seen()[0] == "GetZarizov"

    async def adopt_async():
        return await quorvel.Sandbox.from_name_async(REGION, "w1", registry, port=9000)

    assert asyncio.run(adopt_async()).zarizov_id == sb.zarizov_id
    assert registry.release_by_vm(sb.zarizov_id) == ["w1"]
    sb.terminate()


def test_from_name_refusals_send_nothing(aws_env, control_plane, registry):
    registry.put(record("w1"))
    registry.put(record("half", identityVmPublicKey=KEY))
    cases = [
        (Region.us_west_2(), "w1", quorvel.InvalidArgError, '"w1" was registered in us-east-1, not us-west-2'),
        (REGION, "w2", quorvel.PreconditionError,
         f'no VM is named "w2" in {registry.directory}; register one first, or adopt by id'),
        (REGION, "half", quorvel.InvalidArgError,
         'the record for "half" carries one half of its tunnel identity and not the other; the host seed and the VM '
         "public key are a pair"),
    ]
    for region, name, error, message in cases:
        with pytest.raises(error) as e:
            quorvel.Sandbox.from_name(region, name, registry)
        assert str(e.value) == message
    with pytest.raises(TypeError):
        quorvel.Sandbox.from_name(REGION, "w1", registry.directory)
    assert control_plane.requests == []


# ---- import --------------------------------------------------------------------------------------


def vm_and_session(aws_env, guests, token=None):
    vm = aws_env.model.add_vm()
    daemon = guests.for_vm(vm)
    session = Session.attach(REGION, vm.zarizov_id, vm.endpoint, token or daemon.agent_token)
    return vm, daemon, session


def test_import_probes_then_writes(aws_env, control_plane, guests, registry):
    vm, daemon, session = vm_and_session(aws_env, guests)
    mine = record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token)
    assert registry.import_record(mine, session) is False
    assert registry.get("w1") == mine
    probes = daemon.requests_for("ReadFile")
    assert [(p.method, p.target) for p in probes] == [("GET", PROBE)]
    assert probes[0].header("Authorization") == f"Bearer {daemon.agent_token}"

    async def again():
        return await registry.import_record_async(mine, session)

    assert asyncio.run(again()) is True  # the same VM's record, refreshed
    assert len(daemon.requests_for("ReadFile")) == 2


def test_import_refusals_write_nothing(aws_env, control_plane, guests, registry):
    vm, daemon, session = vm_and_session(aws_env, guests)
    mine = record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token)
    registry.put(record("taken", zarizov_id="zv-other"))
    with open(os.path.join(registry.directory, "broken.json"), "w") as f:
        f.write("")
    before = {n: open(os.path.join(registry.directory, n), "rb").read() for n in files(registry) if n != ".lock"}

    _, refusing, wrong_token = vm_and_session(aws_env, guests, token="not-the-token")
    wrong_token_record = record(zarizov_id=vm.zarizov_id, endpoint=wrong_token.endpoint, token="not-the-token")
    cases = [
        (record("taken", zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token), session,
         quorvel.PreconditionError, HELD_BY.format("taken", registry.directory, "zv-other", vm.zarizov_id), None),
        (record("broken", zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token), session,
         quorvel.PreconditionError,
         HELD_BY.format("broken", registry.directory, "an unreadable record", vm.zarizov_id), None),
        (record(zarizov_id=vm.zarizov_id, endpoint="https://elsewhere", token=daemon.agent_token), session,
         quorvel.InvalidArgError, ELSEWHERE, None),
        (record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token="other"), session,
         quorvel.InvalidArgError, ELSEWHERE, None),
        # The daemon refuses the token: the probe's 401 is raised and nothing is written.
        (wrong_token_record, wrong_token, quorvel.CredentialsError, None, "Unauthorized"),
    ]
    for rec, s, error, message, wire in cases:
        with pytest.raises(error) as e:
            registry.import_record(rec, s)
        if message is not None:
            assert str(e.value) == message
        if wire is not None:
            assert e.value.wire_kind == wire
    assert daemon.requests_for("ReadFile") == []  # nothing was sent before the refusals
    assert [p.target for p in refusing.requests_for("ReadFile")] == [PROBE]
    after = {n: open(os.path.join(registry.directory, n), "rb").read() for n in files(registry) if n != ".lock"}
    assert after == before
    assert mine.name not in [r.name for r in registry.list()]


def test_import_through_a_sandbox_session(aws_env, control_plane, guests, registry):
    sb = quorvel.Sandbox(REGION)
    session = sb.run(image_identifier=aws_env.model.add_image("web").arn)
    theirs = NameRecord.for_sandbox("w1", sb)
    assert registry.import_record(theirs, session) is False
    assert registry.get("w1") == theirs
    sb.terminate()
    with pytest.raises(quorvel.PreconditionError):
        registry.import_record(record("w2", zarizov_id=theirs.zarizov_id, endpoint=theirs.endpoint,
                                      token=theirs.agent_token), session)
    assert registry.get("w2") is None


IMPORTER = textwrap.dedent(
    """
    import json, sys
    import quorvel
    d = json.loads(sys.argv[1])
    registry = quorvel.NameRegistry(d["state_dir"])
    record = quorvel.NameRecord.from_dict(d["record"])
    session = quorvel.Session.attach(quorvel.Region.us_east_1(), record.zarizov_id, record.endpoint,
                                     record.agent_token)
    try:
        print(json.dumps(registry.import_record(record, session)))
    except quorvel.PreconditionError as e:
        print(json.dumps(str(e)))
    """
)


def test_two_processes_importing_one_name(aws_env, control_plane, guests, tmp_path):
    registry = NameRegistry(tmp_path / "state")
    records = []
    for _ in range(2):
        vm, daemon, _ = vm_and_session(aws_env, guests)
        daemon.delay("ReadFile", 1.0)  # both are past the first look at the name before either writes
        records.append(record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token))
    env = dict(os.environ, PYTHONPATH=os.path.dirname(quorvel.__file__))
    procs = [
        subprocess.Popen([sys.executable, "-c", IMPORTER,
                          json.dumps({"state_dir": str(tmp_path / "state"), "record": r.to_dict()})],
                         env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for r in records
    ]
    outcomes = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0, err
        outcomes.append(json.loads(out))
    winner = outcomes.index(False)
    loser = 1 - winner
    assert outcomes[loser] == HELD_BY.format("w1", registry.directory, records[winner].zarizov_id,
                                             records[loser].zarizov_id)
    assert registry.get("w1") == records[winner]


def test_a_writer_waits_for_the_lock_without_the_interpreter_lock(tmp_path):
    import fcntl
    import threading

    registry = NameRegistry(tmp_path / "state")
    registry.put(record("w0"))
    holder = open(os.path.join(registry.directory, ".lock"), "r+")
    fcntl.flock(holder, fcntl.LOCK_EX)
    waiting = threading.Thread(target=registry.put, args=(record("w1"),))
    waiting.start()
    # This thread runs only while the writer waits without the interpreter
    # lock; it lets go, and the write goes through.
    waiting.join(0.2)
    assert waiting.is_alive() and registry.get("w1") is None
    fcntl.flock(holder, fcntl.LOCK_UN)
    holder.close()
    waiting.join()
    assert registry.get("w1") == record("w1")


def test_a_cancelled_import_runs_to_its_end(aws_env, control_plane, guests, registry):
    vm, daemon, session = vm_and_session(aws_env, guests)
    mine = record(zarizov_id=vm.zarizov_id, endpoint=vm.endpoint, token=daemon.agent_token)
    daemon.delay("ReadFile", 0.5)

    async def cancel_during_the_probe():
        task = asyncio.ensure_future(registry.import_record_async(mine, session))
        while not daemon.requests_for("ReadFile"):
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancel_during_the_probe())
    deadline = time.monotonic() + 30
    while registry.get("w1") is None:
        assert time.monotonic() < deadline, "the import stopped when its awaitable was cancelled"
        time.sleep(0.01)
    assert registry.get("w1") == mine
