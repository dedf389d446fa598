"""connect, connect_local and close against a scripted application peer, the client handshake,
the session's handling of lost connections, and Ctrl-C in a wait for a reply."""

import os
import pathlib
import shutil
import subprocess
import textwrap
import time

import pytest
from support.children import CTRL_C_PRELUDE, child_env, press_ctrl_c, python_command, run_python
from support.scripted_peer import Close, NoReply, Reply
from support.waiting import wait_until

import raduviroda
from raduviroda.OrvPy import OrvPy


class TestHandshake:
    def test_register_client_envelope(self, peer):
        handle = raduviroda.connect(peer.address, peer.port)
        (command,) = peer.wait_for_commands(1)
        assert command.frame_name == "JsonNetworkCommand"
        assert list(command.envelope) == ["JsonCommand"]
        assert [list(e) for e in command.envelope["JsonCommand"]] == [["Name"], ["Param"], ["Data"]]
        assert command.name == "RegisterClient"
        assert list(command.param.items()) == [
            ("NameOfClient", "RaduviroDa"),
            ("MajorVersion", raduviroda._VERSION_MAJOR),
            ("MinorVersion", raduviroda._VERSION_MINOR),
            ("BugfixVersion", raduviroda._VERSION_BUGFIX),
            ("MessageID", command.message_id),
        ]
        assert command.data == {}
        assert command.message_id.isdigit()
        assert isinstance(handle, OrvPy)
        assert (handle._address, handle._port) == (peer.address.encode(), peer.port)
        assert handle._supportsGetVersionInfo is False
        assert (handle._productName, handle._versionName, handle._versionNumber) == (None,) * 3
        # The peer learned where our session listens from the hello.
        assert peer.hellos[0].startswith("127.0.0.1:")

    def test_without_a_complete_package_version_and_embedded(self, peer, monkeypatch):
        monkeypatch.delattr(raduviroda, "_VERSION_BUGFIX")
        monkeypatch.setattr(raduviroda, "_PythonIsRunEmbedded", True)
        raduviroda.connect(peer.address, peer.port)
        (command,) = peer.wait_for_commands(1)
        assert list(command.param) == ["NameOfClient", "MessageID"]
        assert command.param["NameOfClient"] == "OrvalithR"

    @pytest.mark.parametrize("version_param, expected", [
        ({"ProductName": "Orvalith", "VersionName": "2026.4", "VersionNumber": 2026004},
         ("Orvalith", "2026.4", 2026004)),
        ({"ProductName": "Orvalith"}, ("Orvalith", None, None)),
        ({}, (None, None, None)),
    ])
    def test_version_information(self, peer, version_param, expected):
        peer.script("RegisterClient", Reply({"Success": True, "SupportsGetVersionInfo": True}))
        peer.script("GetVersionInfo", Reply(version_param))
        handle = raduviroda.connect(peer.address, peer.port)
        register, version = peer.wait_for_commands(2)
        assert version.name == "GetVersionInfo"
        assert list(version.param.items()) == [("MessageID", version.message_id)]
        assert int(version.message_id) > int(register.message_id)
        assert handle._supportsGetVersionInfo is True
        assert (handle._productName, handle._versionName, handle._versionNumber) == expected

    @pytest.mark.parametrize("supports", [1, "true", None, False])
    def test_only_json_true_offers_version_information(self, peer, supports):
        peer.script("RegisterClient", Reply({"Success": True, "SupportsGetVersionInfo": supports}))
        handle = raduviroda.connect(peer.address, peer.port)
        # connect returns after its last exchange, so the peer has seen every command.
        assert [c.name for c in peer.commands] == ["RegisterClient"]
        assert handle._supportsGetVersionInfo is False

    def test_warning_is_printed_and_the_handshake_succeeds(self, peer, capsys):
        peer.script("RegisterClient", Reply({"Success": True, "WarningMessage": "old client"}))
        assert isinstance(raduviroda.connect(peer.address, peer.port), OrvPy)
        assert "Warning:: old client \n" in capsys.readouterr().out

    @pytest.mark.parametrize("param, message", [
        ({"Success": False, "ErrorMessage": "No more clients"}, "No more clients"),
        ({"Success": False}, "Orvalith returned an unspecified error."),
        ({"Answer": 42}, "Received invalid network response."),
    ])
    def test_refused_handshake_raises(self, peer, param, message):
        peer.script("RegisterClient", Reply(param))
        with pytest.raises(SystemError) as raised:
            raduviroda.connect(peer.address, peer.port)
        assert str(raised.value) == message

    def test_peer_closing_instead_of_replying_fails_at_once(self, peer):
        peer.script("RegisterClient", Close())
        start = time.monotonic()
        with pytest.raises(SystemError, match="^TIMEOUT when waiting for response...\n$"):
            raduviroda.connect(peer.address, peer.port)
        assert time.monotonic() - start < 2

    def test_nothing_listening(self):
        from support.scripted_peer import ScriptedPeer

        with ScriptedPeer() as gone:
            port = gone.port
        start = time.monotonic()
        with pytest.raises(SystemError, match="^TIMEOUT when waiting for response...\n$"):
            raduviroda.connect("127.0.0.1", port)
        assert time.monotonic() - start < 2

    @pytest.mark.parametrize("ip, port", [("127.0.0.1", 0), ("", 50123)])
    def test_address_and_port_are_required(self, peer, ip, port):
        with pytest.raises(ValueError, match="address and the port"):
            raduviroda.connect(ip, port)
        assert peer.commands == [] and peer.hellos == []


