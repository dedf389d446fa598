"""The emulator's page over real loopback connections, without a browser: who gets in, what
malformed requests do, and the live messages (rows, marks, the feed, actions)."""

import io
import os
import re
import subprocess
import sys
import threading

import numpy as np
import pandas as pd
import pytest
from support.children import run_python
from support.emulator_client import EMULATOR, emulator_info
from support.page_client import PAGE_LINE, Live, Page, get, request
from support.waiting import wait_until

import raduviroda
import raduviroda.experimental as experimental

if EMULATOR is None:  # pragma: no cover - the package was built without it
    pytest.skip("orvalith-emulator is not installed with the package", allow_module_level=True)


@pytest.fixture(scope="module")
def page():
    started = Page()
    yield started
    started.close()


class TestAddress:
    def test_printed_beside_the_command_port_and_reported(self, orv):
        url = emulator_info(orv)["PageUrl"]
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        token = url.rsplit("=", 1)[1]
        assert len(token) == 32 and int(token, 16) >= 0

    def test_each_start_has_its_own_token(self, page):
        other = Page()
        try:
            assert other.lines[0].startswith("orvalith-emulator listening on 127.0.0.1:")
            assert other.token != page.token and other.port != page.port
        finally:
            other.close()

    def test_no_page_when_asked(self):
        quiet = Page("--no-page")
        try:
            assert emulator_info(quiet.command_handle)["PageUrl"] == ""
        finally:
            quiet.close()
        assert not any(PAGE_LINE in line for line in quiet.lines)

    def test_open_starts_the_browser_with_the_address_off_its_command_line(self, tmp_path):
        # webbrowser honours BROWSER on every platform: a "browser" that writes down what it
        # was given to open, and what that holds.
        seen = tmp_path / "opened.txt"
        script = tmp_path / "browser.py"
        script.write_text(
            "import os, sys, urllib.parse, urllib.request\n"
            "path = urllib.request.url2pathname(urllib.parse.urlsplit(sys.argv[1]).path)\n"
            "mode = oct(os.stat(path).st_mode & 0o777)\n"
            f"open({str(seen)!r}, 'w').write(sys.argv[1] + '\\n' + mode + '\\n' + "
            "open(path, encoding='utf-8').read())\n")
        if sys.platform == "win32":
            browser = tmp_path / "browser.cmd"
            # %* passes the address as it came: %1 would end it at the '=' of the token.
            browser.write_text(f'@"{sys.executable}" "{script}" %*\r\n')
        else:
            browser = tmp_path / "browser"
            browser.write_text(f"#!{sys.executable}\n" + script.read_text())
            browser.chmod(0o700)
        environment = {**os.environ, "BROWSER": str(browser)}
        process = subprocess.Popen([sys.executable, "-m", "raduviroda.emulator", "--open"],
                                   stdout=subprocess.PIPE, text=True, env=environment)
        try:
            first = process.stdout.readline()
            second = process.stdout.readline()
            assert first.startswith("orvalith-emulator listening on 127.0.0.1:")
            assert second.startswith(PAGE_LINE)
            assert wait_until(lambda: seen.exists() and seen.read_text(), timeout=30)
            argument, mode, content = seen.read_text().split("\n", 2)
            url = second[len(PAGE_LINE):].strip()
            # The token is not on the browser's command line, which other users may read,
            # but in a file of this user's alone that sends the browser on.
            assert argument.startswith("file:") and "token" not in argument
            assert f'content="0; url={url}"' in content
            if sys.platform != "win32":
                assert mode == "0o600"
            # Closing the emulator ends the command that runs it.
            port = int(first.rsplit(":", 1)[1])
            raduviroda.connect("127.0.0.1", port).close()
            assert process.wait(timeout=30) == 0
        finally:
            if process.poll() is None:
                process.terminate()
                process.communicate(timeout=30)


