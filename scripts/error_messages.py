"""The messages raduviroda can raise or warn to a user, read from its sources.

    python scripts/error_messages.py            # every message, with where it is raised
    python scripts/error_messages.py --check    # compare them with the troubleshooting page

A message is written with ``{name}`` for each part that changes (a column's name, a path, the
application's own text); the name is only for the reader, so ``{row}`` and ``{index}`` match
each other. tests/python/test_error_catalogue.py compares the messages found here with the
ones docs/guide/troubleshooting.md lists, in both directions.

What counts as a message:

- C++ (src/raduviroda, the extension): the text given to ``SetError``, ``PyErr_SetString``,
  ``PyErr_SetObject``, ``PyErr_Format`` (its ``%s`` and the like become placeholders), the
  exception objects made with ``PyObject_CallFunction`` (the causes chained to an error) and
  the warnings sent through ``raduviroda._warnings.warn_column``. A text may be a literal, a
  named constant, a local variable (every text assigned to it), a concatenation of those, the
  literals a function of the same file returns, or a table of texts (``PortFileMessages``).
- C++ (src/connector): the reasons a send fails with and the secret file's problems, which
  reach the user inside "authentication failed: {detail}" and as the cause of a connection
  error.
- Python (python/raduviroda): ``raise X(...)``, ``warnings.warn(...)``, the exceptions that a
  function returns for its caller to raise, and the same through helpers: a message built from
  a helper's parameter is listed once for each text its callers give it.

A call whose text cannot be traced to any words is an error of this module, not a silent gap:
teach it the new form, or add the call to PASSED_THROUGH with the reason.
"""

from __future__ import annotations

import argparse
import ast
import itertools
import re
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PAGE = ROOT / "docs" / "guide" / "troubleshooting.md"
EXTENSION = ROOT / "src" / "raduviroda"
CONNECTOR = ROOT / "src" / "connector" / "src"
PACKAGE = ROOT / "python" / "raduviroda"

# Calls whose text is not ours: it is handed on from elsewhere, and catalogued there (or it is
# the application's own words). (file relative to src/, the text argument as written): why.
PASSED_THROUGH: dict[tuple[str, str], str] = {
    ("raduviroda/commands/sessions.cpp", "message"):
        "the application's ErrorMessage, raised as it is",
    ("raduviroda/commands/tables.cpp", "message"):
        "the application's ErrorMessage, raised as it is",
    ("raduviroda/launch/start.cpp", "error"):
        "the launcher's Error, raised as it is",
    ("raduviroda/launch/connect.cpp", "refused.get()"):
        "an AuthenticationFailed of a connect() attempt, raised again as it is",
    ("raduviroda/launch/machine.cpp", "message.get()"):
        "the operating system's error text for a port file that cannot be read",
    ("raduviroda/channel/exchange.cpp", "message"):
        "RaiseUnreadableReply's parameter: each call of it is read with its own text",
    ("raduviroda/channel/exchange.cpp", "status.detail.c_str()"):
        "the connector's reason, catalogued from src/connector (the cause of the error)",
    ("connector/src/connector.cpp", "secretError"):
        "the secret file's problem, catalogued from connector/src/secret.cpp",
    ("raduviroda/launch/port_file.cpp", "result.errorMessage"):
        "one of the PortFileMessages tables, catalogued from launch/discovery.h",
    ("raduviroda/upload/transaction.cpp", "detail.c_str()"):
        "InconsistencyDetail(): names the column and its length; the cause of a catalogued error",
}

# Messages that can never reach a user. (file relative to src/, the text): why.
NEVER_SHOWN: dict[tuple[str, str], str] = {
    ("raduviroda/module/bridge.cpp", "CallJsonDumps parameter is nullptr"):
        "an internal call with no object; every caller passes one",
    ("raduviroda/channel/exchange.cpp", "cannot build the command"):
        "a dictionary insertion that failed, which only a MemoryError makes fail, and that "
        "error is kept in its place",
    ("connector/src/connector.cpp", "the connector is shutting down"):
        "the connector stops only after the interpreter has finished running Python code",
}

