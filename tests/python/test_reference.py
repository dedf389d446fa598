"""The API reference against the package: the stubs it is rendered from agree with the
extension (first lines, keyword names, which arguments are required), and every public name
has an entry under docs/reference."""

import ast
import inspect
import pathlib
import re
import types

import pytest

import raduviroda
import raduviroda.CustomJsonEncoder
import raduviroda.demo_data
import raduviroda.emulator
import raduviroda.experimental
import raduviroda.pytest_plugin
from raduviroda.OrvPy import OrvPy

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUBS = {"__init__.pyi": raduviroda._core, "experimental.pyi": raduviroda.experimental}


def stub_functions():
    """(stub file, function node) for every function the two stubs declare."""
    found = []
    for stub in STUBS:
        tree = ast.parse((ROOT / "python" / "raduviroda" / stub).read_text(encoding="utf-8"))
        found += [(stub, node) for node in tree.body if isinstance(node, ast.FunctionDef)]
    return found


FUNCTIONS = stub_functions()
IDS = [node.name for _, node in FUNCTIONS]


def runtime(stub, node):
    return getattr(STUBS[stub], node.name)


@pytest.mark.parametrize(("stub", "node"), FUNCTIONS, ids=IDS)
def test_stub_docstring_starts_with_the_runtime_first_line(stub, node):
    # Trailing blanks of a runtime first line are kept there; a rendered page cannot show them.
    stub_doc = ast.get_docstring(node, clean=False)
    assert stub_doc, f"{node.name} has no docstring in {stub}"
    first = runtime(stub, node).__doc__.split("\n")[0]
    assert stub_doc.split("\n")[0].rstrip() == first.rstrip()
    for section in ("Args:", "Raises:", "Examples:"):
        assert f"\n    {section}\n" in stub_doc, f"{node.name}: no {section} section"


def test_every_runtime_function_has_a_stub():
    declared = {(STUBS[stub], node.name) for stub, node in FUNCTIONS}
    for module in STUBS.values():
        for name, value in vars(module).items():
            if isinstance(value, types.BuiltinFunctionType):
                assert (module, name) in declared, f"{module.__name__}.{name} has no stub"


# One value for each keyword the stubs name, good enough to get past argument parsing and the
# handle check. A new keyword in a stub needs a value here.
VALUES = {
    "local_orvalith": True, "path": "/nonexistent/orvalith-program", "cockpit": "c",
    "data": [{"name": "x", "data": [1.0]}], "arguments": "", "dashboard": "d",
    "ip": "127.0.0.1", "port": 1, "dataset": "openpv_sampled", "mode": "auto",
    "showConfirmationDialogFlag": False, "tableDescription": "t", "name": "n",
    "visibleOnly": False, "sequence": [True], "description": "", "skipRolesDialog": False,
    "selectedOnly": False, "fullNames": False, "column_names": ["a"], "filename": "f",
    "restoreData": "auto", "selectionName": "", "limitToFocus": False, "viewID": "v",
    "filepath": "f", "parameters": {}, "numEntries": 1, "dataSlice": [1.0],
    "columnName": "c", "startIndex": 0, "columnType": "Float", "anyFailure": False,
    "viewId": "v", "filePath": "f", "custonName": "", "style": "", "height": 0, "width": 0,
    "callback": print, "callback_arg": 1, "label": "", "icon": "", "tooltip": "",
}
PARSE_MESSAGES = {
    "Could not parse parameters",
    "Given instance of Orvalith is not valid",
    "unable to parse arguments for connect",
    "unable to parse arguments for load_demo_data",
    "unable to parse arguments for start_orvalith failed",
}


