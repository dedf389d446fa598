"""The two native modules as Python sees them: function tables, keyword lists, the handle
check, the argument errors and the module state."""

import ast
import pathlib
import subprocess
import sys

import pandas as pd
import pytest

import raduviroda
import raduviroda.experimental
from raduviroda.OrvPy import OrvPy

CORE = raduviroda._core
EXPERIMENTAL = raduviroda.experimental

# Function -> (module, keyword list, a valid value for each keyword). Calling with these
# values gets past argument parsing and the handle check.
H = object()  # stands for a valid handle in the tables below
FUNCTIONS = {
    "start_orvalith": (CORE, {"local_orvalith": True, "path": "", "cockpit": "c", "data": None,
                              "arguments": "", "dashboard": "d"}),
    "connect": (CORE, {"ip": "127.0.0.1", "port": 1}),
    "connect_local": (CORE, {"port": 1}),
    "load_demo_data": (CORE, {"dataset": "openpv_sampled"}),
    "send_data": (CORE, {"object": H, "data": [], "mode": "auto",
                         "showConfirmationDialogFlag": False, "tableDescription": "t"}),
    "get_condition": (CORE, {"object": H, "name": "n"}),
    "get_selection": (CORE, {"object": H, "name": None}),
    "get_filter": (CORE, {"object": H}),
    "close": (CORE, {"object": H}),
    "get_view_data": (CORE, {"object": H, "name": "v"}),
    "get_view_properties": (CORE, {"object": H, "visibleOnly": True}),
    "set_selection": (CORE, {"object": H, "sequence": [True], "description": "",
                             "name": ""}),
    "start_dashboard": (CORE, {"object": H, "dashboard": "c", "skipRolesDialog": False}),
    "start_cockpit": (CORE, {"object": H, "dashboard": "c", "skipRolesDialog": False}),
    "get_columns": (CORE, {"object": H, "selectedOnly": False, "fullNames": False}),
    "get_selected_columns": (CORE, {"object": H, "selectedOnly": True, "fullNames": False}),
    "set_selected_columns": (CORE, {"object": H, "column_names": ["a"]}),
    "get_classification": (CORE, {"object": H, "name": "c"}),
    "load_session": (CORE, {"object": H, "filename": "f", "restoreData": "auto"}),
    "get_data": (CORE, {"object": H, "selectionName": "", "limitToFocus": False}),
    "save_image": (CORE, {"object": H, "viewID": "v", "filepath": "f", "parameters": {}}),
    "get_image": (CORE, {"object": H, "viewID": "v", "parameters": {}}),
    "__vov_send_data_begin_modify": (CORE, {"object": H, "numEntries": 1, "mode": "Auto",
                                            "showConfirmationDialogFlag": False,
                                            "tableDescription": "t"}),
    "__vov_send_data_add_column": (CORE, {"object": H, "data": []}),
    "__vov_send_data_add_empty_columns": (CORE, {"object": H, "data": []}),
    "__vov_send_data_write_values_to_column": (CORE, {"object": H, "dataSlice": [1],
                                                      "columnName": "c", "startIndex": 0,
                                                      "columnType": "Float"}),
    "__vov_send_data_end_modify": (CORE, {"object": H, "numEntries": 1, "anyFailure": False}),
    "__vov_set_default_save_session_path": (CORE, {"object": H, "path": "p"}),
    "export_view_image": (EXPERIMENTAL, {"object": H, "viewId": "v", "filePath": "f",
                                         "custonName": "", "style": "", "height": 0,
                                         "width": 0}),
    "save_session": (EXPERIMENTAL, {"object": H, "filename": "f", "mode": "m"}),
    "add_toolbar_button": (EXPERIMENTAL, {"object": H, "callback": print, "callback_arg": 1,
                                          "label": "", "icon": "", "tooltip": ""}),
}
# What a call that got past argument parsing and the handle check runs into: it tries to talk to
# the application, which a fresh handle is not connected to (and nothing listens on port 1).
PAST_THE_PROLOGUE = {
    "connect": (SystemError, "TIMEOUT when waiting for response"),
    # No installation, no launcher service (and no ORVALITH_LOCATION) on a test machine.
    "start_orvalith": (SystemError, "^Could not find a local Orvalith installation"),
    "connect_local": (RuntimeWarning, "Could not find a running Orvalith instance"),
    # An empty column list is refused before anything is sent.
    "send_data": (SystemError, "Could not determine the number of entries"),
    "__vov_send_data_add_column": (SystemError, "Could not determine the number of entries"),
    "__vov_send_data_add_empty_columns": (SystemError,
                                          "Could not determine the number of entries"),
    "__vov_send_data_begin_modify": (SystemError, "^RaduviroDa lost connection to Orvalith.$"),
    "__vov_send_data_end_modify": (RuntimeWarning, "^RaduviroDa lost connection to Orvalith.$"),
}


