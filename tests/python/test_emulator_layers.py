"""The emulator's layers include only downward, always with the folder.

emulator/ has one folder per layer. A source file may include headers of its own layer and of
the layers below it, written with the folder ("model/table.h"); the launcher in starter/ stands
beside the emulator's layers and may use common/ alone. The connector's public headers
("orvalith/...") are below every layer. A quoted include without a folder, or a source file
outside every layer's folder, breaks the map a reader relies on.
"""

from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EMULATOR = ROOT / "emulator"

if not (EMULATOR / "common").is_dir():
    pytest.skip("the sources are not here (an installed package's run)", allow_module_level=True)

# Each layer with the layers its files may include from, its own among them.
ORDER = ["common", "model", "render", "commands", "page", "app"]
MAY_INCLUDE = {layer: set(ORDER[: i + 1]) for i, layer in enumerate(ORDER)}
MAY_INCLUDE["starter"] = {"common", "starter"}
CONNECTOR = "orvalith"

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def layer_of_file(root: Path, path: Path) -> str | None:
    parts = path.relative_to(root).parts
    if len(parts) == 1:
        return None
    return parts[0] if parts[0] in MAY_INCLUDE else None


def layer_of_include(root: Path, name: str) -> str | None:
    """The layer an include names; CONNECTOR for the connector; None without a known folder."""
    if "/" not in name:
        return None
    folder = name.split("/", 1)[0]
    if folder == CONNECTOR or folder in MAY_INCLUDE:
        return folder
    return None


def violations(root: Path) -> list[str]:
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in {".h", ".cpp"} or not path.is_file():
            continue
        where = path.relative_to(root).as_posix()
        layer = layer_of_file(root, path)
        if layer is None:
            found.append(f"{where}: not in a layer's folder ({', '.join(MAY_INCLUDE)})")
            continue
        for name in INCLUDE.findall(path.read_text(encoding="utf-8")):
            included = layer_of_include(root, name)
            if included is None:
                found.append(f'{where}: "{name}" is not written with its folder')
            elif included != CONNECTOR and included not in MAY_INCLUDE[layer]:
                found.append(f'{where}: "{name}" is in {included}/, above {layer}/')
    return found


def test_the_emulator_includes_only_downward_with_folders():
    assert violations(EMULATOR) == []


def test_every_layer_has_its_folder():
    # A check that scanned nothing would pass: the layers it guards must be there.
    for layer in ["common", "model", "commands", "page", "app", "starter"]:
        assert any((EMULATOR / layer).glob("*.cpp")), f"emulator/{layer}/ holds no source"


def write(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text, encoding="utf-8")
    return root


@pytest.mark.parametrize(
    ("files", "expected"),
    [
        pytest.param(
            {
                "common/status.h": "#include <string>\n",
                "model/table.cpp": '#include "model/table.h"\n#include "common/status.h"\n',
                "model/table.h": "",
                "commands/handler.h": '#include "orvalith/OrvalithNetworkConnector.h"\n',
                "app/main.cpp": '#include "commands/handler.h"\n#include "model/table.h"\n',
                "starter/main.cpp": '#include "common/status.h"\n#include "starter/service.h"\n',
                "starter/service.h": "",
            },
            [],
            id="downward-and-sideways",
        ),
        pytest.param(
            {"model/table.h": '#include "commands/handler.h"\n', "commands/handler.h": ""},
            ['model/table.h: "commands/handler.h" is in commands/, above model/'],
            id="upward",
        ),
        pytest.param(
            {"starter/service.cpp": '  #  include "model/table.h"\n', "model/table.h": ""},
            ['starter/service.cpp: "model/table.h" is in model/, above starter/'],
            id="launcher-on-model",
        ),
        pytest.param(
            {"page/web_server.cpp": '#include "starter/spawn.h"\n', "starter/spawn.h": ""},
            ['page/web_server.cpp: "starter/spawn.h" is in starter/, above page/'],
            id="emulator-on-launcher",
        ),
        pytest.param(
            {"common/file_io.cpp": '#include "status.h"\n', "common/status.h": ""},
            ['common/file_io.cpp: "status.h" is not written with its folder'],
            id="without-folder",
        ),
        pytest.param(
            {"model/dates.cpp": '#include "../common/status.h"\n', "common/status.h": ""},
            ['model/dates.cpp: "../common/status.h" is not written with its folder'],
            id="relative-path",
        ),
        pytest.param(
            {"helpers.cpp": "", "tools/extra.h": ""},
            [
                "helpers.cpp: not in a layer's folder (common, model, render, commands, page, "
                "app, starter)",
                "tools/extra.h: not in a layer's folder (common, model, render, commands, page, "
                "app, starter)",
            ],
            id="outside-layers",
        ),
        pytest.param(
            {"render/image.h": "", "commands/image_commands.cpp": '#include "image.h"\n'},
            ['commands/image_commands.cpp: "image.h" is not written with its folder'],
            id="renderer-moved",
        ),
    ],
)
def test_violations_are_found(tmp_path, files, expected):
    assert violations(write(tmp_path, files)) == expected
