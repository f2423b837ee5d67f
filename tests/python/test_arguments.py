"""Argument binding and conversion, through a test-only function whose
parameters cover every conversion kind."""
import pathlib

import pytest

import _quorvel_testhooks as th


def conv(*args, **kwargs):
    return th.convert(*args, **kwargs)


@pytest.mark.parametrize(
    "kwargs,expected",
    [
        ({"command": "ls -l"}, "command=One(ls -l)"),
        ({"command": ["ls", "-l"]}, "command=Argv([ls][-l])"),
        ({"command": ("ls", "-l")}, "command=Argv([ls][-l])"),
        ({"shell": True}, "shell=Flag(true)"),
        ({"shell": "bash"}, "shell=Named(bash)"),
        ({"user": 0}, "user=Id(0)"),
        ({"user": "root"}, "user=Name(root)"),
        ({"wait_for_terminated": 0}, "wait=Seconds(0)"),
        ({"wait_for_terminated": 1}, "wait=Seconds(1)"),
        ({"wait_for_terminated": True}, "wait=Flag(true)"),
        ({"binary": b"\x00\xff"}, "binary=0,255,"),
        ({"binary": bytearray(b"\x01")}, "binary=1,"),
        ({"binary": [0, 255]}, "binary=0,255,"),
        ({"local_dir": pathlib.Path("x/y")}, "local_dir=x/y"),
        ({"tags": {"b": "2", "a": "1", "B": "3"}}, "tags=B:3,a:1,b:2,"),
        ({"port": 65535}, "port=65535"),
        ({"offset": 7}, "offset=7"),
        ({"offset": 2**64 - 1}, f"offset={2**64 - 1}"),
        ({"offset": True}, "offset=1"),
        ({"globs": ["*.py"]}, "globs=1"),
        ({"data": b"x"}, "data=bytes"),
    ],
)
def test_each_kind_converts(kwargs, expected):
    assert expected in conv(**kwargs)


def test_defaults_apply_only_when_absent_and_none_means_absent_for_optionals():
    out = conv()
    assert "shell=Flag(false)" in out and "wait=Flag(false)" in out and "offset=0" in out
    assert not any(s.startswith("user=") for s in conv(user=None))
    with pytest.raises(TypeError) as caught:
        conv(shell=None)
    assert caught.value.__notes__ == ["while processing 'shell'"]


ENUM_CASES = [
    (
        {"command": 5},
        "command",
        "failed to extract enum Command ('Argv | One')\n"
        "- variant Argv (Argv): TypeError: failed to extract field Command::Argv.0, caused by TypeError: 'int' object is not an instance of 'Sequence'\n"
        "- variant One (One): TypeError: failed to extract field Command::One.0, caused by TypeError: 'int' object is not an instance of 'str'",
    ),
    (
        {"command": b"ls"},
        "command",
        "failed to extract enum Command ('Argv | One')\n"
        "- variant Argv (Argv): TypeError: failed to extract field Command::Argv.0, caused by TypeError: 'int' object is not an instance of 'str'\n"
        "- variant One (One): TypeError: failed to extract field Command::One.0, caused by TypeError: 'bytes' object is not an instance of 'str'",
    ),
    (
        {"user": -1},
        "user",
        "failed to extract enum Principal ('Id | Name')\n"
        "- variant Id (Id): TypeError: failed to extract field Principal::Id.0, caused by OverflowError: out of range integral type conversion attempted\n"
        "- variant Name (Name): TypeError: failed to extract field Principal::Name.0, caused by TypeError: 'int' object is not an instance of 'str'",
    ),
    (
        {"shell": None},
        "shell",
        "failed to extract enum ShellArg ('Flag | Named')\n"
        "- variant Flag (Flag): TypeError: failed to extract field ShellArg::Flag.0, caused by TypeError: 'None' is not an instance of 'bool'\n"
        "- variant Named (Named): TypeError: failed to extract field ShellArg::Named.0, caused by TypeError: 'None' is not an instance of 'str'",
    ),
]