# Texts assigned to these are messages too: (file relative to src/, assignment target, the
# function whose parameter the text takes, that parameter's name and position).
CPP_SINKS = [
    ("raduviroda/upload/arrow_table.cpp", "failure_", "Fail", "why", 1),
    ("connector/src/secret.cpp", "*error", None, None, None),
]

# Where the raising helpers themselves are defined: their text is their callers'.
_HELPER_FILES = {"raduviroda/module/errors.h", "raduviroda/module/errors.cpp"}

_WILDCARD = re.compile(r"\{[^{}]*\}")
_CPP_CALLS = re.compile(
    r"\b(SetError|PyErr_SetString|PyErr_SetObject|PyErr_Format|PyObject_CallFunction|"
    r"PyObject_CallMethod|RaiseUnreadableReply)\s*\("
)


@dataclass(frozen=True)
class Message:
    text: str  # with {placeholders}
    where: str  # file:line
    raised: str = ""  # the class or kind as the code names it


def normalise(text: str) -> str:
    """The form messages are compared in: placeholders alike, white space collapsed."""
    return " ".join(_WILDCARD.sub("{}", text).split())


# --- C++ -----------------------------------------------------------------------------------

_STRING = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\", "'": "'", "0": ""}


def _strip_comments(text: str) -> str:
    """The source with its comments blanked out (lines kept), strings left alone."""
    out = []
    i = 0
    while i < len(text):
        if text[i] == '"':
            match = _STRING.match(text, i)
            end = match.end() if match else i + 1
            out.append(text[i:end])
            i = end
        elif text.startswith("//", i):
            end = text.find("\n", i)
            end = len(text) if end < 0 else end
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i) + 2
            out.append("\n" * text.count("\n", i, end))
            i = end
        elif text[i] == "'" and i + 2 < len(text):
            end = text.find("'", i + 2 if text[i + 1] == "\\" else i + 1) + 1
            out.append(text[i:end])
            i = end
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def _unescape(body: str) -> str:
    return re.sub(r"\\(.)", lambda m: _ESCAPES.get(m.group(1), m.group(1)), body)


def _split_top(expr: str, separators: str) -> list[str]:
    """`expr` split at the separators that stand outside brackets and strings."""
    parts, depth, start, i = [], 0, 0, 0
    while i < len(expr):
        c = expr[i]
        if c == '"':
            match = _STRING.match(expr, i)
            i = match.end() if match else i + 1
            continue
        if c == "'":
            end = expr.find("'", i + (3 if expr[i + 1:i + 2] == "\\" else 2))
            i = end + 1 if end > 0 else i + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c in separators:
            parts.append(expr[start:i])
            start = i + 1
        i += 1
    parts.append(expr[start:])
    return parts


def _call_arguments(text: str, open_at: int) -> tuple[list[str], int]:
    """The arguments of the call whose '(' is at `open_at`, and the index after its ')'."""
    depth, i = 0, open_at
    while i < len(text):
        c = text[i]
        if c == '"':
            i = _STRING.match(text, i).end()
            continue
        if c == "'":
            i = text.find("'", i + (3 if text[i + 1] == "\\" else 2)) + 1
            continue
        if c == "(":
            depth += 1
        elif c == ")":
            depth -= 1
            if depth == 0:
                return [a.strip() for a in _split_top(text[open_at + 1:i], ",")], i + 1
        i += 1
    raise ValueError("unbalanced call")


def _placeholder(expr: str) -> str:
    names = re.findall(r"[A-Za-z_]\w*", expr.replace("c_str", "").replace("std::", ""))
    names = [n for n in names if n not in {"to_string", "string", "static_cast", "get", "what",
                                           "message", "substr", "size", "length", "int64_t",
                                           "long", "empty"}]
    return "{" + (names[-1].strip("_") if names else "value") + "}"