def past_the_prologue(name):
    return PAST_THE_PROLOGUE.get(name, (SystemError, "^Could not send command: the connection "
                                                     "was lost$"))


HANDLE_FUNCTIONS = sorted(n for n, (_, kw) in FUNCTIONS.items() if "object" in kw)
FIRST_LINES = {
    "start_orvalith": "Starts a new instance of orvalith and returns a handle to it.",
    "connect_local": "Connects to a local, already running Orvalith instance. ",
    "get_condition": "Returns a list of boolean values, stating for each record of the Orvalith"
                     " table ",
    "start_dashboard": "DEPRECATED - use start_cockpit() command instead - and see its "
                       "documentation.",
    "get_data": "Returns the data table of Orvalith as pandas data frame.",
    "__vov_send_data_add_empty_columns": "INTERNAL COMMAND. Used for setting up empty tables "
                                         "using the PendingTableOperations in Orvalith",
    "send_command": "Executes a command of the orvalith Python 2 API, along with parameters. ",
}


def module_functions(module):
    return {name for name, value in vars(module).items() if type(value).__name__ ==
            "builtin_function_or_method"}


def resolve(values, handle):
    return {k: (handle if v is H else v) for k, v in values.items()}


@pytest.fixture
def handle():
    return OrvPy()


class TestFunctionTables:
    def test_names(self):
        assert module_functions(CORE) == {n for n, (m, _) in FUNCTIONS.items() if m is CORE}
        assert module_functions(EXPERIMENTAL) == {
            n for n, (m, _) in FUNCTIONS.items() if m is EXPERIMENTAL} | {"send_command"}
        assert len(module_functions(CORE)) == 28 and len(module_functions(EXPERIMENTAL)) == 4
        assert CORE.__name__ == "raduviroda"
        assert EXPERIMENTAL.__name__ == "raduviroda.experimental"

    def test_package_reexports_every_core_function(self):
        for name in module_functions(CORE):
            assert getattr(raduviroda, name) is getattr(CORE, name)

    @pytest.mark.parametrize("name", sorted(FIRST_LINES))
    def test_docstring_first_lines(self, name):
        module = EXPERIMENTAL if name == "send_command" else CORE
        doc = getattr(module, name).__doc__
        assert doc.split("\n")[0] == FIRST_LINES[name]

    @pytest.mark.parametrize("name", sorted(FUNCTIONS) + ["send_command"])
    def test_docstrings_have_sections(self, name):
        module = EXPERIMENTAL if name == "send_command" else FUNCTIONS[name][0]
        doc = getattr(module, name).__doc__
        sections = [s for s in ("Usage:", "Input parameters:", "Return type:", "Example:")
                    if s in doc]
        assert sections == sorted(sections, key=doc.index)
        assert "Return type:" in doc and "Example:" in doc


