"""View images, script commands and toolbar buttons against a scripted application peer."""

import json
import threading

import pytest
from support.expectations import check, reply
from support.scripted_peer import Reply

import raduviroda
import raduviroda.experimental as experimental


@pytest.fixture
def handle(peer):
    h = raduviroda.connect(peer.address, peer.port)
    peer.wait_for_commands(1)
    return h


class TestImages:
    def test_save_image_envelope(self, peer, handle):
        parameters = {"width": 1000, "title": True, "font": "Arial 10", "context": None}
        assert raduviroda.save_image(handle, "Histogram", "/tmp/h.png", parameters) is None
        command = peer.commands[-1]
        assert command.name == "SaveImage"
        assert list(command.param) == ["MessageID", "ViewID", "FilePath", "ParameterNames",
                                       "ParameterTypes"]
        assert command.param["ParameterNames"] == ["width", "title", "font", "context"]
        assert command.param["ParameterTypes"] == ["Float", "Bool", "String"]
        assert command.data == parameters

    @pytest.mark.parametrize("call, message", [
        (lambda h: raduviroda.save_image(h, "", "/x.png", {}), "viewID must be a valid string"),
        (lambda h: raduviroda.save_image(h, "v", "", {}), "filepath must be a valid string"),
        (lambda h: raduviroda.save_image(h, "v", "/x.png", []),
         "Parameters for the image export must be given in a dictionary"),
        (lambda h: raduviroda.get_image(h, "", {}), "viewID must be a valid string"),
        (lambda h: raduviroda.get_image("no", "v", {}), "Given instance of Orvalith is not valid"),
        (lambda h: raduviroda.save_image(h, "v", 5, {}), "Could not parse parameters"),
        (lambda h: experimental.export_view_image(h, "", ""),
         "FilePath was not valid. Please ensure it's a string"),
        (lambda h: experimental.export_view_image(h, "", "/x.png"),
         "ViewID was not valid. Please ensure it's a string"),
    ])
    def test_argument_checks(self, peer, handle, call, message):
        with pytest.raises(RuntimeWarning) as raised:
            call(handle)
        assert str(raised.value) == message
        assert [c.name for c in peer.commands] == ["RegisterClient"]

    @pytest.mark.parametrize("param, expected", [
        ({"Success": True}, None),
        ({"Success": False, "ErrorMessage": "no such view"}, RuntimeError("no such view")),
        ({"Success": False}, RuntimeError("Orvalith returns unspecified error. \n")),
        (None, SystemError("GetParam on Response failed")),
    ])
    @pytest.mark.parametrize("name, call", [
        ("SaveImage", lambda h: raduviroda.save_image(h, "v", "/x.png", {})),
        ("ExportViewImage", lambda h: experimental.export_view_image(h, "v", "/x.png")),
    ])
    def test_export_replies(self, peer, handle, name, call, param, expected):
        # A refused export is raised: the caller must be able to tell no file was written.
        peer.script(name, reply(param))
        check(lambda: call(handle), expected)

    def test_save_image_prints_warnings(self, peer, handle, capsys):
        peer.script("SaveImage", Reply({"Success": True, "WarningMessage": "small"}))
        raduviroda.save_image(handle, "v", "/x.png", {})
        assert "Warning:: small \n" in capsys.readouterr().out

    def test_get_image(self, peer, handle):
        peer.script("GetImage", Reply({"Success": True, "Height": 2, "Width": 3, "Channels": 4},
                                      {"PixelBuffer": [1, 2, 3]}))
        assert raduviroda.get_image(handle, "v", {"height": 2}) == [2, 3, 4, [1, 2, 3]]
        assert peer.commands[-1].param["ParameterNames"] == ["height"]
        peer.script("GetImage", Reply({"Success": False, "ErrorMessage": "hidden"}))
        with pytest.raises(RuntimeError, match="^hidden$"):
            raduviroda.get_image(handle, "v", {})
        peer.script("GetImage", Reply({"Success": True, "Width": 3, "Channels": 4},
                                      {"PixelBuffer": [1, 2, 3]}))
        with pytest.raises(raduviroda.InvalidReply, match="^Unable to parse response: the image "
                           "reply lacks Height, Width, Channels or PixelBuffer$"):
            raduviroda.get_image(handle, "v", {})

    @pytest.mark.parametrize("args, expected", [
        ((), ["ViewName", "FilePath", "MessageID"]),
        (("name", "/style.css", 300, 0),
         ["ViewName", "FilePath", "MessageID", "ImageHeight", "StylePath", "CustomName"]),
    ])
    def test_export_view_image_envelope(self, peer, handle, args, expected):
        experimental.export_view_image(handle, "v", "/x.png", *args)
        assert list(peer.commands[-1].param) == expected