class TestClose:
    def test_close_sends_close_orvalith_and_reads_no_reply(self, peer):
        peer.set_default("CloseOrvalith", NoReply())
        handle = raduviroda.connect(peer.address, peer.port)
        start = time.monotonic()
        assert handle.close() is None
        assert time.monotonic() - start < 2
        command = peer.wait_for_commands(2)[1]
        assert command.name == "CloseOrvalith"
        assert command.param == {} and command.data == {}
        # close itself leaves the handle as it was.
        assert (handle._address, handle._port) == (peer.address.encode(), peer.port)

    def test_close_on_something_else(self):
        with pytest.raises(RuntimeWarning, match="^Given instance of Orvalith is not valid$"):
            raduviroda.close(42)

    def test_lost_connection_marks_the_handle_closed(self, peer):
        handle = raduviroda.connect(peer.address, peer.port)
        peer.close_connection()
        assert wait_until(lambda: handle._port == -1), "the handle was not marked closed"
        assert handle._address == b""
        with pytest.raises(SystemError, match="^Could not send command: the connection was lost$"):
            handle.close()


CONNECT_LOCAL = """
    import os, raduviroda
    from support.scripted_peer import ScriptedPeer
    folder = os.path.join({program_data!r}, "orvalith")
    with ScriptedPeer() as peer:
        for content in {cases!r}:
            if content is not None:
                os.makedirs(folder, exist_ok=True)
                with open(os.path.join(folder, "LastOrvalithPort.ini"), "w") as f:
                    f.write(content.replace("PORT", str(peer.port)))
            try:
                h = raduviroda.connect_local()
                print("ok", h._address.decode(), h._port == peer.port)
            except Exception as e:
                print(type(e).__name__, repr(str(e)))
"""


OUT_OF_RANGE = ("InstanceNotFound 'Encountered an error while parsing port of Orvalith. Port is "
                "not within valid range\\n'")


def test_connect_local_reads_the_last_instance_port_file(program_data):
    cases = {
        "PORT\nmore text\n": "ok 127.0.0.1 True",
        "   PORTabc": "ok 127.0.0.1 True",
        "0": OUT_OF_RANGE,
        "65536": OUT_OF_RANGE,
        "-1": OUT_OF_RANGE,
        "abc": "InstanceNotFound 'Encountered an error while parsing port of last Orvalith.\\n'",
        "": "InstanceNotFound 'Encountered an error while parsing port of last Orvalith.\\n'",
    }
    folder, env = program_data
    result = run_python(CONNECT_LOCAL.format(cases=list(cases), program_data=folder), env=env)
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stdout.splitlines() if not line.startswith("Watch")]
    assert lines == list(cases.values())