def outcome(function, *args, **kwargs):
    """What a call comes to: ("returned", type name) or (exception type, message)."""
    try:
        result = function(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the outcome is what is compared
        return type(error), str(error)
    return "returned", type(result).__name__


def is_parse_failure(result):
    kind, message = result
    return kind is TypeError or message in PARSE_MESSAGES


def parameters(node):
    """(name, has a default) in order, positional-only and ordinary parameters."""
    arguments = node.args.posonlyargs + node.args.args
    first_default = len(arguments) - len(node.args.defaults)
    return [(a.arg, i >= first_default) for i, a in enumerate(arguments)]


@pytest.fixture
def isolated(monkeypatch, tmp_path):
    # No port file of a real instance, no installation: nothing is started or attached to.
    monkeypatch.setenv("PROGRAMDATA", str(tmp_path))
    monkeypatch.setenv("XDG_DOCUMENTS_DIR", str(tmp_path))
    for name in ("ORVALITH_LOCATION", "ORVALITH_DISCOVERY_LOCATION", "ORVALITH_FREE_LOCATION"):
        monkeypatch.delenv(name, raising=False)


KEYWORD_FUNCTIONS = [(s, n) for s, n in FUNCTIONS if not n.args.posonlyargs]


@pytest.mark.usefixtures("isolated")
@pytest.mark.parametrize(("stub", "node"), KEYWORD_FUNCTIONS,
                         ids=[n.name for _, n in KEYWORD_FUNCTIONS])
def test_stub_parameters_are_the_keywords_the_extension_accepts(stub, node):
    function = runtime(stub, node)
    handle = OrvPy()  # a handle of no instance: a command fails only when it is sent
    names = parameters(node)
    values = {name: handle if name == "object" else VALUES[name] for name, _ in names}

    by_keyword = outcome(function, **values)
    # A keyword the function does not know fails its parse; some functions run their later
    # argument checks after that and say what those found, so this call is the measure.
    unknown = outcome(function, **values, not_a_keyword_of_it=1)
    assert by_keyword != unknown and not is_parse_failure(by_keyword), (
        f"{node.name}({', '.join(values)}) by keyword: {by_keyword}")
    # The same names in the same order are the positions the extension parses.
    assert outcome(function, *values.values()) == by_keyword

    for name, optional in names:
        if name == "object":
            continue
        left_out = outcome(function, **{k: v for k, v in values.items() if k != name})
        if not optional:
            assert left_out != by_keyword, f"{node.name}: {name} is required in the stub"
        elif "object" in values:
            # (Without a handle, leaving out an option may look for a real instance.)
            assert left_out != unknown and not is_parse_failure(left_out), (
                f"{node.name}: {name} is optional in the stub")


def test_send_command_takes_the_handle_and_the_command_by_position():
    (node,) = [n for _, n in FUNCTIONS if n.name == "send_command"]
    assert [a.arg for a in node.args.posonlyargs] == ["object", "command"]
    assert node.args.vararg and node.args.kwarg
    send_command = raduviroda.experimental.send_command
    lost = outcome(send_command, OrvPy(), "Anything", 1, key=2)
    assert lost == (raduviroda.ConnectionFailed,
                    "Could not send command: the connection was lost")
    # Every keyword belongs to the command: named, these two are missing.
    assert outcome(send_command, object=OrvPy(), command="Anything") == (
        raduviroda.InvalidArgument, "Missing parameter 'command'")


# --- every public name has an entry in the reference ------------------------------------------

REFERENCE = ROOT / "docs" / "reference"


def documented():
    """The identifiers of the ::: blocks under docs/reference and of their members lists."""
    names = set()
    for page in REFERENCE.glob("*.md"):
        block, in_members = None, False
        for line in page.read_text(encoding="utf-8").splitlines():
            item = re.match(r"^\s+- (\S+)\s*$", line)
            if line.startswith("::: "):
                block, in_members = line[4:].strip(), False
                names.add(block)
            elif block and re.match(r"^\s+members:\s*$", line):
                in_members = True
            elif block and in_members and item:
                names.add(f"{block}.{item[1]}")
            elif line.strip() and not line.startswith(" "):
                block, in_members = None, False  # the options of a block are indented
            else:
                in_members = in_members and bool(item)
    return names


def own_names(module):
    """The public names a module of the package offers: its __all__, or what it defines."""
    if hasattr(module, "__all__"):
        return list(module.__all__)
    return [name for name, value in vars(module).items()
            if not name.startswith("_") and not isinstance(value, types.ModuleType)
            and getattr(value, "__module__", module.__name__).startswith("raduviroda")
            and not (inspect.isclass(value) and value.__module__ == "typing")
            and name != "annotations"]


def public_names():
    package = [name for name in dir(raduviroda) if not name.startswith("_")]
    package = [name for name in package
               if not isinstance(getattr(raduviroda, name), types.ModuleType)
               or getattr(raduviroda, name).__name__.startswith("raduviroda")]
    package = [name for name in package if name != "annotations"]  # from __future__
    names = {f"raduviroda.{name}" for name in package}
    names |= {f"raduviroda.OrvPy.OrvPy.{name}" for name in vars(OrvPy)
              if not name.startswith("_")}
    for module in (raduviroda.experimental, raduviroda.emulator, raduviroda.CustomJsonEncoder,
                   raduviroda.demo_data):
        names |= {f"{module.__name__}.{name}" for name in own_names(module)}
    plugin = raduviroda.pytest_plugin
    fixtures = [name for name, value in vars(plugin).items()
                if not name.startswith("_") and hasattr(value, "_fixture_function_marker")
                or type(value).__name__ == "FixtureFunctionDefinition"]
    names |= {f"raduviroda.pytest_plugin.{name}" for name in [*plugin.__all__, *fixtures]}
    return names


def test_every_public_name_has_a_reference_entry():
    entries = documented()
    missing = []
    for name in sorted(public_names()):
        # A module is documented through the entries of what it holds.
        if name not in entries and not any(entry.startswith(name + ".") for entry in entries):
            missing.append(name)
    assert not missing, f"no entry under docs/reference for: {', '.join(missing)}"


def test_the_reference_finds_the_fixtures_and_the_handle_methods():
    # The collection itself must see what it is meant to: a fixture and a method of each kind.
    names = public_names()
    assert {"raduviroda.pytest_plugin.orv", "raduviroda.pytest_plugin.orvalith",
            "raduviroda.OrvPy.OrvPy.get_data", "raduviroda.experimental.send_command",
            "raduviroda.emulator.running", "raduviroda.connect",
            "raduviroda.CommandFailed"} <= names