class CppFile:
    def __init__(self, path: Path, constants: dict[str, str], src: Path = ROOT / "src"):
        self.path = path
        self.rel = path.relative_to(src).as_posix()
        self.text = _strip_comments(path.read_text(encoding="utf-8"))
        self.constants = constants

    def line(self, at: int) -> int:
        return self.text.count("\n", 0, at) + 1

    def _blocks(self) -> list[tuple[int, int]]:
        """The bodies of the functions (outermost braces that are no namespace, class, struct
        or enum), as (start, end) offsets."""
        if hasattr(self, "_found"):
            return self._found
        found, stack, i, text = [], [], 0, self.text
        while i < len(text):
            c = text[i]
            if c == '"':
                i = _STRING.match(text, i).end()
                continue
            if c == "'":
                i = text.find("'", i + (3 if text[i + 1] == "\\" else 2)) + 1
                continue
            if c == "{":
                head = re.split(r"[;{}]", text[:i])[-1]
                container = re.search(r"\b(namespace|class|struct|enum|union)\b|extern", head)
                if not container and all(kind for _, kind in stack):
                    stack.append((i, False))
                    found.append([i, None])
                else:
                    stack.append((i, True))
            elif c == "}" and stack:
                _, kind = stack.pop()
                if not kind and all(k for _, k in stack):
                    found[-1][1] = i + 1
            i += 1
        self._found = [(a, b if b is not None else len(text)) for a, b in found]
        return self._found

    def function_start(self, at: int) -> int:
        """Where the body of the function around `at` begins (0 outside any)."""
        return next((a for a, b in self._blocks() if a <= at < b), 0)

    def function_end(self, start: int) -> int:
        return next((b for a, b in self._blocks() if a == start), len(self.text))

    def resolve(self, expr: str, at: int, seen: frozenset = frozenset()) -> list[str]:
        """The texts `expr` (at offset `at`) may have; non-text parts become placeholders."""
        expr = expr.strip()
        while expr.startswith("(") and expr.endswith(")") and _split_top(expr[1:-1], "") == [
            expr[1:-1]
        ] and _call_depth_ok(expr):
            expr = expr[1:-1].strip()
        question = _split_top(expr, "?")
        if len(question) == 2:
            branches = _split_top(question[1], ":")
            branches = [b for b in branches if b != ""]
            if len(branches) == 2:
                return self.resolve(branches[0], at, seen) + self.resolve(branches[1], at, seen)
        operands = _split_top(expr, "+")
        if len(operands) > 1:
            options = [self.resolve(o, at, seen) for o in operands]
            return ["".join(combo) for combo in itertools.product(*options)]
        if expr.startswith('"'):
            return ["".join(_unescape(b) for b in _STRING.findall(expr))]
        for suffix in (".c_str()", ".data()"):
            if expr.endswith(suffix):
                return self.resolve(expr[: -len(suffix)], at, seen)
        match = re.fullmatch(r"std::string\((.*)\)", expr, re.S)
        if match:
            return self.resolve(match.group(1), at, seen)
        if expr in self.constants:
            return [self.constants[expr]]
        if re.fullmatch(r"\*?[A-Za-z_]\w*", expr) and expr not in seen:
            found = self._local_texts(expr, at, seen | {expr})
            if found:
                return found
        return [_placeholder(expr)]

    def _local_texts(self, name: str, at: int, seen: frozenset) -> list[str]:
        # The whole function: a text may be assigned after the lambda that raises it is made.
        start = self.function_start(at)
        body = self.text[start:self.function_end(start)]
        texts: list[str] = []
        pattern = re.compile(r"(?:^|[\s(;{])" + re.escape(name) + r"\s*(\+?=)(?!=)\s*", re.S)
        for match in re.finditer(r"\b" + re.escape(name) + r"\s*=\s*([A-Za-z_]\w*)\([^;]*\)\)",
                                 body):
            texts += self._returned_texts(match.group(1), seen)  # if (auto x = F(...))
        for match in pattern.finditer(body):
            value = _statement(body, match.end()).strip()
            if value == "nullptr" or not value:
                continue
            call = re.fullmatch(r"([A-Za-z_]\w*)\((.*)\)", value, re.S)
            if call and not value.startswith("std::"):
                texts += self._returned_texts(call.group(1), seen)
            elif '"' in value or re.search(r"\bk[A-Z]\w*", value):
                texts += self.resolve(value, start + match.end(), seen)
            else:
                texts.append("{" + name.lstrip("*") + "}")
        return texts

    def _returned_texts(self, function: str, seen: frozenset) -> list[str]:
        match = re.search(r"\b" + re.escape(function) + r"\([^;{]*\)\s*\{", self.text)
        if not match:
            return ["{" + function + "}"]
        body = self.text[match.end() - 1:self.function_end(match.end() - 1)]
        # Followed only when it returns nothing but literals (a table of fixed texts).
        values = [_statement(body, ret.end()).strip() for ret in re.finditer(r"\breturn\s+", body)]
        if not values or not all(v.startswith('"') or v == "nullptr" or v in self.constants
                                 for v in values):
            return ["{" + function + "}"]
        return [t for v in values if v != "nullptr" for t in self.resolve(v, match.end(), seen)]

    def format_text(self, fmt: list[str], arguments: list[str]) -> list[str]:
        names = iter(arguments)
        out = []
        for text in fmt:
            def sub(m: re.Match) -> str:
                if m.group(0) == "%%":
                    return "%"
                return _placeholder(next(names, "value"))
            out.append(re.sub(r"%%|%[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXscRSUAVp]",
                              sub, text))
        return out


