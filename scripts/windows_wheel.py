"""Packs the Windows build into a wheel: the Python package, the extension and the two programs.

    python windows_wheel.py INSTALL_FOLDER OUTPUT_FOLDER

INSTALL_FOLDER is where 'cmake --install' put a MinGW-w64 build of this checkout
(scripts/windows.sh makes it): the install rules strip the binaries there and keep their debug
information in the build folder, as for the Linux wheel. The metadata, licence files included,
comes from the project's own build backend, so that the wheel says what 'pip install .' would
say; only the tag differs: one abi3 wheel for 64-bit Windows, like the Linux one.
"""

from __future__ import annotations

import base64
import hashlib
import os
import pathlib
import sys
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TAG = "cp39-abi3-win_amd64"


def _metadata_folder(scratch: pathlib.Path) -> pathlib.Path:
    from scikit_build_core.build import prepare_metadata_for_build_wheel

    here = os.getcwd()
    os.chdir(ROOT)  # the backend reads pyproject.toml from the current folder
    try:
        name = prepare_metadata_for_build_wheel(str(scratch))
    finally:
        os.chdir(here)
    return scratch / name


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def build_wheel(installed: pathlib.Path, output: pathlib.Path) -> pathlib.Path:
    files: dict[str, bytes] = {}
    package = ROOT / "python" / "raduviroda"
    for path in sorted(package.rglob("*")):
        if path.is_file() and "__pycache__" not in path.parts and path.suffix != ".pyc":
            relative = path.relative_to(package).as_posix()
            if relative.startswith("bin/") or relative.endswith((".so", ".pyd")):
                continue  # programs copied there for development, never shipped from there
            files[f"raduviroda/{relative}"] = path.read_bytes()
    for name in ("_raduviroda.pyd", "bin/orvalith-emulator.exe", "bin/OrvalithStarter.exe"):
        files[f"raduviroda/{name}"] = (installed / "raduviroda" / name).read_bytes()

    with tempfile.TemporaryDirectory() as scratch:
        dist_info = _metadata_folder(pathlib.Path(scratch))
        version = next(
            line.split(":", 1)[1].strip()
            for line in (dist_info / "METADATA").read_text(encoding="utf-8").splitlines()
            if line.startswith("Version:")
        )
        info = f"raduviroda-{version}.dist-info"
        for path in sorted(dist_info.rglob("*")):
            if path.is_file() and path.name not in ("WHEEL", "RECORD"):
                files[f"{info}/{path.relative_to(dist_info).as_posix()}"] = path.read_bytes()
    files[f"{info}/WHEEL"] = (
        "Wheel-Version: 1.0\n"
        "Generator: raduviroda scripts/windows_wheel.py\n"
        "Root-Is-Purelib: false\n"
        f"Tag: {TAG}\n"
    ).encode()

    record = [_record_line(name, data) for name, data in files.items()]
    record.append(f"{info}/RECORD,,")
    files[f"{info}/RECORD"] = ("\n".join(record) + "\n").encode()

    output.mkdir(parents=True, exist_ok=True)
    wheel = output / f"raduviroda-{version}-{TAG}.whl"
    with zipfile.ZipFile(wheel, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in files.items():
            archive.writestr(name, data)
    return wheel


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    print(build_wheel(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))
