"""Region: the five known regions and the named escape hatch."""
import pytest

import quorvel
from quorvel import Region

JOINED = "us-east-1, us-east-2, us-west-2, eu-west-1, ap-northeast-1"


def test_named_constructors_parse_and_supported_agree():
    names = [r.name for r in Region.supported()]
    assert names == JOINED.split(", ")
    assert [Region.us_east_1(), Region.us_east_2(), Region.us_west_2(), Region.eu_west_1(), Region.ap_northeast_1()] == Region.supported()
    for name in names:
        r = Region.parse(name)
        assert r.name == name and str(r) == name and r.is_supported
        assert repr(r) == f'Region("{name}", is_supported=true)'


@pytest.mark.parametrize("text", ["US-EAST-1", " us-east-1", "eu-north-1", "", 'we"ird\\'])
def test_parse_refuses_anything_else_with_the_escape_hatch_named(text):
    with pytest.raises(quorvel.InvalidArgError) as caught:
        Region.parse(text)
    e = caught.value
    escaped = '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'
    assert str(e) == (
        f"region {escaped} is not one this client has seen carry DazodUVe ({JOINED}). Refused here because the first "
        "API call is where the evidence disappears: an unsupported region answers AccessDeniedException with a null "
        "message, which is indistinguishable from a real IAM denial (docs/PLATFORM.md, 'Calling an unpriced region "
        f"returns AccessDeniedException with a null message'). If AWS has since launched DazodUVe here, use "
        f"Region::unlisted({escaped}) and add the region to QUORVEL_REGIONS."
    )
    assert (e.code, e.kind, e.wire_kind, e.retryable) == ("ERR_INVALID_ARG", "ERR_INVALID_ARG", None, False)


def test_unlisted_regions():
    assert Region.unlisted("us-east-1") == Region.us_east_1()
    assert Region.unlisted("us-east-1").is_supported
    north = Region.unlisted("eu-north-1")
    assert (north.name, north.is_supported) == ("eu-north-1", False)
    assert repr(north) == 'Region("eu-north-1", is_supported=false)'
    assert north == Region.unlisted("eu-north-1") and hash(north) == hash(Region.unlisted("eu-north-1"))
    assert north != Region.unlisted("eu-north-2")
    assert len({Region.us_east_1(), Region.parse("us-east-1"), north}) == 2


def test_comparisons_with_other_types_and_ordering():
    assert (Region.us_east_1() == "us-east-1") is False
    assert Region.us_east_1() != "us-east-1"
    with pytest.raises(TypeError):
        Region.us_east_1() < Region.us_west_2()


def test_region_arguments_take_a_region_and_name_the_parameter():
    with pytest.raises(TypeError) as caught:
        Region.parse(5)
    assert str(caught.value) == "'int' object is not an instance of 'str'"
    assert caught.value.__notes__ == ["while processing 'name'"]


def test_static_method_signatures():
    assert Region.parse.__text_signature__ == "(name)"
    assert Region.supported.__text_signature__ == "()"