class TestSendCommand:
    def test_envelope_and_result(self, peer, handle):
        peer.script("RunScriptCommand", Reply({"Success": True}, {"Result": "[1, 2]"}))
        assert experimental.send_command(handle, "rows") == [1, 2]
        param = peer.commands[-1].param
        assert list(param.items()) == [("Command", "rows"), ("ScriptLanguage", "Python"),
                                       ("Args", "[]"), ("MessageID", param["MessageID"])]
        peer.script("RunScriptCommand", Reply({}, {"Result": ""}))
        assert experimental.send_command(handle, b"filter", 1, "x", k=2) == {}
        param = peer.commands[-1].param
        assert json.loads(param["Args"]) == [1, "x"]
        assert json.loads(param["KeywordArgs"]) == {"k": 2}

    @pytest.mark.parametrize("data, message", [
        (None, "Unable to parse response: Missing data"),
        ({}, "Unable to parse response: Missing data value 'Result'"),
        ({"Result": 5}, "Unable to parse response: Data value 'Result' was not a string"),
    ])
    def test_bad_replies(self, peer, handle, data, message):
        peer.script("RunScriptCommand", reply({"Success": True}, data))
        with pytest.raises(raduviroda.InvalidReply) as raised:
            experimental.send_command(handle, "rows")
        assert str(raised.value) == message

    def test_argument_errors(self, handle):
        with pytest.raises(RuntimeWarning, match="^Missing parameter 'command'$"):
            experimental.send_command(handle)
        with pytest.raises(RuntimeWarning, match="^Parameter 'command' must be a string$"):
            experimental.send_command(handle, 5)


class TestToolbar:
    def click(self, peer, command):
        peer.send_to_client("JsonNetworkResponse:" + command.param["CallbackID"], "{}")

    @pytest.mark.parametrize("extra, expected", [
        ({}, ()),
        ({"callback_arg": (1, 2)}, (1, 2)),
        ({"callback_arg": "one"}, ("one",)),
        ({"callback_arg": None}, (None,)),
    ])
    def test_clicks_call_the_callback(self, peer, handle, extra, expected):
        calls = []
        clicked = threading.Event()

        def callback(*args):
            calls.append(args)
            clicked.set()

        experimental.add_toolbar_button(handle, callback, label="Go", **extra)
        command = peer.commands[-1]
        assert list(command.param.items()) == [
            ("MessageID", command.message_id), ("CallbackID", command.message_id),
            ("Label", "Go"), ("Icon", None), ("Tooltip", None)]
        self.click(peer, command)
        assert clicked.wait(5)
        assert calls == [expected]

    def test_a_callback_may_call_the_module_and_may_raise(self, peer, handle, capsys):
        results = []
        done = threading.Event()

        def callback():
            results.append(handle.get_filter())
            done.set()
            raise ValueError("boom")

        peer.set_default("GetFilter", Reply({}, {"GetFilterResponse": [True, False]}))
        handle.add_toolbar_button(callback)
        command = peer.commands[-1]
        for _ in range(2):  # the exception does not disable the button
            done.clear()
            self.click(peer, command)
            assert done.wait(5)
        assert results == [[True, False], [True, False]]

    def test_refusals(self, peer, handle):
        with pytest.raises(RuntimeWarning, match="^Given function callback is not valid$"):
            experimental.add_toolbar_button(handle, 5)
        peer.script("AddToolbarButton", Reply({"Success": False, "ErrorMessage": "no toolbar"}))
        with pytest.raises(SystemError, match="^no toolbar$"):
            experimental.add_toolbar_button(handle, print)