def _statement(text: str, at: int) -> str:
    """The text from `at` to the ';' that ends its statement (strings and brackets skipped)."""
    return _split_top(text[at:], ";")[0]


def _kind_name(raised: str) -> str:
    found = re.findall(r"ErrorKind::(\w+)|PyExc_(\w+)", raised)
    return "/".join(a or b for a, b in found) or raised.strip()


def _call_depth_ok(expr: str) -> bool:
    """Whether the '(' at the start of `expr` is closed by the ')' at its end."""
    depth = 0
    for i, c in enumerate(expr):
        depth += c == "("
        depth -= c == ")"
        if depth == 0 and i < len(expr) - 1:
            return False
    return True


def _cpp_constants(files: list[Path]) -> dict[str, str]:
    constants: dict[str, str] = {}
    pattern = re.compile(
        r"constexpr\s+char\s+(k\w+)\[\]\s*=\s*((?:\s*\"(?:[^\"\\\n]|\\.)*\")+)\s*;")
    for path in files:
        for match in pattern.finditer(_strip_comments(path.read_text(encoding="utf-8"))):
            constants[match.group(1)] = "".join(_unescape(b) for b in
                                                _STRING.findall(match.group(2)))
    return constants


def cpp_messages(src: Path = ROOT / "src", package: Path = PACKAGE
                 ) -> tuple[list[Message], list[str]]:
    """The extension's and the connector's messages, and the calls that could not be read
    (`src` holds raduviroda/ and connector/; `package` the Python package they call)."""
    files = sorted(p for p in src.rglob("*") if p.suffix in {".cpp", ".h"})
    constants = _cpp_constants(files)
    messages: list[Message] = []
    problems: list[str] = []
    python_helpers = _python_helper_templates(package)

    def add(source: CppFile, at: int, texts: list[str], expr: str, raised: str = "") -> None:
        where = f"{source.rel}:{source.line(at)}"
        if (source.rel, expr) in PASSED_THROUGH:
            return
        useful = [t for t in texts if _WILDCARD.sub("", t).strip()]
        if not useful:
            problems.append(f"{where}: the text {expr!r} cannot be traced to words; teach "
                            "scripts/error_messages.py its form or list it in PASSED_THROUGH")
        for text in useful:
            if (source.rel, text.strip()) not in NEVER_SHOWN:
                messages.append(Message(text, where, _kind_name(raised)))

    for path in files:
        source = CppFile(path, constants, src)
        if source.rel.startswith("raduviroda/"):
            for match in _CPP_CALLS.finditer(source.text):
                if source.text[match.start() - 5:match.start()].endswith("void "):
                    continue  # the declaration of SetError
                function = match.group(1)
                arguments, _ = _call_arguments(source.text, match.end() - 1)
                if (len(arguments) < 2 or source.rel in _HELPER_FILES
                        or arguments[0].startswith("PyObject* ")):
                    continue  # a declaration, or the helpers' own definitions
                if function in ("SetError", "PyErr_SetString", "PyErr_SetObject",
                                "RaiseUnreadableReply"):
                    if function == "SetError" and arguments[0].startswith("ErrorKind kind"):
                        continue
                    add(source, match.start(), source.resolve(arguments[1], match.start()),
                        arguments[1], arguments[0])
                elif function == "PyErr_Format":
                    fmt = source.resolve(arguments[1], match.start())
                    add(source, match.start(), source.format_text(fmt, arguments[2:]),
                        arguments[1], arguments[0])
                elif function == "PyObject_CallFunction" and (
                    "ErrorType" in arguments[0] or "PyExc_" in arguments[0]
                ) and arguments[1] == '"s"':
                    add(source, match.start(), source.resolve(arguments[2], match.start()),
                        arguments[2], arguments[0])
                elif function == "PyObject_CallMethod" and len(arguments) > 2 and (
                    arguments[1].strip('"') in python_helpers
                ):
                    template, parameters = python_helpers[arguments[1].strip('"')]
                    texts = [template]
                    for parameter, argument in zip(parameters, arguments[3:]):
                        values = source.resolve(argument, match.start())
                        texts = [t.replace("{" + parameter + "}", v)
                                 for t in texts for v in values]
                    add(source, match.start(), texts, arguments[4] if len(arguments) > 4 else "",
                        "RuntimeWarning")
            for match in re.finditer(r"PortFileMessages\s+\w+\s*\{(.*?)\};", source.text, re.S):
                for text in _split_top(match.group(1), ","):
                    if text.strip():
                        add(source, match.start(), source.resolve(text, match.start()), text)
        if source.rel == "connector/src/connector.cpp":
            # fail(SendFailure::..., detail): the detail of a send that failed.
            for match in re.finditer(r"\bfail\(SendFailure::\w+,", source.text):
                arguments, _ = _call_arguments(source.text, match.start() + len("fail"))
                add(source, match.start(), source.resolve(arguments[1], match.start()),
                    arguments[1])
        for rel, target, function, parameter, position in CPP_SINKS:
            if source.rel != rel:
                continue
            for match in re.finditer(re.escape(target) + r"\s*=(?!=)\s*", source.text):
                value = _statement(source.text, match.end())
                texts = source.resolve(value, match.start())
                if function is not None:
                    values = []
                    for call in re.finditer(r"\b" + function + r"\(", source.text):
                        arguments, _ = _call_arguments(source.text, call.end() - 1)
                        if len(arguments) > position and '"' in arguments[position]:
                            values += source.resolve(arguments[position], call.start())
                    texts = [t.replace("{" + parameter + "}", v) for t in texts for v in values]
                add(source, match.start(), texts, value)
    return messages, problems