class TestKeywordLists:
    """Every keyword is accepted by name and by position, in table order, and nothing else."""

    @pytest.mark.parametrize("name", sorted(FUNCTIONS))
    @pytest.mark.parametrize("form", ["keywords", "positional"])
    def test_all_keywords_get_past_the_prologue(self, name, form, handle):
        module, values = FUNCTIONS[name]
        values = resolve(values, handle)
        function = getattr(module, name)
        call = (lambda: function(**values)) if form == "keywords" else (
            lambda: function(*values.values()))
        if name == "load_demo_data":
            assert isinstance(call(), pd.DataFrame)
            return
        error, message = past_the_prologue(name)
        with pytest.raises(error, match=message):
            call()

    @pytest.mark.parametrize("name", [n for n in HANDLE_FUNCTIONS if len(FUNCTIONS[n][1]) > 1])
    def test_misspelt_keyword_is_a_parse_error(self, name, handle):
        module, values = FUNCTIONS[name]
        values = resolve(values, handle)
        last = list(values)[-1]
        values["bogus"] = values.pop(last)
        if name == "set_selected_columns":
            # Its only other argument is the sequence, whose absence is reported last.
            with pytest.raises(SyntaxError, match="not a valid sequence"):
                getattr(module, name)(**values)
            return
        if name in ("send_data", "__vov_send_data_add_column",
                    "__vov_send_data_add_empty_columns"):
            # The table checks run after a failed parse, and there is no table.
            with pytest.raises(SystemError, match="Could not determine the number of entries"):
                getattr(module, name)(**values)
            return
        if name == "__vov_send_data_begin_modify":
            # A lenient second parse lets the interpreter say which keyword it does not know.
            with pytest.raises(TypeError, match="bogus"):
                getattr(module, name)(**values)
            return
        with pytest.raises(RuntimeWarning, match="^Could not parse parameters$"):
            getattr(module, name)(**values)

    def test_stubs_name_the_same_keywords(self):
        folder = pathlib.Path(raduviroda.__file__).parent
        stubbed = {}
        for stub in ("__init__.pyi", "experimental.pyi"):
            tree = ast.parse((folder / stub).read_text())
            for node in tree.body:
                if isinstance(node, ast.FunctionDef):
                    stubbed[node.name] = [a.arg for a in node.args.posonlyargs + node.args.args]
        for name, (_, values) in FUNCTIONS.items():
            assert stubbed[name] == list(values), name
        assert stubbed["send_command"] == ["object", "command"]
        assert set(stubbed) == set(FUNCTIONS) | {"send_command"}


