"""End to end against orvalith-emulator: view images, script commands and toolbar buttons."""

import sys
import threading

import numpy as np
import pandas as pd
import pytest
from PIL import Image
from support.emulator_client import EMULATOR

import raduviroda
import raduviroda.experimental as experimental

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)

TABLE = pd.DataFrame({
    "power": [1.5, 2.0, 3.25, 4.0, np.nan, 6.5],
    "speed": [10.0, 12.5, 9.0, 14.0, 11.0, 8.0],
    "site": ["north", "south", "north", "east", "south", "north"],
})


@pytest.fixture
def overview(orv):
    """An emulator holding TABLE with the Overview cockpit open."""
    orv.send_data(TABLE)
    orv.start_cockpit("Overview")
    return orv


def read_png(path):
    with Image.open(path) as image:
        assert image.format == "PNG"
        return np.asarray(image.convert("RGBA"))


class Clicks:
    """Records the calls of a toolbar callback and lets a test wait for them."""

    def __init__(self, action=None):
        self.calls = []
        self.action = action
        self._changed = threading.Condition()

    def __call__(self, *args):
        result = self.action(*args) if self.action else None
        with self._changed:
            self.calls.append((args, result))
            self._changed.notify_all()
        return result

    def wait_for(self, count, timeout=10):
        with self._changed:
            assert self._changed.wait_for(lambda: len(self.calls) >= count, timeout), \
                f"{len(self.calls)} of {count} clicks arrived"
        return self.calls


class TestImages:
    def test_save_image_writes_a_png_of_the_requested_size(self, overview, tmp_path, capsys):
        path = tmp_path / "scatter.png"
        overview.save_image("Scatter", str(path), {"width": 320, "height": 200, "title": "Sites"})
        pixels = read_png(path)
        assert pixels.shape == (200, 320, 4)
        assert len(np.unique(pixels.reshape(-1, 4), axis=0)) > 2, "the picture is blank"
        assert capsys.readouterr().out == ""

    def test_get_image_returns_the_pixels_the_png_file_holds(self, overview, tmp_path):
        parameters = {"width": 150, "height": 90, "title": False, "colorlegend": False}
        pixels = overview.get_image("Table", parameters)
        assert pixels.shape == (90, 150, 4) and pixels.dtype == np.uint8
        path = tmp_path / "table.png"
        overview.save_image("Table", str(path), parameters)
        assert np.array_equal(pixels, read_png(path))

    def test_module_get_image_passes_the_reply_items_on(self, overview):
        height, width, channels, buffer = raduviroda.get_image(overview, "Histogram",
                                                               {"width": 40, "height": 30})
        assert (height, width, channels) == (30, 40, 4)
        assert isinstance(buffer, str)

    def test_the_title_parameter_changes_the_picture(self, overview):
        base = {"width": 200, "height": 120}
        shown = overview.get_image("Histogram", {**base, "title": "Counts per bin"})
        hidden = overview.get_image("Histogram", {**base, "title": False})
        assert not np.array_equal(shown, hidden)

    def test_the_filter_changes_the_picture(self, overview):
        before = overview.get_image("Scatter", {"width": 100, "height": 100})
        overview.send_command("SetFilterRange", "power", 3, None)
        after = overview.get_image("Scatter", {"width": 100, "height": 100})
        assert not np.array_equal(before, after)

    def test_export_view_image_honours_size_style_and_name(self, overview, tmp_path):
        style = tmp_path / "dark.style"
        style.write_text("# dark\nbackground = #102030\nforeground = #F0F0F0\n")
        plain, styled = tmp_path / "plain.png", tmp_path / "styled.png"
        overview.export_view_image("Histogram", str(plain), height=100, width=180)
        overview.export_view_image("Histogram", str(styled), "Bins", str(style), 100, 180)
        plain_pixels, styled_pixels = read_png(plain), read_png(styled)
        assert plain_pixels.shape == styled_pixels.shape == (100, 180, 4)
        assert tuple(styled_pixels[0, 0]) == (0x10, 0x20, 0x30, 255)
        assert tuple(plain_pixels[0, 0]) != (0x10, 0x20, 0x30, 255)

    def test_export_view_image_default_size(self, overview, tmp_path):
        path = tmp_path / "map.png"
        overview.start_cockpit("Quality")
        experimental.export_view_image(overview, "Map", str(path))
        assert read_png(path).shape == (480, 640, 4)

    @pytest.mark.parametrize("call, reported", [
        (lambda o, d: o.save_image("Nowhere", str(d / "a.png")),
         "SaveImage: the cockpit Overview has no view \"Nowhere\""),
        (lambda o, d: o.save_image("Table", str(d / "a.jpg")),
         "SaveImage: FilePath \".*a.jpg\": this emulator writes PNG files only"),
        (lambda o, d: o.save_image("Table", str(d / "no" / "a.png")),
         r"SaveImage: .*no[/\\]a\.png"),
        (lambda o, d: o.save_image("Table", str(d / "a.png"), {"width": 0}),
         "SaveImage: image parameter width is 0"),
        (lambda o, d: o.export_view_image("Nowhere", str(d / "a.png")),
         "ExportViewImage: the cockpit Overview has no view"),
        (lambda o, d: o.export_view_image("Table", str(d / "a.png"), style=str(d / "none")),
         "ExportViewImage: .*none"),
    ])
    def test_failures_raise_what_the_application_reports_and_write_nothing(
            self, overview, tmp_path, call, reported):
        with pytest.raises(RuntimeError, match=reported):
            call(overview, tmp_path)
        assert list(tmp_path.iterdir()) == []

    def test_parameters_the_emulator_does_not_draw_give_a_warning(self, overview, tmp_path,
                                                                   capsys):
        path = tmp_path / "t.png"
        overview.save_image("Table", str(path), {"font": "Arial 12", "frobnicate": 1,
                                                  "width": 64, "height": 48})
        assert capsys.readouterr().out == (
            "Warning:: the emulator does not draw font; ignored; unknown image parameters "
            "frobnicate; ignored \n")
        assert read_png(path).shape == (48, 64, 4)

    def test_get_image_raises_what_the_application_reports(self, overview):
        with pytest.raises(RuntimeError, match="has no view \"Nowhere\""):
            overview.get_image("Nowhere")