@pytest.mark.parametrize("kwargs,param,message", ENUM_CASES)
def test_enum_refusals_list_every_variant(kwargs, param, message):
    with pytest.raises(TypeError) as caught:
        conv(**kwargs)
    assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize(
    "kwargs,exc,message",
    [
        ({"binary": [256]}, OverflowError, "out of range integral type conversion attempted"),
        ({"binary": "abc"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"binary": 5}, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({"globs": "*.py"}, TypeError, "Can't extract `str` to `Vec`"),
        ({"globs": [1]}, TypeError, "'int' object is not an instance of 'str'"),
        ({"env": {"A": 1}}, TypeError, "'int' object is not an instance of 'str'"),
        ({"env": [("A", "1")]}, TypeError, "'list' object is not an instance of 'dict'"),
        ({"port": 65536}, OverflowError, "out of range integral type conversion attempted"),
        ({"port": -1}, OverflowError, "out of range integral type conversion attempted"),
        ({"local_dir": b"x"}, TypeError, "'bytes' object is not an instance of 'str'"),
        ({"data": "x"}, TypeError, "'str' object is not an instance of 'bytes'"),
        ({"offset": None}, TypeError, None),
        ({"offset": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"offset": 2**64}, OverflowError, "int too big to convert"),
        ({"offset": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ],
)
def test_refusals_name_the_type_and_the_parameter(kwargs, exc, message):
    (param,) = kwargs
    with pytest.raises(exc) as caught:
        conv(**kwargs)
    if message is not None:
        assert str(caught.value) == message
    assert caught.value.__notes__ == [f"while processing '{param}'"]


class Interruption(BaseException):
    """What a signal handler raises to end a call: not an `Exception`."""


class InterruptedIndex:
    def __index__(self):
        raise Interruption


class Refusal(Exception):
    def __str__(self):
        raise Interruption


class RefusedIndex:
    def __index__(self):
        raise Refusal


class InterruptedLength(list):
    def __len__(self):
        raise Interruption


@pytest.mark.parametrize(
    "kwargs",
    [
        {"user": InterruptedIndex()},  # inside one variant's conversion
        {"user": RefusedIndex()},  # while the refusal of a variant is written out
        {"command": InterruptedLength(["ls"])},  # the length of a list, read for room only
        {"globs": InterruptedLength(["*.py"])},
    ],
)
def test_an_interruption_inside_a_conversion_is_raised_as_it_is(kwargs):
    # Python code a conversion runs may run a signal handler; what it raises
    # is neither turned into a refusal nor dropped.
    with pytest.raises(Interruption):
        conv(**kwargs)


def test_a_str_with_a_lone_surrogate_is_refused_by_the_interpreter():
    import quorvel

    with pytest.raises(UnicodeEncodeError) as caught:
        quorvel.Region.parse("\ud800")
    assert caught.value.__notes__ == ["while processing 'name'"]


def test_the_first_refused_parameter_wins():
    with pytest.raises(TypeError) as caught:
        conv(command=5, port="x")
    assert caught.value.__notes__ == ["while processing 'command'"]


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: th.shape(), "shape() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: th.shape("a"), "shape() missing 1 required positional argument: 'b'"),
        (lambda: th.shape("a", "b"), "shape() missing 2 required keyword arguments: 'd' and 'e'"),
        (lambda: th.shape("a", "b", d="d"), "shape() missing 1 required keyword argument: 'e'"),
        (lambda: th.shape("a", "b", "c", "d"), "shape() takes from 2 to 3 positional arguments but 4 were given"),
        # As many values by position as there are parameters, the keyword-only ones included.
        (lambda: th.shape("a", "b", "c", "d", "e", "f"),
         "shape() takes from 2 to 3 positional arguments but 6 were given"),
        (lambda: th.shape("a", "b", d="d", e="e", g=1), "shape() got an unexpected keyword argument 'g'"),
        (lambda: th.shape("a", "b", a="a", d="d", e="e"), "shape() got multiple values for argument 'a'"),
        (lambda: th.convert(1, 2), "convert() takes from 0 to 1 positional arguments but 2 were given"),
    ],
)
def test_call_shape_refusals(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


def test_a_complete_call_binds():
    assert th.shape("a", "b", d="d", e="e") is True
    assert th.shape(a="a", b="b", c=None, d="d", e="e", f=None) is True


def test_to_dict_goes_through_json():
    d = th.to_dict_of('{"b":[1,2.5,null,true],"a":"x"}')
    assert d == {"b": [1, 2.5, None, True], "a": "x"} and list(d) == ["b", "a"]
    with pytest.raises(TypeError) as caught:
        th.to_dict_of("[1]")
    assert str(caught.value) == "'list' object is not an instance of 'dict'"


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, ["a", "False", "None", "default", "None"]),
        ({"flag": True, "count": 3, "name": "n", "tail": "t"}, ["a", "True", "3", "n", "t"]),
        # None leaves a plain field at its default, and an optional one empty.
        ({"flag": None, "count": None, "name": None}, ["a", "False", "None", "default", "None"]),
        # The parameter after the group is its own, whichever fields are given.
        ({"tail": "t"}, ["a", "False", "None", "default", "t"]),
        ({"name": "n"}, ["a", "False", "None", "n", "None"]),
    ],
)
def test_a_keyword_group_binds_each_field_by_its_name(kwargs, expected):
    assert th.grouped("a", **kwargs) == expected


@pytest.mark.parametrize(
    "call, exc, message, note",
    [
        (lambda: th.grouped("a", True), TypeError, "grouped() takes 1 positional argument", None),
        (lambda: th.grouped("a", count="3"), TypeError, "'str' object cannot be interpreted as an integer",
         "while processing 'count'"),
        (lambda: th.grouped("a", count=-1), OverflowError, "out of range integral type conversion attempted",
         "while processing 'count'"),
        # The first field shown is converted first.
        (lambda: th.grouped("a", name=1, flag="yes"), TypeError, "'str' object is not an instance of 'bool'",
         "while processing 'flag'"),
        (lambda: th.grouped("a", flag=True, nme="n"), TypeError, "grouped() got an unexpected keyword argument 'nme'",
         None),
    ],
)
def test_a_keyword_group_refuses_as_single_parameters_do(call, exc, message, note):
    with pytest.raises(exc) as caught:
        call()
    assert str(caught.value).startswith(message)
    if note is not None:
        assert getattr(caught.value, "__notes__", None) == [note]
