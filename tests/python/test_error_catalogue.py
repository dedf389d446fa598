"""The troubleshooting page lists every message the package raises or warns, and nothing else.

The messages are read from the sources by scripts/error_messages.py (a maintainer runs it to
print the list, or with --check to see the differences); the page lists each in a ```text
block, with {name} for the parts that change.
"""

from __future__ import annotations

import importlib.util
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "error_messages.py"

if not SCRIPT.exists() or not (ROOT / "src" / "raduviroda").is_dir():
    pytest.skip("the sources are not here (an installed package's run)", allow_module_level=True)

_loader = importlib.util.spec_from_file_location("error_messages", SCRIPT)
error_messages = importlib.util.module_from_spec(_loader)
sys.modules["error_messages"] = error_messages  # dataclasses look their module up
_loader.loader.exec_module(error_messages)


@pytest.fixture(scope="module")
def comparison():
    return error_messages.compare()


class TestThePageAndTheCode:
    def test_every_message_of_the_code_is_on_the_page(self, comparison):
        missing, _stale, _problems = comparison
        assert missing == [], (
            "messages raised in the code that docs/guide/troubleshooting.md does not list "
            "(add a ```text block and what to do):\n" + "\n".join(missing))

    def test_every_message_on_the_page_is_raised_by_the_code(self, comparison):
        _missing, stale, _problems = comparison
        assert stale == [], ("entries of docs/guide/troubleshooting.md that no code raises "
                             "(changed or removed messages):\n" + "\n".join(stale))

    def test_every_raising_call_is_read(self, comparison):
        _missing, _stale, problems = comparison
        assert problems == [], "\n".join(problems)

    def test_the_page_is_read_as_a_list_of_messages(self):
        listed = error_messages.page_messages()
        # The page is the catalogue: well over a hundred entries, each a message of its own.
        assert len(listed) > 150
        assert len({error_messages.normalise(t) for t in listed}) == len(listed), (
            "a message is listed twice")

    def test_a_changed_page_is_noticed_both_ways(self, tmp_path):
        page = tmp_path / "troubleshooting.md"
        text = error_messages.PAGE.read_text("utf-8")
        dropped = "```text\nGiven instance of Orvalith is not valid\n```"
        assert dropped in text
        page.write_text(text.replace(dropped, "```text\nThe flux capacitor is {state}.\n```"),
                        "utf-8")
        missing, stale, _ = error_messages.compare(page)
        assert [m.split("    [")[0] for m in missing] == [
            "Given instance of Orvalith is not valid"]
        assert stale == ["The flux capacitor is {}."]


def _tree(tmp_path: Path, cpp: str, python: str = "") -> tuple[Path, Path]:
    """A src/ and a package folder holding the given sources."""
    src = tmp_path / "src"
    (src / "raduviroda").mkdir(parents=True)
    (src / "raduviroda" / "x.cpp").write_text(textwrap.dedent(cpp), "utf-8")
    package = tmp_path / "python" / "raduviroda"
    package.mkdir(parents=True)
    (package / "m.py").write_text(textwrap.dedent(python), "utf-8")
    return src, package