# --- Python --------------------------------------------------------------------------------

# The built-in names, and the package's own classes (raduviroda.InvalidValue and the rest).
_EXCEPTION_NAME = re.compile(
    r"(Error|Exception|Warning|Failure|Failed|Interrupt|Exit|Refused|Timeout|Lost|NotFound)$"
    r"|^Invalid")


class _PythonModule:
    def __init__(self, path: Path):
        self.path = path
        self.rel = path.relative_to(path.parent.parent.parent).as_posix()
        self.tree = ast.parse(path.read_text(encoding="utf-8"))
        self.all_functions = [node for node in ast.walk(self.tree)
                              if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))]
        self.functions = {node.name: node for node in self.all_functions}


def _text_of(node: ast.AST, scope: ast.AST | None, env: dict[str, list[str]]) -> list[str]:
    """The texts an expression may have; what is not text becomes {placeholder}s."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return [node.value.replace("{", "{{").replace("}", "}}")]
    if isinstance(node, ast.JoinedStr):
        options: list[list[str]] = []
        for value in node.values:
            if isinstance(value, ast.Constant):
                options.append([str(value.value).replace("{", "{{").replace("}", "}}")])
            else:
                inner = value.value
                if isinstance(inner, ast.Name) and inner.id in env:
                    texts = env[inner.id]
                    if value.conversion == ord("r"):
                        texts = [f"'{t}'" for t in texts]
                    options.append(texts)
                else:
                    name = _placeholder_name(inner)
                    quote = "'" if value.conversion == ord("r") else ""
                    options.append([quote + "{" + name + "}" + quote])
        return ["".join(combo) for combo in itertools.product(*options)]
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Add):
        return ["".join(c) for c in itertools.product(_text_of(node.left, scope, env),
                                                      _text_of(node.right, scope, env))]
    if isinstance(node, ast.IfExp):
        return _text_of(node.body, scope, env) + _text_of(node.orelse, scope, env)
    if isinstance(node, ast.BoolOp) and isinstance(node.op, ast.Or):
        return [t for v in node.values for t in _text_of(v, scope, env)]
    if isinstance(node, ast.Name):
        if node.id in env:
            return env[node.id]
        if scope is not None:
            found = []
            for sub in ast.walk(scope):
                if isinstance(sub, ast.Assign) and any(
                    isinstance(t, ast.Name) and t.id == node.id for t in sub.targets
                ) and _has_text(sub.value):
                    found += _text_of(sub.value, scope, env)
            if found:
                return found
    return ["{" + _placeholder_name(node) + "}"]


def _has_text(node: ast.AST) -> bool:
    return any(isinstance(n, ast.Constant) and isinstance(n.value, str) and n.value.strip()
               for n in ast.walk(node))


def _placeholder_name(node: ast.AST) -> str:
    if isinstance(node, ast.Name):
        return node.id.strip("_")
    if isinstance(node, ast.Attribute):
        return node.attr.strip("_")
    if isinstance(node, ast.Subscript):
        return _placeholder_name(node.value)
    if isinstance(node, ast.Call):
        if node.args:
            return _placeholder_name(node.args[-1])
        return _placeholder_name(node.func)
    return "value"


def _called_name(call: ast.Call) -> str:
    func = call.func
    if isinstance(func, ast.Name):
        return func.id
    if isinstance(func, ast.Attribute):
        return func.attr
    return ""


def _python_sites(module: _PythonModule):
    """(function or None, the message node, line, exception name) for each raise and warn."""
    for scope in [module.tree, *module.all_functions]:
        for node in ast.walk(scope):
            owner = scope if scope is not module.tree else None
            if owner is None and _inside_function(module, node):
                continue
            if owner is not None and _enclosing(module, node) is not owner:
                continue
            call = None
            if isinstance(node, (ast.Raise, ast.Return)) and isinstance(node.value if isinstance(
                node, ast.Return) else node.exc, ast.Call):
                call = node.value if isinstance(node, ast.Return) else node.exc
                name = _called_name(call)
                if isinstance(node, ast.Return) and not _EXCEPTION_NAME.search(name):
                    continue
                if name in module.functions or name in _ALL_FUNCTIONS:
                    continue  # a helper that makes the exception: read there
                if call.args:
                    yield owner, call.args[0], node.lineno, name
            elif isinstance(node, ast.Call) and _called_name(node) == "warn" and isinstance(
                node.func, ast.Attribute) and getattr(node.func.value, "id", "") == "warnings":
                yield owner, node.args[0], node.lineno, "warning"


_PARENTS: dict[int, ast.AST] = {}
_ALL_FUNCTIONS: set[str] = set()


def _enclosing(module: _PythonModule, node: ast.AST) -> ast.AST | None:
    current = _PARENTS.get(id(node))
    while current is not None and not isinstance(current, (ast.FunctionDef,
                                                           ast.AsyncFunctionDef)):
        current = _PARENTS.get(id(current))
    return current


def _inside_function(module: _PythonModule, node: ast.AST) -> bool:
    return _enclosing(module, node) is not None


def _python_modules(package: Path) -> list[_PythonModule]:
    modules = [_PythonModule(p) for p in sorted(package.glob("*.py"))]
    _PARENTS.clear()
    _ALL_FUNCTIONS.clear()
    for module in modules:
        for parent in ast.walk(module.tree):
            for child in ast.iter_child_nodes(parent):
                _PARENTS[id(child)] = parent
        _ALL_FUNCTIONS.update(module.functions)
    return modules


def _parameters(function: ast.AST) -> list[ast.arg]:
    args = function.args
    return [*args.posonlyargs, *args.args, *args.kwonlyargs]


def _defaults(function: ast.AST) -> dict[str, ast.AST]:
    args = function.args
    positional = [*args.posonlyargs, *args.args]
    found = dict(zip([a.arg for a in positional[len(positional) - len(args.defaults):]],
                     args.defaults))
    found.update({a.arg: d for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None})
    return found


def _instances(function_name: str, modules: list[_PythonModule], depth: int = 0,
               home: _PythonModule | None = None) -> list[dict[str, list[str]]]:
    """For each call of `function_name` in the package (in `home` alone for a private
    function of it): its text arguments by parameter."""
    if home is not None and function_name.startswith("_"):
        modules = [home]
    definition = next((m.functions[function_name] for m in modules
                       if function_name in m.functions), None)
    if definition is None or depth > 4:
        return []
    parameters = [a.arg for a in _parameters(definition)]
    if parameters and parameters[0] in ("self", "cls"):
        parameters = parameters[1:]
    defaults = _defaults(definition)
    found = []
    for module in modules:
        for call in ast.walk(module.tree):
            if not isinstance(call, ast.Call) or _called_name(call) != function_name:
                continue
            caller = _enclosing(module, call)
            caller_parameters = {a.arg for a in _parameters(caller)} if caller else set()
            given: dict[str, ast.AST] = dict(zip(parameters, call.args))
            given.update({k.arg: k.value for k in call.keywords if k.arg})
            environments: list[dict[str, list[str]]] = [{}]
            for parameter in parameters:
                node = given.get(parameter)
                default = defaults.get(parameter)
                if node is None and isinstance(default, ast.Constant) and default.value == "":
                    node = default
                if node is None or not _has_text(node) and node is not default and not (
                    isinstance(node, ast.Name) and node.id in caller_parameters
                ):
                    continue
                if isinstance(node, ast.Name) and node.id in caller_parameters and caller:
                    outer = _instances(caller.name, modules, depth + 1, module)
                    values = sorted({t for env in outer for t in env.get(node.id, [])})
                    if not values:
                        continue
                else:
                    values = _text_of(node, caller, {})
                environments = [{**env, parameter: [v]} for env in environments for v in values]
            found += environments
    return found


def _python_helper_templates(package: Path) -> dict[str, tuple[str, list[str]]]:
    """Package functions that warn with a text built from their parameters, for the C++ side
    that calls them: name -> (template, parameter names)."""
    modules = _python_modules(package)
    helpers = {}
    for module in modules:
        for owner, node, _line, kind in _python_sites(module):
            if kind == "warning" and owner is not None:
                parameters = [a.arg for a in _parameters(owner)]
                template = _text_of(node, owner, {p: ["{" + p + "}"] for p in parameters})[0]
                helpers[owner.name] = (template.replace("{{", "{").replace("}}", "}"), parameters)
    return helpers


def python_messages(package: Path = PACKAGE) -> list[Message]:
    """The Python package's messages."""
    modules = _python_modules(package)
    messages = []
    for module in modules:
        for owner, node, line, kind in _python_sites(module):
            where = f"{module.rel}:{line}"
            parameters = {a.arg for a in _parameters(owner)} if owner else set()
            used = {n.id for n in ast.walk(node) if isinstance(n, ast.Name)} & parameters
            environments: list[dict[str, list[str]]] = [{}]
            if owner is not None and used:
                instances = [env for env in _instances(owner.name, modules, home=module)
                             if used & set(env)]
                if instances:
                    environments = instances
            texts = {t for env in environments for t in _text_of(node, owner, env)}
            for text in sorted(texts):
                if _WILDCARD.sub("", text.replace("{{", "").replace("}}", "")).strip():
                    messages.append(Message(text, where, kind))
    return messages


