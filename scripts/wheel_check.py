"""Checks a repaired Linux wheel the way a machine without our build packages would see it.

    python wheel_check.py check WHEEL DEBUG_FOLDER
    python wheel_check.py needed UNREPAIRED_WHEEL
    python wheel_check.py sdist SDIST
    python wheel_check.py windows WHEEL DEBUG_FOLDER

check: for every ELF file in WHEEL (the extension, the two programs, the libraries that
auditwheel grafted):
- it is stripped (no symbol table, no debug sections) and names its debug file in
  .gnu_debuglink; that file lies in DEBUG_FOLDER with the checksum the link records (grafted
  libraries are the system's own, stripped by Debian, and need no debug file of ours);
- each library it needs (DT_NEEDED) is one that the manylinux policy of the wheel's tag lets a
  wheel take from the system, or is found in the wheel through the file's RPATH/RUNPATH;
- the dynamic loader, asked with ldd and an empty LD_LIBRARY_PATH, resolves every one of them,
  each to a file in the wheel or to a library of that policy.
And every licence file that METADATA names is in the wheel, nanoarrow's and Żmij's among them.

sdist: every licence file that PKG-INFO names is in the sdist, nanoarrow's and Żmij's among them.

windows: the Windows wheel's extension and programs are stripped and name their debug files in
DEBUG_FOLDER (read with MinGW's objdump and objcopy), and its licence files are there.

needed: prints the paths of the libraries that the loader gives the ELF files of the wheel
(before auditwheel repaired it) from outside the manylinux policy (libpng, say): the ones a
machine without our build packages lacks, which scripts/wheels.sh hides from the repaired wheel.

Exits non-zero with one line per fault. The Linux checks need pyelftools and auditwheel (its
policy files), which scripts/wheels.sh installs.
"""

from __future__ import annotations

import json
import os
import pathlib
import re
import subprocess
import sys
import tarfile
import tempfile
import zipfile
import zlib

# The loader itself belongs to the C library, which every policy allows.
LOADER_PREFIXES = ("ld-linux-", "ld64.so.")


def policy_libraries(tag: str) -> set[str]:
    import auditwheel

    policies = pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json"
    match = re.search(r"(manylinux_\d+_\d+)_(\w+)$", tag)
    if not match:
        raise SystemExit(f"wheel_check: {tag} is not a manylinux tag")
    for policy in json.loads(policies.read_text()):
        if policy["name"] == match.group(1) or match.group(1) in policy["aliases"]:
            return set(policy["lib_whitelist"])
    raise SystemExit(f"wheel_check: auditwheel knows no policy {match.group(1)}")


def platform_tag(wheel: pathlib.Path) -> str:
    # name-version-python-abi-platform.whl; the platform part may hold several tags.
    return wheel.stem.split("-")[-1].split(".")[0]


def parse_debuglink(data: bytes, little_endian: bool) -> tuple[str, int]:
    # The file name, NUL-padded to four bytes, then the CRC-32 of the debug file.
    name = data[: data.index(b"\0")].decode()
    return name, int.from_bytes(data[-4:], "little" if little_endian else "big")


def debuglink_faults(name: str, link: tuple[str, int] | None,
                     debug_folder: pathlib.Path) -> list[str]:
    if link is None:
        return [f"{name}: no .gnu_debuglink to its debug file"]
    debug = debug_folder / link[0]
    if not debug.is_file():
        return [f"{name}: its debug file {debug} is missing"]
    if zlib.crc32(debug.read_bytes()) != link[1]:
        return [f"{name}: {debug} is not the debug file of this build"]
    return []


def debuglink(elf) -> tuple[str, int] | None:
    section = elf.get_section_by_name(".gnu_debuglink")
    if section is None:
        return None
    return parse_debuglink(section.data(), elf.little_endian)


def dynamic_entries(elf) -> tuple[list[str], list[str]]:
    from elftools.elf.dynamic import DynamicSection

    needed: list[str] = []
    paths: list[str] = []
    for section in elf.iter_sections():
        if isinstance(section, DynamicSection):
            for tag in section.iter_tags():
                if tag.entry.d_tag == "DT_NEEDED":
                    needed.append(tag.needed)
                elif tag.entry.d_tag == "DT_RPATH":
                    paths += tag.rpath.split(":")
                elif tag.entry.d_tag == "DT_RUNPATH":
                    paths += tag.runpath.split(":")
    return needed, paths