class TestHandleCheck:
    @pytest.mark.parametrize("name", HANDLE_FUNCTIONS)
    def test_no_arguments_gives_the_handle_message(self, name):
        module = FUNCTIONS[name][0]
        if name in ("set_selection", "set_selected_columns"):
            # These check their sequence after the handle, and a missing one is reported last.
            with pytest.raises(SyntaxError, match="not a valid sequence"):
                getattr(module, name)()
            return
        if name in ("save_image", "get_image"):
            # An image export whose arguments do not parse checks nothing further.
            with pytest.raises(RuntimeWarning, match="^Could not parse parameters$"):
                getattr(module, name)()
            return
        if name == "__vov_send_data_write_values_to_column":
            with pytest.raises(ValueError, match="^The data slice must be a sequence.$"):
                getattr(module, name)()
            return
        with pytest.raises(RuntimeWarning, match="^Given instance of Orvalith is not valid$"):
            getattr(module, name)()

    @pytest.mark.parametrize("missing", [
        "_address", "_port", "send_data", "get_selection", "get_filter", "get_view_data",
        "set_selection", "start_dashboard", "get_classification", "get_view_properties",
        "load_session", "get_columns", "set_selected_columns", "get_selected_columns"])
    def test_each_of_the_fourteen_attributes_is_required(self, missing):
        attributes = {"_address": b"", "_port": 1}
        for method in ("send_data", "get_selection", "get_filter", "get_view_data",
                       "set_selection", "start_dashboard", "get_classification",
                       "get_view_properties", "load_session", "get_columns",
                       "set_selected_columns", "get_selected_columns"):
            attributes[method] = lambda self: None
        complete = type("Complete", (), attributes)()
        with pytest.raises(SystemError, match="connection was lost"):
            raduviroda.get_filter(complete)  # valid, but not connected (port 1, no address)
        del attributes[missing]
        partial = type("Partial", (), attributes)()
        with pytest.raises(RuntimeWarning, match="^Given instance of Orvalith is not valid$"):
            raduviroda.get_filter(partial)

    @pytest.mark.parametrize("call, message", [
        # A valid handle and bad arguments: the parse message stands.
        (lambda h: raduviroda.get_data(h, 5, False), "Could not parse parameters"),
        (lambda h: raduviroda.start_cockpit(h, 3, False), "Could not parse parameters"),
        (lambda h: raduviroda.get_columns(h, True), "Could not parse parameters"),
        # A bad handle and bad arguments: the handle message, set last, wins.
        (lambda h: raduviroda.get_data("no handle", 5, False),
         "Given instance of Orvalith is not valid"),
        (lambda h: raduviroda.get_view_data(None), "Given instance of Orvalith is not valid"),
        # Too many arguments stop the parser before it reaches the handle.
        (lambda h: raduviroda.get_filter(h, 1), "Given instance of Orvalith is not valid"),
        # A missing file path fails its own check after the parse, which replaces the parse
        # message.
        (lambda h: raduviroda.experimental.export_view_image(h, "v"),
         "FilePath was not valid. Please ensure it's a string"),
        (lambda h: raduviroda.experimental.send_command(), "Missing parameter 'command'"),
        (lambda h: raduviroda.experimental.send_command(h), "Missing parameter 'command'"),
        (lambda h: raduviroda.experimental.send_command(1, "c"),
         "Given instance of Orvalith is not valid"),
    ])
    def test_last_message_wins(self, call, message, handle):
        with pytest.raises(RuntimeWarning) as raised:
            call(handle)
        assert str(raised.value) == message

    def test_handle_attributes_of_a_fresh_orvpy(self, handle):
        assert (handle._address, handle._port, handle._supportsGetVersionInfo) == (b"", -1, False)
        assert isinstance(OrvPy.MAX_TIMEOUT, int)


class TestFunctionsWithoutHandle:
    @pytest.mark.parametrize("call, message", [
        (lambda: raduviroda.connect(), "unable to parse arguments for connect"),
        (lambda: raduviroda.connect("127.0.0.1", "80"), "unable to parse arguments for connect"),
        (lambda: raduviroda.start_orvalith(path=1),
         "unable to parse arguments for start_orvalith failed"),
        (lambda: raduviroda.load_demo_data(5), "unable to parse arguments for load_demo_data"),
    ])
    def test_parse_messages(self, call, message):
        with pytest.raises(RuntimeWarning) as raised:
            call()
        assert str(raised.value) == message

    def test_load_demo_data_asks_the_package(self):
        default = raduviroda.load_demo_data()
        assert default.equals(OrvPy._vov_load_demo_data("openpv_sampled"))
        assert len(raduviroda.load_demo_data("openpv")) > len(default)
        with pytest.raises(ValueError, match="openpv_sampled"):
            raduviroda.load_demo_data("no such set")


def test_imports_in_a_fresh_interpreter():
    code = ("import raduviroda, raduviroda.experimental, sys\n"
            "from raduviroda.experimental import send_command\n"
            "assert sys.modules['raduviroda'] is raduviroda\n"
            "assert raduviroda.experimental is sys.modules['raduviroda.experimental']\n"
            "assert raduviroda.OrvPy.OrvPy and raduviroda.CustomJsonEncoder.CustomJsonEncoder\n"
            "print(raduviroda._VERSION_MAJOR, raduviroda._VERSION_MINOR,"
            " raduviroda._VERSION_BUGFIX, raduviroda._PythonIsRunEmbedded)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True).stdout.split()
    assert [int(x) for x in out[:3]] == [raduviroda._VERSION_MAJOR, raduviroda._VERSION_MINOR,
                                         raduviroda._VERSION_BUGFIX]
    assert out[3] == "False"