class TestWhoGetsIn:
    def test_the_token_becomes_a_cookie_kept_to_a_secret_place(self, page):
        status, headers, _ = get(page, f"/?token={page.token}")
        assert status == 303
        base = headers["location"]
        assert re.fullmatch(r"/page/[0-9a-f]{32}/", base) and page.token not in base
        # Browsers send a cookie of 127.0.0.1 to every port of it: only the page's own path
        # gets this one.
        assert headers["set-cookie"] == (
            f"{page.cookie}; Path={base}; HttpOnly; SameSite=Lax")
        status, headers, body = get(page, base, {"Cookie": page.cookie})
        assert status == 200 and headers["content-type"].startswith("text/html")
        assert b"<title>Orvalith Emulator</title>" in body
        assert "frame-ancestors 'none'" in headers["content-security-policy"]
        assert headers["referrer-policy"] == "no-referrer"
        # The same with the page's other name, and for HEAD without a body.
        status, _, body = get(page, base, {"Cookie": page.cookie,
                                           "Host": f"localhost:{page.port}"}, method="HEAD")
        assert status == 200 and body == b""

    @pytest.mark.parametrize("target, headers, status", [
        ("/", {}, 403),                                                    # no token at all
        ("/?token=0123456789abcdef0123456789abcdef", {}, 403),             # a guessed token
        ("BASE", {}, 403),                                                 # the place alone
        ("BASE", {"Cookie": "orvalith-page-1=TOKEN"}, 403),                # another page's cookie
        ("/page/00000000000000000000000000000000/", {"Cookie": "COOKIE"}, 403),  # another place
        ("/page/", {"Cookie": "COOKIE"}, 403),
        ("/", {"Cookie": "COOKIE"}, 403),
        ("BASEimage?view=Histogram", {}, 403),
        ("/?token=TOKEN", {"Host": "attacker.example:PORT"}, 403),         # DNS rebinding
        ("/?token=TOKEN", {"Host": "127.0.0.1:1"}, 403),
        ("/?token=TOKEN", {"Host": None}, 403),
        ("/?token=TOKEN", {"Origin": "http://attacker.example"}, 403),     # another site
        ("/?token=TOKEN", {"Origin": "null"}, 403),
        ("BASE", {"Cookie": "COOKIE", "Origin": "http://127.0.0.1:8000"}, 403),  # another port
        ("BASEnothing", {"Cookie": "COOKIE"}, 404),
        ("/?token=TOKEN", {}, 303),                                        # (the controls)
        ("BASE", {"Cookie": "COOKIE"}, 200),
        ("BASE?token=TOKEN", {}, 200),
    ], ids=["none", "guessed", "place-alone", "other-cookie", "other-place", "no-place",
            "cookie-at-root", "image", "rebinding", "other-port", "no-host", "foreign-origin",
            "null-origin", "origin-of-another-port", "unknown-path", "token", "cookie",
            "token-at-place"])
    def test_refused_without_token_or_with_a_foreign_name(self, page, target, headers, status):
        def fill(text):
            return (text.replace("BASE", page.base).replace("COOKIE", page.cookie)
                    .replace("TOKEN", page.token).replace("PORT", str(page.port)))
        headers = {k: fill(v) if v else v for k, v in headers.items()}
        got, _, body = get(page, fill(target), headers)
        assert got == status, body
        if status == 403:
            assert page.token.encode() not in body and page.base.encode() not in body

    def test_only_get_is_served(self, page):
        status, _, _ = get(page, f"/?token={page.token}", method="POST")
        assert status == 405

    @pytest.mark.parametrize("origin, cookie", [
        (None, True), ("http://attacker.example", True), ("page", False)])
    def test_a_live_connection_needs_our_origin_and_the_token(self, page, origin, cookie):
        live = Live(page, origin=origin, cookie=cookie)
        try:
            assert live.status == 403
        finally:
            live.close()

    @pytest.mark.parametrize("garbage", [
        b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(64),        # a TLS hello
        b"NOT HTTP AT ALL\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Fill: " + b"a" * 20000 + b"\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n",
        b"GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        b"GET / HTTP/9.9\r\n\r\n",
    ], ids=["tls", "words", "huge-header", "huge-body", "bad-chunk", "bad-version"])
    def test_malformed_http_closes_the_connection_and_nothing_else(self, page, garbage):
        assert request(page.port, garbage) == b""
        status, _, _ = get(page, page.base, {"Cookie": page.cookie})
        assert status == 200
        assert emulator_info(page.command_handle)["Rows"] == 0


def message_of(live, kind):
    return live.until(lambda m: m["type"] == kind)