def check_elf(path: pathlib.Path, tree: pathlib.Path, debug_folder: pathlib.Path,
              allowed: set[str], grafted: bool) -> list[str]:
    from elftools.elf.elffile import ELFFile

    faults = []
    name = path.relative_to(tree).as_posix()
    with path.open("rb") as file:
        elf = ELFFile(file)
        sections = [section.name for section in elf.iter_sections()]
        if ".symtab" in sections or any(s.startswith(".debug_") for s in sections):
            faults.append(f"{name}: not stripped (symbol table or debug sections)")
        if not grafted:
            faults += debuglink_faults(name, debuglink(elf), debug_folder)
        needed, paths = dynamic_entries(elf)
    folders = [pathlib.Path(p.replace("$ORIGIN", str(path.parent))).resolve() for p in paths]
    for library in needed:
        if library in allowed or library.startswith(LOADER_PREFIXES):
            continue
        inside = [f for f in folders if (f / library).is_file() and tree in (f / library).parents]
        if not inside:
            faults.append(f"{name}: needs {library}, which the policy does not allow and the "
                          "wheel does not carry")

    # What the loader itself makes of it on this machine.
    environment = dict(os.environ, LD_LIBRARY_PATH="")
    result = subprocess.run(["ldd", str(path)], capture_output=True, text=True, env=environment)
    if result.returncode != 0:
        faults.append(f"{name}: ldd failed: {result.stderr.strip()}")
    for line in result.stdout.splitlines():
        match = re.match(r"\s*(\S+) => (.*) \(0x", line)
        if "not found" in line:
            faults.append(f"{name}: the loader finds no {line.split()[0]}")
        elif match:
            library, resolved = match.group(1), pathlib.Path(match.group(2))
            if tree in resolved.resolve().parents:
                continue
            if library not in allowed and not library.startswith(LOADER_PREFIXES):
                faults.append(f"{name}: the loader takes {library} from {resolved}, outside "
                              "the wheel and the policy")
    return faults


def windows(wheel: pathlib.Path, debug_folder: pathlib.Path) -> int:
    tools = "x86_64-w64-mingw32-"
    faults: list[str] = []
    with tempfile.TemporaryDirectory() as scratch:
        tree, _ = unpacked(wheel, scratch)
        binaries = sorted(path for path in tree.rglob("*") if path.suffix in (".pyd", ".exe"))
        for path in binaries:
            name = path.relative_to(tree).as_posix()
            headers = subprocess.run([tools + "objdump", "-h", str(path)], capture_output=True,
                                     text=True, check=True).stdout
            sections = [line.split()[1] for line in headers.splitlines()
                        if line.strip()[:1].isdigit()]
            symbols = subprocess.run([tools + "objdump", "-t", str(path)], capture_output=True,
                                     text=True, check=True).stdout
            if any(section.startswith(".debug_") for section in sections) or \
                    re.search(r"^\[\s*\d+\]", symbols, re.MULTILINE):
                faults.append(f"{name}: not stripped (symbol table or debug sections)")
            link = None
            if ".gnu_debuglink" in sections:
                # objdump -s prints the section as lines of an address and up to four words
                # in hex, then the same bytes as text.
                dump = subprocess.run([tools + "objdump", "-s", "-j", ".gnu_debuglink",
                                       str(path)], capture_output=True, text=True,
                                      check=True).stdout
                data = b"".join(bytes.fromhex("".join(line.split("  ")[0].split()[1:]))
                                for line in dump.splitlines() if line.startswith(" "))
                link = parse_debuglink(data, little_endian=True)
            faults += debuglink_faults(name, link, debug_folder)
            print(f"wheel_check: {name}: {path.stat().st_size} bytes")
        expected = {"_raduviroda.pyd", "orvalith-emulator.exe", "OrvalithStarter.exe"}
        faults += [f"the wheel has no {name}"
                   for name in sorted(expected - {path.name for path in binaries})]
        faults += wheel_licence_faults(tree)
    for fault in faults:
        print(f"wheel_check: FAULT: {fault}")
    print("wheel_check: " + ("no faults" if not faults else f"{len(faults)} faults"))
    return 1 if faults else 0


def wheel_licence_faults(tree: pathlib.Path) -> list[str]:
    dist_info = next(tree.glob("*.dist-info"))
    metadata = (dist_info / "METADATA").read_text(encoding="utf-8")
    licences = re.findall(r"^License-File: (.+)$", metadata, re.MULTILINE)
    present = {path.relative_to(dist_info / "licenses").as_posix()
               for path in (dist_info / "licenses").rglob("*") if path.is_file()}
    print(f"wheel_check: {len(licences)} licence files")
    return licence_faults(licences, present)


