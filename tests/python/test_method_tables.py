"""Every method table of the module agrees with the signatures its entry
points bind with: the module checks each class and function as it imports
(hidden classes included), and that each module function is bound to the
module, so a disagreement fails the import. These cases show the checks
themselves catching each kind of disagreement. (A twin row whose
operation takes another number of parameters than its text signature shows
does not compile.)"""
import inspect

import pytest

import quorvel
import _quorvel_testhooks as th


@pytest.mark.parametrize(
    "doc, fast, problem",
    [
        ("probe(a, *, b=None)\n--\n\nProbes.", True, None),
        ("probe(a, b=None)\n--\n\nProbes.", True, "shows (a, b) but the entry point binds (a, *, b)"),
        ("probe(a, *, c=None)\n--\n\nProbes.", True, "shows (a, *, c) but the entry point binds (a, *, b)"),
        ("probe(a)\n--\n\nProbes.", True, "shows (a) but the entry point binds (a, *, b)"),
        ("probe(b, *, a)\n--\n\nProbes.", True, "shows (b, *, a)"),
        ("prob(a, *, b)\n--\n\nProbes.", True, "text signature names prob"),
        ("Probes, with no text signature.", True, "does not begin with a text signature"),
        ("probe()\n--\n\nProbes.", False, None),
        ("probe(a)\n--\n\nProbes.", False, "takes no arguments but the docstring shows (a)"),
    ],
)
def test_the_check_finds_each_disagreement(doc, fast, problem):
    found = th.method_table_mismatch(doc, fast)
    if problem is None:
        assert found is None
    else:
        assert found is not None and problem in found and found.startswith("Probe.probe: ")


@pytest.mark.parametrize(
    "with_static, problem",
    [
        (False, None),  # a twin row of module functions binds both to the module
        (True, "module functions not bound to the module: static_probe"),
    ],
)
def test_the_check_finds_a_module_function_not_bound_to_the_module(with_static, problem):
    assert th.function_binding_mismatch(with_static) == problem


def test_every_published_method_shows_a_text_signature():
    # The import above ran the check; here, what Python reads agrees with it.
    for name, obj in vars(quorvel).items():
        members = vars(obj).items() if isinstance(obj, type) else [(name, obj)]
        for member_name, member in members:
            if not callable(member) or member_name.startswith("__") and member_name not in (
                "__enter__", "__exit__", "__aenter__", "__aexit__"):
                continue
            if isinstance(member, (staticmethod, classmethod)):
                member = member.__func__
            if getattr(member, "__text_signature__", None) is None:
                continue
            inspect.signature(member)  # parses
            if member_name.endswith("_async") and hasattr(obj, member_name[: -len("_async")]):
                blocking = getattr(obj, member_name[: -len("_async")])
                if getattr(blocking, "__text_signature__", None) is not None:
                    assert inspect.signature(member) == inspect.signature(blocking), member_name