# --- the page ------------------------------------------------------------------------------

_BLOCK = re.compile(r"^```text\n(.*?)^```", re.S | re.M)


def page_messages(page: Path = PAGE) -> list[str]:
    """The messages the troubleshooting page lists: one ```text block each."""
    return [match.group(1).strip() for match in _BLOCK.finditer(page.read_text("utf-8"))]


def code_messages(src: Path = ROOT / "src", package: Path = PACKAGE
                  ) -> tuple[dict[str, list[str]], list[str]]:
    """The messages of the code, by their compared form, with where each is raised; and the
    calls whose text could not be read."""
    by_text, problems = code_catalogue(src, package)
    return {text: [m.where for m in found] for text, found in by_text.items()}, problems


def code_catalogue(src: Path = ROOT / "src", package: Path = PACKAGE
                   ) -> tuple[dict[str, list[Message]], list[str]]:
    """The messages of the code by their compared form, and the calls that could not be
    read."""
    found, problems = cpp_messages(src, package)
    by_text: dict[str, list[Message]] = {}
    for message in [*found, *python_messages(package)]:
        by_text.setdefault(normalise(message.text.replace("{{", "\x00").replace(
            "}}", "\x01")).replace("\x00", "{").replace("\x01", "}"), []).append(message)
    return by_text, problems