class TestLive:
    def test_state_rows_marks_and_feed_follow_the_script(self, orv):
        page = Page.of(emulator_info(orv)["PageUrl"])
        live = Live(page)
        try:
            assert live.status == 101
            assert message_of(live, "state")["table"]["rows"] == 0
            rows = 200_000
            orv.send_data(pd.DataFrame({"x": np.arange(rows, dtype=float),
                                        "name": [f"n{i}" for i in range(rows)]}))
            state = live.until(lambda m: m["type"] == "state" and m["table"]["rows"] == rows)
            assert [c["name"] for c in state["table"]["columns"]] == ["x", "name"]
            assert [c["type"] for c in state["table"]["columns"]] == ["Float", "String"]
            assert state["filter"]["count"] == rows and state["focus"]["count"] == 0

            orv.set_selection([i % 2 == 1 for i in range(rows)], "odd rows", name="Odd")
            state = live.until(lambda m: m["type"] == "state" and m["focus"]["count"] == rows // 2)
            assert state["selections"] == [
                {"name": "Odd", "description": "odd rows", "count": rows // 2}]
            orv.send_command("SetFilterRange", "x", low=rows - 30)
            live.until(lambda m: m["type"] == "state" and m["filter"]["count"] == 30)

            page_of_rows = live.answer({"type": "rows", "start": rows - 50, "count": 100})
            assert page_of_rows["start"] == rows - 50 and page_of_rows["total"] == rows
            assert len(page_of_rows["cells"]) == 50
            assert page_of_rows["cells"][-1] == [f"{rows - 1}.0", f"n{rows - 1}"]
            assert page_of_rows["focus"][:2] == [False, True]
            assert page_of_rows["filter"] == [False] * 20 + [True] * 30

            feed = live.until(lambda m: m["type"] == "feed" and any(
                e["name"] == "RunScriptCommand" for e in m["entries"]))
            entry = next(e for e in feed["entries"] if e["name"] == "RunScriptCommand")
            assert entry["ok"] and entry["in"] > 0 and entry["out"] > 0
            shown = live.answer({"type": "message", "id": entry["id"]})
            assert '"SetFilterRange"' in shown["in"] and '"Success"' in shown["out"]
        finally:
            live.close()

    def test_actions_of_the_page(self, orv):
        page = Page.of(emulator_info(orv)["PageUrl"])
        clicks = []
        clicked = threading.Event()

        def on_click(value):
            clicks.append(value)
            clicked.set()

        orv.send_data(pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0]}))
        orv.set_selection([True, False, False, True], "ends", name="Ends")
        orv.set_selection([False, True, False, False], "one", name="One")
        orv.send_command("SetFilterRange", "x", low=3)
        experimental.add_toolbar_button(orv, on_click, "from the page", label="Go")
        live = Live(page)
        try:
            done = live.answer({"type": "click", "button": 0})
            assert done["ok"], done
            assert clicked.wait(30) and clicks == ["from the page"]

            assert live.answer({"type": "focus", "selection": "Ends"})["ok"]
            assert orv.get_selection() == [True, False, False, True]
            assert live.answer({"type": "clearFilter"})["ok"]
            assert orv.get_filter() == [True] * 4
            assert live.answer({"type": "cockpit", "name": "Quality"})["ok"]
            assert emulator_info(orv)["Cockpit"] == "Quality"

            # What cannot be done fails, names why, and changes nothing.
            for message in ({"type": "click", "button": 5}, {"type": "focus", "selection": "x"},
                            {"type": "cockpit", "name": "Nowhere"}):
                done = live.answer(message)
                assert done["ok"] is False and done["message"]
            assert live.answer({"type": "drop table"})["ok"] is False
            assert orv.get_selection() == [True, False, False, True]
            assert len(orv.get_data()) == 4
            feed = live.until(lambda m: m["type"] == "feed" and any(
                e["kind"] == "page" and e["name"].startswith("click") for e in m["entries"]))
            assert any(e["kind"] == "click" for e in feed["entries"])
        finally:
            live.close()

    def test_a_button_whose_script_has_gone_is_shown_so(self, orv):
        live = Live(Page.of(emulator_info(orv)["PageUrl"]))
        try:
            message_of(live, "state")
            # A script adds a button and ends without closing: its connection goes with it.
            finished = run_python(
                "import raduviroda, raduviroda.experimental as experimental\n"
                f"handle = raduviroda.connect('127.0.0.1', {orv._port})\n"
                "experimental.add_toolbar_button(handle, print, label='Short-lived')\n")
            assert finished.returncode == 0, finished.stderr
            state = live.until(lambda m: m["type"] == "state" and m["buttons"]
                               and m["buttons"][0]["gone"])
            assert state["buttons"][0]["label"] == "Short-lived"
            done = live.answer({"type": "click", "button": 0})
            assert done["ok"] is False and "gone" in done["message"]
        finally:
            live.close()

    def test_pictures_of_the_open_cockpit(self, orv):
        pil = pytest.importorskip("PIL.Image")
        page = Page.of(emulator_info(orv)["PageUrl"])
        orv.send_data(pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0]}))
        target = page.base + "image?view=Histogram&width=300&height=200"
        assert get(page, target, {"Cookie": page.cookie})[0] == 404  # no cockpit open yet
        orv.start_cockpit("Overview")
        status, headers, body = get(page, target, {"Cookie": page.cookie})
        assert status == 200 and headers["content-type"] == "image/png"
        assert pil.open(io.BytesIO(body)).size == (300, 200)
        for bad in ("image?view=Nowhere", "image?view=Histogram&width=0",
                    "image?view=Histogram&width=99999", "image?view=Histogram&height=x"):
            assert get(page, page.base + bad, {"Cookie": page.cookie})[0] == 404

    def test_a_binary_or_malformed_message_ends_only_that_connection(self, page):
        live = Live(page)
        try:
            message_of(live, "state")
            assert live.answer({"type": "rows"})["ok"] is False
            live.frame(b"not json")
            assert live.until(lambda m: m["type"] == "error")["ok"] is False
            live.frame(b"\x00\x01", opcode=2)
            with pytest.raises((ConnectionError, OSError)):
                for _ in range(10):
                    live.receive()
        finally:
            live.close()
        again = Live(page)
        try:
            assert message_of(again, "state")["table"]["rows"] == 0
        finally:
            again.close()