class TestScriptCommands:
    def test_commands_by_position_and_by_keyword(self, overview):
        assert overview.send_command("RowCount") == 6
        assert overview.send_command("SetFilterRange", "power", low=2, high=4) == 3
        assert overview.get_filter() == [False, True, True, True, False, False]
        assert overview.send_command("RowCount", filtered=True) == 3
        assert overview.send_command("ClearFilter") == 6
        assert overview.get_filter() == [True] * 6

    def test_arguments_arrive_as_sent(self, orv):
        echoed = orv.send_command("Echo", 1, "x", [1.5, None], {"k": True}, k=2, s="é")
        assert echoed == {"Args": [1, "x", [1.5, None], {"k": True}],
                          "KeywordArgs": {"k": 2, "s": "é"}}
        assert orv.send_command("Echo") == {"Args": [], "KeywordArgs": {}}

    @pytest.mark.parametrize("args, kwargs, reported", [
        (("Nonsense",), {}, "unknown script command \"Nonsense\""),
        (("RowCount", 1, 2), {}, "RowCount() takes 1 arguments but 2 were given"),
        (("SetFilterRange",), {"col": "power"}, "unexpected keyword argument 'col'"),
        (("SetFilterRange", "site"), {}, "column \"site\" is String"),
        (("ClickToolbarButton", "Missing"), {}, "there is no toolbar button \"Missing\""),
    ])
    def test_a_failing_command_raises_with_the_application_report_as_cause(
            self, overview, args, kwargs, reported):
        with pytest.raises(SystemError,
                           match="^Unable to parse response: Missing data value 'Result'$") as e:
            overview.send_command(*args, **kwargs)
        assert isinstance(e.value.__cause__, RuntimeError)
        assert reported in str(e.value.__cause__)


class TestToolbarButtons:
    @pytest.mark.parametrize("extra, expected", [
        ({}, ()),
        ({"callback_arg": (1, 2)}, (1, 2)),
        ({"callback_arg": "one"}, ("one",)),
        ({"callback_arg": None}, (None,)),
        ({"callback_arg": [1, 2]}, ([1, 2],)),
    ])
    def test_a_click_calls_the_callback_with_its_argument(self, orv, extra, expected):
        clicks = Clicks()
        orv.add_toolbar_button(clicks, label="Go", **extra)
        assert orv.send_command("ClickToolbarButton", "Go") == 1
        assert clicks.wait_for(1)[0][0] == expected

    def test_module_level_button_without_texts(self, orv):
        clicks = Clicks()
        experimental.add_toolbar_button(orv, clicks)
        assert orv.send_command("ToolbarButtons") == [{"Label": "", "Icon": "", "Tooltip": ""}]
        orv.send_command("ClickToolbarButton", "")
        clicks.wait_for(1)

    def test_buttons_are_listed_and_each_click_reaches_its_own_callback(self, orv):
        first, second = Clicks(), Clicks()
        orv.add_toolbar_button(first, "a", label="First", icon="gtk-ok", tooltip="one")
        orv.add_toolbar_button(second, "b", label="Second")
        assert orv.send_command("ToolbarButtons") == [
            {"Label": "First", "Icon": "gtk-ok", "Tooltip": "one"},
            {"Label": "Second", "Icon": "", "Tooltip": ""}]
        orv.send_command("ClickToolbarButton", "Second", times=25)
        orv.send_command("ClickToolbarButton", "First")
        assert [args for args, _ in second.wait_for(25)] == [("b",)] * 25
        assert [args for args, _ in first.wait_for(1)] == [("a",)]

    def test_a_callback_reads_the_focus(self, overview):
        clicks = Clicks(lambda: overview.get_selection())
        overview.add_toolbar_button(clicks, label="Focus")
        overview.set_selection([True, False, True, False, False, True])
        overview.send_command("ClickToolbarButton", "Focus")
        assert clicks.wait_for(1)[0][1] == [True, False, True, False, False, True]

    def test_a_callback_that_raises_is_printed_and_still_called(self, orv, capfd, monkeypatch):
        printed = threading.Event()

        def print_and_tell(*exc_info):  # the interpreter's printing, observed
            sys.__excepthook__(*exc_info)
            printed.set()

        monkeypatch.setattr(sys, "excepthook", print_and_tell)
        calls = []

        def fail_first():
            calls.append(1)
            if len(calls) == 1:
                raise ValueError("first click fails")
            return len(calls)

        clicks = Clicks(fail_first)
        orv.add_toolbar_button(clicks, label="Flaky")
        orv.send_command("ClickToolbarButton", "Flaky")
        assert printed.wait(10)
        err = capfd.readouterr().err
        assert "Traceback" in err and "ValueError: first click fails" in err
        orv.send_command("ClickToolbarButton", "Flaky")
        assert clicks.wait_for(1)[0][1] == 2