def unpacked(wheel: pathlib.Path, scratch: str) -> tuple[pathlib.Path, list[pathlib.Path]]:
    tree = pathlib.Path(scratch).resolve()
    with zipfile.ZipFile(wheel) as archive:
        archive.extractall(tree)
    elves = [path for path in sorted(tree.rglob("*"))
             if path.is_file() and path.read_bytes()[:4] == b"\x7fELF"]
    return tree, elves


def check(wheel: pathlib.Path, debug_folder: pathlib.Path) -> int:
    allowed = policy_libraries(platform_tag(wheel))
    faults: list[str] = []
    with tempfile.TemporaryDirectory() as scratch:
        tree, elves = unpacked(wheel, scratch)
        for path in elves:
            grafted = path.parent.name.endswith(".libs")
            faults += check_elf(path, tree, debug_folder, allowed, grafted)
            print(f"wheel_check: {path.relative_to(tree)}: {path.stat().st_size} bytes")
        expected = {"_raduviroda.abi3.so", "orvalith-emulator", "OrvalithStarter"}
        missing = expected - {path.name for path in elves}
        faults += [f"the wheel has no {name}" for name in sorted(missing)]
        faults += wheel_licence_faults(tree)
        print(f"wheel_check: {len(elves)} ELF files")
    for fault in faults:
        print(f"wheel_check: FAULT: {fault}")
    if not faults:
        print("wheel_check: no faults")
    return 1 if faults else 0


def licence_faults(names: list[str], present: set[str]) -> list[str]:
    faults = [f"the metadata names the licence {name}, which is not there"
              for name in names if name not in present]
    for vendored, name in (("nanoarrow", "LICENSE.txt"), ("zmij", "LICENSE")):
        if f"third_party/{vendored}/{name}" not in names:
            faults.append(f"{vendored}'s licence is not named in the metadata")
    return faults


def sdist(path: pathlib.Path) -> int:
    with tarfile.open(path) as archive:
        members = archive.getnames()
        top = members[0].split("/")[0]
        info = archive.extractfile(f"{top}/PKG-INFO")
        assert info is not None
        metadata = info.read().decode()
    names = re.findall(r"^License-File: (.+)$", metadata, re.MULTILINE)
    present = {member[len(top) + 1:] for member in members}
    faults = licence_faults(names, present)
    for fault in faults:
        print(f"wheel_check: FAULT: {path.name}: {fault}")
    verdict = "" if faults else ", no faults"
    print(f"wheel_check: {path.name}: {len(names)} licence files{verdict}")
    return 1 if faults else 0


def needed(wheel: pathlib.Path) -> int:
    # The unrepaired wheel has a plain linux tag; the policy of the oldest manylinux tag this
    # machine's auditwheel knows is the widest, so nothing allowed anywhere is hidden.
    import auditwheel

    policies = pathlib.Path(auditwheel.__file__).parent / "policy" / "manylinux-policy.json"
    allowed = set().union(*(set(policy["lib_whitelist"])
                            for policy in json.loads(policies.read_text())
                            if policy["name"].startswith("manylinux_")))
    found: set[str] = set()
    with tempfile.TemporaryDirectory() as scratch:
        _, elves = unpacked(wheel, scratch)
        for path in elves:
            result = subprocess.run(["ldd", str(path)], capture_output=True, text=True,
                                    env=dict(os.environ, LD_LIBRARY_PATH=""), check=True)
            for line in result.stdout.splitlines():
                match = re.match(r"\s*(\S+) => (/.*) \(0x", line)
                if match and match.group(1) not in allowed \
                        and not match.group(1).startswith(LOADER_PREFIXES):
                    found.add(os.path.realpath(match.group(2)))
    for path in sorted(found):
        print(path)
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "check":
        sys.exit(check(pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3]).resolve()))
    if len(sys.argv) == 4 and sys.argv[1] == "windows":
        sys.exit(windows(pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3]).resolve()))
    if len(sys.argv) == 3 and sys.argv[1] == "sdist":
        sys.exit(sdist(pathlib.Path(sys.argv[2]).resolve()))
    if len(sys.argv) == 3 and sys.argv[1] == "needed":
        sys.exit(needed(pathlib.Path(sys.argv[2]).resolve()))
    sys.exit(__doc__)