def compare(page: Path = PAGE, src: Path = ROOT / "src", package: Path = PACKAGE
            ) -> tuple[list[str], list[str], list[str]]:
    """(messages of the code missing from the page, with where they are raised; messages of
    the page that the code does not have; calls that could not be read)."""
    code, problems = code_messages(src, package)
    listed = {normalise(text) for text in page_messages(page)}
    missing = [f"{text}    [{', '.join(code[text])}]" for text in sorted(code)
               if text not in listed]
    stale = sorted(text for text in listed if text not in code)
    return missing, stale, problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with docs/guide/troubleshooting.md")
    args = parser.parse_args(argv)
    if args.check:
        missing, stale, problems = compare()
        for title, lines in (("in the code, not on the page", missing),
                             ("on the page, not in the code", stale),
                             ("calls whose text cannot be read", problems)):
            if lines:
                print(f"{title}:")
                print("\n".join(f"  {line}" for line in lines))
        return 1 if missing or stale or problems else 0
    catalogue, problems = code_catalogue()
    for text in sorted(catalogue, key=str.lower):
        found = catalogue[text]
        raised = sorted({m.raised for m in found if m.raised})
        print(f"{' '.join(found[0].text.split())}\n    {', '.join(raised)}: "
              f"{', '.join(m.where for m in found)}")
    for problem in problems:
        print(f"cannot read: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