def test_connect_local_without_a_port_file(program_data):
    folder, env = program_data
    result = run_python(CONNECT_LOCAL.format(cases=[None], program_data=folder), env=env)
    assert result.stdout.splitlines() == [
        "InstanceNotFound 'Unable to read port of Orvalith. \\nPlease ensure that Orvalith is "
        "running.'"]


@pytest.mark.parametrize("port_file, message", [
    ("50123", "InvalidArgument('unable to parse arguments for connect')"),
    (None, "InstanceNotFound('Unable to read port of Orvalith. \\nPlease ensure that Orvalith is "
           "running.')"),
])
def test_connect_local_bad_argument(program_data, port_file, message):
    # A rejected argument counts as no port: the port file is still read, and its error wins.
    folder, env = program_data
    if port_file is not None:
        os.makedirs(os.path.join(folder, "orvalith"), exist_ok=True)
        with open(os.path.join(folder, "orvalith", "LastOrvalithPort.ini"), "w") as file:
            file.write(port_file)
    code = """
        import raduviroda
        try:
            raduviroda.connect_local("80")
        except Exception as e:
            print(repr(e))
    """
    result = run_python(code, env=env)
    assert result.stdout.strip() == message, result.stderr


def test_connect_local_with_a_port(peer):
    handle = raduviroda.connect_local(peer.port)
    assert (handle._address, handle._port) == (b"127.0.0.1", peer.port)
    with pytest.raises(RuntimeWarning,
                       match="^Could not find a running Orvalith instance to connect to.$"):
        raduviroda.connect_local(-5)


def test_help_hint_once_per_process(peer):
    code = f"""
        import raduviroda
        for _ in range(3):
            raduviroda.connect("127.0.0.1", {peer.port})
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("Watch the video to explore the API: https://") == 1


def test_log_file_next_to_the_package(peer):
    raduviroda.connect(peer.address, peer.port)
    log = pathlib.Path(raduviroda.__file__).with_name("raduviroda.log")
    if not os.access(log.parent, os.W_OK):
        pytest.skip("the package folder is not writable here")
    assert "listening on 127.0.0.1:" in log.read_text()


def test_log_file_next_to_a_package_in_a_folder_beyond_ascii(peer, tmp_path):
    # The log's path comes from the module's file name: a user folder such as "Jürgen Müller"
    # must reach the file system intact.
    site = tmp_path / "Jürgen Müller" / "site-packages"
    shutil.copytree(pathlib.Path(raduviroda.__file__).parent, site / "raduviroda",
                    ignore=shutil.ignore_patterns("raduviroda.log", "__pycache__"))
    code = f"""
        import sys
        sys.path.insert(0, {str(site)!r})
        import raduviroda
        assert raduviroda.__file__.startswith({str(site)!r}), raduviroda.__file__
        raduviroda.connect("127.0.0.1", {peer.port})
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert "listening on 127.0.0.1:" in (site / "raduviroda" / "raduviroda.log").read_text()


def test_ctrl_c_ends_a_wait_for_a_reply(peer):
    peer.set_default("RegisterClient", NoReply())
    code = CTRL_C_PRELUDE + textwrap.dedent(f"""
        import raduviroda
        arm_ctrl_c()
        try:
            raduviroda.connect("127.0.0.1", {peer.port})
        except KeyboardInterrupt:
            print("interrupted")
    """)
    process = subprocess.Popen(python_command(code), env=child_env(), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        peer.wait_for_commands(1, timeout=10)
        press_ctrl_c(process)
        # The reply never comes, so the wait would last the handshake's whole 30 s time-out (and
        # a KeyboardInterrupt would still surface after it): ending before 20 s is what shows
        # that Ctrl-C ended the wait itself. The margin is for loaded machines.
        out, err = process.communicate(timeout=20)
    finally:
        process.kill()
    assert "interrupted" in out, err