CPP_CASES = {
    "literal split over lines": (
        'void F() {\n    SetError(ErrorKind::InvalidValue, "one "\n        "two");\n}\n',
        ["one two"]),
    "named constant": (
        'constexpr char kText[] = "from a constant";\n'
        "void F() { PyErr_SetString(ErrorType(ErrorKind::StartFailed), kText); }\n",
        ["from a constant"]),
    "local text built from pieces": (
        "void F(const std::string& where) {\n"
        '    const std::string text = "cannot reach " + where + ": " + std::to_string(port);\n'
        "    SetError(ErrorKind::ConnectionFailed, text);\n}\n",
        ["cannot reach {where}: {port}"]),
    "every text a variable is given": (
        "void F(bool a) {\n"
        '    std::string text = "first";\n'
        '    if (a) text = "second; with a semicolon";\n'
        "    SetError(ErrorKind::CommandRefused, text.c_str());\n}\n",
        ["first", "second; with a semicolon"]),
    "format": (
        "void F() {\n    PyErr_Format(ErrorType(ErrorKind::InvalidValue),\n"
        '                 "column \'%s\' has %lld rows, 100%% of %d", name.c_str(), rows, most);\n'
        "}\n",
        ["column '{name}' has {rows} rows, 100% of {most}"]),
    "ternary": (
        "void F() {\n"
        '    SetError(ErrorKind::InvalidValue, empty ? "none" : "some");\n}\n',
        ["none", "some"]),
    "the literals a function returns": (
        "const char* Problem(int a) {\n"
        '    if (a) return "too small";\n    return nullptr;\n}\n'
        "void F() {\n    if (const char* problem = Problem(1)) {\n"
        "        SetError(ErrorKind::InvalidArgument, problem);\n    }\n}\n",
        ["too small"]),
    "comments are not code": (
        '// SetError(ErrorKind::InvalidValue, "in a comment");\n'
        'void F() { SetError(ErrorKind::InvalidValue, "in the code"); }\n',
        ["in the code"]),
    "a warning through the package's helper": (
        "void F() {\n    const char* text = nullptr;\n"
        '    text = "dates are rounded";\n'
        '    PyObject_CallMethod(module, "warn_column", "ss", name.c_str(), text);\n}\n',
        ["column '{name}': dates are rounded"]),
}


@pytest.mark.parametrize("cpp, expected", CPP_CASES.values(), ids=CPP_CASES.keys())
def test_the_extension_s_messages_are_read_in_each_form(tmp_path, cpp, expected):
    src, package = _tree(tmp_path, cpp, '''
        import warnings
        def warn_column(name, text):
            warnings.warn(f"column {name!r}: {text}", RuntimeWarning)
    ''')
    found, problems = error_messages.cpp_messages(src, package)
    assert problems == []
    assert sorted({m.text for m in found}) == sorted(expected)


def test_a_text_that_cannot_be_traced_is_reported_not_skipped(tmp_path):
    src, package = _tree(tmp_path, "void F(PyObject* o) {\n"
                                   "    SetError(ErrorKind::InvalidValue, Describe(o));\n}\n")
    found, problems = error_messages.cpp_messages(src, package)
    assert found == []
    assert len(problems) == 1 and "raduviroda/x.cpp:2" in problems[0]


PYTHON = '''
    import warnings

    def _unsupported(name, dtype, detail=""):
        return ValueError(f"column {name!r} has dtype {dtype}{detail}, which cannot be sent")

    def convert(name, values):
        if values is None:
            raise _unsupported(name, values.dtype)
        raise _unsupported(name, values.dtype, f" holding {len(values)} values")

    def check(port):
        if port < 0:
            raise ValueError("the port " + str(port) + " is negative")
        message = "first" if port else "second"
        raise RuntimeError(message)

    def _warn(name, text):
        warnings.warn(f"column {name!r}: {text}", RuntimeWarning)

    def send(name):
        _warn(name, "infinite values are sent as null")
'''


def test_the_package_s_messages_are_read_through_helpers(tmp_path):
    _, package = _tree(tmp_path, "", PYTHON)
    found = {m.text for m in error_messages.python_messages(package)}
    assert found == {
        "column '{name}' has dtype {dtype}, which cannot be sent",
        "column '{name}' has dtype {dtype} holding {values} values, which cannot be sent",
        "the port {port} is negative",
        "first",
        "second",
        "column '{name}': infinite values are sent as null",
    }


@pytest.mark.parametrize("page, code, same", [
    ("row {row} of {column}", "row {firstRow} of {name}", True),
    ("a  long\nmessage ", "a long message", True),
    ("row {row}", "row 5", False),
    ("Could not parse parameters", "could not parse parameters", False),
])
def test_placeholders_match_whatever_their_names(page, code, same):
    assert (error_messages.normalise(page) == error_messages.normalise(code)) is same
