"""The ``raduviroda`` command (also ``python -m raduviroda``).

    raduviroda doctor                     check this machine, line by line, with a fix for each
    raduviroda send FILE [--port N]       send a CSV, Parquet or Arrow IPC/Feather file
    raduviroda get --out FILE [--focus | --selection NAME] [--port N]
    raduviroda emulator [OPTIONS]         run orvalith-emulator in the foreground
    raduviroda starter [OPTIONS]          run the launcher service OrvalithStarter
    raduviroda secret [--rotate]          where the secret file is; or write a new secret

Exit codes, the same for every command: 0 done (``doctor``: no fault found; it may still warn
that nothing is running), 1 the work failed (``doctor``: at least one fault), 2 the command
line is wrong (unknown option, unsupported file type, missing input file), 130 interrupted.
``emulator`` and ``starter`` end with their program's exit code.
Every error is one line on standard error, and no command leaves a partial output file.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import re
import sys
import tempfile
import time
import warnings
from typing import Any, Callable, Iterator, NoReturn, Sequence

OK = 0
FAILED = 1
USAGE = 2
INTERRUPTED = 130

# File types by extension; --format names one where the extension does not.
FORMATS = {".csv": "csv", ".parquet": "parquet", ".pq": "parquet", ".feather": "feather",
           ".arrow": "arrow", ".ipc": "arrow"}
FORMAT_NAMES = ("csv", "parquet", "feather", "arrow")
FORMAT_TITLES = {"csv": "CSV", "parquet": "Parquet", "feather": "Feather", "arrow": "Arrow IPC"}
# Rows per batch when a file is read: a progress step, and what the extension sends at once.
BATCH_ROWS = 131072


class Failure(Exception):
    """The work failed (exit 1); the message is the whole explanation."""

    code = FAILED


class UsageError(Failure):
    """The command line cannot be carried out as given (exit 2)."""

    code = USAGE


def one_line(error: BaseException | str) -> str:
    """An error's text on one line (the extension's messages may hold line breaks)."""
    return " ".join(str(error).split()) or type(error).__name__


# --- the parser ------------------------------------------------------------------------------

class _Parser(argparse.ArgumentParser):
    """argparse with its errors as one line that points to --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(USAGE, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


class _ProgramHelp(argparse.Action):
    """--help of ``emulator`` and ``starter``: ours, then the program's own options."""

    def __init__(self, option_strings: Sequence[str], dest: str, program: str = "",
                 **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)
        self.program = program

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        import subprocess

        import raduviroda.emulator as emulator

        parser.print_help()
        program = "OrvalithStarter" if self.program == "starter" else "orvalith-emulator"
        try:
            path = emulator.starter_path() if self.program == "starter" else (
                emulator.emulator_path())
            text = subprocess.run([path, "--help"], capture_output=True, text=True,
                                  timeout=30).stdout
        except (OSError, subprocess.SubprocessError) as error:
            text = f"(they cannot be shown: {one_line(error)})"
        print(f"\noptions of {program}:")
        print(text.rstrip("\n"))
        parser.exit(OK)


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = 0
    if not 1 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port (1 to 65535)")
    return port


def _add_target(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("which instance (default: the last one started here)")
    group.add_argument("--port", type=_port, metavar="N",
                       help="the port of the instance to use")
    group.add_argument("--host", metavar="ADDRESS",
                       help="its address, with --port (default 127.0.0.1)")


def _add_format(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--format", choices=FORMAT_NAMES,
                        help="the file's type, where its extension does not say it "
                             "(.csv, .parquet or .pq, .feather, .arrow or .ipc)")


def build_parser() -> argparse.ArgumentParser:
    import raduviroda

    parser = _Parser(
        prog="raduviroda",
        description="Check this machine's set-up for raduviroda, move tables between files "
                    "and an Orvalith instance, and run the emulator and the launcher.",
        epilog="exit codes: 0 done (doctor: no fault found), 1 the work failed (doctor: a "
               "fault found), 2 wrong command line, 130 interrupted. Each command has --help.",
    )
    parser.add_argument("--version", action="version",
                        version=f"raduviroda {raduviroda.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    commands.add_parser(
        "doctor", help="check the secret, the log, the port files, the launcher, the last "
                       "instance and the programs",
        description="Check, line by line, what raduviroda needs on this machine: the secret "
                    "file, where the log goes, the launcher service and its port file, the last "
                    "instance started here (reachable, authenticated, its version) and the "
                    "programs installed with the package. Each problem comes with its fix.",
        epilog="Each line starts with 'ok', 'warn' (nothing running: not a fault) or 'FAIL'. "
               "Exit code 0 when nothing failed, 1 otherwise.",
    )

    send = commands.add_parser(
        "send", help="send a table file (CSV, Parquet, Arrow IPC/Feather) to an instance",
        description="Send the table in FILE to an Orvalith instance: CSV, Parquet or Arrow "
                    "IPC/Feather, read with pyarrow (CSV also with pandas when pyarrow is not "
                    "installed). A progress bar shows on a terminal.",
        epilog="Exit code 0 when the table was sent, 1 when it was not (nothing of it is "
               "kept), 2 for a wrong command line.",
    )
    send.add_argument("file", metavar="FILE", help="the table to send")
    _add_format(send)
    send.add_argument("--mode", choices=("auto", "replace", "merge", "append"), default="auto",
                      help="replace the instance's table, or merge or append to it (default: "
                           "auto)")
    send.add_argument("--description", metavar="TEXT", help="a description of the table")
    _add_target(send)

    get = commands.add_parser(
        "get", help="write an instance's table, its Focus or a selection to a file",
        description="Write the table of an Orvalith instance (or the records of its Focus or "
                    "of a named selection) to a file, whose type follows its extension: .csv, "
                    ".parquet, .feather or .arrow. The file appears whole or not at all.",
        epilog="Exit code 0 when the file was written, 1 when not, 2 for a wrong command line.",
    )
    get.add_argument("--out", metavar="FILE", required=True, help="the file to write "
                                                                  "(replaced when it exists)")
    _add_format(get)
    which = get.add_mutually_exclusive_group()
    which.add_argument("--focus", action="store_true", help="only the records in the Focus")
    which.add_argument("--selection", metavar="NAME", help="only the records of this selection")
    _add_target(get)

    for name, program, what in (("emulator", "orvalith-emulator", "the emulator"),
                                ("starter", "OrvalithStarter", "the launcher service")):
        command = commands.add_parser(
            name, add_help=False, help=f"run {what} ({program}) in the foreground",
            usage=f"raduviroda {name} [-h] [options of {program}]",
            description=f"Run {what}, {program}, in the foreground until Ctrl-C. Other options "
                        "go to the program; its own are listed below."
                        + (" --open opens the emulator's page in your browser; --path prints "
                           "where the programs are." if name == "emulator" else ""),
            epilog="Exit code: the program's.",
        )
        command.add_argument("-h", "--help", action=_ProgramHelp, program=name,
                             help="show this help and the program's options, and exit")

    secret = commands.add_parser(
        "secret", help="show where the secret file is, or write a new secret (--rotate)",
        description="Print the path of the secret file in use (never the secret). With "
                    "--rotate, write a new secret into it, readable by you alone.",
        epilog="Exit code 0 when done, 1 when the new secret could not be written.",
    )
    secret.add_argument("--rotate", action="store_true",
                        help="replace the secret with a new random one")
    return parser


# --- helpers ---------------------------------------------------------------------------------

def _format_of(path: str, named: str | None) -> str:
    if named:
        return named
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        known = ", ".join(sorted(FORMATS))
        raise UsageError(f"{path}: the file type cannot be told from its extension "
                         f"{extension or '(none)'!r}; use one of {known}, or --format")
    return FORMATS[extension]


def _pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError:
        return None
    return pyarrow


def _needs_pyarrow(what: str) -> Failure:
    return Failure(f"{what} needs the package pyarrow, which is not installed: "
                   "pip install pyarrow")


def _connect(args: argparse.Namespace) -> Any:
    """The handle of the instance the command line names (``--port``), else the last one
    started on this machine."""
    import raduviroda

    # The extension prints a hint for people new to the API on its first connection.
    with contextlib.redirect_stdout(io.StringIO()):
        try:
            if args.port is not None:
                return raduviroda.connect(args.host or "127.0.0.1", args.port)
            return raduviroda.connect_local()
        except raduviroda.AuthenticationFailed as error:
            raise Failure(f"{one_line(error)} (raduviroda doctor checks the secret)") from error
        except (raduviroda.Error, SystemError, RuntimeWarning) as error:
            where = (f"{args.host or '127.0.0.1'}:{args.port}" if args.port is not None
                     else "the last instance started on this machine")
            raise Failure(f"cannot reach {where}: {one_line(error)} (is one running? "
                          "'raduviroda doctor' checks; 'raduviroda emulator' starts one)"
                          ) from error


def _describe(handle: Any) -> str:
    return f"{handle._address.decode('utf-8', 'replace')}:{handle._port}"


def _show_warning(message: Any, category: Any, filename: str, lineno: int, file: Any = None,
                  line: Any = None) -> None:
    print(f"raduviroda: warning: {one_line(message)}", file=sys.stderr)


class _Progress:
    """A progress bar on standard error, drawn only when that is a terminal: the rows read
    from the file, and the share of the table the extension has sent."""

    WIDTH = 30

    def __init__(self, label: str) -> None:
        self.label = label
        self.stream = sys.stderr if sys.stderr is not None and sys.stderr.isatty() else None
        self.rows = 0
        self.percent = 0.0
        self._drawn = 0.0

    def read(self, rows: int) -> None:
        self.rows += rows
        self.draw()

    def sent(self, percent: float) -> None:
        self.percent = max(self.percent, min(percent, 100.0))
        self.draw(final=percent >= 100.0)

    def draw(self, final: bool = False) -> None:
        now = time.monotonic()
        if self.stream is None or (not final and now - self._drawn < 0.1):
            return
        self._drawn = now
        filled = int(self.WIDTH * self.percent / 100)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        self.stream.write(f"\r{self.label} [{bar}] {self.percent:5.1f}%  {self.rows:,} rows read")
        self.stream.flush()

    def close(self) -> None:
        if self.stream is not None and self._drawn:
            self.draw(final=True)
            self.stream.write("\n")
            self.stream.flush()


class _ExtensionOutput(io.TextIOBase):
    """Stands in for sys.stdout while the extension sends: it prints its progress there as
    percentages ("\\t42.50%\\r"), which go to the bar; the rest (a hint) is dropped."""

    _PERCENT = re.compile(r"(\d+(?:\.\d+)?)%")

    def __init__(self, progress: _Progress) -> None:
        self.progress = progress

    def writable(self) -> bool:
        return True

    def write(self, text: str) -> int:
        for match in self._PERCENT.finditer(text):
            self.progress.sent(float(match.group(1)))
        return len(text)


class _CountedReader:
    """An Arrow stream whose row count is known before it is read, so that the extension
    sends a large table batch by batch as it reads it."""

    def __init__(self, reader: Any, rows: int) -> None:
        self._reader = reader
        self.num_rows = rows

    def __arrow_c_stream__(self, requested_schema: Any = None) -> Any:
        return self._reader.__arrow_c_stream__(requested_schema)


def _counting(batches: Iterator[Any], progress: _Progress) -> Iterator[Any]:
    for batch in batches:
        progress.read(batch.num_rows)
        yield batch


def _open_table(path: str, file_format: str, progress: _Progress) -> tuple[Any, int]:
    """What send_data takes for the file, read as it is sent where the format allows, and
    its number of columns. Errors in what can be checked before sending are raised here."""
    pa = _pyarrow()
    if pa is None:
        if file_format != "csv":
            raise _needs_pyarrow(f"reading {FORMAT_TITLES[file_format]} files")
        import pandas as pd

        try:
            frame = pd.read_csv(path)
        except (ValueError, OSError, UnicodeDecodeError) as error:
            raise Failure(f"{path} cannot be read as CSV: {one_line(error)}") from error
        progress.read(len(frame))
        return frame, len(frame.columns)

    rows: int | None = None
    try:
        if file_format == "csv":
            import pyarrow.csv as pcsv

            reader = pcsv.open_csv(path)
            schema, batches = reader.schema, iter(reader)
        elif file_format == "parquet":
            import pyarrow.parquet as pq

            parquet = pq.ParquetFile(path)
            schema, rows = parquet.schema_arrow, parquet.metadata.num_rows
            batches = parquet.iter_batches(batch_size=BATCH_ROWS)
        else:
            table = _read_ipc(pa, path)
            schema, rows = table.schema, table.num_rows
            batches = iter(table.to_batches(max_chunksize=BATCH_ROWS))
    except (pa.ArrowException, OSError, ValueError) as error:
        raise Failure(f"{path} cannot be read as {FORMAT_TITLES[file_format]}: "
                      f"{one_line(error)}") from error
    reader = pa.RecordBatchReader.from_batches(schema, _counting(batches, progress))
    return (reader if rows is None else _CountedReader(reader, rows)), len(schema)


def _read_ipc(pa: Any, path: str) -> Any:
    import pyarrow.feather as feather

    try:
        return feather.read_table(path, memory_map=True)
    except pa.ArrowInvalid:
        # Arrow's stream format (no footer), which some tools write with these extensions too.
        with pa.ipc.open_stream(path) as reader:
            return reader.read_all()


def _replace_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls ``write`` with a new file beside ``path`` and puts that file in its place only
    once it is whole; on any failure nothing remains of it."""
    folder = os.path.dirname(os.path.abspath(path))
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) +
                                             ".", suffix=".partial")
    os.close(descriptor)
    try:
        write(temporary)
        if sys.platform != "win32":
            # mkstemp makes the file private; the result gets an ordinary new file's mode.
            mask = os.umask(0)
            os.umask(mask)
            os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(temporary)
        raise


# --- the commands ----------------------------------------------------------------------------

def run_send(args: argparse.Namespace) -> int:
    path = args.file
    file_format = _format_of(path, args.format)
    if not os.path.exists(path):
        raise UsageError(f"{path}: no such file")
    if os.path.isdir(path):
        raise UsageError(f"{path} is a folder, not a file")
    progress = _Progress(f"sending {os.path.basename(path)}")
    try:
        source, columns = _open_table(path, file_format, progress)
        handle = _connect(args)
        extra = {} if args.description is None else {"tableDescription": args.description}
        with contextlib.redirect_stdout(_ExtensionOutput(progress)):
            handle.send_data(source, mode=args.mode, **extra)
    except (ValueError, TypeError) as error:
        raise Failure(f"{path} was not sent: {one_line(error)}") from error
    except Failure:
        raise
    except Exception as error:
        import raduviroda

        if isinstance(error, (raduviroda.Error, SystemError, RuntimeWarning, RuntimeError,
                              OSError)) or type(error).__module__.startswith("pyarrow"):
            raise Failure(f"{path} was not sent: {one_line(error)}") from error
        raise
    finally:
        progress.close()
    print(f"sent {progress.rows:,} rows and {columns:,} columns of {path} to "
          f"{_describe(handle)}")
    return OK


def run_get(args: argparse.Namespace) -> int:
    path = args.out
    file_format = _format_of(path, args.format)
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{path}: the folder {folder} does not exist")
    if os.path.isdir(path):
        raise UsageError(f"{path} is a folder")
    pa = _pyarrow()
    if pa is None and file_format != "csv":
        raise _needs_pyarrow(f"writing {FORMAT_TITLES[file_format]} files")

    import raduviroda

    handle = _connect(args)
    what = (f"the selection {args.selection!r}" if args.selection is not None
            else "the Focus" if args.focus else "the table")
    try:
        table = handle.get_data(selectionName=args.selection or "", limitToFocus=args.focus,
                                backend="pandas" if pa is None else "pyarrow")
    except (raduviroda.Error, SystemError, RuntimeWarning, RuntimeError, ValueError) as error:
        cause = error.__cause__
        reason = one_line(error) + (f": {one_line(cause)}" if cause is not None else "")
        raise Failure(f"{what} of {_describe(handle)} could not be read: {reason}") from error

    def write(temporary: str) -> None:
        if pa is None:
            table.to_csv(temporary, index=False)
        elif file_format == "csv":
            import pyarrow.csv as pcsv

            pcsv.write_csv(table, temporary)
        elif file_format == "parquet":
            import pyarrow.parquet as pq

            pq.write_table(table, temporary)
        elif file_format == "feather":
            import pyarrow.feather as feather

            feather.write_feather(table, temporary)
        else:
            with pa.ipc.new_file(temporary, table.schema) as writer:
                writer.write_table(table)

    try:
        _replace_atomically(path, write)
    except Exception as error:
        if isinstance(error, OSError) or type(error).__module__.startswith("pyarrow"):
            raise Failure(f"{path} could not be written: {one_line(error)}") from error
        raise
    rows = table.num_rows if pa is not None else len(table)
    columns = table.num_columns if pa is not None else len(table.columns)
    print(f"wrote {rows:,} rows and {columns:,} columns ({what} of {_describe(handle)}) "
          f"to {path}")
    return OK


def run_secret(args: argparse.Namespace) -> int:
    import raduviroda

    if not args.rotate:
        state = raduviroda._native.secret_state()
        if state["path"] is None:
            raise Failure(state["problem"] or "no place for the secret file is known")
        print(state["path"])
        return OK
    try:
        path = raduviroda._native.renew_secret()
    except OSError as error:
        raise Failure(f"no new secret was written: {one_line(error)}") from error
    print(f"wrote a new secret to {path} (readable by you alone)")
    print("warning: the old secret no longer works. Our programs read the file for each new "
          "connection, so new connections use the new one at once; an instance that keeps "
          "the secret it started with must be restarted, and copies of the old file "
          "(RADUVIRODA_SECRET_FILE, other machines) must be replaced with this one.",
          file=sys.stderr)
    return OK


def _emulator_options(path: str) -> set[str]:
    """The options the emulator's usage lists (it takes any other argument silently, as the
    application takes the arguments it is started with)."""
    import re
    import subprocess

    try:
        usage = subprocess.run([path, "--help"], capture_output=True, text=True,
                               timeout=30).stdout
    except (OSError, subprocess.SubprocessError):
        return set()
    return set(re.findall(r"(?<![\w-])(-{1,2}[A-Za-z][\w-]*)", usage))


def run_program(command: str, extra: list[str]) -> int:
    import raduviroda.emulator as emulator

    if extra[:1] == ["--"]:
        extra = extra[1:]
    if command == "emulator":
        # The launcher refuses what it does not know; the emulator would run on regardless,
        # so a typing mistake on this command line is caught here.
        try:
            known = _emulator_options(emulator.emulator_path())
        except FileNotFoundError as error:
            raise Failure(one_line(error)) from error
        if known:
            known |= {"--open", "--path"}
            # An option is a dash and a letter, or two dashes; a value may be a negative number.
            unknown = [a for a in extra if (a[1:2].isalpha() or a[1:2] == "-") and
                       a[:1] == "-" and a.split("=", 1)[0] not in known]
            if unknown:
                raise UsageError(f"unknown option {unknown[0]} of the emulator; "
                                 "'raduviroda emulator --help' lists them")
    try:
        return emulator.main((["--starter"] if command == "starter" else []) + extra)
    except FileNotFoundError as error:
        raise Failure(one_line(error)) from error


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line ``argv`` (default: this process's) and return its exit code."""
    for stream in (sys.stdout, sys.stderr):
        # Paths may hold letters the console's code page lacks; a message must still print.
        with contextlib.suppress(AttributeError, ValueError):
            stream.reconfigure(errors="backslashreplace")  # type: ignore[union-attr]
    parser = build_parser()
    args, extra = parser.parse_known_args(None if argv is None else list(argv))
    command = args.command
    if extra and command not in ("emulator", "starter"):
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    prog = f"raduviroda {command}"
    warnings.showwarning = _show_warning
    try:
        if getattr(args, "host", None) is not None and args.port is None:
            raise UsageError("--host needs --port")
        if command == "doctor":
            from raduviroda._doctor import run_doctor

            return run_doctor()
        if command in ("emulator", "starter"):
            return run_program(command, extra)
        return {"send": run_send, "get": run_get, "secret": run_secret}[command](args)
    except Failure as failure:
        print(f"{prog}: error: {failure}", file=sys.stderr)
        return failure.code
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return INTERRUPTED
    except BrokenPipeError:
        # Whoever read the output stopped (`| head`): no traceback, and none at exit either,
        # when Python flushes what is left for a pipe that is gone.
        with contextlib.suppress(OSError, AttributeError, ValueError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return FAILED
