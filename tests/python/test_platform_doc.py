"""Every section of docs/PLATFORM.md that a message of the library names
exists: the citations are read from the library's C++ sources, so a new one
is checked without a change here. Needs no compiled module."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DOC = ROOT / "docs" / "PLATFORM.md"
LIBRARY = ("domain", "app", "edges", "core", "bindings")
CITED = "docs/PLATFORM.md"
HOLE = "\0"  # stands for a value joined into a message at run time

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", "'": "'", '"': '"', "?": "?", "a": "\a",
            "b": "\b", "f": "\f", "v": "\v"}


def _unescape(body: str) -> str:
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = body[i + 1]
        if e in "uU":
            width = 4 if e == "u" else 8
            out.append(chr(int(body[i + 2:i + 2 + width], 16)))
            i += 2 + width
        elif e == "x":
            m = re.match(r"[0-9a-fA-F]+", body[i + 2:])
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        else:
            out.append(_ESCAPES[e])
            i += 2
    return "".join(out)


_RAW = re.compile(r'(?:u8|[uUL])?R"([^(\s]*)\(')
_STRING = re.compile(r'(?:u8|[uUL])?"((?:[^"\\\n]|\\.)*)"')
_CHAR = re.compile(r"'(?:[^'\\\n]|\\.)*'")
_WORD = re.compile(r"\w+")


def tokens(source: str) -> list:
    """The source as ("str", text) for each string literal (escapes decoded)
    and ("op", text) for everything else but blanks, comments and character
    literals, which are dropped."""
    out, i, n = [], 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
        elif source.startswith("/*", i):
            i = source.index("*/", i + 2) + 2
        elif c.isspace():
            i += 1
        elif m := _RAW.match(source, i):
            end = source.index(")" + m.group(1) + '"', m.end())
            out.append(("str", source[m.end():end]))
            i = end + len(m.group(1)) + 2
        elif m := _STRING.match(source, i):
            out.append(("str", _unescape(m.group(1))))
            i = m.end()
        elif c == "'" and i > 0 and source[i - 1].isalnum():
            i += 1  # a digit separator
        elif m := _CHAR.match(source, i):
            i = m.end()
        elif m := _WORD.match(source, i):
            out.append(("op", m.group(0)))
            i = m.end()
        else:
            out.append(("op", c))
            i += 1
    return out


def joined_texts(toks: list) -> list:
    """The texts that string literals make, adjacent literals joined, and
    literals joined with `+` to other expressions kept with a HOLE where
    those expressions stand ("a" + x + "b" reads "a\\0b")."""
    texts, i = [], 0
    while i < len(toks):
        if toks[i][0] != "str":
            i += 1
            continue
        text = ""
        while i < len(toks):
            if toks[i][0] == "str":
                text += toks[i][1]
                i += 1
                continue
            if toks[i] != ("op", "+"):
                break
            # One operand: up to the next + at its own depth, or the end of the expression.
            j, depth = i + 1, 0
            while j < len(toks):
                kind, t = toks[j]
                if kind == "op" and t in "([{":
                    depth += 1
                elif kind == "op" and t in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif kind == "op" and depth == 0 and t in "+;,":
                    break
                j += 1
            operand = toks[i + 1:j]
            if operand and all(kind == "str" for kind, _ in operand):
                text += "".join(t for _, t in operand)
            elif operand:
                text += HOLE
            i = j
        texts.append(text)
    return texts


def citations(text: str) -> list:
    """Each section title the text names as docs/PLATFORM.md, '<title>' or
    docs/PLATFORM.md, "<title>"; a bare citation names none."""
    found = []
    for m in re.finditer(re.escape(CITED) + r", (['\"])", text):
        end = text.find(m.group(1), m.end())
        assert end >= 0, f"an unclosed section title after {CITED} in {text!r}"
        found.append(text[m.end():end])
    return found


def library_citations() -> dict:
    """Every cited title, with where it is cited."""
    cited: dict = {}
    for top in LIBRARY:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            for text in joined_texts(tokens(path.read_text())):
                for title in citations(text):
                    cited.setdefault(title, []).append(str(path.relative_to(ROOT)))
    return cited


def headings() -> list:
    return [line.lstrip("#").strip() for line in DOC.read_text().splitlines() if re.match(r"#{1,6} ", line)]


def section(title_pattern: re.Pattern) -> tuple:
    """The heading that matches, and the text under it up to the next heading."""
    lines = DOC.read_text().splitlines()
    for k, line in enumerate(lines):
        if re.match(r"#{1,6} ", line) and title_pattern.fullmatch(line.lstrip("#").strip()):
            body = []
            for rest in lines[k + 1:]:
                if re.match(r"#{1,6} ", rest):
                    break
                body.append(rest)
            return line, "\n".join(body).strip()
    return None, ""


def title_pattern(title: str) -> re.Pattern:
    return re.compile(".+".join(re.escape(part) for part in title.split(HOLE)))


@pytest.mark.parametrize(
    "source, texts",
    [
        ('f("a" "b");', ["ab"]),
        ('x = "a " + name + " b" + std::to_string(n) + "." "c";', ["a \0 b\0.c"]),
        ("x = \"(see \" + std::string(kPrefix) + \"/<name>').\", next);", ["(see \0/<name>')."]),
        ('x = cond ? "a" : "b";', ["a", "b"]),
        ('// a "quoted" comment\nx = "y"; /* "z" */', ["y"]),
        ("c = '\"'; s = \"it's\"; n = 1'000;", ["it's"]),
        (r'x = "\u2014 \"q\" \\ \x41";', ['\u2014 "q" \\ A']),
        ('x = R"(raw "quoted" \\n)" "tail";', ['raw "quoted" \\ntail']),
        ('x = u8"wide";', ["wide"]),
    ],
)
def test_the_literal_reader_joins_a_message_as_the_compiler_does(source, texts):
    assert joined_texts(tokens(source)) == texts


@pytest.mark.parametrize(
    "text, titles",
    [
        ("see docs/PLATFORM.md, 'Not published'.", ["Not published"]),
        ('see docs/PLATFORM.md, "Endpoint authentication"', ["Endpoint authentication"]),
        ("measured not to (docs/PLATFORM.md), and", []),
        ("(docs/PLATFORM.md, 'Build logs go to \0/<image-name>').", ["Build logs go to \0/<image-name>"]),
    ],
)
def test_a_citation_names_the_title_inside_its_quotes(text, titles):
    assert citations(text) == titles


def test_every_section_a_message_cites_is_in_the_document():
    cited = library_citations()
    # The reader must see the library's citations at all: a message that is
    # known to cite one, found.
    assert "Calling an unpriced region returns AccessDeniedException with a null message" in cited
    assert any(HOLE in title for title in cited), "a title with a run-time part was not recognised"
    missing = {}
    for title, where in sorted(cited.items()):
        heading, body = section(title_pattern(title))
        if heading is None:
            missing[title.replace(HOLE, "<...>")] = where
        else:
            assert body, f"the section {heading!r} is empty"
    assert not missing, f"{DOC.relative_to(ROOT)} has no section for: {missing}\nits headings: {headings()}"


def test_the_region_section_gives_the_python_spelling_of_the_escape_hatch():
    _, body = section(re.compile(re.escape(
        "Calling an unpriced region returns AccessDeniedException with a null message")))
    assert 'quorvel.Region.unlisted("' in body
    assert "QUORVEL_REGIONS" in body
